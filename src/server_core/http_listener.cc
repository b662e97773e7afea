#include "server_core/http_listener.h"

namespace kel::server {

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

std::unique_ptr<platform::TcpServer> start_http_listener(std::uint16_t port,
                                                         ConnectionHandler handler,
                                                         std::string& error,
                                                         const std::string& bind_address) {
  platform::TcpServerOptions options;
  options.bind_address = bind_address;
  options.port = port;
  options.serve = [handler = std::move(handler)](platform::TcpConnection& c) {
    SocketTransport transport(c);
    handler(transport, c.peer_address());
  };
  options.busy = [](platform::TcpConnection& c) {
    SocketTransport transport(c);
    http::Limits quick;
    quick.idle_time = std::chrono::milliseconds(200);
    http::write_response(transport, 503, "", {{"Content-Type", "text/plain; charset=utf-8"}},
                         "Server busy", quick);
  };
  return platform::TcpServer::start(std::move(options), error);
}

}  // namespace kel::server
