/*
 * Works on the path's native text as UTF-8, strips the prefix, then mends the drive part.
 */
#include "commands/shell_path.h"

#include <string>
#include <string_view>

#include "shared/utf8.h"

namespace kel::commands {

std::filesystem::path to_shell_path(const std::filesystem::path& path) {
  std::string text = to_valid_utf8(path.native());
  std::string_view view = text;
  std::string out;
  // The UNC forms are tested first, because the shorter prefix matches them too and would leave
  // "UNC\srv\share" instead of "\\srv\share".
  if (view.starts_with("\\\\?\\UNC\\") || view.starts_with("\\\\?\\unc\\")) {
    out = "\\\\" + std::string(view.substr(8));
  } else if (view.starts_with("\\\\?\\")) {
    out = std::string(view.substr(4));
  } else {
    out = std::move(text);
  }
  if (out.size() >= 3 && out[1] == ':' && out[2] != '/' && out[2] != '\\') {
    out.insert(2, 1, '\\');
  }
  return std::filesystem::path(out);
}

}  // namespace kel::commands
