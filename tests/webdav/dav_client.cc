/*
 * Opens a loopback connection, sends the request bytes, reads until the server closes and splits
 * the reply into status, head and body. send_request formats a request and passes it to send_raw;
 * unchunk decodes a chunked body afterwards. Failures leave the reply partly or wholly empty
 * instead of raising an error.
 */
#include "webdav/dav_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace kel::testing {

DavReply send_raw(std::uint16_t port, std::string_view request, bool end_sending) {
  DavReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string_view left = request;
  while (!left.empty()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE, which would end the test program.
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (end_sending) ::shutdown(fd, SHUT_WR);
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds limit one wait for data, not the whole reply.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = reply.raw.find("\r\n\r\n");
  reply.head = reply.raw.substr(0, end);
  if (end != std::string::npos) reply.body = reply.raw.substr(end + 4);
  // The status follows the nine characters of "HTTP/1.1 ".
  if (reply.raw.size() > 12) reply.status = std::atoi(reply.raw.substr(9, 3).c_str());
  return reply;
}

DavReply send_request(std::uint16_t port, std::string_view method, std::string_view target,
                      std::string_view headers, std::string_view body) {
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                        std::string(headers);
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  return send_raw(port, request);
}

std::string unchunk(std::string_view body) {
  std::string out;
  for (;;) {
    auto line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return out;
    std::size_t size = std::strtoul(std::string(body.substr(0, line_end)).c_str(), nullptr, 16);
    if (size == 0) return out;
    out.append(body.substr(line_end + 2, size));
    // For 5\r\nhello\r\n line_end is 1, so 1 + 2 + 5 + 2 = 10 bytes go: the size line, the data
    // and both line ends.
    body.remove_prefix(line_end + 2 + size + 2);
  }
}

}  // namespace kel::testing
