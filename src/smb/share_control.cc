/*
 * Keeps the share server's single slot and carries out the page commands on it. Start, stop and
 * both queries all go through share_slot(), so they see the same running state, port and folder.
 */
#include "smb/share_control.h"

#include <optional>

#include "server_core/shared_root_choice.h"
#include "smb/share_server.h"
#include "webdav/folder_server.h"

namespace kel::smb {
namespace {

webdav::FolderServerSlot& share_slot() {
  // Built on the first call and kept for the life of the process. The port callback ignores the
  // configuration and answers the fixed port.
  static webdav::FolderServerSlot slot({
      "SMB",
      serve_share_connection,
      [](const server::ServerConfig&) { return kSharePort; },
      [](const server::ServerConfig& config) {
        return server::select_shared_root(std::nullopt, config);
      },
      &server::ServerConfig::smb_enabled,
  });
  return slot;
}

}  // namespace

Status start_smb_lan_server() { return share_slot().start(); }

Result<commands::Json> get_smb_server_status_command() {
  return commands::Json(share_slot().running());
}

Result<commands::Json> start_smb_server_command() {
  Status started = start_smb_lan_server();
  if (!started.ok()) return make_error(started.error());
  return commands::Json(true);
}

Result<commands::Json> stop_smb_server_command() {
  share_slot().stop();
  return commands::Json(true);
}

Result<commands::Json> get_smb_server_info_command() {
  return server::connection_details(share_slot().port(), share_slot().folder());
}

}  // namespace kel::smb
