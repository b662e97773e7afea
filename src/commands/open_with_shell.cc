/*
 * Opens paths through the platform launcher, whose calls give an error text on failure and nothing
 * on success.
 */
#include "commands/open_with_shell.h"

#include <fmt/format.h>

#include "platform/launcher.h"

namespace kel::commands {

Status open_with_shell(const std::filesystem::path& path) {
  if (auto error = platform::open_with_default_app(path)) {
    return make_error(fmt::format("Could not open {}: {}", path.string(), *error));
  }
  return ok_status();
}

Status open_text_file(const std::filesystem::path& path) {
  Status opened = open_with_shell(path);
  if (opened) return opened;
  auto as_text = platform::open_with_app_for_type(path, "text/plain");
  // No error text means the editor was started, so the file manager is not tried.
  if (!as_text) return ok_status();
  auto shown = platform::show_in_file_manager(path);
  if (!shown) return ok_status();
  // Reached only after all three attempts failed; the first error already names the path.
  return make_error(fmt::format("{}; as text: {}; in the file manager: {}", opened.error(),
                                *as_text, *shown));
}

}  // namespace kel::commands
