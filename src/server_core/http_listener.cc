/*
 * Starts TCP listeners that hand each connection to a handler as an HTTP transport, and keeps a
 * process-wide list of them so that all can be stopped together. A handler can read its request
 * head through the function here, which answers a request with an unaccepted Host header itself.
 * The list is guarded by a mutex and touched only when a listener starts or all are stopped.
 */
#include "server_core/http_listener.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "server_core/lan_host.h"

namespace kel::server {
namespace {

struct Running {
  std::mutex mu;
  // Weak references, so the list does not keep a server alive once its owner lets go.
  std::vector<std::weak_ptr<platform::TcpServer>> servers;
};

Running& running() {
  // Created on first use, which the language makes safe when several threads arrive at once.
  static Running r;
  return r;
}

}  // namespace

long SocketTransport::read_some(char* buffer, std::size_t size, http::Clock::time_point deadline) {
  return connection_.read_some(buffer, size, deadline);
}

bool SocketTransport::write_all(std::string_view data, std::chrono::milliseconds idle) {
  return connection_.write_all(data, idle);
}

bool SocketTransport::send_file(int fd, std::uint64_t offset, std::uint64_t length,
                                std::chrono::milliseconds idle) {
  return connection_.send_file(fd, offset, length, idle);
}

http::HeadOutcome read_lan_request_head(http::Transport& transport) {
  http::Limits limits;
  limits.head_time = kLanHeadTime;
  http::HeadOutcome head = http::read_request_head(transport, limits);
  // Signalled for every outcome, before the result is examined.
  transport.head_received();
  if (head.kind != http::HeadOutcome::kRequest || lan_host_accepted(head.request.header("host")))
    return head;
  // A small body is read first, so that closing with unread bytes does not reset the reply away.
  if (head.request.framing == http::BodyFraming::kNone ||
      (head.request.framing == http::BodyFraming::kLength &&
       head.request.content_length <= http::kMaxSmallBody))
    (void)http::read_request_body(transport, head, http::kMaxSmallBody,
                                  [](std::string_view) { return true; });
  http::write_response(transport, 421, "", {{"Content-Type", "text/plain; charset=utf-8"}},
                       misdirected_request_text(transport.local_port()));
  // The reply is already written, so the caller is told the connection closed and has no request
  // to answer a second time.
  http::HeadOutcome refused;
  refused.kind = http::HeadOutcome::kClosed;
  refused.reason = "closed";
  return refused;
}

std::shared_ptr<platform::TcpServer> start_http_listener(std::uint16_t port,
                                                         ConnectionHandler handler,
                                                         std::string& error,
                                                         const std::string& bind_address) {
  platform::TcpServerOptions options;
  options.bind_address = bind_address;
  options.port = port;
  // The transport lives on this stack frame and wraps the connection by reference, so the handler
  // must finish with it before returning.
  options.serve = [handler = std::move(handler)](platform::TcpConnection& c) {
    SocketTransport transport(c);
    handler(transport, c.peer_address());
  };
  options.busy = [](platform::TcpConnection& c) {
    SocketTransport transport(c);
    http::Limits quick;
    // A short idle limit keeps a client that does not read from holding up the busy reply.
    quick.idle_time = std::chrono::milliseconds(200);
    http::write_response(transport, 503, "", {{"Content-Type", "text/plain; charset=utf-8"}},
                         "Server busy", quick);
  };
  std::shared_ptr<platform::TcpServer> server = platform::TcpServer::start(std::move(options), error);
  if (server) {
    std::lock_guard lock(running().mu);
    // Dead entries are dropped at each start, which stops the list from growing with every restart
    // of a listener.
    std::erase_if(running().servers, [](const auto& w) { return w.expired(); });
    running().servers.push_back(server);
  }
  return server;
}

void stop_running_servers(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<platform::TcpServer>> servers;
  {
    // Only the collecting happens under the lock. The strong references taken here keep the
    // servers alive while they are stopped and drained without it.
    std::lock_guard lock(running().mu);
    for (auto& w : running().servers)
      if (auto s = w.lock()) servers.push_back(std::move(s));
    running().servers.clear();
  }
  // Every listener closes first; then the workers of all drain against one deadline.
  for (auto& s : servers) s->stop(std::chrono::milliseconds(0));
  // The limit is shared, not granted to each server. With 5000 ms, if the first takes 3000 ms to
  // drain, the second has 2000 ms left, and once the time is used up the rest wait for zero
  // instead of a negative duration.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& s : servers) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    s->wait_drained(std::max(left, std::chrono::milliseconds(0)));
  }
}

}  // namespace kel::server
