#include "commands/open_with_shell.h"

#include <fmt/format.h>

#include "platform/launcher.h"

namespace kel::commands {

Status open_with_shell(const std::filesystem::path& path) {
  if (auto error = platform::open_with_default_app(path)) {
    return make_error(fmt::format("Windows Shell could not open {}: {}", path.string(), *error));
  }
  return ok_status();
}

}  // namespace kel::commands
