#pragma once
// A TCP listener with its own pool of connection workers, for the LAN servers. The listener uses
// SO_REUSEADDR; the accept thread waits in poll() (50 ms) and takes every pending connection at
// once; connections wait in a bounded queue for one of at most `max_workers` workers. No client
// address can starve the others: it holds at most `max_per_client` connections (more are closed
// at once) and at most `max_serving_per_client` workers (the rest of its connections wait), a
// waiting connection of the address with the fewest served goes first, when every worker is
// taken a newcomer ends the oldest connection still sending its request head, and when the queue
// is full a newcomer takes the newest place of an address that holds more. Every socket write
// uses MSG_NOSIGNAL, so a client that goes away never raises SIGPIPE.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kel::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// One accepted connection, non-blocking underneath; every wait is bounded by the caller.
class TcpConnection {
 public:
  TcpConnection(int fd, std::string peer_address);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  const std::string& peer_address() const { return peer_; }
  // The port the connection came in on; 0 when it cannot be read.
  std::uint16_t local_port() const;
  // Marks the end of the request head: from now on the connection is being answered, and is
  // no longer given up for a newcomer.
  void head_received() { awaiting_head_.store(false); }
  bool awaiting_head() const { return awaiting_head_.load(); }
  SteadyTime accepted_at() const { return accepted_at_; }
  // Bytes read (> 0), 0 when the peer closed, -1 on an error or when `deadline` passed.
  long read_some(char* buffer, std::size_t size, SteadyTime deadline);
  // False when the peer is gone or no byte could be written for `idle`.
  bool write_all(std::string_view data, std::chrono::milliseconds idle);
  // `length` bytes of `file_fd` from `offset` by sendfile, each stall bounded by `idle`.
  bool send_file(int file_fd, std::uint64_t offset, std::uint64_t length,
                 std::chrono::milliseconds idle);
  // Ends both directions; a worker blocked on this connection wakes.
  void shut_down();
  // True when the peer has closed or reset the connection (nothing is read).
  bool peer_gone() const;

 private:
  int fd_;
  std::string peer_;
  std::atomic<bool> awaiting_head_{true};
  SteadyTime accepted_at_;
};

struct TcpServerOptions {
  std::string bind_address = "0.0.0.0";  // IPv4, dotted
  std::uint16_t port = 0;                 // 0 picks a free one
  std::size_t max_workers = 64;
  std::size_t max_waiting = 256;
  std::size_t max_per_client = 64;
  std::size_t max_serving_per_client = 16;
  // Serves one connection on a worker; the connection is closed when it returns.
  std::function<void(TcpConnection&)> serve;
  // Answers a connection that finds the waiting queue full (e.g. with 503), on the accept thread,
  // with a short time limit; may be empty.
  std::function<void(TcpConnection&)> busy;
};

class TcpServer {
 public:
  // Binds, listens and starts accepting. Nothing, with the system's text in `error`, when the
  // address cannot be bound.
  static std::unique_ptr<TcpServer> start(TcpServerOptions options, std::string& error);
  // stop() with a one-second drain, unless close_listener() came first: then the connections
  // already accepted are left to finish on their own.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::uint16_t port() const;
  // Closes the listener, drops waiting connections, shuts down the ones being served and waits
  // up to `drain` for the workers to finish; workers still busy after that end on their own.
  void stop(std::chrono::milliseconds drain = std::chrono::seconds(1));
  // Closes the listener at once; connections already accepted (waiting or being served) are
  // still served to their end, after which the workers end.
  void close_listener();
  // After stop() or close_listener(): waits up to `limit` for the workers; true when all have ended.
  bool wait_drained(std::chrono::milliseconds limit);
  // Connections being served or waiting, for tests and status.
  std::size_t open_connections() const;

  struct State;

 private:
  explicit TcpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kel::platform
