#include "platform/tcp_server.h"

#include "platform/linux/sigpipe_block.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kel::platform {
namespace {

int remaining_ms(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for `events` on `fd`; false on time-out or error.
bool wait_for(int fd, short events, int timeout_ms) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

TcpConnection::TcpConnection(int fd, std::string peer_address)
    : fd_(fd), peer_(std::move(peer_address)), accepted_at_(std::chrono::steady_clock::now()) {}

std::uint16_t TcpConnection::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

long TcpConnection::read_some(char* buffer, std::size_t size, SteadyTime deadline) {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    int wait = remaining_ms(deadline);
    if (wait <= 0 || !wait_for(fd_, POLLIN, wait)) return -1;
  }
}

bool TcpConnection::write_all(std::string_view data, std::chrono::milliseconds idle) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_for(fd_, POLLOUT, static_cast<int>(idle.count()))) return false;
  }
  return true;
}

bool TcpConnection::send_file(int file_fd, std::uint64_t offset, std::uint64_t length,
                              std::chrono::milliseconds idle) {
  off_t pos = static_cast<off_t>(offset);
  // sendfile has no MSG_NOSIGNAL: a client that resets mid-file would raise SIGPIPE.
  SigpipeBlock no_sigpipe;
  while (length > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20));
    ssize_t n = ::sendfile(fd_, file_fd, &pos, chunk);
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return false;  // the file ended before the promised length
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_for(fd_, POLLOUT, static_cast<int>(idle.count()))) return false;
  }
  return true;
}

void TcpConnection::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

bool TcpConnection::peer_gone() const {
  pollfd p{fd_, POLLRDHUP, 0};
  int r = ::poll(&p, 1, 0);
  return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

struct TcpServer::State {
  TcpServerOptions options;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> closing{false};  // close_listener(): no new connections, serve the rest
  std::thread accept_thread;

  struct Client {
    std::size_t open = 0;     // waiting or being served
    std::size_t serving = 0;  // of those, on a worker
  };

  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<std::shared_ptr<TcpConnection>> waiting;
  std::vector<std::shared_ptr<TcpConnection>> serving;
  std::map<std::string, Client> clients;
  std::size_t workers = 0;
  std::size_t idle_workers = 0;

  void release(const std::shared_ptr<TcpConnection>& c, bool was_serving) {
    auto it = clients.find(c->peer_address());
    if (it == clients.end()) return;
    if (was_serving && it->second.serving > 0) --it->second.serving;
    if (--it->second.open == 0) clients.erase(it);
  }

  // The waiting connection a free worker takes: of the addresses below their share of workers,
  // the one with the fewest served, then the fewest open, oldest first among equals.
  // waiting.end() when none may go.
  std::deque<std::shared_ptr<TcpConnection>>::iterator next_waiting() {
    auto best = waiting.end();
    std::size_t best_serving = options.max_serving_per_client;
    std::size_t best_open = 0;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      const Client& c = clients[(*it)->peer_address()];
      if (c.serving < best_serving ||
          (c.serving == best_serving && best != waiting.end() && c.open < best_open)) {
        best = it;
        best_serving = c.serving;
        best_open = c.open;
      }
    }
    return best;
  }

  // With the queue full, the newest waiting connection of the address that holds the most gives
  // way to a newcomer from an address that holds fewer; nothing when no address holds more.
  std::shared_ptr<TcpConnection> make_room_for(const std::string& newcomer) {
    const std::size_t mine = clients[newcomer].open;
    auto victim = waiting.end();
    std::size_t most = mine + 1;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      const std::size_t n = clients[(*it)->peer_address()].open;
      if (n > most || (n == most && victim != waiting.end())) {
        victim = it;
        most = n;
      }
    }
    if (victim == waiting.end()) return nullptr;
    auto gone = std::move(*victim);
    waiting.erase(victim);
    release(gone, false);
    return gone;
  }

  // How many waiting connections a worker could take now: each address up to its share.
  std::size_t runnable_waiting() {
    std::map<std::string_view, std::size_t> room;
    std::size_t n = 0;
    for (const auto& c : waiting) {
      auto [it, fresh] = room.try_emplace(c->peer_address(), 0);
      if (fresh) {
        const std::size_t serving_now = clients[c->peer_address()].serving;
        it->second = options.max_serving_per_client > serving_now
                         ? options.max_serving_per_client - serving_now
                         : 0;
      }
      if (it->second > 0) {
        --it->second;
        ++n;
      }
    }
    return n;
  }

  // With every worker taken, the connection that has waited longest for its own request head
  // gives its worker up (its reader sees the end of the stream).
  void drop_oldest_idle_head() {
    std::shared_ptr<TcpConnection> oldest;
    for (const auto& c : serving)
      if (c->awaiting_head() && (!oldest || c->accepted_at() < oldest->accepted_at())) oldest = c;
    if (!oldest) return;
    oldest->shut_down();
    oldest->head_received();  // given up already: not chosen a second time
  }
};

namespace {

// A worker counts as idle from the moment it is started: a connection accepted before the new
// thread first waits must not find every worker taken and drop another client's connection.
void worker_loop(std::shared_ptr<TcpServer::State> s) {
  std::unique_lock lock(s->mu);
  for (bool counted = true;; counted = false) {
    if (!counted) ++s->idle_workers;
    auto next = s->waiting.end();
    s->work_cv.wait(lock, [&] {
      if (s->stopping.load()) return true;
      next = s->next_waiting();
      return next != s->waiting.end() || (s->closing.load() && s->waiting.empty());
    });
    --s->idle_workers;
    if (s->stopping.load() || next == s->waiting.end()) break;
    auto conn = std::move(*next);
    s->waiting.erase(next);
    ++s->clients[conn->peer_address()].serving;
    s->serving.push_back(conn);
    lock.unlock();
    s->options.serve(*conn);
    lock.lock();
    std::erase(s->serving, conn);
    s->release(conn, true);
    // Another address's connection may have been waiting for this one's share.
    s->work_cv.notify_all();
  }
  --s->workers;
  s->done_cv.notify_all();
}

std::string peer_text(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) return "unknown";
  return text;
}

void accept_loop(std::shared_ptr<TcpServer::State> s) {
  while (!s->stopping.load() && !s->closing.load()) {
    pollfd p{s->listen_fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    // Take every connection that is waiting, not one per wake-up.
    for (;;) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(s->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      auto conn = std::make_shared<TcpConnection>(fd, peer_text(addr));
      std::unique_lock lock(s->mu);
      TcpServer::State::Client& mine = s->clients[conn->peer_address()];
      if (mine.open >= s->options.max_per_client) continue;  // closed as `conn` goes
      std::shared_ptr<TcpConnection> evicted;
      // Connections that idle workers are about to take are not queued any more.
      const std::size_t being_taken = std::min(s->idle_workers, s->runnable_waiting());
      if (s->waiting.size() >= s->options.max_waiting + being_taken &&
          !(evicted = s->make_room_for(conn->peer_address()))) {
        if (mine.open == 0) s->clients.erase(conn->peer_address());
        lock.unlock();
        if (s->options.busy) s->options.busy(*conn);
        continue;
      }
      ++mine.open;
      const bool may_go = mine.serving < s->options.max_serving_per_client;
      s->waiting.push_back(std::move(conn));
      // Workers already started or idle are spoken for by the connections ahead of this one.
      if (may_go && s->runnable_waiting() > s->idle_workers) {
        if (s->workers < s->options.max_workers) {
          ++s->workers;
          ++s->idle_workers;
          std::thread(worker_loop, s).detach();
        } else {
          s->drop_oldest_idle_head();
        }
      }
      lock.unlock();
      s->work_cv.notify_all();
      if (evicted && s->options.busy) s->options.busy(*evicted);
    }
  }
}

}  // namespace

TcpServer::TcpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<TcpServer> TcpServer::start(TcpServerOptions options, std::string& error) {
  auto s = std::make_shared<State>();
  s->options = std::move(options);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s->options.port);
  if (::inet_pton(AF_INET, s->options.bind_address.c_str(), &addr.sin_addr) != 1) {
    error = "Invalid listen address " + s->options.bind_address;
    return nullptr;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s->listen_fd = fd;
  s->port = ntohs(addr.sin_port);
  s->accept_thread = std::thread(accept_loop, s);
  return std::unique_ptr<TcpServer>(new TcpServer(std::move(s)));
}

TcpServer::~TcpServer() {
  if (!state_->closing.load()) stop();
}

std::uint16_t TcpServer::port() const { return state_->port; }

std::size_t TcpServer::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size() + state_->serving.size();
}

void TcpServer::close_listener() {
  State& s = *state_;
  if (s.stopping.load() || s.closing.exchange(true)) return;
  if (s.accept_thread.joinable()) s.accept_thread.join();
  std::lock_guard lock(s.mu);
  ::close(s.listen_fd);
  s.listen_fd = -1;
  s.work_cv.notify_all();
}

void TcpServer::stop(std::chrono::milliseconds drain) {
  State& s = *state_;
  if (s.stopping.exchange(true)) return;
  if (s.accept_thread.joinable()) s.accept_thread.join();
  {
    std::lock_guard lock(s.mu);
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    s.listen_fd = -1;
  }
  std::unique_lock lock(s.mu);
  for (auto& c : s.waiting) s.release(c, false);
  s.waiting.clear();
  for (auto& c : s.serving) c->shut_down();
  s.work_cv.notify_all();
  s.done_cv.wait_for(lock, drain, [&] { return s.workers == 0; });
}

bool TcpServer::wait_drained(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  return s.done_cv.wait_for(lock, limit, [&] { return s.workers == 0; });
}

}  // namespace kel::platform
