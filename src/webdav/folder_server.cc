/*
 * Starts, stops and reports on one HTTP listener that serves a folder, its public methods taking
 * turns on one mutex. start goes from settings to folder to bound listener and fills running_ only
 * at the end; the other methods look at running_ to learn whether a server exists. Both start and
 * stop write the enabled flag to the settings file.
 */
#include "webdav/folder_server.h"

#include "server_core/host_ties.h"
#include "server_core/http_listener.h"

namespace kel::webdav {
namespace {

server::ServerConfig settings_or_defaults() {
  auto loaded = server::load_server_config();
  return loaded.ok() ? loaded.value() : server::default_server_config();
}

}  // namespace

FolderServerSlot::~FolderServerSlot() {
  if (running_) running_->listener->stop(std::chrono::milliseconds(0));
}

Status FolderServerSlot::start(const std::function<void(server::ServerConfig&)>& adjust) {
  std::lock_guard lock(mu_);
  if (running_) return ok_status();
  server::ServerConfig config = settings_or_defaults();
  // Comes before the port and the folder are taken from `config`, so a change made here counts for
  // this start.
  if (adjust) adjust(config);
  const std::uint16_t port = kind_.port(config);
  Running now;
  now.folder = std::make_shared<ServedFolder>(kind_.folder(config), config);
  std::string error;
  // The callback holds its own reference to the folder, so a connection still being answered keeps
  // it alive after stop has emptied running_.
  now.listener = server::start_http_listener(
      port,
      [folder = now.folder, serve = kind_.serve](
          http::Transport& transport, const std::string& peer) { serve(*folder, transport, peer); },
      error);
  if (!now.listener) return make_error(error);
  server::schedule_firewall_rule(config.firewall_enabled, port, kind_.label);
  config.*kind_.enabled = true;
  (void)server::save_server_config(config);
  running_ = std::move(now);
  return ok_status();
}

void FolderServerSlot::stop() {
  std::lock_guard lock(mu_);
  if (running_) {
    running_->listener->stop(std::chrono::milliseconds(0));
    running_.reset();
  }
  // Read afresh, so settings changed while the server ran are kept when the flag is saved.
  server::ServerConfig config = settings_or_defaults();
  config.*kind_.enabled = false;
  (void)server::save_server_config(config);
}

bool FolderServerSlot::running() {
  std::lock_guard lock(mu_);
  return running_.has_value();
}

std::uint16_t FolderServerSlot::port() {
  std::lock_guard lock(mu_);
  if (running_) return running_->listener->port();
  return kind_.port(settings_or_defaults());
}

std::optional<std::filesystem::path> FolderServerSlot::folder() {
  std::lock_guard lock(mu_);
  if (!running_) return std::nullopt;
  return running_->folder->path();
}

}  // namespace kel::webdav
