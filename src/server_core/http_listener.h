#pragma once
// A LAN server's listener: the platform's TCP server with the HTTP layer on top. Each connection
// carries one request; the handler reads it through the transport and writes one reply.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/http_connection.h"
#include "platform/tcp_server.h"

namespace kel::server {

// The HTTP layer's transport over an accepted socket.
class SocketTransport final : public http::Transport {
 public:
  explicit SocketTransport(platform::TcpConnection& connection) : connection_(connection) {}
  long read_some(char* buffer, std::size_t size, http::Clock::time_point deadline) override;
  bool write_all(std::string_view data, std::chrono::milliseconds idle) override;
  bool send_file(int fd, std::uint64_t offset, std::uint64_t length,
                 std::chrono::milliseconds idle) override;
  bool peer_gone() override { return connection_.peer_gone(); }
  std::uint16_t local_port() override { return connection_.local_port(); }
  void head_received() override { connection_.head_received(); }

 private:
  platform::TcpConnection& connection_;
};

// Serves one connection: `transport` to read the request and write the reply, `peer` the
// client's IPv4 address as text.
using ConnectionHandler = std::function<void(http::Transport& transport, const std::string& peer)>;

// A LAN connection's request head, read within a short time (an idle connection holds a worker).
// A head whose Host names another machine (Misdirected Request, see lan_host.h) is answered 421
// here with the address to use, before any route runs, and comes back as kClosed.
http::HeadOutcome read_lan_request_head(http::Transport& transport);

// How long a LAN client has for its whole request head.
inline constexpr std::chrono::seconds kLanHeadTime{10};

// Listens on all IPv4 interfaces at `port` with 64 workers, of which one client address takes at
// most 16 (platform/tcp_server.h); a connection that finds every worker busy and the queue full
// gets 503. Nothing, with the system's text in `error`, when the port cannot be bound. The
// listener is known to stop_running_servers until it is destroyed.
std::shared_ptr<platform::TcpServer> start_http_listener(std::uint16_t port,
                                                         ConnectionHandler handler,
                                                         std::string& error,
                                                         const std::string& bind_address = "0.0.0.0");

// At the end of the process: stops every listener still running and waits, all together at most
// `limit`, for their workers; workers still busy then end on their own.
void stop_running_servers(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace kel::server
