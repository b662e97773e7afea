#pragma once
// How the duplicate finder sorts and files things: a file's extension and category, the name key
// that puts "Report (2).pdf" beside "Report.pdf", the order in which a group chooses its keeper,
// and the order of the groups in a result. All pure.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "duplicates/duplicate_records.h"

namespace kel::duplicates {

struct CategoryInfo {
  std::string_view id;
  std::string_view label;
};

// "document", "image", "multimedia", "others": the order of the categories in every result.
std::span<const CategoryInfo> duplicate_categories();
// The index in duplicate_categories() of the first category listing `extension` (lower case);
// "others" for every other extension and the empty one.
std::size_t category_index(std::string_view extension);

// The part of `name` after its last full stop with A-Z lower-cased; empty when there is none (a
// name whose only full stop is its first character has none).
std::string file_extension(std::string_view name);
// Extensions whose files are never counted: shortcut and link files.
bool is_link_extension(std::string_view extension);

// The words of a name without "copy", "copies", "duplicate" and "dupe".
std::vector<std::string> strip_copy_markers(std::vector<std::string> words);
// The stem lower-cased, non-alphanumerics as blanks, copy markers and trailing number words
// dropped, the rest joined: 'Report (2).pdf' gives 'report'; when no word remains, the lowered
// stem itself ('copy.txt' gives 'copy').
std::string duplicate_name_key(std::string_view name);

// What the orders look at in a file.
struct OrderedFile {
  std::string_view name;
  std::string_view extension;
  std::int64_t modified = 0;
  std::string_view rel_path;
};

// Name key, extension, older first, relative path.
bool candidate_order(const OrderedFile& a, const OrderedFile& b);
// Older first (0, unknown, before every date), then the shorter relative path, then byte order:
// the first file of a group is the one it keeps.
bool keeper_order(const OrderedFile& a, const OrderedFile& b);
// Larger size first, then the keeper's name in byte order.
bool duplicate_group_order(const DuplicateGroup& a, const DuplicateGroup& b);

// "%Y-%m-%d" of the minute in the local time zone; "Unknown" for 0 or less.
std::string modified_label(std::int64_t modified_minute);

}  // namespace kel::duplicates
