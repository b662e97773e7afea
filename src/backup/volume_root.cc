/*
 * Cuts the leading volume part off a path by looking at its text alone, without asking the file
 * system. Share paths are rebuilt with backslashes; other paths give back a piece of their own
 * text.
 */
#include "backup/volume_root.h"

#include "index_store/change_provider.h"

namespace kel::backup {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive_prefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

}  // namespace

std::string volume_root_of(std::string_view path) {
  if (index_store::is_unc_path(path)) {
    std::string_view rest = path;
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    std::string out = "\\\\";
    int taken = 0;
    // Takes two names and skips whole runs of separators between them, so a rest of
    // "server//share/dir" still gives "\\server\share".
    while (!rest.empty() && taken < 2) {
      size_t end = 0;
      while (end < rest.size() && !is_separator(rest[end])) ++end;
      if (end > 0) {
        if (taken == 1) out.push_back('\\');
        out.append(rest.substr(0, end));
        ++taken;
      }
      rest.remove_prefix(end);
      while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    }
    return out;
  }
  // A drive prefix is a component of its own, even when a name follows without a separator.
  if (is_drive_prefix(path)) return std::string(path.substr(0, 2));
  if (!path.empty() && is_separator(path.front())) return std::string(path.substr(0, 1));
  size_t end = 0;
  while (end < path.size() && !is_separator(path[end])) ++end;
  std::string_view first = path.substr(0, end);
  // A leading separator has already returned above, so the first component is empty only for an
  // empty path.
  return first.empty() ? std::string(path) : std::string(first);
}

}  // namespace kel::backup
