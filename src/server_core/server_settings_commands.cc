/*
 * Answers the page's settings query and applies partial updates. An update loads the whole record,
 * changes only the values given and writes the whole record back; an absent value keeps what was
 * loaded. The save comes before the console line and the autostart entry, so a failed save returns
 * without announcing or applying either.
 */
#include "server_core/server_settings_commands.h"

#include <filesystem>
#include <system_error>

#include "server_core/host_ties.h"
#include "server_core/server_config.h"
#include "shared/console_log.h"

namespace kel::server {
namespace {

ServerConfig load_or_defaults() {
  auto loaded = load_server_config();
  return loaded.ok() ? std::move(loaded).value() : default_server_config();
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<commands::Json> get_server_config_command() {
  ServerConfig c = load_or_defaults();
  commands::Json reply = commands::Json::object();
  reply["auto_start"] = c.auto_start;
  // Also true for the unusable marker that hash_server_password stores when hashing fails.
  reply["has_password"] = c.password.has_value();
  reply["locked"] = c.locked;
  reply["read_only"] = c.read_only;
  return reply;
}

Result<commands::Json> update_server_config_command(std::optional<bool> read_only,
                                                    std::optional<bool> locked,
                                                    std::optional<bool> auto_start,
                                                    const std::optional<std::string>& password) {
  ServerConfig c = load_or_defaults();
  // Taken before the change so that giving the value already in force logs nothing.
  const bool old_read_only = c.read_only;
  if (read_only) c.read_only = *read_only;
  if (locked) c.locked = *locked;
  if (password) {
    if (password->empty()) {
      c.password.reset();
    } else {
      c.password = hash_server_password(*password);
    }
  }
  if (auto_start) c.auto_start = *auto_start;

  // A user's change must stick on a fresh install too, where nothing has made the data folder
  // yet; only the automatic first-load write leaves a missing folder alone.
  std::error_code ignored;
  // The error can be dropped because a folder that is still missing makes the save below fail with
  // its own text.
  std::filesystem::create_directories(server_config_path().parent_path(), ignored);
  if (auto saved = save_server_config(c); !saved) return make_error(saved.error());

  if (read_only && *read_only != old_read_only) {
    emit_console_log(std::string("SERVER: Access Mode saved to disk: read_only ") +
                     bool_text(old_read_only) + " -> " + bool_text(*read_only) +
                     " (LAN browser picks this up on its next request, no server restart needed)");
  }
  if (auto_start) {
    // Not returned as an error: the setting is already on disk by now.
    if (auto set = set_windows_autostart(*auto_start); !set)
      emit_console_log("SERVER: Failed to update auto-start: " + set.error());
  }
  return commands::Json(nullptr);
}

}  // namespace kel::server
