#pragma once
// Which folder a LAN server shares, and how the pages are told where to reach a server.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/reply.h"
#include "server_core/server_config.h"
#include "shared/result.h"

namespace kel::server {

// The destination of the profile's first task (enabled or not); nothing without a profile or
// tasks; the profile's error text when it cannot be read.
Result<std::optional<std::string>> first_task_destination();

// The destination of task `task_index` when the profile has that task and its destination is not
// blank; else the first task's destination when not blank; else the configuration's working
// folder. Destinations are used as stored, never trimmed.
std::filesystem::path select_shared_root(std::optional<std::uint64_t> task_index,
                                         const ServerConfig& config);

// {"ip", "port", "url"}: the LAN address (kNoLanAddress when there is none) and
// "http://<ip>:<port>".
commands::Json connection_details(std::uint16_t port);

}  // namespace kel::server
