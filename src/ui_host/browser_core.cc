/*
 * Holds the operations a browser host's connection threads run on their shared state: sending
 * replies, tracking sockets that have not finished their head, queueing tasks, passing events to
 * pages and answering built-in commands. An event goes through send_event into the queue of each
 * matching subscriber, and serve_events drains that queue to the socket. Tasks, windows and the
 * exit flag are guarded by mu, subscribers by sub_mu, pending sockets by pending_mu. serve_events
 * takes mu while holding sub_mu, so code holding mu must not take sub_mu.
 */
#include "ui_host/browser_core.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>

namespace kel::ui_host::browser {
namespace {

using http::http_response;

// Per subscriber, so a page that stops reading holds a bounded number of frames.
constexpr std::size_t kMaxQueuedEvents = 10000;
// Connections still sending their head get a few places and a short time of their own, so idle
// sockets cannot keep the pages' own requests out: the oldest is dropped for a newcomer.
constexpr std::size_t kMaxPendingConnections = 16;

}  // namespace

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE would by default end the process.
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
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The payload is spliced in as it is, so it must already be JSON without line breaks: the frame is
// a single data line, ended by the blank line. Event "tick" with an empty payload gives data:
// {"event":"tick","payload":null}.
std::string event_frame(std::string_view event, std::string_view payload) {
  return "data: {\"event\":" + json_text(event) + ",\"payload\":" +
         std::string(payload.empty() ? "null" : payload) + "}\n\n";
}

std::string forbidden() { return http_response(403, "application/json", "\"Forbidden\""); }

std::string json_error(int status, std::string_view text) {
  return http_response(status, "application/json", json_text(text), {"Cache-Control: no-store"});
}

std::optional<std::uint64_t> request_id_of(std::string_view json) {
  // A cheap text search spares payloads without the key a full parse.
  if (json.find("\"requestId\"") == std::string_view::npos) return std::nullopt;
  Json value = Json::parse(json, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const Json* holder = &value;
  // A top-level id wins, even one of the wrong kind: {"requestId":"x","request":{"requestId":5}}
  // gives none.
  if (!value.contains("requestId") && value.contains("request") && value["request"].is_object())
    holder = &value["request"];
  auto it = holder->find("requestId");
  if (it == holder->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

namespace {

// The request id of an event payload. The program's streamed events write it as their first
// member; those are read without parsing the whole payload, which costs more than the event.
std::optional<std::uint64_t> event_request_id(std::string_view payload) {
  constexpr std::string_view kLead = "{\"requestId\":";
  if (payload.starts_with(kLead)) {
    const char* first = payload.data() + kLead.size();
    const char* last = payload.data() + payload.size();
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(first, last, id);
    // The shortcut counts only if the digits are the whole number and the key appears once.
    // {"requestId":42,"text":"hi"} stops at the comma and gives 42; 12.5 stops at the point, and
    // 007, an overflow or a second "requestId" fails too. Those go to the full parse.
    if (ec == std::errc() && end != first && end < last && (*end == ',' || *end == '}') &&
        !(*first == '0' && end - first > 1) &&
        payload.find("\"requestId\"", kLead.size()) == std::string_view::npos)
      return id;
  }
  return request_id_of(payload);
}

}  // namespace

void Core::enter_pending(int fd) {
  std::lock_guard lock(pending_mu);
  // With 16 waiting, the newcomer pushes out the front one, the oldest.
  if (pending.size() >= kMaxPendingConnections) {
    // Its thread sees the end of the stream and leaves; the socket stays open until then.
    ::shutdown(pending.front(), SHUT_RDWR);
    pending.pop_front();
  }
  pending.push_back(fd);
}

bool Core::leave_pending(int fd) {
  std::lock_guard lock(pending_mu);
  auto it = std::find(pending.begin(), pending.end(), fd);
  // Absence from the queue is how a connection's thread learns that enter_pending dropped it.
  if (it == pending.end()) return false;
  pending.erase(it);
  return true;
}

bool Core::is_exiting() {
  std::lock_guard lock(mu);
  return exiting;
}

void Core::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu);
    // Once exit has run, new tasks are discarded.
    if (exiting) return;
    tasks.push_back(std::move(task));
  }
  cv.notify_one();
}

void Core::exit(int code) {
  {
    std::lock_guard lock(mu);
    // The first call decides the code: exit(1) followed by exit(0) leaves 1.
    if (!exiting) exit_code = code;
    exiting = true;
  }
  cv.notify_all();
  // Idle event streams wait on sub_cv, and would otherwise notice the exit only at their 15 s
  // timeout.
  sub_cv.notify_all();
}

void Core::send_event(const std::string* target, std::string_view event, std::string_view payload) {
  std::string frame = event_frame(event, payload);
  std::optional<std::string> owner;
  // An id that request_owners does not know, or has already displaced, leaves owner empty, and the
  // event goes to every page the target allows.
  if (auto id = event_request_id(payload)) owner = request_owners.owner(*id);
  {
    std::lock_guard lock(sub_mu);
    for (auto& s : subscribers) {
      if (target && s->window != *target) continue;
      if (owner && s->connection != *owner) continue;
      // A full queue loses its oldest frame to make room for the new one.
      if (s->queue.size() >= kMaxQueuedEvents) s->queue.pop_front();
      s->queue.push_back(frame);
    }
  }
  sub_cv.notify_all();
}

bool Core::has_page() {
  std::lock_guard lock(sub_mu);
  return !subscribers.empty();
}

std::vector<std::string> Core::page_connections() {
  std::lock_guard lock(sub_mu);
  std::vector<std::string> out;
  for (const auto& s : subscribers) out.push_back(s->connection);
  return out;
}

bool Core::has_page_among(const std::vector<std::string>& connections) {
  std::lock_guard lock(sub_mu);
  for (const auto& s : subscribers)
    if (std::find(connections.begin(), connections.end(), s->connection) != connections.end())
      return true;
  return false;
}

bool Core::has_window(std::string_view label) {
  std::lock_guard lock(mu);
  return std::find(windows.begin(), windows.end(), label) != windows.end();
}

// The pointer leads into config.windows and holds only while that vector is unchanged; null for an
// unknown label.
const WindowSpec* Core::spec_of(std::string_view label) {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

void Core::run_builtin(PageCall call) {
  // Copied before the call is moved away, since the handler below still has to answer. An "event"
  // of 5, for example, makes value() throw and ends there.
  auto reply = call.reply;
  try {
    run_builtin_unchecked(std::move(call));
  } catch (const Json::exception& e) {
    reply(false, json_text(std::string("invalid args: ") + e.what()));
  }
}

void Core::run_builtin_unchecked(PageCall call) {
  Json args = Json::parse(call.args_json, nullptr, false);
  // Unreadable or non-object arguments count as empty, because value() throws on anything but an
  // object.
  if (!args.is_object()) args = Json::object();
  const std::string& cmd = call.command;
  auto ok = [&](const Json& v) { call.reply(true, v.dump(-1, ' ', false, Json::error_handler_t::replace)); };
  auto fail = [&](std::string_view text) { call.reply(false, json_text(text)); };

  // Nothing to register: frames carry the event's name and are sent without regard to listeners.
  if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") return ok(nullptr);
  if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
    auto event = args.value("event", std::string());
    if (event.empty()) return fail("invalid args `event` for command `emit`");
    // Dumped without indentation, which keeps the payload on the one line event_frame needs.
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
  // An operation not listed here still succeeds with null, so a new query needs its own branch
  // before that last return.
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

}  // namespace kel::ui_host::browser
