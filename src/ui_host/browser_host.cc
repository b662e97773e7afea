// The browser host: the embedded pages on 127.0.0.1 for an ordinary browser. Pages load without a
// token; every IPC request (commands, the event stream, local thumbnails, the folder chooser) must
// carry the launch token, and every request must name this server in its Host header. Both are
// checked on the request head, before any body is read. Commands run on the thread that called
// run(), like the desktop host's main loop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/http_message.h"
#include "platform/dir_list.h"
#include "ui_host/download.h"
#include "ui_host/json_nesting.h"
#include "ui_host/web_host.h"

namespace kel::ui_host {
namespace {

using platform::DirEntry;
using platform::EntryKind;
using platform::is_real_directory;
using platform::list_folder;

using Json = nlohmann::json;
using http::content_type_for;
using http::http_response;
using http::HttpRequest;
using http::is_loopback_host;
using http::is_own_origin;
using http::http_response_head;
using http::parse_http_head;
using http::ParseStatus;
using http::token_matches;

constexpr std::size_t kMaxQueuedEvents = 10000;
constexpr off_t kMaxLocalFile = 64 * 1024 * 1024;
// Requests that passed their checks, event streams included.
constexpr int kMaxConnections = 128;
// Connections still sending their head get a few places and a short time of their own, so idle
// sockets cannot keep the pages' own requests out: the oldest is dropped for a newcomer.
constexpr std::size_t kMaxPendingConnections = 16;
constexpr std::chrono::seconds kHeadTimeout{5};
constexpr time_t kBodyTimeoutSeconds = 10;
// A page may be away for a reload while a folder is being chosen; with none of the pages it was
// shown on back for this long the choice is given up.
constexpr std::chrono::seconds kChooserWithoutPage{15};

constexpr std::string_view kStaleTokenText =
    "This page belongs to an earlier launch of kelVORANT and can no longer reach it. Open the "
    "address that kelVORANT printed when it started.";

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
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
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string event_frame(std::string_view event, std::string_view payload) {
  return "data: {\"event\":" + json_text(event) + ",\"payload\":" +
         std::string(payload.empty() ? "null" : payload) + "}\n\n";
}

struct Subscriber {
  std::string window;
  std::string connection;  // the page's own id, as it sends it with its commands
  std::deque<std::string> queue;
};

// The "requestId" of a command's arguments or an event's payload, top-level or inside "request".
std::optional<std::uint64_t> request_id_of(std::string_view json) {
  if (json.find("\"requestId\"") == std::string_view::npos) return std::nullopt;
  Json value = Json::parse(json, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const Json* holder = &value;
  if (!value.contains("requestId") && value.contains("request") && value["request"].is_object())
    holder = &value["request"];
  auto it = holder->find("requestId");
  if (it == holder->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Which page asked for each streamed reply: events that carry a request id go to that page alone.
class RequestOwners {
 public:
  void note(std::uint64_t id, std::string connection) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = owners_.insert_or_assign(id, std::move(connection));
    if (!fresh) return;
    order_.push_back(id);
    if (order_.size() > kKept) {
      owners_.erase(order_.front());
      order_.pop_front();
    }
  }
  std::optional<std::string> owner(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = owners_.find(id);
    if (it == owners_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr std::size_t kKept = 4096;
  std::mutex mu_;
  std::map<std::uint64_t, std::string> owners_;
  std::deque<std::uint64_t> order_;
};

// A folder choice asked of the pages and not yet answered.
struct FolderChoice {
  std::string title;
  // The pages (connection ids) it was shown on: a reload of one of them shows it again, a tab
  // opened later does not.
  std::vector<std::string> shown_to;
  bool answered = false;
  std::optional<std::string> path;
};

// Everything the connection threads touch; they hold it by shared_ptr so a host that goes away
// never leaves them with dangling state.
struct Core : std::enable_shared_from_this<Core> {
  HostConfig config;
  std::uint16_t port = 0;
  std::string token;
  int listen_fd = -1;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool exiting = false;
  int exit_code = 0;
  std::vector<std::string> windows;

  std::mutex sub_mu;
  std::condition_variable sub_cv;
  std::vector<std::shared_ptr<Subscriber>> subscribers;

  std::atomic<int> connections{0};  // connection threads alive
  std::atomic<int> admitted{0};     // of those, the ones past their checks

  std::mutex pending_mu;
  std::deque<int> pending;  // sockets still sending their head, oldest first
  std::vector<int> open_sockets;  // every connection's socket until it is closed (pending_mu)

  DownloadTickets downloads;
  RequestOwners request_owners;

  std::mutex chooser_mu;
  std::condition_variable chooser_cv;
  std::uint64_t next_choice_id = 1;
  std::map<std::uint64_t, FolderChoice> choices;

  void enter_pending(int fd) {
    std::lock_guard lock(pending_mu);
    if (pending.size() >= kMaxPendingConnections) {
      // Its thread sees the end of the stream and leaves; the socket stays open until then.
      ::shutdown(pending.front(), SHUT_RDWR);
      pending.pop_front();
    }
    pending.push_back(fd);
  }

  // False when the connection was dropped for a newer one meanwhile.
  bool leave_pending(int fd) {
    std::lock_guard lock(pending_mu);
    auto it = std::find(pending.begin(), pending.end(), fd);
    if (it == pending.end()) return false;
    pending.erase(it);
    return true;
  }

  bool is_exiting() {
    std::lock_guard lock(mu);
    return exiting;
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu);
      if (exiting) return;
      tasks.push_back(std::move(task));
    }
    cv.notify_one();
  }

  void exit(int code) {
    {
      std::lock_guard lock(mu);
      if (!exiting) exit_code = code;
      exiting = true;
    }
    cv.notify_all();
    sub_cv.notify_all();
  }

  void send_event(const std::string* target, std::string_view event, std::string_view payload) {
    std::string frame = event_frame(event, payload);
    std::optional<std::string> owner;
    if (auto id = request_id_of(payload)) owner = request_owners.owner(*id);
    {
      std::lock_guard lock(sub_mu);
      for (auto& s : subscribers) {
        if (target && s->window != *target) continue;
        if (owner && s->connection != *owner) continue;
        if (s->queue.size() >= kMaxQueuedEvents) s->queue.pop_front();
        s->queue.push_back(frame);
      }
    }
    sub_cv.notify_all();
  }

  bool has_page() {
    std::lock_guard lock(sub_mu);
    return !subscribers.empty();
  }

  std::vector<std::string> page_connections() {
    std::lock_guard lock(sub_mu);
    std::vector<std::string> out;
    for (const auto& s : subscribers) out.push_back(s->connection);
    return out;
  }

  bool has_page_among(const std::vector<std::string>& connections) {
    std::lock_guard lock(sub_mu);
    for (const auto& s : subscribers)
      if (std::find(connections.begin(), connections.end(), s->connection) != connections.end())
        return true;
    return false;
  }

  bool has_window(std::string_view label) {
    std::lock_guard lock(mu);
    return std::find(windows.begin(), windows.end(), label) != windows.end();
  }

  const WindowSpec* spec_of(std::string_view label) {
    for (const auto& w : config.windows)
      if (w.label == label) return &w;
    return nullptr;
  }

  // Built-in commands as far as a browser tab can honour them: events work, window queries
  // answer a plain, visible window, and window changes are accepted without effect.
  // Arguments of the wrong JSON kind fail the call instead of escaping as exceptions.
  void run_builtin(PageCall call) {
    auto reply = call.reply;
    try {
      run_builtin_unchecked(std::move(call));
    } catch (const Json::exception& e) {
      reply(false, json_text(std::string("invalid args: ") + e.what()));
    }
  }

  void run_builtin_unchecked(PageCall call) {
    Json args = Json::parse(call.args_json, nullptr, false);
    if (!args.is_object()) args = Json::object();
    const std::string& cmd = call.command;
    auto ok = [&](const Json& v) { call.reply(true, v.dump(-1, ' ', false, Json::error_handler_t::replace)); };
    auto fail = [&](std::string_view text) { call.reply(false, json_text(text)); };

    if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") return ok(nullptr);
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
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
        const WindowSpec* spec = spec_of(call.window);
        return ok(Json{{"width", spec ? spec->width : 0}, {"height", spec ? spec->height : 0}});
      }
      if (op == "title") {
        const WindowSpec* spec = spec_of(call.window);
        return ok(spec ? spec->title : std::string());
      }
      return ok(nullptr);
    }
    if (cmd == "plugin:clipboard-manager|write_text")
      return fail("The clipboard is not available in the browser interface.");
    fail("Command " + cmd + " is not available in the browser interface.");
  }
};

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string json;
};

std::string forbidden() { return http_response(403, "application/json", "\"Forbidden\""); }

std::string json_error(int status, std::string_view text) {
  return http_response(status, "application/json", json_text(text), {"Cache-Control: no-store"});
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
  // Head and body apart: a reply of many megabytes is not copied once more to join them.
  if (send_all(fd, http_response_head(waiter->ok ? 200 : 400, "application/json",
                                      waiter->json.size(), {"Cache-Control: no-store"})))
    send_all(fd, waiter->json);
}

std::string folder_choice_payload(std::uint64_t id, const FolderChoice& choice) {
  Json start = "/";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    std::error_code ec;
    auto real = std::filesystem::canonical(home, ec);
    if (!ec && is_real_directory(real)) start = real.string();
  }
  return Json{{"id", id}, {"title", choice.title}, {"start", start}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
}

void serve_events(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  auto sub = std::make_shared<Subscriber>();
  sub->window = req.query_param("window").value_or("main");
  sub->connection = req.query_param("connection").value_or("");
  {
    std::lock_guard lock(core->sub_mu);
    core->subscribers.push_back(sub);
  }
  // Read after subscribing: whatever changes later arrives as its own event behind these.
  std::deque<std::string> first;
  if (core->config.live_state) {
    for (const auto& [event, payload] : core->config.live_state())
      first.push_back(event_frame(event, payload));
  }
  {
    std::lock_guard lock(core->chooser_mu);
    for (const auto& [id, choice] : core->choices) {
      const auto& shown = choice.shown_to;
      if (std::find(shown.begin(), shown.end(), sub->connection) == shown.end()) continue;
      first.push_back(event_frame("host_folder_dialog", folder_choice_payload(id, choice)));
    }
  }
  if (!first.empty()) {
    std::lock_guard lock(core->sub_mu);
    sub->queue.insert(sub->queue.begin(), first.begin(), first.end());
  }
  bool alive = send_all(fd,
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Cache-Control: no-store\r\nConnection: close\r\n"
                        "X-Content-Type-Options: nosniff\r\n\r\n: connected\n\n");
  while (alive && !core->is_exiting()) {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(core->sub_mu);
      core->sub_cv.wait_for(lock, std::chrono::seconds(15),
                            [&] { return !sub->queue.empty() || core->is_exiting(); });
      batch.swap(sub->queue);
    }
    if (batch.empty()) {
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

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Streams the regular file at `file` (links not followed); its size is checked on the open
// descriptor before anything is read. `missing` answers a file that is not there.
void stream_file(int fd, const std::optional<std::filesystem::path>& file,
                 const std::string& content_type, off_t max_size,
                 const std::vector<std::string>& headers, std::string_view missing) {
  FdCloser in;
  struct stat st {};
  if (file) in.fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    send_all(fd, http_response(404, "text/plain; charset=utf-8", std::string(missing),
                               {"Cache-Control: no-store"}));
    return;
  }
  if (st.st_size > max_size) {
    send_all(fd, http_response(413, "text/plain; charset=utf-8", "File too large"));
    return;
  }
  if (!send_all(fd, http_response_head(200, content_type, static_cast<std::size_t>(st.st_size),
                                       headers))) {
    return;
  }
  // A file that shrinks meanwhile ends the response early; the client sees it incomplete.
  char buf[64 * 1024];
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::read(in.fd, buf, static_cast<std::size_t>(std::min<off_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    left -= n;
  }
}

void serve_local_file(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  auto path = req.query_param("path");
  std::optional<std::filesystem::path> file;
  if (path) file = core->config.router->local_file(*path);
  stream_file(fd, file, file ? content_type_for(file->string()) : std::string(), kMaxLocalFile,
              {"Cache-Control: no-store"}, "Not found");
}

// GET /host/view?name=log: a text file of the program's own, shown read-only in a tab of its
// own: plain text that runs nothing and cannot be framed.
void serve_view(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  if (req.method != "GET") {
    send_all(fd, http_response(405, "application/json", "\"Use GET\"", {"Allow: GET"}));
    return;
  }
  const std::string name = req.query_param("name").value_or("");
  auto file = core->config.router->viewable_file(name);
  if (!file) {
    send_all(fd, json_error(404, "Not found"));
    return;
  }
  const std::string_view missing = name == "log" ? "No central log records found yet."
                                                 : "No failed backup file list is available.";
  stream_file(fd, file, "text/plain; charset=utf-8", std::numeric_limits<off_t>::max(),
              {"Cache-Control: no-store", "Content-Disposition: inline",
               "Content-Security-Policy: default-src 'none'; sandbox", "X-Frame-Options: DENY"},
              missing);
}

// GET /download?ticket=…: the entry a ticket of offer_download names, resolved again now. The
// ticket only ever reached the page whose command asked for it, and it works once.
void serve_download(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  if (req.method != "GET") {
    send_all(fd, http_response(405, "application/json", "\"Use GET\"", {"Allow: GET"}));
    return;
  }
  auto bound = core->downloads.take(req.query_param("ticket").value_or(""));
  if (!bound) {
    send_all(fd, json_error(410, "This download has expired or was already used. Choose Save As again."));
    return;
  }
  write_download_response(bound->root, bound->rel,
                          [fd](std::string_view data) { return send_all(fd, data); });
}

// "/", or an absolute path of plain names: no empty, "." or ".." segment.
bool is_plain_absolute_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  std::string_view rest = path.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The reason `path` is not a folder the chooser may offer, or nothing: an absolute path of plain
// names, each of them a real folder (a link is not followed, not even to a folder).
std::optional<std::string> folder_path_error(const std::string& path) {
  if (!is_plain_absolute_path(path)) return "Not an absolute folder path: " + path;
  std::filesystem::path walked = "/";
  std::string_view rest = std::string_view(path).substr(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    walked /= std::string(rest.substr(0, slash));
    if (!is_real_directory(walked)) return "Not a folder: " + walked.string();
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  return std::nullopt;
}

bool is_utf8_text(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

// GET /host/folders?path=/abs: the folders inside, for the page's folder chooser. Links are
// neither followed on the way nor listed; names that are not UTF-8 text cannot be shown or sent
// back, so they are counted instead of listed.
void serve_folders(int fd, const HttpRequest& req) {
  std::string path = req.query_param("path").value_or("/");
  if (auto error = folder_path_error(path)) {
    send_all(fd, json_error(400, *error));
    return;
  }
  const std::filesystem::path walked = path;
  std::vector<DirEntry> entries;
  if (auto error = list_folder(walked, entries, false)) {
    send_all(fd, json_error(400, "Cannot list " + path + ": " + *error));
    return;
  }
  std::vector<std::string> names;
  std::size_t unshown = 0;
  for (auto& e : entries) {
    if (e.kind != EntryKind::folder) continue;
    if (is_utf8_text(e.name)) {
      names.push_back(std::move(e.name));
    } else {
      ++unshown;
    }
  }
  std::sort(names.begin(), names.end());
  Json parent = nullptr;
  if (path != "/") {
    auto cut = path.rfind('/');
    parent = cut == 0 ? std::string("/") : path.substr(0, cut);
  }
  Json body = {{"path", path}, {"parent", parent}, {"folders", names}, {"unshown", unshown}};
  send_all(fd, http_response(200, "application/json",
                             body.dump(-1, ' ', false, Json::error_handler_t::replace),
                             {"Cache-Control: no-store"}));
}

// POST /host/folder-answer {"id": n, "path": "/abs" or null}: the page's answer to a choice.
void serve_folder_answer(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  if (req.method != "POST") {
    send_all(fd, http_response(405, "application/json", "\"Use POST\"", {"Allow: POST"}));
    return;
  }
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("id") || !body["id"].is_number_unsigned() ||
      !body.contains("path") || !(body["path"].is_null() || body["path"].is_string())) {
    send_all(fd, json_error(400, "Expected {\"id\": number, \"path\": text or null}."));
    return;
  }
  std::optional<std::string> path;
  if (body["path"].is_string()) {
    path = body["path"].get<std::string>();
    // The same check as the listing's: a typed path or a forged answer names a real folder too.
    if (auto error = folder_path_error(*path)) {
      send_all(fd, json_error(400, *error));
      return;
    }
  }
  {
    std::lock_guard lock(core->chooser_mu);
    auto it = core->choices.find(body["id"].get<std::uint64_t>());
    if (it == core->choices.end() || it->second.answered) {
      send_all(fd, json_error(404, "This folder choice is no longer open."));
      return;
    }
    it->second.answered = true;
    it->second.path = std::move(path);
  }
  core->chooser_cv.notify_all();
  send_all(fd, http_response(200, "application/json", "null", {"Cache-Control: no-store"}));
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
  if (req.method == "HEAD") response.resize(response.find("\r\n\r\n") + 4);
  send_all(fd, response);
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

  // The pages show the chooser (event "host_folder_dialog", listing through /host/folders) and
  // answer through /host/folder-answer; every page learns that the choice is over through
  // "host_folder_dialog_closed".
  DialogAnswer pick_folder(std::string_view title) override {
    if (!core_->has_page()) return {std::nullopt, "No kelVORANT page is open in a browser."};
    std::uint64_t id = 0;
    std::string payload;
    {
      std::lock_guard lock(core_->chooser_mu);
      id = core_->next_choice_id++;
      auto& choice = core_->choices[id];
      choice.title = std::string(title);
      choice.shown_to = core_->page_connections();
      payload = folder_choice_payload(id, choice);
    }
    core_->send_event(nullptr, "host_folder_dialog", payload);
    DialogAnswer answer;
    auto without_page_since = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(core_->chooser_mu);
      for (;;) {
        auto& choice = core_->choices[id];
        if (choice.answered) {
          answer.path = choice.path;
          break;
        }
        if (core_->is_exiting()) break;
        const std::vector<std::string> shown_to = choice.shown_to;
        lock.unlock();
        const bool page = core_->has_page_among(shown_to);
        lock.lock();
        const auto now = std::chrono::steady_clock::now();
        if (page) {
          without_page_since = now;
        } else if (now - without_page_since > kChooserWithoutPage) {
          answer.error = "The browser page was closed before a folder was chosen.";
          break;
        }
        core_->chooser_cv.wait_for(lock, std::chrono::milliseconds(250));
      }
      core_->choices.erase(id);
    }
    core_->send_event(nullptr, "host_folder_dialog_closed", Json{{"id", id}}.dump());
    return answer;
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

// No thread waits for this host's main thread once it has stopped: waiting is all there is.
void WebHost::serve_main_thread_until(const std::function<bool()>& done,
                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::unique_ptr<WebHost> make_browser_host(HostConfig config, std::uint16_t port,
                                           std::string& error, std::string* url) {
  auto core = std::make_shared<Core>();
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
  return std::make_unique<BrowserHostImpl>(std::move(core));
}

}  // namespace kel::ui_host
