#pragma once
// The REST router: one table of routes, matched on the method and the raw request target, and the
// gates every request passes before its route runs. Order for every request:
//   1. pages and stylesheets (GET, exact targets): served at once, no gate applies;
//   2. lock gate: on a locked server every "/api/" target but three needs a valid token;
//   3. read-only gate: POST, PUT and DELETE are refused (403) but for the three sign-in routes;
//   4. cross-site gate, for every "/api/" target: an Origin header, when sent, must be
//      "http://" + the request's Host (403); POST, PUT and DELETE must carry the route's content
//      type, "application/json" unless the route names another (415). No reply ever carries an
//      Access-Control-* header, so no other site may read or drive this server;
//   5. the first route of the method whose target matches (exact, or prefix on the raw target
//      with its query); OPTIONS answers 200 with Allow; anything else is 404.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_connection.h"
#include "rest_api/rest_reply.h"
#include "rest_api/session_tokens.h"
#include "server_core/server_config.h"

namespace kel::rest {

class RestInstance;

// One request as its route sees it.
struct RestRequest {
  http::HttpRequest& http;  // method, raw target, headers; `body` read for kSmall routes
  http::HeadOutcome& head;  // the head as read, with its leftover bytes, for kStream routes
  http::Transport& transport;
  const server::ServerConfig& config;  // readOnly, locked and password as of this request
  const RestInstance& instance;
  std::string client;  // the peer's IPv4 address

  // The decoded query parameter of the raw target.
  std::optional<std::string> query(std::string_view name) const;
  // True once the client has gone away, so that long work for it can stop.
  bool client_gone() const { return transport.peer_gone(); }
  // A line on the desktop's console (only when the instance has one).
  void console(std::string line) const;
};

using RouteHandler = std::function<RestReply(RestRequest&)>;

enum class Match { kExact, kPrefix };

enum class BodyUse {
  kNone,    // any body is read and ignored
  kSmall,   // read whole (at most http::kMaxSmallBody) into `http.body` before the route runs
  kStream,  // the route reads it itself from `transport` (http::read_request_body)
};

struct Route {
  std::string_view method;
  Match match = Match::kExact;
  std::string_view target;
  RouteHandler handler;
  BodyUse body = BodyUse::kNone;
  // What a POST, PUT or DELETE must declare as its Content-Type.
  std::string_view content_type = "application/json";
  // Also accept the sign-in token as a `token` query parameter (GET routes that <img>, <video>
  // and links reach, which cannot send headers).
  bool token_in_query = false;
};

class RouteTable {
 public:
  // Appends; within a method the first route that matches wins.
  void add(Route route);
  // The first route of `method` matching `target`; methods compare exactly ("get" is no "GET").
  const Route* find(std::string_view method, std::string_view target) const;

 private:
  std::vector<Route> routes_;
};

// The table of every REST route, in matching order.
const RouteTable& rest_routes();

// Answers one request whose head has been read: gates, then the route; writes the reply unless
// the route wrote it. Returns the status sent (0 when the connection ended without a reply).
int route_rest_request(http::HeadOutcome& head, http::Transport& transport,
                       const server::ServerConfig& config, const RestInstance& instance,
                       const std::string& client);

// The texts of the gates' refusals.
inline constexpr const char* kLockedMessage = "Server locked. Please provide password.";
inline constexpr const char* kReadOnlyMessage = "Server is read-only";

// True when `token` lets a request through on a locked server.
bool token_accepted(const RestInstance& instance, const server::ServerConfig& config,
                    const std::optional<std::string>& token);

}  // namespace kel::rest
