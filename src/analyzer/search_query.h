#pragma once
// The analyzer's search language: a search text becomes plain terms, quoted phrases and wildcard
// patterns, all folded (lower case, the combining accents and Vietnamese letters reduced); one
// candidate (a name and its path below the task root) is judged against it with a score and a
// match class. Every function is pure and safe on any thread.
//
// The folding here is the search's own and differs from the file index's search keys
// (index_store/search_key.h): "\" stays as it is and only the letters of its table are folded.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kel::analyzer {

struct ParsedSearchQuery {
  std::string joined;                 // terms, phrases, patterns joined with one blank
  std::vector<std::string> terms;     // plain words
  std::vector<std::string> phrases;   // texts between double quotes, inner white space kept
  std::vector<std::string> patterns;  // unquoted words holding "*" or "?"
  bool empty() const { return joined.empty(); }
};

ParsedSearchQuery parse_search_query(std::string_view text);

// Full Unicode lower-casing, then U+0300..U+036F dropped and the Vietnamese letters and "đ"
// reduced to their base letter. Ill-formed UTF-8 becomes U+FFFD.
std::string fold_search_text(std::string_view text);

// The relevance of a candidate, 0 when it does not match. `file_type_filter` as the request
// carries it: "image" in any ASCII letter case (untrimmed) weighs the holding folder more.
std::int32_t score_search_match(std::string_view name, std::string_view rel_path,
                                const ParsedSearchQuery& query, std::string_view file_type_filter);

// 0 (exact) to 5 (other); lower is better. Meant for candidates whose score is above 0.
std::uint8_t classify_search_match(std::string_view name, std::string_view rel_path,
                                   const ParsedSearchQuery& query);

// "" and "all" let everything pass; "document", "image" and "media" pass files with an extension
// of their list; any other word passes every file. Folders pass only "" and "all". `item_type` is
// "FILE" or "DIR".
bool matches_file_type_filter(std::string_view name, std::string_view item_type,
                              std::string_view filter);

// Whether `rel_path` is the folder `scope` or lies below it (exact letter case). Both are read
// with "/" as the only separator, empty pieces left out; the empty scope holds every path.
bool is_within_scope(std::string_view rel_path, std::string_view scope);

// The components of `path` joined with "/"; components that are empty or not valid UTF-8 are
// left out.
std::string to_slash_rel_path(const std::filesystem::path& path);

// The auxiliary tests of the scoring, on folded texts.
bool has_equal_word(std::string_view text, std::string_view needle);
bool has_equal_path_segment(std::string_view text, std::string_view needle);
std::size_t count_fuzzy_terms(std::string_view text, const std::vector<std::string>& terms);
std::int32_t ordered_terms_bonus(std::string_view text, const std::vector<std::string>& terms);

}  // namespace kel::analyzer
