#pragma once
// Which folder a LAN server shares: a task's destination from the saved profile, else the first
// task's, else the settings' working folder; and where the pages say a server is reached.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/reply.h"
#include "server_core/server_config.h"
#include "shared/result.h"

namespace kel::server {

// The destination of the profile's first task (enabled or not); none without a profile or
// without tasks; the profile reader's error text when it cannot be read.
Result<std::optional<std::string>> first_task_destination();

// The destination of task `task_index` when the profile has that task and its destination is not
// blank (kept as stored, not trimmed); else first_task_destination when that is not blank; else
// `config.working_folder`.
std::filesystem::path select_shared_root(std::optional<std::uint64_t> task_index,
                                         const ServerConfig& config);

// {"ip", "port", "url"}: the LAN address (kNoLanAddress when there is none) and
// "http://<ip>:<port>"; with "folder", the folder the running server shares, when it runs.
commands::Json connection_details(std::uint16_t port,
                                  const std::optional<std::filesystem::path>& folder = {});

}  // namespace kel::server
