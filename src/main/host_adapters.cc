/*
 * Translates between the program's interfaces and the web host. HostAppShell forwards window,
 * dialog, download and clipboard calls and turns the host's error strings into Status or Result
 * values; HostEventSink broadcasts events as JSON text. On the way the sink keeps the last run's
 * summary in one mutex-guarded record, which live_backup_state combines with the shared run state
 * for pages that connect late. Neither adapter owns the host, so neither may be used after it is
 * gone.
 */
#include "main/host_adapters.h"

#include <cmath>
#include <mutex>
#include <optional>

#include "shared/run_state.h"

namespace kel::shell {
namespace {

using ui_host::WebHost;

// The outcome of the last finished run, for pages that connect after it ended: kept from the run's
// "backup_summary" until the next run announces itself as running.
struct FinishedRun {
  std::mutex mu;
  std::optional<std::string> summary;
};

FinishedRun& finished_run() {
  // Created on first use, which the language guarantees happens once even with several threads;
  // the sink and live_backup_state share this one record.
  static FinishedRun record;
  return record;
}

// Keeps the text exactly as broadcast, so a late page receives the same JSON. A "backup_status" of
// "paused" leaves the summary alone; "running" clears it.
void note_event_for_later_pages(std::string_view event, const nlohmann::json& payload,
                                const std::string& text) {
  if (event == "backup_summary") {
    std::lock_guard lock(finished_run().mu);
    finished_run().summary = text;
  } else if (event == "backup_status" && payload == "running") {
    std::lock_guard lock(finished_run().mu);
    finished_run().summary.reset();
  }
}

Result<std::optional<std::string>> dialog_result(WebHost::DialogAnswer answer) {
  // An error wins over whatever path holds; without one, an absent path is passed on as a success
  // without a value.
  if (!answer.error.empty()) return make_error(std::move(answer.error));
  return std::move(answer.path);
}

std::optional<ScreenRect> rect(std::optional<WebHost::Rect> r) {
  if (!r) return std::nullopt;
  return ScreenRect{r->x, r->y, r->width, r->height};
}

class HostAppShell final : public AppShell {
 public:
  explicit HostAppShell(WebHost& host) : host_(host) {}

  bool window_exists(std::string_view label) override { return host_.window_exists(label); }
  bool is_minimized(std::string_view label) override { return host_.is_minimized(label); }
  void show_window(std::string_view label) override { host_.show_window(label); }
  void hide_window(std::string_view label) override { host_.hide_window(label); }
  void unminimize_window(std::string_view label) override { host_.unminimize_window(label); }
  void focus_window(std::string_view label) override { host_.focus_window(label); }
  void set_window_size(std::string_view label, std::uint32_t w, std::uint32_t h) override {
    host_.set_window_size(label, w, h);
  }
  void set_window_min_size(std::string_view label, std::uint32_t w, std::uint32_t h) override {
    host_.set_window_min_size(label, w, h);
  }
  Status open_widget_window(const WidgetWindowSpec& spec) override {
    ui_host::WindowSpec w;
    w.label = spec.label;
    w.url = spec.url;
    w.title = spec.title;
    w.width = spec.width;
    w.height = spec.height;
    w.min_width = spec.min_width;
    w.min_height = spec.min_height;
    // Starts hidden, so the caller has to show the window once it is ready.
    w.visible = false;
    w.resizable = false;
    w.decorations = false;
    w.transparent = true;
    w.skip_taskbar = false;
    // A negative margin of whatever size is folded to -1, so -7 becomes -1, while 0 and above pass
    // unchanged.
    w.margin = spec.margin < 0 ? -1 : spec.margin;
    std::string error = host_.open_window(w);
    if (!error.empty()) return make_error(std::move(error));
    return ok_status();
  }
  void close_window(std::string_view label) override { host_.close_window(label); }
  void exit(int code) override { host_.exit(code); }
  Result<std::optional<std::string>> pick_folder(std::string_view title) override {
    return dialog_result(host_.pick_folder(title));
  }
  Result<std::optional<std::string>> pick_save_path(std::string_view title,
                                                   std::string_view name) override {
    return dialog_result(host_.pick_save_path(title, name));
  }
  Result<std::optional<std::string>> offer_download(const std::filesystem::path& root,
                                                   std::string_view rel) override {
    auto url = host_.offer_download(root, rel);
    // An empty string is the host's failure mark and becomes an error; no value at all is passed
    // on as a success without a URL.
    if (url && url->empty()) return make_error("No random source for a download ticket.");
    return url;
  }
  Status write_clipboard_text(std::string_view text) override {
    std::string error = host_.write_clipboard_text(text);
    if (!error.empty()) return make_error(std::move(error));
    return ok_status();
  }
  std::optional<ScreenRect> window_outer_size(std::string_view label) override {
    return rect(host_.window_outer_size(label));
  }
  std::optional<ScreenRect> monitor_work_area(std::string_view label) override {
    return rect(host_.monitor_work_area(label));
  }
  void set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    host_.set_window_position(label, x, y);
  }
  void set_window_event_handler(std::string_view label, std::function<void()> handler) override {
    host_.set_window_event_handler(label, std::move(handler));
  }

 private:
  WebHost& host_;
};

class HostEventSink final : public EventSink {
 public:
  explicit HostEventSink(WebHost& host) : host_(host) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    // Compact output that leaves non-ASCII text unescaped. The replace handler swaps invalid UTF-8
    // for U+FFFD; the default one would throw, and a file name on Linux need not be valid UTF-8.
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Recorded before the broadcast, so a page connecting between the two steps can still find the
    // summary in live_backup_state.
    note_event_for_later_pages(event, payload, text);
    host_.broadcast(std::string(event), std::move(text));
  }
  void emit_text(std::string_view event, std::string payload_json) override {
    // The events a later page asks for again are kept from their value.
    if (event == "backup_summary" || event == "backup_status")
      return EventSink::emit_text(event, std::move(payload_json));
    host_.broadcast(std::string(event), std::move(payload_json));
  }

 private:
  WebHost& host_;
};

}  // namespace

std::shared_ptr<AppShell> make_host_app_shell(ui_host::WebHost& host) {
  return std::make_shared<HostAppShell>(host);
}

std::shared_ptr<EventSink> make_host_event_sink(ui_host::WebHost& host) {
  return std::make_shared<HostEventSink>(host);
}

std::vector<std::pair<std::string, std::string>> live_backup_state() {
  std::vector<std::pair<std::string, std::string>> events;
  // Set while running only between the run's summary and its end: it belongs to this run.
  std::optional<std::string> summary;
  {
    // The copy is taken in its own scope, so the lock is released before the run state is read and
    // is held no longer than a string copy.
    std::lock_guard lock(finished_run().mu);
    summary = finished_run().summary;
  }
  if (!BACKUP_RUNNING.load()) {
    if (summary) events.emplace_back("backup_summary", std::move(*summary));
    return events;
  }
  const auto dump = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  const BackupPauseState pause = read_backup_pause_state();
  // A requested pause reads as "pausing" until it is announced, then as "paused". Without a
  // request the word is "running", whatever announced holds.
  const char* word = !pause.requested ? "running" : pause.announced ? "paused" : "pausing";
  events.emplace_back("backup_status", dump(word));
  if (auto progress = read_last_progress()) {
    // JSON has no NaN or infinity, so such a percentage is sent as null; 42.5 stays 42.5.
    nlohmann::json percent = nullptr;
    if (std::isfinite(progress->percent)) percent = progress->percent;
    // Each inner pair starts with a string, so the nested braces become a JSON object rather than
    // an array.
    events.emplace_back("backup_progress", dump({{"taskIndex", progress->task_index},
                                                 {"percent", percent},
                                                 {"phase", progress->phase}}));
  }
  if (auto line = read_last_console_line()) events.emplace_back("console_log", dump(*line));
  // Placed after the status, so a page applying the events in order ends with the outcome.
  if (summary) events.emplace_back("backup_summary", std::move(*summary));
  return events;
}

}  // namespace kel::shell
