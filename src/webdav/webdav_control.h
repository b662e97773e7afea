#pragma once
// The WebDAV server's switch: its slot, its start and stop, and its four page commands (quick
// commands: they answer when done).

#include <cstdint>
#include <optional>

#include "commands/reply.h"
#include "shared/result.h"

namespace kel::webdav {

// Starts the WebDAV server on `webdavPort`, sharing the destination of task `task_index` (stored
// as `webdavSharedTaskIndex`; without one the stored index stays in force). True at once when it
// already runs; the system's text when the port cannot be bound.
Status start_webdav_lan_server(std::optional<std::uint64_t> task_index);

Result<commands::Json> get_webdav_server_status_command();
Result<commands::Json> start_webdav_server_command(std::optional<std::uint64_t> task_index);
Result<commands::Json> stop_webdav_server_command();
// {"ip", "port", "url"} of the WebDAV server.
Result<commands::Json> get_webdav_server_info_command();

}  // namespace kel::webdav
