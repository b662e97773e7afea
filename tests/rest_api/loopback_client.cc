/*
 * Sends one request over a new IPv4 loopback connection and gathers whatever comes back until the
 * stream ends or a receive fails. http() only composes the request text; send_raw() connects,
 * sends, reads and splits the reply at the first blank line. Nothing is thrown: a failed
 * connection or a reply without a complete head leaves the status at 0. Content-Length is not
 * interpreted, so a server that keeps the connection open holds the reader until the receive
 * time-out.
 */
#include "rest_api/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kel::testing {
namespace {

// A call on a socket with a receive time-out is never restarted after a signal, whatever its
// handler's flags; on a loaded machine the servers' children make that happen now and then. A
// connect cut short goes on by itself; a send or receive is asked again.
bool connected_after_interruption(int fd) {
  // The socket also becomes writable when the connect has failed, so poll alone proves nothing and
  // SO_ERROR has to decide. Each interruption starts the 20 seconds again.
  pollfd p{fd, POLLOUT, 0};
  int r;
  while ((r = ::poll(&p, 1, 20000)) < 0 && errno == EINTR) {
  }
  int error = 0;
  socklen_t len = sizeof error;
  return r == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

int connect_to(std::uint16_t port, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays 0, so the kernel picks a free one; only the address is fixed, which lets a test
  // appear to the server as another client, such as 127.0.0.9.
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  // The 20 seconds apply to each receive, not to the whole reply.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      !(errno == EINTR && connected_after_interruption(fd))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// The search starts at the first line break and so skips the status line. In "HTTP/1.1 200
// OK\r\nAllow: GET" the break is at 15, the line starts at 17 and, being the last, runs to the end
// of the head; the result is "GET".
std::optional<std::string> RawReply::header(std::string_view name) const {
  const std::string wanted = lower(name) + ":";
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    if (lower(line).rfind(wanted, 0) == 0) {
      std::string value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

RawReply send_raw(std::uint16_t port, std::string_view request, const char* source) {
  RawReply reply;
  int fd = connect_to(port, source);
  if (fd < 0) return reply;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test program.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed send does not give up on the reply: the server may have answered and closed before
    // reading the whole body.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t end = data.find("\r\n\r\n");
  // Twelve bytes reach just past the status code: in "HTTP/1.1 404" the digits are at offsets 9 to
  // 11.
  if (end == std::string::npos || data.size() < 12) return reply;
  reply.head = data.substr(0, end);
  reply.body = data.substr(end + 4);
  reply.status = std::atoi(data.substr(9, 3).c_str());
  return reply;
}

RawReply http(std::uint16_t port, std::string_view method, std::string_view target,
              const std::vector<std::string>& headers, std::string_view body,
              const char* source) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  return send_raw(port, request, source);
}

bool connection_refused(std::uint16_t port) {
  int fd = connect_to(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

}  // namespace kel::testing
