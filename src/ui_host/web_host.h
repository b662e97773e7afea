#pragma once
// The two hosts that show the embedded pages: a WebKitGTK window (desktop host) and a loopback
// HTTP server for an ordinary browser (browser host). Both take their windows, pages and command
// routing from the program through HostConfig and PageRouter, and offer the program the same
// window operations, events and dialogs through WebHost.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::ui_host {

// Answers one page call exactly once, from any thread: ok with the reply's JSON text, or not ok
// with the error as a JSON text (a JSON string).
using ReplyFn = std::function<void(bool ok, std::string json)>;

// The rest of a reply written while it is sent: each call appends the next piece to its argument
// and says whether more follow. May be called on any thread.
using MorePieces = std::function<bool(std::string&)>;

// Answers one page call ok with a reply whose JSON text is `head` followed by the pieces.
using PiecesReplyFn = std::function<void(std::string head, MorePieces more)>;

struct PageCall {
  std::string window;     // label of the calling window
  std::string command;    // "plugin:<group>|<name>" for built-in commands, else a program command
  std::string args_json;  // the argument object as JSON text ("{}" when none was sent)
  ReplyFn reply;
  // Set by a host that sends a large reply while it is written. The call is answered exactly
  // once, by this or by `reply`.
  PiecesReplyFn reply_pieces;
};

struct PageAsset {
  std::string body;  // unpacked bytes
  std::string content_type;
};

// What the program decides for the hosts. Called on the host's main thread.
class PageRouter {
 public:
  virtual ~PageRouter() = default;
  // Routes one call from a page of the app's own origin. A built-in command that the calling
  // window may use is handed back through `builtin`; everything else is answered by the router.
  virtual void route(PageCall call, const std::function<void(PageCall)>& builtin) = 0;
  // The embedded asset at exactly `path` ("/index.html"), or nothing.
  virtual std::optional<PageAsset> asset(std::string_view path) = 0;
  // The regular file that a thumbnail URL may serve for `path`, or nothing when it lies outside
  // the allowed folders.
  virtual std::optional<std::filesystem::path> local_file(std::string_view path) = 0;
  // A text file of the program's own that a page may open read-only in a tab of its own, by its
  // name ("log"), or nothing for any other name.
  virtual std::optional<std::filesystem::path> viewable_file(std::string_view name) {
    return std::nullopt;
  }
};

struct WindowSpec {
  std::string label;
  std::string url;  // page path relative to the app's root ("index.html")
  std::string title;
  std::uint32_t width = 800;
  std::uint32_t height = 600;
  std::uint32_t min_width = 0;
  std::uint32_t min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool skip_taskbar = false;
  bool always_on_top = false;
  std::int32_t margin = -1;  // >= 0: placed at the bottom right of its monitor, this far in
};

struct HostConfig {
  std::string app_name;
  std::vector<WindowSpec> windows;  // created at start-up
  std::string csp;                  // Content-Security-Policy of every page
  std::string icon_path;            // asset path of the window icon (PNG), may be empty
  std::shared_ptr<PageRouter> router;
  // Events (name, payload JSON) that a page connecting later receives before any other, so that a
  // reloaded page or a second tab learns the live state at once. May be empty; any thread.
  std::function<std::vector<std::pair<std::string, std::string>>()> live_state;
};

class WebHost {
 public:
  virtual ~WebHost() = default;

  // Runs the event loop on the calling thread (the main thread) until exit(); returns the code.
  virtual int run() = 0;
  // After run() has returned, at the end of the process: keeps serving the work other threads
  // hand to the main thread (and wait for) until `done()` or `limit`, so that those threads can
  // finish. Pages are not served any more. Main thread only.
  virtual void serve_main_thread_until(const std::function<bool()>& done,
                                       std::chrono::milliseconds limit);
  // Queues an event for every window; never blocks and never waits for the main loop.
  virtual void broadcast(std::string event, std::string payload_json) = 0;

  // Window operations: any thread, fire-and-forget, unknown labels ignored.
  virtual bool window_exists(std::string_view label) = 0;
  virtual bool is_minimized(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void set_window_size(std::string_view label, std::uint32_t w, std::uint32_t h) = 0;
  virtual void set_window_min_size(std::string_view label, std::uint32_t w, std::uint32_t h) = 0;
  // Creates a window (hidden unless spec.visible); an existing label is kept as it is.
  // Empty on success, else the reason.
  virtual std::string open_window(const WindowSpec& spec) = 0;
  virtual void close_window(std::string_view label) = 0;
  virtual void exit(int code) = 0;

  // Dialogs block the calling thread until answered; on the main thread they run a nested loop.
  // `error` is set when no dialog can be shown; otherwise an empty optional means cancelled.
  struct DialogAnswer {
    std::optional<std::string> path;
    std::string error;
  };
  virtual DialogAnswer pick_folder(std::string_view title) = 0;
  virtual DialogAnswer pick_save_path(std::string_view title, std::string_view suggested_name) = 0;
  // A host without save dialogs hands the entry `rel` beneath `root` to the asking page as a
  // download: the address it fetches, or nothing when the host has dialogs instead.
  virtual std::optional<std::string> offer_download(const std::filesystem::path& root,
                                                    std::string_view rel) {
    return std::nullopt;
  }
  // Empty on success, else the reason.
  virtual std::string write_clipboard_text(std::string_view text) = 0;

  // Placement, in physical pixels; nothing when the host has no such window or monitor.
  struct Rect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
  };
  virtual std::optional<Rect> window_outer_size(std::string_view label) { return {}; }
  // The work area of the monitor nearest to the window.
  virtual std::optional<Rect> monitor_work_area(std::string_view label) { return {}; }
  virtual void set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {}
  // `handler` runs on the main thread after every resize or state change of the window.
  virtual void set_window_event_handler(std::string_view label, std::function<void()> handler) {}
};

// The browser host on 127.0.0.1: `port` 0 picks a free one. Fails (nullptr, `error` set) when the
// socket cannot be bound. The URL to open is url() once created.
std::unique_ptr<WebHost> make_browser_host(HostConfig config, std::uint16_t port,
                                           std::string& error, std::string* url = nullptr);

// The WebKitGTK host on the X11 backend. Fails (nullptr, `error` set) when no display can be
// opened. Call on the main thread, once per process.
std::unique_ptr<WebHost> make_desktop_host(HostConfig config, std::string& error);

}  // namespace kel::ui_host
