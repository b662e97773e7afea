#pragma once
// The two page commands over the LAN servers' settings. Quick commands: they touch only the small
// settings file and the autostart entry.

#include <optional>
#include <string>

#include "commands/reply.h"
#include "shared/result.h"

namespace kel::server {

// {"auto_start", "has_password", "locked", "read_only"}: the settings the pages show. Never the
// password or its hash. An unreadable file shows the defaults.
Result<commands::Json> get_server_config_command();

// Applies the given settings and saves: null, or the save's error text. A password of "" removes
// it; any other is stored as its hash. A changed readOnly is announced on the console; a given
// autoStart (changed or not) writes or removes the autostart entry, whose failure is only shown
// on the console.
Result<commands::Json> update_server_config_command(std::optional<bool> read_only,
                                                    std::optional<bool> locked,
                                                    std::optional<bool> auto_start,
                                                    const std::optional<std::string>& password);

}  // namespace kel::server
