#pragma once
// The share server's switch: its slot, its start and stop, and its four page commands (quick
// commands: they answer when done).

#include "commands/reply.h"
#include "shared/result.h"

namespace kel::smb {

// Starts the share server on port 8082, sharing the first task's destination when it is not
// blank, else the working folder. True at once when it already runs; the system's text when the
// port cannot be bound.
Status start_smb_lan_server();

Result<commands::Json> get_smb_server_status_command();
Result<commands::Json> start_smb_server_command();
Result<commands::Json> stop_smb_server_command();
// {"ip", "port", "url"} of the share server.
Result<commands::Json> get_smb_server_info_command();

}  // namespace kel::smb
