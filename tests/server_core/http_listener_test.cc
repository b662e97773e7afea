/*
 * Drives real listeners over loopback sockets: a full request and reply, refusal of a port in use,
 * the limits on waiting and per-client connections, and shutdown. Handlers run on the server's
 * threads and report through atomic counters, which the tests poll before they act, since
 * accepting and serving happen some time after connect returns. The fixed ports rely on the
 * private network namespace, where the host's own services do not hold them. A server is stopped
 * while its handlers are still blocked to show that stopping ends them.
 */
#include "server_core/http_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <deque>
#include <thread>

#include "http/http_connection.h"
#include "server_core/private_network.h"

namespace kel::http {
namespace {

using namespace std::chrono_literals;

// The caller closes the descriptor. -1 means the connection failed, which the tests also use to
// show that a port no longer listens.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string exchange(std::uint16_t port, std::string_view request) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<no connection>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 5 seconds apply to each wait and not to the whole reply. On a timeout, what has arrived
    // so far is returned.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST(HttpListener, ServesOneRequestPerConnectionOnAFixedPort) {
  KEL_REQUIRE_PRIVATE_NETWORK();
  std::string error;
  auto server = server::start_http_listener(
      8082,
      [](Transport& t, const std::string& peer) {
        // The head must be read before the body, since read_small_body works from its outcome.
        // kReply carries a status to answer a bad head with; any other kind that is not a request
        // ends without an answer.
        HeadOutcome head = read_request_head(t);
        if (head.kind == HeadOutcome::kReply) {
          write_response(t, head.status, "", {}, "");
          return;
        }
        if (head.kind != HeadOutcome::kRequest) return;
        // 0 means the body was read, a positive value is the status to answer with, and a negative
        // one ends the connection silently.
        int body = read_small_body(t, head);
        if (body != 0) {
          if (body > 0) write_response(t, body, "", {}, "");
          return;
        }
        write_response(t, 200, "", {}, peer + " " + head.request.target + " " + head.request.body);
      },
      error);
  ASSERT_TRUE(server) << error;
  EXPECT_EQ(server->port(), 8082);
  // The handler echoes peer, target and body, so this one reply shows that all three arrived and
  // that the peer is given without its port.
  std::string reply = exchange(8082, "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("\r\n\r\n127.0.0.1 /x hi"), std::string::npos) << reply;
  // The request line lacks a version, so the head is refused. In the next request the head is fine
  // and the chunk size "q" is not a hex number, so the refusal comes from the body.
  EXPECT_EQ(exchange(8082, "GET /\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(exchange(8082, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n")
                .substr(0, 12),
            "HTTP/1.1 400");

  // A second server on the same port is refused with the system's words.
  std::string second_error;
  EXPECT_FALSE(server::start_http_listener(8082, [](Transport&, const std::string&) {}, second_error));
  EXPECT_FALSE(second_error.empty());

  server->stop();
  EXPECT_EQ(connect_loopback(8082), -1);
}

TEST(HttpListener, StopEndsConnectionsThatNeverSendAHead) {
  KEL_REQUIRE_PRIVATE_NETWORK();
  std::string error;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto server = server::start_http_listener(
      8081,
      [&](Transport& t, const std::string&) {
        started.fetch_add(1);
        read_request_head(t);  // would wait 30 s for a head
        finished.fetch_add(1);
      },
      error);
  ASSERT_TRUE(server) << error;
  int a = connect_loopback(8081);
  int b = connect_loopback(8081);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Waits up to 1000 x 10 ms = 10 s. Stopping before both handlers run would not test blocked
  // reads.
  for (int i = 0; i < 1000 && started.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.load(), 2);
  EXPECT_EQ(server->open_connections(), 2u);
  // 5 seconds is well below the 30 a head may take, so both handlers can finish in time only if
  // stopping interrupts their reads.
  server->stop(std::chrono::seconds(5));
  EXPECT_EQ(finished.load(), 2);
  ::close(a);
  ::close(b);
}

TEST(TcpServerLimits, FullQueueGets503AndOneClientIsCapped) {
  KEL_REQUIRE_PRIVATE_NETWORK();
  std::atomic<bool> release{false};
  platform::TcpServerOptions options;
  options.port = 8083;
  // One connection in service and one waiting fill the server. The client cap of 3 still admits
  // the third connection, so its 503 comes from the full queue and not from the cap.
  options.max_workers = 1;
  options.max_waiting = 1;
  options.max_per_client = 3;
  std::atomic<int> taken{0};
  options.serve = [&](platform::TcpConnection&) {
    taken.fetch_add(1);
    while (!release.load()) std::this_thread::sleep_for(5ms);
  };
  options.busy = [](platform::TcpConnection& c) {
    c.write_all("HTTP/1.1 503 Service Unavailable\r\n\r\n", 200ms);
  };
  std::string error;
  auto server = platform::TcpServer::start(options, error);
  ASSERT_TRUE(server) << error;
  auto wait_open = [&](std::size_t n) {
    for (int i = 0; i < 1000 && server->open_connections() < n; ++i) std::this_thread::sleep_for(5ms);
    return server->open_connections();
  };
  int served = connect_loopback(8083);
  EXPECT_EQ(wait_open(1), 1u);
  // A connection counts as open before the worker takes it. Without this wait the next one could
  // find the first still in the queue and be turned away.
  for (int i = 0; i < 1000 && taken.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(taken.load(), 1);  // the one worker holds it; the queue is empty
  int waiting = connect_loopback(8083);
  EXPECT_EQ(wait_open(2), 2u);
  // Queue full: answered 503 at once, not left hanging.
  EXPECT_EQ(exchange(8083, "").substr(0, 12), "HTTP/1.1 503");
  // The serve function loops until this is set, so it must come before stop.
  release.store(true);
  server->stop(std::chrono::seconds(5));
  ::close(served);
  ::close(waiting);

  // Per client: the fourth connection from one address is closed without being served.
  std::atomic<int> count{0};
  // Set back before the new server starts, or its handlers would return at once and no connection
  // would stay open.
  release.store(false);
  // With room for 8 + 16 connections, four cannot reach these limits, so only the client cap can
  // stop the fourth.
  options.max_waiting = 16;
  options.max_workers = 8;
  options.serve = [&](platform::TcpConnection&) {
    count.fetch_add(1);
    while (!release.load()) std::this_thread::sleep_for(5ms);
  };
  server = platform::TcpServer::start(options, error);
  ASSERT_TRUE(server) << error;
  int fds[4];
  // All four may connect, because the system completes the handshake before the server decides;
  // the cap shows in the counters instead.
  for (int& fd : fds) fd = connect_loopback(8083);
  for (int i = 0; i < 1000 && count.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  // Time for a fourth handler to start if the cap failed; without it the count could be read too
  // early, at 3.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count.load(), 3);
  EXPECT_EQ(server->open_connections(), 3u);
  release.store(true);
  server->stop(std::chrono::seconds(5));
  for (int fd : fds) ::close(fd);
}

TEST(HttpListener, TheEndOfTheProcessStopsEveryRunningListener) {
  KEL_REQUIRE_PRIVATE_NETWORK();
  std::string error;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto handler = [&](Transport& t, const std::string&) {
    started.fetch_add(1);
    read_request_head(t);
    finished.fetch_add(1);
  };
  auto first = server::start_http_listener(8080, handler, error);
  auto second = server::start_http_listener(9999, handler, error);
  ASSERT_TRUE(first && second) << error;
  int a = connect_loopback(8080);
  int b = connect_loopback(9999);
  for (int i = 0; i < 1000 && started.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.load(), 2);
  // Neither server is named here: the call has to find both by itself, end their blocked reads and
  // close their ports.
  server::stop_running_servers(std::chrono::seconds(5));
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(connect_loopback(8080), -1);
  EXPECT_EQ(connect_loopback(9999), -1);
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace kel::http
