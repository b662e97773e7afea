#pragma once
// The File Browser (8080) and Photos (9999) servers of the process: one slot each, behind its own
// lock held for the whole of a status, start, stop or info, and the page commands over them. The
// commands are quick: a start binds one socket and writes the small settings file; the firewall
// rule is added on the blocking pool.

#include <cstdint>
#include <memory>
#include <optional>

#include "commands/reply.h"
#include "rest_api/rest_instance.h"
#include "shared/result.h"

namespace kel::rest {

// Starts the server unless it runs already (then true and nothing else happens): binds first;
// only on success adds the firewall rule, sets and saves its enabled flag and fills the slot.
// A given task index is stored as the server's shared task; the folder is select_shared_root of
// the stored one. `console`: the server writes its lines to the desktop's console.
Status start_http_lan_server(bool console, std::optional<std::uint64_t> task_index);
Status start_photos_lan_server(bool console, std::optional<std::uint64_t> task_index);

// The instance in a slot, for tests and status; null when the slot is empty.
std::shared_ptr<RestInstance> http_server_instance();
std::shared_ptr<RestInstance> photos_server_instance();

Result<commands::Json> get_http_server_status_command();
Result<commands::Json> start_http_server_command(std::optional<std::uint64_t> task_index);
Result<commands::Json> stop_http_server_command();
// {"ip","port","url"} of the File Browser server.
Result<commands::Json> get_server_info_command();

Result<commands::Json> get_photos_server_status_command();
Result<commands::Json> start_photos_server_command(std::optional<std::uint64_t> task_index);
Result<commands::Json> stop_photos_server_command();
Result<commands::Json> get_photos_server_info_command();

}  // namespace kel::rest
