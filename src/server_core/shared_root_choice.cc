/*
 * Reads the saved profile afresh on each call and falls through a chain of candidates until one
 * destination is not blank, then separately builds the JSON that tells the pages where a server is
 * reached.
 */
#include "server_core/shared_root_choice.h"

#include "commands/profile_commands.h"
#include "server_core/host_ties.h"
#include "shared/utf8.h"

namespace kel::server {
namespace {

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

Result<std::optional<std::string>> first_task_destination() {
  auto profile = commands::read_profile();
  if (!profile.ok()) return make_error(profile.error());
  if (!profile.value() || profile.value()->backup_paths.empty())
    return std::optional<std::string>();
  return std::optional<std::string>(profile.value()->backup_paths.front().destination);
}

std::filesystem::path select_shared_root(std::optional<std::uint64_t> task_index,
                                         const ServerConfig& config) {
  if (task_index) {
    auto profile = commands::read_profile();
    if (profile.ok() && profile.value()) {
      const auto& tasks = profile.value()->backup_paths;
      // The size check comes first because a given index need not match the profile: with three
      // tasks, index 3 fails 3 < 3 and the choice passes on to the first task.
      if (*task_index < tasks.size() && !blank(tasks[*task_index].destination))
        return tasks[*task_index].destination;
    }
  }
  auto first = first_task_destination();
  // A failed profile read is not reported here; it ends at the working folder, just as an empty
  // task list does.
  if (first.ok() && first.value() && !blank(*first.value())) return *first.value();
  return config.working_folder;
}

commands::Json connection_details(std::uint16_t port,
                                  const std::optional<std::filesystem::path>& folder) {
  std::string ip = detect_lan_ip().value_or(kNoLanAddress);
  commands::Json out = commands::Json::object();
  out["ip"] = ip;
  out["port"] = port;
  out["url"] = "http://" + ip + ":" + std::to_string(port);
  // A Linux path may hold arbitrary bytes, while JSON text must be UTF-8.
  if (folder) out["folder"] = to_valid_utf8(folder->string());
  return out;
}

}  // namespace kel::server
