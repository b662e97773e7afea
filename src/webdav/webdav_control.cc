/*
 * Gives the WebDAV server its start, stop, status and info commands, which all act on one slot
 * created at first use. The slot's callbacks pick the WebDAV port, folder and enabled flag out of
 * the settings, so FolderServerSlot does the rest without knowing which server it runs.
 */
#include "webdav/webdav_control.h"

#include "server_core/shared_root_choice.h"
#include "webdav/folder_server.h"
#include "webdav/webdav_server.h"

namespace kel::webdav {
namespace {

FolderServerSlot& webdav_slot() {
  static FolderServerSlot slot({
      "WebDAV",
      serve_webdav_connection,
      [](const server::ServerConfig& config) { return config.webdav_port; },
      [](const server::ServerConfig& config) {
        return server::select_shared_root(config.webdav_shared_task_index, config);
      },
      &server::ServerConfig::webdav_enabled,
  });
  return slot;
}

}  // namespace

Status start_webdav_lan_server(std::optional<std::uint64_t> task_index) {
  return webdav_slot().start([&](server::ServerConfig& config) {
    // Not called while the server runs, so a new index is then neither used nor stored; to share
    // another task's folder, stop the server first.
    if (task_index) config.webdav_shared_task_index = task_index;
  });
}

Result<commands::Json> get_webdav_server_status_command() {
  return commands::Json(webdav_slot().running());
}

Result<commands::Json> start_webdav_server_command(std::optional<std::uint64_t> task_index) {
  Status started = start_webdav_lan_server(task_index);
  if (!started.ok()) return make_error(started.error());
  return commands::Json(true);
}

Result<commands::Json> stop_webdav_server_command() {
  webdav_slot().stop();
  return commands::Json(true);
}

Result<commands::Json> get_webdav_server_info_command() {
  return server::connection_details(webdav_slot().port(), webdav_slot().folder());
}

}  // namespace kel::webdav
