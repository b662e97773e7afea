/*
 * Starts, stops and reports on two servers through shared helpers: a Kind carries what differs, so
 * both take the same path in start_server and stop_server. Each start or stop loads the settings,
 * changes a few fields and writes the whole configuration back. The slot's mutex covers that
 * entire sequence, so a start and a stop of the same server cannot interleave; the two servers do
 * not share a mutex.
 */
#include "rest_api/rest_server_commands.h"

#include <mutex>

#include "server_core/host_ties.h"
#include "server_core/server_config.h"
#include "server_core/shared_root_choice.h"

namespace kel::rest {
namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<RestInstance> instance;
};

// What tells the two servers apart.
struct Kind {
  // A reference, so a Kind built anew for each call still reaches the one static slot and its
  // mutex.
  Slot& slot;
  std::uint16_t port;
  const char* firewall_label;
  bool photos;
  // Pointers to members let the same code reach different settings: config.*kind.enabled is
  // http_enabled for one server and photos_enabled for the other.
  std::optional<std::uint64_t> server::ServerConfig::*shared_task;
  bool server::ServerConfig::*enabled;
};

// The static local is built once, on first use, even when several threads arrive together.
Slot& http_slot() {
  static Slot s;
  return s;
}
Slot& photos_slot() {
  static Slot s;
  return s;
}

Kind http_kind() {
  return {http_slot(), 8080, "HTTP", false, &server::ServerConfig::http_shared_task_index,
          &server::ServerConfig::http_enabled};
}
Kind photos_kind() {
  return {photos_slot(), 9999, "Photos", true, &server::ServerConfig::photos_shared_task_index,
          &server::ServerConfig::photos_enabled};
}

server::ServerConfig load_or_defaults() {
  auto loaded = server::load_server_config();
  return loaded.ok() ? std::move(loaded).value() : server::default_server_config();
}

Status start_server(const Kind& kind, bool console, std::optional<std::uint64_t> task_index) {
  std::lock_guard lock(kind.slot.mu);
  // A filled slot is not proof enough: instance_in hands the pointer out, and a holder may have
  // stopped the instance.
  if (kind.slot.instance && kind.slot.instance->running()) return {};
  server::ServerConfig config = load_or_defaults();
  config.port = kind.port;
  if (task_index) config.*kind.shared_task = *task_index;

  RestInstanceOptions options;
  options.config = config;
  options.root = server::select_shared_root(config.*kind.shared_task, config);
  options.photos = kind.photos;
  options.console = console;
  // The shared_ptr has to exist before start(), whose weak_from_this() would otherwise be empty
  // and leave every connection unanswered.
  auto instance = std::make_shared<RestInstance>(std::move(options));
  // On failure the new instance is dropped here, with the slot and the settings file as they were.
  if (auto started = instance->start(); !started) return started;

  server::schedule_firewall_rule(config.firewall_enabled, kind.port, kind.firewall_label);
  config.*kind.enabled = true;
  (void)server::save_server_config(config);
  kind.slot.instance = std::move(instance);
  return {};
}

Result<commands::Json> stop_server(const Kind& kind) {
  std::lock_guard lock(kind.slot.mu);
  // An empty slot is no error: the enabled flag is still cleared below and the command answers
  // true.
  if (kind.slot.instance) {
    kind.slot.instance->stop();
    // Gives up only the slot's share; a connection being served holds its own until its reply is
    // done.
    kind.slot.instance.reset();
  }
  server::ServerConfig config = load_or_defaults();
  config.*kind.enabled = false;
  (void)server::save_server_config(config);
  return commands::Json(true);
}

Result<commands::Json> server_status(Slot& slot) {
  std::lock_guard lock(slot.mu);
  return commands::Json(slot.instance && slot.instance->running());
}

Result<commands::Json> started_reply(const Status& started) {
  if (!started) return make_error(started.error());
  return commands::Json(true);
}

// Returns a copy of the pointer, so the caller's instance stays alive even if a stop empties the
// slot right afterwards.
std::shared_ptr<RestInstance> instance_in(Slot& slot) {
  std::lock_guard lock(slot.mu);
  return slot.instance;
}

}  // namespace

Status start_http_lan_server(bool console, std::optional<std::uint64_t> task_index) {
  return start_server(http_kind(), console, task_index);
}

Status start_photos_lan_server(bool console, std::optional<std::uint64_t> task_index) {
  return start_server(photos_kind(), console, task_index);
}

std::shared_ptr<RestInstance> http_server_instance() { return instance_in(http_slot()); }
std::shared_ptr<RestInstance> photos_server_instance() { return instance_in(photos_slot()); }

Result<commands::Json> get_http_server_status_command() { return server_status(http_slot()); }

Result<commands::Json> start_http_server_command(std::optional<std::uint64_t> task_index) {
  return started_reply(start_http_lan_server(true, task_index));
}

Result<commands::Json> stop_http_server_command() { return stop_server(http_kind()); }

Result<commands::Json> get_server_info_command() {
  // Reads the slot directly, because http_server_instance() would lock this same non-recursive
  // mutex a second time.
  std::lock_guard lock(http_slot().mu);
  const auto& running = http_slot().instance;
  if (running) return server::connection_details(running->port(), running->root_path());
  return server::connection_details(load_or_defaults().port);
}

Result<commands::Json> get_photos_server_status_command() { return server_status(photos_slot()); }

Result<commands::Json> start_photos_server_command(std::optional<std::uint64_t> task_index) {
  return started_reply(start_photos_lan_server(true, task_index));
}

Result<commands::Json> stop_photos_server_command() { return stop_server(photos_kind()); }

Result<commands::Json> get_photos_server_info_command() {
  std::lock_guard lock(photos_slot().mu);
  const auto& running = photos_slot().instance;
  if (running) return server::connection_details(running->port(), running->root_path());
  return server::connection_details(9999);
}

}  // namespace kel::rest
