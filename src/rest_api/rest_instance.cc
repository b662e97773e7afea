/*
 * Carries a LAN server from bind to shutdown: start() gives the listener a callback, and each
 * connection runs through serve_connection, which reads the request head, builds that request's
 * configuration and passes both to the router. mu_ guards only listener_; running_ is atomic, so
 * its readers take no lock. A shared_ptr must own the instance before start(), because the
 * callback reaches it through a weak_ptr.
 */
#include "rest_api/rest_instance.h"

#include "rest_api/rest_router.h"
#include "server_core/http_listener.h"
#include "shared/console_log.h"
#include "shared/lan_log.h"

namespace kel::rest {
namespace {

LoggerContext log_context(std::string protocol) {
  LoggerContext c;
  c.protocol = std::move(protocol);
  c.path = "/";
  return c;
}

void serve_connection(const RestInstance& instance, http::Transport& transport,
                      const std::string& client) {
  http::HeadOutcome head = server::read_lan_request_head(transport);
  if (head.kind == http::HeadOutcome::kClosed) {
    // A peer that connects and leaves without a byte is a browser's spare connection, not a fault.
    if (head.reason.empty() || head.reason == "closed") return;
    if (instance.console())
      emit_console_log("LAN BROWSER ERROR: client " + client + " - failed reading request headers: " +
                       head.reason + " (connection dropped, client will see \"Failed to fetch\")");
    lan_log_error("HTTP connection error: " + head.reason, log_context("http"));
    return;
  }
  // The head reader has already settled on an error status, so the reply is built from it and the
  // router is bypassed.
  if (head.kind == http::HeadOutcome::kReply) {
    RestReply r = json_error_reply(head.status, std::string(http::reason_phrase(head.status)));
    http::write_response(transport, r.status, "", r.headers, r.body);
    return;
  }
  // A local copy that must live until the router returns, since the request object there only
  // refers to it.
  server::ServerConfig config = instance.request_config();
  route_rest_request(head, transport, config, instance, client);
}

}  // namespace

// options_ is declared before tokens_, so the clock comes from the member already filled, not from
// the moved-from parameter.
RestInstance::RestInstance(RestInstanceOptions options)
    : options_(std::move(options)), tokens_(options_.clock) {}

RestInstance::~RestInstance() { stop(); }

Status RestInstance::start() {
  const char* label = options_.photos ? "Photos" : "HTTP REST";
  lan_log_info("Starting server on port " + std::to_string(options_.config.port) + " with name '" +
                   options_.config.server_name + "'",
               log_context("server"));
  // A shared_ptr captured here would close a cycle from instance to listener to callback, and
  // dropping the slot's pointer would no longer destroy the instance.
  std::weak_ptr<const RestInstance> weak = weak_from_this();
  std::string error;
  auto listener = server::start_http_listener(
      options_.config.port,
      [weak](http::Transport& transport, const std::string& peer) {
        // The connection keeps the instance alive until its reply is sent, even when the
        // instance was stopped and dropped from its slot meanwhile.
        if (auto self = weak.lock()) serve_connection(*self, transport, peer);
      },
      error, options_.bind_address);
  if (!listener) return make_error(error);
  {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
  }
  running_.store(true);
  lan_log_info(std::string(label) + " server listening on " + options_.bind_address + ":" +
                   std::to_string(options_.config.port),
               log_context(options_.photos ? "photos" : "http"));
  return {};
}

void RestInstance::stop() {
  std::shared_ptr<platform::TcpServer> listener;
  {
    // The pointer leaves listener_ under the lock and is closed after it, so mu_ is not held
    // during the close and a second stop() finds null.
    std::lock_guard lock(mu_);
    listener = std::move(listener_);
  }
  // exchange makes the log line appear once, although the destructor calls stop() again.
  if (running_.exchange(false)) lan_log_info("Stopping server", log_context("server"));
  if (listener) listener->close_listener();
}

std::unique_ptr<platform::ConfinedRoot> RestInstance::open_root() const {
  std::string error;
  return platform::ConfinedRoot::open(options_.root, error);
}

server::ServerConfig RestInstance::request_config() const {
  server::ServerConfig c = options_.config;
  if (auto fresh = server::load_server_config(); fresh.ok()) {
    c.read_only = fresh.value().read_only;
    c.locked = fresh.value().locked;
    c.password = fresh.value().password;
  }
  return c;
}

}  // namespace kel::rest
