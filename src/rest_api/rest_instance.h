#pragma once
// One REST server instance: the File Browser (8080) or the Photos gallery (9999). It listens on
// the server layer's TCP listener (bounded workers, poll() accept, bounded heads, bodies and idle
// time), reads one request per connection, takes the access settings of that request from the
// settings file (readOnly, locked and password act at the next request, without a restart) and
// hands it to the router. An instance is started once; stopping closes its listener at once while
// replies in flight finish.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/confined_root.h"
#include "platform/tcp_server.h"
#include "rest_api/session_tokens.h"
#include "server_core/server_config.h"
#include "shared/result.h"

namespace kel::rest {

struct RestInstanceOptions {
  server::ServerConfig config;  // as at the start; `port` is the port to bind
  std::filesystem::path root;   // the shared folder
  bool photos = false;          // the Photos gallery page instead of the File Browser
  bool console = true;          // write "LAN BROWSER" lines to the desktop's console
  std::string bind_address = "0.0.0.0";
  TokenTable::Now clock;        // tests inject a clock; empty is the system clock
};

class RestInstance : public std::enable_shared_from_this<RestInstance> {
 public:
  explicit RestInstance(RestInstanceOptions options);
  ~RestInstance();
  RestInstance(const RestInstance&) = delete;
  RestInstance& operator=(const RestInstance&) = delete;

  // Binds and starts serving; the bind error's text when the port cannot be had.
  Status start();
  // Closes the listener; connections already accepted are answered to their end.
  void stop();
  bool running() const { return running_.load(); }
  // Nothing ever clears it: an instance that exists is healthy.
  bool healthy() const { return true; }

  const server::ServerConfig& config() const { return options_.config; }
  std::uint16_t port() const { return options_.config.port; }
  const std::filesystem::path& root_path() const { return options_.root; }
  bool photos() const { return options_.photos; }
  bool console() const { return options_.console; }
  TokenTable& tokens() const { return tokens_; }

  // The shared folder, opened for this request (it may have appeared or moved since the start);
  // nothing when it cannot be opened.
  std::unique_ptr<platform::ConfinedRoot> open_root() const;

  // The configuration one request sees: the start copy with readOnly, locked and password taken
  // from the settings file now (the start copy's own when the file cannot be read).
  server::ServerConfig request_config() const;

 private:
  RestInstanceOptions options_;
  mutable TokenTable tokens_;
  std::atomic<bool> running_{false};
  std::mutex mu_;
  std::shared_ptr<platform::TcpServer> listener_;
};

}  // namespace kel::rest
