#pragma once
// Bringing the LAN servers back when the application starts: the servers whose enabled flag
// server_config.json holds were running when the application last ended. Failures go to the
// central log only.

#include <functional>

#include "shared/result.h"

namespace kel::server {

// The start of each server, as the server control gives it (true, or the start's error text).
// Each starts with no task index, so the shared task stored in the file stays in force.
struct LanServerStarts {
  std::function<Status()> http;
  std::function<Status()> smb;
  std::function<Status()> webdav;
  std::function<Status()> photos;
};

// The REST side's starts of the file-browser and photo-gallery servers, for the restart; until
// they are registered those two are reported as failed starts when their flag is set.
void register_rest_server_starts(std::function<Status()> http, std::function<Status()> photos);
// The registered REST starts (empty functions when none were registered).
LanServerStarts registered_rest_server_starts();

// Brings the start-with-login entry in line with autoStart (unless the file cannot be read), then
// starts each enabled server in the order HTTP, SMB, WebDAV, Photos, each whatever the others'
// outcome. Blocks until every start has answered.
void restart_lan_servers_at_startup(const LanServerStarts& starts);

}  // namespace kel::server
