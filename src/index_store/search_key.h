#pragma once
// Search keys: how the file index compares and searches names and paths. Writers store the key of
// every name and relative path beside it; listings order by it and searches match it with LIKE.

#include <string>
#include <string_view>

namespace kel::index_store {

// Unicode lower-casing, Vietnamese and a fixed set of Latin-1 letters folded to plain letters,
// combining marks U+0300..U+036F dropped, "\" written as "/". Letters outside the folding table
// (ä, ö, ü, ñ, ç, ...) stay as they are, so "uber" never matches "über". Invalid UTF-8 bytes
// become U+FFFD. Never fails.
std::string normalize_search_key(std::string_view text);

// Full Unicode lower-case mapping without any folding (the `nameLower` of a search item).
std::string unicode_lower(std::string_view text);

// Escapes "\", "%" and "_" for a LIKE pattern used with ESCAPE '\'.
std::string escape_like_pattern(std::string_view text);

// The text before the last "/", or empty when there is none.
std::string parent_rel_path(std::string_view rel_path);

// The text after the last "/" (all of it when there is none).
std::string_view rel_path_name(std::string_view rel_path);

// The ASCII-lower-cased text after the last "." of a name; empty when the name has no "." other
// than a leading one (".git" has none, "Report.PDF" gives "pdf").
std::string name_extension(std::string_view name);

}  // namespace kel::index_store
