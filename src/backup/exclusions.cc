/*
 * Builds a run's pattern list and applies it to scanned items. Full paths are first cut down to
 * the part below the task root, then handed with the list to the shared matcher; files also go
 * through a name test for missing names, "._" prefixes and version stamps. The listing overloads
 * take the relative path ready-made and share that name test.
 */
#include "backup/exclusions.h"

#include <algorithm>
#include <string_view>

#include "backup/version_names.h"

namespace kel::backup {
namespace {

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

constexpr std::string_view kFormerCheckDiskPattern = "FOUND*";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Only A to Z are folded, so the result does not depend on the locale, and the bytes of other
  // UTF-8 letters must match exactly.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The components that name something: a trailing separator or "." adds nothing.
std::vector<std::string> named_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p.lexically_normal()) {
    std::string text = part.string();
    if (!text.empty() && text != ".") out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

ExclusionList build_exclusion_list(const std::vector<std::string>& user_patterns) {
  ExclusionList list = default_exclusion_patterns();
  for (const auto& raw : user_patterns) {
    const std::string_view pattern = trim_blanks(raw);
    if (pattern.empty()) continue;
    // Saved profiles carry the earlier built-in, which also left out folders like Foundation.
    if (pattern == kFormerCheckDiskPattern) continue;
    // The search also covers user patterns added by earlier turns, so "*.tmp" followed by "*.TMP"
    // adds at most one entry, in the first spelling.
    const bool known = std::any_of(list.begin(), list.end(), [&](const std::string& existing) {
      return equals_ignoring_ascii_case(existing, pattern);
    });
    if (!known) list.emplace_back(pattern);
  }
  return list;
}

std::string path_below_root(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto root_parts = named_components(root);
  const auto path_parts = named_components(path);
  // The size test must come first: std::equal reads as many path components as the root has.
  const bool below = path_parts.size() >= root_parts.size() &&
                     std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
  std::string out;
  for (size_t i = below ? root_parts.size() : 0; i < path_parts.size(); ++i) {
    // An absolute path starts with the component "/", which already ends in a separator: "/a/b"
    // outside the root comes back as "/a/b", not "//a/b". Root "/a" turns "/a/b/c" into "b/c".
    if (!out.empty() && out.back() != '/') out += '/';
    out += path_parts[i];
  }
  return out;
}

bool matches_exclusion(const std::filesystem::path& root, const std::filesystem::path& path,
                       const ExclusionList& list) {
  return kel::matches_exclusion(path_below_root(root, path), list);
}

bool is_skipped_source_file(const std::filesystem::path& root, const std::filesystem::path& path,
                            const ExclusionList& list) {
  return is_skipped_listed_file(path_below_root(root, path), path.filename().native(), list);
}

namespace {

bool is_skipped_name(std::string_view name) {
  if (name.empty()) return true;
  if (name.starts_with("._")) return true;
  // A version stamp is 20 bytes from an underscore: most names are shorter or have none.
  constexpr std::size_t kStampBytes = 20;
  // These two tests can only rule a stamp out; a long name with an underscore is still decided by
  // the regular expression.
  if (name.size() < kStampBytes || name.find('_') == std::string_view::npos) return false;
  return re2::RE2::PartialMatch(name, version_stamp_regex());
}

}  // namespace

bool is_skipped_listed_file(std::string_view rel, std::string_view name,
                            const ExclusionList& list) {
  return kel::matches_exclusion(rel, list) || is_skipped_name(name);
}

bool is_skipped_listed_file(std::string_view rel, std::string_view name,
                            const FileExclusionTest& test) {
  return test.excludes(rel) || is_skipped_name(name);
}

}  // namespace kel::backup
