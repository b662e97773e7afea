#pragma once
// Relative paths below a task root: "/"-joined segments without leading or trailing "/", the
// empty text for the root itself. On input both "/" and "\" separate segments. None of these
// touch the file system and none fail.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kel {

// Walks the segments of a text split at "/" and "\", handing out only the ones that count:
// not blank (white space trimmed), and neither exactly "." nor exactly "..". A counted segment
// is handed out as written, blanks included.
class PlainPathSegments {
 public:
  explicit PlainPathSegments(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Convenience form of PlainPathSegments::next for callers that keep the walker themselves.
inline std::optional<std::string_view> next_plain_path_segment(PlainPathSegments& segments) {
  return segments.next();
}

// The name when the parent path is empty, else parent + "/" + name; nothing is cleaned.
std::string join_rel_path(std::string_view parent, std::string_view name);

// The counted segments of `text` joined with "/". ".." is dropped, not resolved: "a/../b" gives
// "a/b". Never leaves the root: no result starts with "/" or holds a "." or ".." segment.
std::string clean_rel_path(std::string_view text);

// `root` with the segments of `rel` appended one component each, skipping blank, "." and ".."
// segments and drive designators (an ASCII letter followed by ":"). The result always lies at or
// below `root`; an empty or all-blank `rel` gives `root` itself. Segments keep their blanks.
std::filesystem::path to_windows_rel_path(const std::filesystem::path& root, std::string_view rel);

// The file index's exclusion test: true when the built-in patterns or `patterns` (the profile's
// exclusion patterns) exclude `rel_path`, a path below the root. Rules in shared/exclusion_match.h.
bool is_path_excluded(std::string_view rel_path, std::span<const std::string> patterns);

}  // namespace kel
