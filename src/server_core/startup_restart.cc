/*
 * Restarts the LAN servers from the flags in the settings file, first syncing the autostart entry.
 * The REST starts are handed over through a mutex-guarded registry, while the restart itself works
 * on the set of starts its caller passes in. Failures are logged and do not stop the next server.
 */
#include "server_core/startup_restart.h"

#include <mutex>
#include <string>
#include <string_view>

#include "server_core/host_ties.h"
#include "server_core/server_config.h"
#include "shared/central_log.h"

namespace kel::server {
namespace {

struct Registry {
  std::mutex mu;
  LanServerStarts starts;
};

Registry& registry() {
  static Registry r;
  return r;
}

void restart_one(bool enabled, const std::function<Status()>& start, std::string_view label) {
  if (!enabled) return;
  // An empty function would throw when called, so it is turned into an ordinary failure that the
  // log line below reports.
  Status outcome = start ? start() : Status(make_error("the server is not part of this build"));
  if (!outcome.ok())
    append_central_log("STARTUP: failed to auto-restart " + std::string(label) +
                       " server: " + outcome.error());
}

}  // namespace

void register_rest_server_starts(std::function<Status()> http, std::function<Status()> photos) {
  std::lock_guard lock(registry().mu);
  registry().starts.http = std::move(http);
  registry().starts.photos = std::move(photos);
}

LanServerStarts registered_rest_server_starts() {
  std::lock_guard lock(registry().mu);
  // Returns a copy, so the caller can run the starts without holding the lock. The smb and webdav
  // members are never set in the registry and come back empty.
  return registry().starts;
}

void restart_lan_servers_at_startup(const LanServerStarts& starts) {
  if (auto config = load_server_config(); config.ok()) {
    if (Status synced = set_windows_autostart(config->auto_start); !synced.ok())
      append_central_log("STARTUP: failed to sync auto-start setting: " + synced.error());
  }
  auto loaded = load_server_config();
  // In the defaults all four enabled flags are false, so an unreadable file starts no server.
  const ServerConfig config = loaded.ok() ? loaded.value() : default_server_config();
  restart_one(config.http_enabled, starts.http, "HTTP");
  restart_one(config.smb_enabled, starts.smb, "SMB");
  restart_one(config.webdav_enabled, starts.webdav, "WebDAV");
  restart_one(config.photos_enabled, starts.photos, "Photos");
}

}  // namespace kel::server
