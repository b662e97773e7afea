// The browser host: the embedded pages on 127.0.0.1 for an ordinary browser. Pages load without a
// token; every IPC request (commands, the event stream, local thumbnails, the folder chooser) must
// carry the launch token, and every request must name this server in its Host header. Both are
// checked on the request head, before any body is read. Commands run on the thread that called
// run(), like the desktop host's main loop. This file holds the connections, their checks and
// the commands; the event stream, the files and the folder chooser are served beside it
// (browser_events.cc, browser_files.cc, browser_folder_chooser.cc), all on the state of
// browser_core.h.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ui_host/browser_core.h"
#include "ui_host/json_nesting.h"
#include "ui_host/web_host.h"

namespace kel::ui_host {
namespace browser {
namespace {

using http::http_response;
using http::http_response_head;
using http::HttpRequest;
using http::is_loopback_host;
using http::is_own_origin;
using http::parse_http_head;
using http::ParseStatus;
using http::token_matches;

// Requests that passed their checks, event streams included.
constexpr int kMaxConnections = 128;
constexpr std::chrono::seconds kHeadTimeout{5};
constexpr time_t kBodyTimeoutSeconds = 10;

constexpr std::string_view kStaleTokenText =
    "This page belongs to an earlier launch of kelVORANT and can no longer reach it. Open the "
    "address that kelVORANT printed when it started.";

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string json;
  MorePieces more;  // the rest of `json`, when the reply is sent while it is written
};

// About how much of a reply written in pieces goes out at a time.
constexpr std::size_t kChunkBytes = 256 * 1024;
// Room in front of each chunk for its size line: eight hex digits (leading zeros are allowed).
constexpr std::size_t kChunkSizeLine = 10;

// Sends `head` and then what `more` writes as the body of a chunked reply, a chunk at a time, so
// the whole text is never held. Stops writing when the page has gone.
void send_in_pieces(int fd, std::string head, MorePieces& more) {
  if (!send_all(fd, http::http_chunked_response_head(200, "application/json",
                                                     {"Cache-Control: no-store"})))
    return;
  std::string chunk(kChunkSizeLine, ' ');
  chunk += head;
  head = std::string();
  bool going = true;
  while (true) {
    while (going && chunk.size() < kChunkSizeLine + kChunkBytes) going = more(chunk);
    const std::size_t size = chunk.size() - kChunkSizeLine;
    if (size > 0) {
      char line[kChunkSizeLine + 1];
      std::snprintf(line, sizeof line, "%08zx\r\n", size);
      std::memcpy(chunk.data(), line, kChunkSizeLine);
      chunk += "\r\n";
    } else {
      chunk.erase(0, kChunkSizeLine);
    }
    // The last chunk carries the end of the body with it.
    if (!going) chunk += "0\r\n\r\n";
    if (!send_all(fd, chunk) || !going) return;
    chunk.assign(kChunkSizeLine, ' ');
  }
}

void serve_ipc(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  std::string command = req.path.substr(std::strlen("/ipc/"));
  if (req.method != "POST") {
    send_all(fd, http_response(405, "application/json", "\"Use POST\"", {"Allow: POST"}));
    return;
  }
  PageCall call;
  call.window = req.header("x-kel-window").value_or(req.query_param("window").value_or("main"));
  call.command = std::move(command);
  call.args_json = req.body.empty() ? "{}" : req.body;
  if (auto connection = req.header("x-kel-connection"); connection && !connection->empty()) {
    if (auto id = request_id_of(call.args_json)) core->request_owners.note(*id, *connection);
  }
  auto waiter = std::make_shared<Waiter>();
  call.reply = [waiter](bool ok, std::string json) {
    {
      std::lock_guard lock(waiter->mu);
      if (waiter->done) return;
      waiter->done = true;
      waiter->ok = ok;
      waiter->json = std::move(json);
    }
    waiter->cv.notify_all();
  };
  call.reply_pieces = [waiter](std::string head, MorePieces more) {
    {
      std::lock_guard lock(waiter->mu);
      if (waiter->done) return;
      waiter->done = true;
      waiter->ok = true;
      waiter->json = std::move(head);
      waiter->more = std::move(more);
    }
    waiter->cv.notify_all();
  };
  std::weak_ptr<Core> weak = core;
  core->post([weak, call = std::move(call)]() mutable {
    auto c = weak.lock();
    if (!c) return;
    c->config.router->route(std::move(call), [weak](PageCall builtin) {
      if (auto c2 = weak.lock()) c2->run_builtin(std::move(builtin));
    });
  });

  std::unique_lock lock(waiter->mu);
  while (!waiter->done) {
    if (waiter->cv.wait_for(lock, std::chrono::milliseconds(200)) == std::cv_status::timeout &&
        core->is_exiting()) {
      lock.unlock();
      send_all(fd, http_response(503, "application/json", "\"The application is closing.\""));
      return;
    }
  }
  if (waiter->more) {
    // Written on this thread as it is sent; what the pieces hold goes with them.
    lock.unlock();
    send_in_pieces(fd, std::move(waiter->json), waiter->more);
    waiter->more = nullptr;
    return;
  }
  // Head and body apart: a reply of many megabytes is not copied once more to join them.
  if (send_all(fd, http_response_head(waiter->ok ? 200 : 400, "application/json",
                                      waiter->json.size(), {"Cache-Control: no-store"})))
    send_all(fd, waiter->json);
}

// Reads until the head is complete, within kHeadTimeout in all. Nothing when the peer closed,
// went quiet or the connection was dropped for a newer one.
std::optional<ParseStatus> read_head(int fd, std::string& data, HttpRequest& req,
                                     std::size_t& head_size, std::size_t& body_size) {
  const auto deadline = std::chrono::steady_clock::now() + kHeadTimeout;
  char buf[8192];
  for (;;) {
    auto status = parse_http_head(data, req, head_size, body_size);
    if (status != ParseStatus::kIncomplete) return status;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

bool read_body(int fd, std::string& data, std::size_t total) {
  timeval tv{kBodyTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16384];
  while (data.size() < total) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, total - data.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void serve_connection(const std::shared_ptr<Core>& core, int fd) {
  std::string data;
  HttpRequest req;
  std::size_t head_size = 0;
  std::size_t body_size = 0;
  auto status = read_head(fd, data, req, head_size, body_size);
  if (!core->leave_pending(fd) || !status) return;
  if (*status == ParseStatus::kBad) {
    send_all(fd, http_response(400, "text/plain; charset=utf-8", "Bad request"));
    return;
  }
  if (*status == ParseStatus::kTooLarge) {
    send_all(fd, http_response(413, "text/plain; charset=utf-8", "Request too large"));
    return;
  }

  if (!is_loopback_host(req.header("host").value_or(""), core->port)) {
    send_all(fd, forbidden());
    return;
  }
  const bool ipc = req.path.rfind("/ipc/", 0) == 0 || req.path == "/thumb" ||
                   req.path == "/download" || req.path.rfind("/host/", 0) == 0;
  if (ipc) {
    auto origin = req.header("origin");
    if (origin && !is_own_origin(*origin, core->port)) {
      send_all(fd, forbidden());
      return;
    }
    std::string given = req.header("x-kel-token").value_or(req.query_param("token").value_or(""));
    if (!token_matches(given, core->token)) {
      send_all(fd, http_response(403, "application/json", json_text(kStaleTokenText),
                                 {"X-Kel-Refused: token", "Cache-Control: no-store"}));
      return;
    }
  }

  if (core->admitted.fetch_add(1) >= kMaxConnections) {
    core->admitted.fetch_sub(1);
    send_all(fd, http_response(503, "text/plain; charset=utf-8", "Busy"));
    return;
  }
  struct Admission {
    Core& core;
    ~Admission() { core.admitted.fetch_sub(1); }
  } admission{*core};

  if (!ipc) return serve_asset(core, fd, req);
  if (!read_body(fd, data, head_size + body_size)) return;
  req.body = data.substr(head_size, body_size);
  if (!json_nesting_within(req.body)) {
    send_all(fd, json_error(400, json_nesting_error()));
    return;
  }
  if (req.path == "/ipc/events") return serve_events(core, fd, req);
  if (req.path == "/thumb") return serve_local_file(core, fd, req);
  if (req.path == "/download") return serve_download(core, fd, req);
  if (req.path == "/host/folders") return serve_folders(fd, req);
  if (req.path == "/host/folder-answer") return serve_folder_answer(core, fd, req);
  if (req.path == "/host/view") return serve_view(core, fd, req);
  if (req.path.rfind("/host/", 0) == 0) {
    send_all(fd, json_error(404, "Not found"));
    return;
  }
  serve_ipc(core, fd, req);
}

class BrowserHostImpl final : public WebHost {
 public:
  explicit BrowserHostImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {
    accept_thread_ = std::thread([core = core_] { accept_loop(core); });
  }

  ~BrowserHostImpl() override {
    core_->exit(core_->exit_code);
    if (accept_thread_.joinable()) accept_thread_.join();
    if (core_->listen_fd >= 0) ::close(core_->listen_fd);
    // Connection threads keep the core alive; give streaming ones a moment to notice the exit.
    // Ending every connection's socket wakes a thread blocked on a client that stopped reading.
    {
      std::lock_guard lock(core_->pending_mu);
      for (int fd : core_->open_sockets) ::shutdown(fd, SHUT_RDWR);
    }
    for (int i = 0; i < 150 && core_->connections.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  int run() override {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(core_->mu);
        core_->cv.wait(lock, [&] { return core_->exiting || !core_->tasks.empty(); });
        if (core_->exiting) break;
        task = std::move(core_->tasks.front());
        core_->tasks.pop_front();
      }
      task();
    }
    std::lock_guard lock(core_->mu);
    core_->tasks.clear();
    return core_->exit_code;
  }

  void broadcast(std::string event, std::string payload_json) override {
    core_->send_event(nullptr, event, payload_json);
  }

  bool window_exists(std::string_view label) override { return core_->has_window(label); }
  bool is_minimized(std::string_view) override { return false; }
  void show_window(std::string_view) override {}
  void hide_window(std::string_view) override {}
  void unminimize_window(std::string_view) override {}
  void focus_window(std::string_view) override {}
  void set_window_size(std::string_view, std::uint32_t, std::uint32_t) override {}
  void set_window_min_size(std::string_view, std::uint32_t, std::uint32_t) override {}

  std::string open_window(const WindowSpec& spec) override {
    std::lock_guard lock(core_->mu);
    if (std::find(core_->windows.begin(), core_->windows.end(), spec.label) ==
        core_->windows.end()) {
      core_->windows.push_back(spec.label);
    }
    return {};
  }

  void close_window(std::string_view label) override {
    std::lock_guard lock(core_->mu);
    std::erase(core_->windows, std::string(label));
  }

  void exit(int code) override { core_->exit(code); }

  // The pages draw the chooser (browser_folder_chooser.cc).
  DialogAnswer pick_folder(std::string_view title) override {
    return browser::pick_folder(*core_, title);
  }
  DialogAnswer pick_save_path(std::string_view, std::string_view) override {
    return {std::nullopt, "Save dialogs are not available in the browser interface."};
  }
  std::optional<std::string> offer_download(const std::filesystem::path& root,
                                            std::string_view rel) override {
    std::string ticket = core_->downloads.issue(root, std::string(rel));
    if (ticket.empty()) return std::string();
    return "/download?ticket=" + ticket;
  }
  std::string write_clipboard_text(std::string_view) override {
    return "The clipboard is not available in the browser interface.";
  }

 private:
  static void accept_loop(std::shared_ptr<Core> core) {
    while (!core->is_exiting()) {
      pollfd p{core->listen_fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r <= 0) continue;
      int fd = ::accept4(core->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(core->pending_mu);
        core->open_sockets.push_back(fd);
      }
      core->enter_pending(fd);
      core->connections.fetch_add(1);
      std::thread([core, fd] {
        serve_connection(core, fd);
        {
          std::lock_guard lock(core->pending_mu);
          std::erase(core->open_sockets, fd);
          ::shutdown(fd, SHUT_RDWR);
          ::close(fd);  // under the lock: the number is never shut down once reused
        }
        core->connections.fetch_sub(1);
      }).detach();
    }
  }

  std::shared_ptr<Core> core_;
  std::thread accept_thread_;
};

}  // namespace
}  // namespace browser

// No thread waits for this host's main thread once it has stopped: waiting is all there is.
void WebHost::serve_main_thread_until(const std::function<bool()>& done,
                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::unique_ptr<WebHost> make_browser_host(HostConfig config, std::uint16_t port,
                                           std::string& error, std::string* url) {
  auto core = std::make_shared<browser::Core>();
  core->token = random_hex(24);
  if (core->token.empty()) {
    error = "No random source for the launch token.";
    return nullptr;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("Cannot create a socket: ") + std::strerror(errno);
    return nullptr;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    error = "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  core->port = ntohs(addr.sin_port);
  core->listen_fd = fd;
  for (const auto& w : config.windows) core->windows.push_back(w.label);
  core->config = std::move(config);
  if (url) {
    *url = "http://127.0.0.1:" + std::to_string(core->port) + "/index.html?token=" + core->token;
  }
  return std::make_unique<browser::BrowserHostImpl>(std::move(core));
}

}  // namespace kel::ui_host

