/*
 * Splits text at either slash and rebuilds it as a "/"-joined relative path or as a native path
 * under a root. Both rebuilders draw from one segment walker until it returns nothing, so they
 * drop the same blank and dot segments. The parent-and-name join and the exclusion test take their
 * text as given.
 */
#include "shared/rel_path.h"

#include "shared/exclusion_match.h"

namespace kel {
namespace {

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

bool is_drive_designator(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) &&
         s[1] == ':';
}

}  // namespace

std::optional<std::string_view> PlainPathSegments::next() {
  while (!done_) {
    std::string_view segment;
    if (auto sep = rest_.find_first_of("/\\"); sep == std::string_view::npos) {
      segment = rest_;
      // The last segment leaves rest_ as it is, so without this flag it would come back forever.
      // For "a/", the second call finds an empty rest, skips it and ends.
      done_ = true;
    } else {
      segment = rest_.substr(0, sep);
      rest_.remove_prefix(sep + 1);
    }
    if (is_blank(segment) || segment == "." || segment == "..") continue;
    return segment;
  }
  return std::nullopt;
}

std::string join_rel_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).push_back('/');
  out.append(name);
  return out;
}

std::string clean_rel_path(std::string_view text) {
  std::string out;
  PlainPathSegments segments(text);
  while (auto segment = segments.next()) {
    if (!out.empty()) out += '/';
    out += *segment;
  }
  return out;
}

std::filesystem::path to_windows_rel_path(const std::filesystem::path& root, std::string_view rel) {
  std::filesystem::path out = root;
  PlainPathSegments segments(rel);
  while (auto segment = segments.next()) {
    // On Windows, appending a path with its own drive name can replace the whole of out, root
    // included.
    if (is_drive_designator(*segment)) continue;
    // A segment never holds a separator, so appending it adds exactly one component.
    out /= std::filesystem::path(std::string(*segment));
  }
  return out;
}

bool is_path_excluded(std::string_view rel_path, std::span<const std::string> patterns) {
  return matches_exclusion(rel_path, default_exclusion_patterns()) ||
         matches_exclusion(rel_path, patterns);
}

}  // namespace kel
