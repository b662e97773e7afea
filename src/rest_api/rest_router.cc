#include "rest_api/rest_router.h"

#include <algorithm>

#include "rest_api/lan_pages.h"
#include "rest_api/rest_instance.h"
#include "shared/console_log.h"

namespace kel::rest {
namespace {

bool is_write_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

// Targets a locked server answers without a token.
bool lock_exempt(std::string_view target) {
  return target == "/api/auth/server-password" || target == "/api/ping" || target == "/api/device";
}

// Writes a read-only server still takes: signing in and out changes no file.
bool read_only_exempt(std::string_view target) {
  return target == "/api/auth/server-password" || target == "/api/login" ||
         target == "/api/logout";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The media type of a Content-Type value, without its parameters, lower-cased.
std::string media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return ascii_lower(value);
}

// The cross-site rule: a browser names the page that sent a request in Origin; only a page this
// server served itself may use the API. Host has already been accepted by the listener as one of
// this machine's own names, so a page whose name was re-pointed here never gets this far.
bool same_origin(const http::HttpRequest& request) {
  auto origin = request.header("origin");
  if (!origin) return true;
  auto host = request.header("host");
  if (!host || host->empty()) return false;
  return ascii_lower(*origin) == "http://" + ascii_lower(*host);
}

int send_reply(const RestRequest& request, RestReply reply) {
  if (reply.sent) return reply.status;
  if (!http::write_response(request.transport, reply.status, "", std::move(reply.headers),
                            reply.body)) {
    if (!request.client_gone())
      request.console("LAN BROWSER ERROR: client " + request.client +
                      " - failed sending response (HTTP " + std::to_string(reply.status) +
                      ") (client will see \"Failed to fetch\")");
    return 0;
  }
  return reply.status;
}

}  // namespace

std::optional<std::string> RestRequest::query(std::string_view name) const {
  return http::query_param(http.target, name);
}

void RestRequest::console(std::string line) const {
  if (instance.console()) emit_console_log(std::move(line));
}

void RouteTable::add(Route route) { routes_.push_back(std::move(route)); }

const Route* RouteTable::find(std::string_view method, std::string_view target) const {
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    if (r.match == Match::kExact ? target == r.target : target.starts_with(r.target)) return &r;
  }
  return nullptr;
}

bool token_accepted(const RestInstance& instance, const server::ServerConfig& config,
                    const std::optional<std::string>& token) {
  return token && instance.tokens().valid(*token, config.password);
}

int route_rest_request(http::HeadOutcome& head, http::Transport& transport,
                       const server::ServerConfig& config, const RestInstance& instance,
                       const std::string& client) {
  http::HttpRequest& req = head.request;
  RestRequest request{req, head, transport, config, instance, client};
  const std::string& method = req.method;
  const std::string& target = req.target;
  const Route* route = rest_routes().find(method, target);

  // Small bodies are read before any answer, so that a refusal is not lost to a reset caused
  // by unread bytes; only a streaming route reads its own (after the gates).
  if ((!route || route->body != BodyUse::kStream) && req.framing != http::BodyFraming::kNone) {
    int read = http::read_small_body(transport, head);
    if (read < 0) return 0;
    if (read > 0)
      return send_reply(request, json_error_reply(read, http::reason_phrase(read)));
  }

  if (method == "GET") {
    if (auto page = page_reply(request)) return send_reply(request, std::move(*page));
  }

  const bool api = target.starts_with("/api/");
  if (api && config.locked && !lock_exempt(target)) {
    std::optional<std::string> token = bearer_token(req.header("authorization"));
    if (!token && route && route->token_in_query && method == "GET") token = request.query("token");
    if (!token_accepted(instance, config, token))
      return send_reply(request, json_error_reply(401, kLockedMessage));
  }

  if (config.read_only && is_write_method(method) && !read_only_exempt(target)) {
    request.console("LAN BROWSER: client " + client + " tried " + method + " " + target +
                    " but Access Mode is Read Only -> blocked (403)");
    return send_reply(request, json_error_reply(403, kReadOnlyMessage));
  }

  if (api) {
    if (!same_origin(req))
      return send_reply(request, json_error_reply(403, "Cross-site request refused"));
    if (is_write_method(method)) {
      std::string_view wanted = route ? route->content_type : "application/json";
      auto given = req.header("content-type");
      if (!given || media_type(*given) != wanted)
        return send_reply(request, json_error_reply(415, "Content-Type must be " +
                                                             std::string(wanted)));
    }
  }

  if (method == "OPTIONS") {
    RestReply r = json_text_reply(200, "");
    r.headers.emplace_back("Allow", "GET, POST, PUT, DELETE, OPTIONS");
    return send_reply(request, std::move(r));
  }
  if (!route) return send_reply(request, not_found_reply());
  return send_reply(request, route->handler(request));
}

}  // namespace kel::rest
