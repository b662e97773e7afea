// The browser host: the embedded pages on 127.0.0.1 for an ordinary browser. Pages load without a
// token; every IPC request (commands, the event stream, local thumbnails) must carry the launch
// token, and every request must name this server in its Host header. Commands run on the thread
// that called run(), like the desktop host's main loop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/gui/web_host.h"
#include "server_core/http/http_message.h"

namespace kel::platform::gui {
namespace {

using Json = nlohmann::json;
using http::content_type_for;
using http::http_response;
using http::HttpRequest;
using http::is_loopback_host;
using http::is_own_origin;
using http::parse_http_request;
using http::ParseStatus;
using http::token_matches;

// Control passes between three kinds of thread that share one Core. An accept thread starts a
// detached thread for each connection, which parses a single request, checks it and answers with
// an asset, a local file, an event stream or a command reply. A command is queued as a task for
// the thread in run(), while its connection thread sleeps on a Waiter until the reply arrives or
// the host exits. Events go the other way: send_event puts a frame into the queue of each matching
// subscriber, and that stream's own thread sends it. make_browser_host fills the Core completely
// before the first thread starts.
constexpr std::size_t kMaxQueuedEvents = 10000;
// Upper limit for a file sent by serve_local_file; one of exactly 64 MiB still passes.
constexpr std::size_t kMaxLocalFile = 64 * 1024 * 1024;
constexpr int kMaxConnections = 128;

// Gives 48 lowercase hex digits for 24 random bytes, or an empty string when the system call
// fails, which make_browser_host treats as fatal. Host start must not go on with an empty token.
std::string random_token() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: byte 0xA7 gives index 10, then 7, and so "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Sends everything, however many calls it takes, and returns false once the connection fails. With
// serve_events that result ends the stream; the other callers ignore it because they are finished
// anyway.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the browser has closed would raise SIGPIPE and
    // by default end the whole process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string json_text(std::string_view s) {
  // The replace handler puts U+FFFD where the text is not valid UTF-8; the default handler would
  // throw instead.
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One open event stream. Its queue is filled by send_event and emptied by serve_events, both under
// Core::sub_mu.
struct Subscriber {
  std::string window;
  std::deque<std::string> queue;
};

// Everything the connection threads touch; they hold it by shared_ptr so a host that goes away
// never leaves them with dangling state.
struct Core : std::enable_shared_from_this<Core> {
  // config, port, token and listen_fd are set before the accept thread exists and only read while
  // threads run, which is why they are used without a lock.
  HostConfig config;
  std::uint16_t port = 0;
  std::string token;
  int listen_fd = -1;

  // Guards tasks, exiting, exit_code and windows. Where both locks are needed, sub_mu is taken
  // first (the wait in serve_events calls is_exiting), so never take sub_mu while holding mu.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool exiting = false;
  int exit_code = 0;
  std::vector<std::string> windows;

  // Guards the subscriber list and the queue of each subscriber in it.
  std::mutex sub_mu;
  std::condition_variable sub_cv;
  std::vector<std::shared_ptr<Subscriber>> subscribers;

  // Connection threads now running; the accept loop limits it and the host's destructor waits for
  // it to fall to zero.
  std::atomic<int> connections{0};

  bool is_exiting() {
    std::lock_guard lock(mu);
    return exiting;
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu);
      // After exit nothing would run the task, so it is dropped. A request waiting for it finds
      // out through its own check of is_exiting.
      if (exiting) return;
      tasks.push_back(std::move(task));
    }
    cv.notify_one();
  }

  void exit(int code) {
    {
      std::lock_guard lock(mu);
      // The first exit code wins: exit(3) followed by exit(0) makes run() return 3.
      if (!exiting) exit_code = code;
      exiting = true;
    }
    cv.notify_all();
    sub_cv.notify_all();
  }

  // Queues one event for the windows labelled `target`, or for all when it is null. `payload` must
  // already be JSON text, as it goes into the frame unchanged; an empty one becomes null. Event
  // "tick" with payload 3 gives data: {"event":"tick","payload":3}, and the blank line after it
  // ends the event for the browser.
  void send_event(const std::string* target, std::string_view event, std::string_view payload) {
    std::string frame = "data: {\"event\":" + json_text(event) + ",\"payload\":" +
                        std::string(payload.empty() ? "null" : payload) + "}\n\n";
    {
      std::lock_guard lock(sub_mu);
      for (auto& s : subscribers) {
        if (target && s->window != *target) continue;
        // A stream that is not being read loses its oldest events, which keeps its queue at 10000
        // frames at most.
        if (s->queue.size() >= kMaxQueuedEvents) s->queue.pop_front();
        s->queue.push_back(frame);
      }
    }
    sub_cv.notify_all();
  }

  bool has_window(std::string_view label) {
    std::lock_guard lock(mu);
    return std::find(windows.begin(), windows.end(), label) != windows.end();
  }

  // Knows only the windows of the start configuration; a label added by open_window alone gives
  // null. The pointer stays valid because config.windows does not change while the host runs.
  const WindowSpec* spec_of(std::string_view label) {
    for (const auto& w : config.windows)
      if (w.label == label) return &w;
    return nullptr;
  }

  // Built-in commands as far as a browser tab can honour them: events work, window queries
  // answer a plain, visible window, and window changes are accepted without effect.
  // Arguments of the wrong JSON kind fail the call instead of escaping as exceptions.
  void run_builtin(PageCall call) {
    // Copied before `call` is moved away, because the catch block still has to answer the page.
    auto reply = call.reply;
    try {
      run_builtin_unchecked(std::move(call));
    } catch (const Json::exception& e) {
      reply(false, json_text(std::string("invalid args: ") + e.what()));
    }
  }

  void run_builtin_unchecked(PageCall call) {
    // Parsing without exceptions: malformed text gives a discarded value, which the next line
    // turns into an empty object, just like JSON that is not an object.
    Json args = Json::parse(call.args_json, nullptr, false);
    if (!args.is_object()) args = Json::object();
    const std::string& cmd = call.command;
    auto ok = [&](const Json& v) { call.reply(true, v.dump(-1, ' ', false, Json::error_handler_t::replace)); };
    auto fail = [&](std::string_view text) { call.reply(false, json_text(text)); };

    // Nothing needs registering: send_event selects by window and not by event name, so a stream
    // gets its window's events whether or not the page asked to listen.
    if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") return ok(nullptr);
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
      // A missing name becomes empty and is refused below; a name of another kind, such as 5,
      // throws and is answered by run_builtin.
      auto event = args.value("event", std::string());
      if (event.empty()) return fail("invalid args `event` for command `emit`");
      std::string payload = args.contains("payload") ? args["payload"].dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
      if (cmd == "plugin:event|emit_to") {
        std::string target = args.value("target", std::string());
        if (args.contains("target") && args["target"].is_object())
          target = args["target"].value("label", std::string());
        send_event(&target, event, payload);
      } else {
        send_event(nullptr, event, payload);
      }
      return ok(nullptr);
    }
    if (cmd.rfind("plugin:window|", 0) == 0) {
      std::string op = cmd.substr(std::strlen("plugin:window|"));
      if (op == "is_maximized" || op == "is_minimized" || op == "is_fullscreen") return ok(false);
      if (op == "is_visible" || op == "is_focused") return ok(true);
      if (op == "scale_factor") return ok(1.0);
      if (op == "inner_size" || op == "outer_size") {
        // A window without a start specification reports 0 by 0 here, and an empty title below.
        const WindowSpec* spec = spec_of(call.window);
        return ok(Json{{"width", spec ? spec->width : 0}, {"height", spec ? spec->height : 0}});
      }
      if (op == "title") {
        const WindowSpec* spec = spec_of(call.window);
        return ok(spec ? spec->title : std::string());
      }
      // Window operations not named above, unknown ones included, succeed with null.
      return ok(nullptr);
    }
    if (cmd == "plugin:clipboard-manager|write_text")
      return fail("The clipboard is not available in the browser interface.");
    fail("Command " + cmd + " is not available in the browser interface.");
  }
};

// The slot in which one command's reply reaches its connection thread. It is held by shared_ptr on
// both sides, since a reply may still come after that thread has given up; `done` says that ok and
// json are valid.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string json;
};

std::string forbidden() { return http_response(403, "application/json", "\"Forbidden\""); }

// Runs one command and blocks this connection until it is answered. The path must begin with
// "/ipc/", as serve_connection ensures: "/ipc/greet" gives the command "greet".
void serve_ipc(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  std::string command = req.path.substr(std::strlen("/ipc/"));
  if (req.method != "POST") {
    send_all(fd, http_response(405, "application/json", "\"Use POST\"", {"Allow: POST"}));
    return;
  }
  PageCall call;
  // The page names its own window: the header comes first, then the query parameter, then "main".
  call.window = req.header("x-kel-window").value_or(req.query_param("window").value_or("main"));
  call.command = std::move(command);
  call.args_json = req.body.empty() ? "{}" : req.body;
  auto waiter = std::make_shared<Waiter>();
  call.reply = [waiter](bool ok, std::string json) {
    {
      std::lock_guard lock(waiter->mu);
      // Only the first reply counts; the waiting thread may already be reading the stored one.
      if (waiter->done) return;
      waiter->done = true;
      waiter->ok = ok;
      waiter->json = std::move(json);
    }
    waiter->cv.notify_all();
  };
  // The task is stored inside the Core, so a shared_ptr in it would make the Core keep itself
  // alive.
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
    // Waking every 200 ms lets the thread notice an exit, after which a queued task may never run
    // and no reply would come. There is no other time limit, so a slow command may take as long as
    // it needs.
    if (waiter->cv.wait_for(lock, std::chrono::milliseconds(200)) == std::cv_status::timeout &&
        core->is_exiting()) {
      lock.unlock();
      send_all(fd, http_response(503, "application/json", "\"The application is closing.\""));
      return;
    }
  }
  send_all(fd, http_response(waiter->ok ? 200 : 400, "application/json", waiter->json,
                             {"Cache-Control: no-store"}));
}

void serve_events(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  auto sub = std::make_shared<Subscriber>();
  sub->window = req.query_param("window").value_or("main");
  {
    std::lock_guard lock(core->sub_mu);
    // Subscribing before the response header goes out means that events raised in between are
    // queued and not missed.
    core->subscribers.push_back(sub);
  }
  bool alive = send_all(fd,
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Cache-Control: no-store\r\nConnection: close\r\n"
                        "X-Content-Type-Options: nosniff\r\n\r\n: connected\n\n");
  while (alive && !core->is_exiting()) {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(core->sub_mu);
      // Wakes for a new frame, on exit, or after 15 quiet seconds.
      core->sub_cv.wait_for(lock, std::chrono::seconds(15),
                            [&] { return !sub->queue.empty() || core->is_exiting(); });
      // Taking the whole queue at once lets the sending happen without the lock, so a slow browser
      // does not hold up send_event or other streams.
      batch.swap(sub->queue);
    }
    if (batch.empty()) {
      // A line starting with a colon is a comment that the browser's event reader ignores. Sending
      // it is also how a closed connection is noticed while there are no events.
      alive = send_all(fd, ": keep-alive\n\n");
      continue;
    }
    for (const auto& frame : batch) {
      alive = send_all(fd, frame);
      if (!alive) break;
    }
  }
  std::lock_guard lock(core->sub_mu);
  std::erase(core->subscribers, sub);
}

void serve_local_file(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  auto path = req.query_param("path");
  std::optional<std::filesystem::path> file;
  // The router decides which paths may be served. A refused, unreadable or too large file gets the
  // same 404 as a missing parameter.
  if (path) file = core->config.router->local_file(*path);
  std::string body;
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    if (in) {
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (body.size() > kMaxLocalFile) file.reset();
    } else {
      file.reset();
    }
  }
  if (!file) {
    send_all(fd, http_response(404, "text/plain; charset=utf-8", "Not found"));
    return;
  }
  send_all(fd, http_response(200, content_type_for(file->string()), body,
                             {"Cache-Control: no-store"}));
}

void serve_asset(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    send_all(fd, http_response(405, "text/plain; charset=utf-8", "Method not allowed",
                               {"Allow: GET, HEAD"}));
    return;
  }
  std::string path = req.path == "/" ? "/index.html" : req.path;
  auto asset = core->config.router->asset(path);
  if (!asset) {
    send_all(fd, http_response(404, "text/plain; charset=utf-8", "Not found"));
    return;
  }
  std::vector<std::string> headers = {"Cache-Control: no-cache"};
  if (!core->config.csp.empty()) headers.push_back("Content-Security-Policy: " + core->config.csp);
  std::string response = http_response(200, asset->content_type, asset->body, headers);
  // HEAD builds the full GET response and cuts it after the blank line, so both have the same
  // headers. The 4 keeps the separator itself: found at 120, the response ends at 124.
  if (req.method == "HEAD") response.resize(response.find("\r\n\r\n") + 4);
  send_all(fd, response);
}

// Handles exactly one request; the accept loop's thread closes the descriptor afterwards. Until
// the parser reports a final status, the loop adds another chunk and parses the collected data
// again from its start.
void serve_connection(const std::shared_ptr<Core>& core, int fd) {
  // Each recv waits at most 10 s. A time-out returns -1 like other errors and drops the connection
  // without an answer, so a silent client cannot occupy a thread for good.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  HttpRequest req;
  std::size_t consumed = 0;
  char buf[16384];
  for (;;) {
    auto status = parse_http_request(data, req, consumed);
    if (status == ParseStatus::kComplete) break;
    if (status == ParseStatus::kBad) {
      send_all(fd, http_response(400, "text/plain; charset=utf-8", "Bad request"));
      return;
    }
    if (status == ParseStatus::kTooLarge) {
      send_all(fd, http_response(413, "text/plain; charset=utf-8", "Request too large"));
      return;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }

  // Comes before the split by path, so it covers the pages as well as the IPC requests.
  if (!is_loopback_host(req.header("host").value_or(""), core->port)) {
    send_all(fd, forbidden());
    return;
  }
  bool ipc = req.path.rfind("/ipc/", 0) == 0 || req.path == "/thumb";
  if (ipc) {
    // The query parameter serves requests to which a page cannot add headers, such as EventSource
    // and image loads.
    std::string given = req.header("x-kel-token").value_or(req.query_param("token").value_or(""));
    auto origin = req.header("origin");
    // Origin may be absent, as browsers leave it out of many same-origin GET requests; when
    // present it must be this server's own.
    if (!token_matches(given, core->token) || (origin && !is_own_origin(*origin, core->port))) {
      send_all(fd, forbidden());
      return;
    }
    if (req.path == "/ipc/events") return serve_events(core, fd, req);
    if (req.path == "/thumb") return serve_local_file(core, fd, req);
    return serve_ipc(core, fd, req);
  }
  serve_asset(core, fd, req);
}

// The accept thread starts in the constructor, so pages load before run() is called, while
// commands queue up until then. The thread holds its own reference to the Core.
class BrowserHostImpl final : public WebHost {
 public:
  explicit BrowserHostImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {
    accept_thread_ = std::thread([core = core_] { accept_loop(core); });
  }

  ~BrowserHostImpl() override {
    core_->exit(core_->exit_code);
    // Join before closing: the accept loop sees the exit within about 50 ms, and closing first
    // could leave it polling a descriptor number already reused elsewhere.
    if (accept_thread_.joinable()) accept_thread_.join();
    if (core_->listen_fd >= 0) ::close(core_->listen_fd);
    // Connection threads keep the core alive; give streaming ones a moment to notice the exit.
    for (int i = 0; i < 50 && core_->connections.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  int run() override {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(core_->mu);
        core_->cv.wait(lock, [&] { return core_->exiting || !core_->tasks.empty(); });
        // Exit takes precedence over queued tasks, which are then discarded unrun.
        if (core_->exiting) break;
        task = std::move(core_->tasks.front());
        core_->tasks.pop_front();
      }
      // Runs without the lock, because a task may itself call post, exit or open_window, and each
      // of them locks mu.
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

  // Opens nothing visible: it only records the label for window_exists, once even if called
  // repeatedly. Title and size from `spec` are not kept.
  std::string open_window(const WindowSpec& spec) override {
    std::lock_guard lock(core_->mu);
    if (std::find(core_->windows.begin(), core_->windows.end(), spec.label) ==
        core_->windows.end()) {
      core_->windows.push_back(spec.label);
    }
    return {};
  }

  // Forgets the label only; an event stream opened for that window keeps running.
  void close_window(std::string_view label) override {
    std::lock_guard lock(core_->mu);
    std::erase(core_->windows, std::string(label));
  }

  void exit(int code) override { core_->exit(code); }

  DialogAnswer pick_folder(std::string_view) override {
    return {std::nullopt, "Folder dialogs are not available in the browser interface."};
  }
  DialogAnswer pick_save_path(std::string_view, std::string_view) override {
    return {std::nullopt, "Save dialogs are not available in the browser interface."};
  }
  std::string write_clipboard_text(std::string_view) override {
    return "The clipboard is not available in the browser interface.";
  }

 private:
  static void accept_loop(std::shared_ptr<Core> core) {
    while (!core->is_exiting()) {
      pollfd p{core->listen_fd, POLLIN, 0};
      // The 50 ms limit brings the loop back to its exit check when nobody connects.
      int r = ::poll(&p, 1, 50);
      if (r <= 0) continue;
      int fd = ::accept4(core->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Only this thread raises the counter, so the check and the increment below cannot overshoot
      // the limit of 128.
      if (core->connections.load() >= kMaxConnections) {
        send_all(fd, http_response(503, "text/plain; charset=utf-8", "Busy"));
        ::close(fd);
        continue;
      }
      core->connections.fetch_add(1);
      std::thread([core, fd] {
        serve_connection(core, fd);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        // Comes last, so a count of zero means that every accepted descriptor has been closed.
        core->connections.fetch_sub(1);
      }).detach();
    }
  }

  std::shared_ptr<Core> core_;
  std::thread accept_thread_;
};

}  // namespace

// Returns null with `error` set when the token, the socket or the port cannot be had. On success
// the host is already accepting connections, and `url`, when given, holds the start address
// including the token.
std::unique_ptr<WebHost> make_browser_host(HostConfig config, std::uint16_t port,
                                           std::string& error, std::string* url) {
  auto core = std::make_shared<Core>();
  core->token = random_token();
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
  // Allows a restart on the same port while connections of the previous run are still in
  // TIME_WAIT.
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
  // With port 0 the system picks a free port; reading it back gives the number needed for the
  // address and for the Host and Origin checks.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  core->port = ntohs(addr.sin_port);
  core->listen_fd = fd;
  // Must come before the move below, which leaves `config` without usable windows.
  for (const auto& w : config.windows) core->windows.push_back(w.label);
  core->config = std::move(config);
  if (url) {
    *url = "http://127.0.0.1:" + std::to_string(core->port) + "/index.html?token=" + core->token;
  }
  return std::make_unique<BrowserHostImpl>(std::move(core));
}

}  // namespace kel::platform::gui
