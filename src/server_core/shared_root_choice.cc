#include "server_core/shared_root_choice.h"

#include <algorithm>
#include <cctype>

#include "commands/profile_commands.h"
#include "server_core/host_ties.h"

namespace kel::server {
namespace {

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

Result<std::optional<std::string>> first_task_destination() {
  auto profile = commands::read_profile();
  if (!profile.ok()) return make_error(profile.error());
  if (!profile.value() || profile.value()->backup_paths.empty())
    return std::optional<std::string>{};
  return std::optional<std::string>{profile.value()->backup_paths.front().destination};
}

std::filesystem::path select_shared_root(std::optional<std::uint64_t> task_index,
                                         const ServerConfig& config) {
  if (task_index) {
    auto profile = commands::read_profile();
    if (profile.ok() && profile.value() && *task_index < profile.value()->backup_paths.size()) {
      const std::string& destination = profile.value()->backup_paths[*task_index].destination;
      if (!blank(destination)) return destination;
    }
  }
  auto first = first_task_destination();
  if (first.ok() && first.value() && !blank(*first.value())) return *first.value();
  return config.working_folder;
}

commands::Json connection_details(std::uint16_t port) {
  std::string ip = detect_lan_ip().value_or(kNoLanAddress);
  commands::Json out = commands::Json::object();
  out["ip"] = ip;
  out["port"] = port;
  out["url"] = "http://" + ip + ":" + std::to_string(port);
  return out;
}

}  // namespace kel::server
