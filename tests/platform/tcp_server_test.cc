#include "platform/tcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kel::platform {
namespace {

using Clock = std::chrono::steady_clock;

int connect_from(const char* source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// What the server wrote before closing, waiting at most `limit`.
std::string reply_of(int fd, std::chrono::seconds limit) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buffer[64];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(TcpServer, AFullQueueGivesWayToAnAddressThatHoldsLess) {
  TcpServerOptions o;
  o.bind_address = "127.0.0.1";
  o.max_workers = 2;
  o.max_waiting = 4;
  o.max_per_client = 4;
  o.max_serving_per_client = 1;
  // A client that sends "G" is answered; one that stays silent holds its worker until it goes.
  o.serve = [](TcpConnection& c) {
    char b = 0;
    if (c.read_some(&b, 1, Clock::now() + std::chrono::seconds(20)) == 1 && b == 'G') {
      c.head_received();
      c.write_all("ok", std::chrono::seconds(5));
    }
  };
  o.busy = [](TcpConnection& c) { c.write_all("busy", std::chrono::seconds(1)); };
  std::string error;
  auto server = TcpServer::start(o, error);
  ASSERT_TRUE(server) << error;

  // A holds one worker and three places in the queue, B the other worker and the last place.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect_from("127.0.0.2", server->port()));
    ASSERT_TRUE(wait_until([&] { return server->open_connections() == held.size(); }));
  }
  for (int i = 0; i < 2; ++i) {
    held.push_back(connect_from("127.0.0.3", server->port()));
    ASSERT_TRUE(wait_until([&] { return server->open_connections() == held.size(); }));
  }
  // C, with nothing open, takes A's newest place and then the worker of the oldest silent head.
  int c = connect_from("127.0.0.4", server->port());
  ASSERT_GE(c, 0);
  ASSERT_EQ(::send(c, "G", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(reply_of(c, std::chrono::seconds(10)), "ok");
  EXPECT_EQ(reply_of(held[3], std::chrono::seconds(10)), "busy");
  ::close(c);
  for (int fd : held) ::close(fd);
  server->stop(std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace kel::platform
