#include "commands/app_shell.h"

#include <algorithm>

namespace kel {
namespace {

// Requests that return nothing are dropped, while those with a result to deliver fail with a
// message, so a caller does not mistake them for done. Methods not overridden here, such as
// offer_download, keep the behaviour of AppShell itself.
class NullAppShell final : public AppShell {
 public:
  bool window_exists(std::string_view) override { return false; }
  bool is_minimized(std::string_view) override { return false; }
  void show_window(std::string_view) override {}
  void hide_window(std::string_view) override {}
  void unminimize_window(std::string_view) override {}
  void focus_window(std::string_view) override {}
  void set_window_size(std::string_view, std::uint32_t, std::uint32_t) override {}
  void set_window_min_size(std::string_view, std::uint32_t, std::uint32_t) override {}
  Status open_widget_window(const WidgetWindowSpec&) override {
    return make_error("No desktop window is available.");
  }
  void close_window(std::string_view) override {}
  void exit(int) override {}
  Result<std::optional<std::string>> pick_folder(std::string_view) override {
    return make_error("No folder dialog is available.");
  }
  Result<std::optional<std::string>> pick_save_path(std::string_view, std::string_view) override {
    return make_error("No save dialog is available.");
  }
  Status write_clipboard_text(std::string_view) override {
    return make_error("No clipboard is available.");
  }
};

// Callers take a shared_ptr copy so a shell replaced during a call stays alive until it returns.
std::mutex g_shell_mu;
// Guarded by g_shell_mu. Null until the first use, or after set_app_shell was given null.
std::shared_ptr<AppShell> g_shell;

// The lock is gone by the time the caller uses the result, so a dialog that stays open does not
// block set_app_shell, and a shell may itself call app_shell() without a deadlock.
std::shared_ptr<AppShell> current_shell() {
  std::lock_guard lock(g_shell_mu);
  if (!g_shell) g_shell = std::make_shared<NullAppShell>();
  return g_shell;
}

// Looks the shell up anew on each call, so a reference taken before set_app_shell reaches the new
// shell afterwards, and two calls in a row may reach different shells. A method that AppShell
// gives a default must be forwarded here too; otherwise that default would answer in place of the
// installed shell.
class ForwardingAppShell final : public AppShell {
 public:
  bool window_exists(std::string_view l) override { return current_shell()->window_exists(l); }
  bool is_minimized(std::string_view l) override { return current_shell()->is_minimized(l); }
  void show_window(std::string_view l) override { current_shell()->show_window(l); }
  void hide_window(std::string_view l) override { current_shell()->hide_window(l); }
  void unminimize_window(std::string_view l) override { current_shell()->unminimize_window(l); }
  void focus_window(std::string_view l) override { current_shell()->focus_window(l); }
  void set_window_size(std::string_view l, std::uint32_t w, std::uint32_t h) override {
    current_shell()->set_window_size(l, w, h);
  }
  void set_window_min_size(std::string_view l, std::uint32_t w, std::uint32_t h) override {
    current_shell()->set_window_min_size(l, w, h);
  }
  Status open_widget_window(const WidgetWindowSpec& spec) override {
    return current_shell()->open_widget_window(spec);
  }
  void close_window(std::string_view l) override { current_shell()->close_window(l); }
  void exit(int code) override { current_shell()->exit(code); }
  Result<std::optional<std::string>> pick_folder(std::string_view title) override {
    return current_shell()->pick_folder(title);
  }
  Result<std::optional<std::string>> pick_save_path(std::string_view title,
                                                   std::string_view name) override {
    return current_shell()->pick_save_path(title, name);
  }
  Status write_clipboard_text(std::string_view text) override {
    return current_shell()->write_clipboard_text(text);
  }
  Result<std::optional<std::string>> offer_download(const std::filesystem::path& root,
                                                   std::string_view rel) override {
    return current_shell()->offer_download(root, rel);
  }
  std::optional<ScreenRect> window_outer_size(std::string_view l) override {
    return current_shell()->window_outer_size(l);
  }
  std::optional<ScreenRect> monitor_work_area(std::string_view l) override {
    return current_shell()->monitor_work_area(l);
  }
  void set_window_position(std::string_view l, std::int32_t x, std::int32_t y) override {
    current_shell()->set_window_position(l, x, y);
  }
  // The handler goes to the shell installed now; replacing the shell does not carry it over.
  void set_window_event_handler(std::string_view l, std::function<void()> handler) override {
    current_shell()->set_window_event_handler(l, std::move(handler));
  }
};

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// The object holds no state and is built on first use, so the reference can be kept and used from
// several threads.
AppShell& app_shell() {
  static ForwardingAppShell forwarding;
  return forwarding;
}

void set_app_shell(std::shared_ptr<AppShell> shell) {
  std::lock_guard lock(g_shell_mu);
  g_shell = std::move(shell);
}

// Takes no lock: the caller must already hold mu_, so that the entry and the state change beside
// it are seen together. The numbers a and b carry a size, a position or an exit code, depending on
// op.
void RecordingAppShell::record(std::string op, std::string_view label, std::int64_t a,
                               std::int64_t b) {
  calls_.push_back(Call{std::move(op), std::string(label), a, b});
}

// Answers from the list that set_windows, open_widget_window and close_window maintain. The query
// itself is not recorded.
bool RecordingAppShell::window_exists(std::string_view label) {
  std::lock_guard lock(mu_);
  return contains(windows_, label);
}

bool RecordingAppShell::is_minimized(std::string_view label) {
  std::lock_guard lock(mu_);
  return contains(minimized_, label);
}

// Showing or hiding leaves the window list alone, so window_exists answers the same before and
// after.
void RecordingAppShell::show_window(std::string_view label) {
  std::lock_guard lock(mu_);
  record("show", label);
}

void RecordingAppShell::hide_window(std::string_view label) {
  std::lock_guard lock(mu_);
  record("hide", label);
}

// Recorded even when the label was not marked as minimized.
void RecordingAppShell::unminimize_window(std::string_view label) {
  std::lock_guard lock(mu_);
  record("unminimize", label);
  std::erase(minimized_, std::string(label));
}

void RecordingAppShell::focus_window(std::string_view label) {
  std::lock_guard lock(mu_);
  record("focus", label);
}

void RecordingAppShell::set_window_size(std::string_view label, std::uint32_t width,
                                        std::uint32_t height) {
  std::lock_guard lock(mu_);
  record("size", label, width, height);
}

void RecordingAppShell::set_window_min_size(std::string_view label, std::uint32_t width,
                                            std::uint32_t height) {
  std::lock_guard lock(mu_);
  record("min_size", label, width, height);
}

// The attempt is recorded before the set failure is checked, so a failed opening shows in calls()
// too. Opening a label twice records two calls but lists the window once.
Status RecordingAppShell::open_widget_window(const WidgetWindowSpec& spec) {
  std::lock_guard lock(mu_);
  record("open_widget", spec.label, spec.width, spec.height);
  if (widget_failure_) return make_error(*widget_failure_);
  if (!contains(windows_, spec.label)) windows_.push_back(spec.label);
  return ok_status();
}

// Changes only the window list; a minimized mark or an event handler for the label stays.
void RecordingAppShell::close_window(std::string_view label) {
  std::lock_guard lock(mu_);
  record("close", label);
  std::erase(windows_, std::string(label));
}

// Only records the code; the process goes on running.
void RecordingAppShell::exit(int code) {
  std::lock_guard lock(mu_);
  record("exit", "", code);
}

// The title is kept in the label field of the call. The answer is not used up: it is returned
// again until another one is set.
Result<std::optional<std::string>> RecordingAppShell::pick_folder(std::string_view title) {
  std::lock_guard lock(mu_);
  record("pick_folder", title);
  return folder_answer_;
}

// Records the title alone, not the suggested name.
Result<std::optional<std::string>> RecordingAppShell::pick_save_path(
    std::string_view title, std::string_view suggested_name) {
  std::lock_guard lock(mu_);
  record("pick_save", title);
  return save_answer_;
}

Status RecordingAppShell::write_clipboard_text(std::string_view text) {
  std::lock_guard lock(mu_);
  record("clipboard", text);
  return ok_status();
}

// One size serves for every label. It changes only through set_outer_size, not through
// set_window_size.
std::optional<ScreenRect> RecordingAppShell::window_outer_size(std::string_view label) {
  std::lock_guard lock(mu_);
  return outer_size_;
}

std::optional<ScreenRect> RecordingAppShell::monitor_work_area(std::string_view label) {
  std::lock_guard lock(mu_);
  return work_area_;
}

void RecordingAppShell::set_window_position(std::string_view label, std::int32_t x,
                                            std::int32_t y) {
  std::lock_guard lock(mu_);
  record("position", label, x, y);
}

// Each label has one handler at most: a new one replaces the old. An empty handler counts as none
// when the event is fired.
void RecordingAppShell::set_window_event_handler(std::string_view label,
                                                 std::function<void()> handler) {
  std::lock_guard lock(mu_);
  record("event_handler", label);
  std::erase_if(event_handlers_, [&](const auto& h) { return h.first == label; });
  event_handlers_.emplace_back(std::string(label), std::move(handler));
}

// Copies the handler under the lock and runs it after unlocking, because a handler that calls back
// into this shell would otherwise wait for mu_ forever. Returns false when there was nothing to
// run.
bool RecordingAppShell::fire_window_event(std::string_view label) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    for (const auto& h : event_handlers_)
      if (h.first == label) handler = h.second;
  }
  if (!handler) return false;
  handler();
  return true;
}

void RecordingAppShell::set_outer_size(std::optional<ScreenRect> size) {
  std::lock_guard lock(mu_);
  outer_size_ = size;
}

void RecordingAppShell::set_work_area(std::optional<ScreenRect> area) {
  std::lock_guard lock(mu_);
  work_area_ = area;
}

// Returns a copy, which later calls do not change.
std::vector<RecordingAppShell::Call> RecordingAppShell::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Forgets the recorded calls only; windows, answers, sizes and handlers stay as set.
void RecordingAppShell::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void RecordingAppShell::set_windows(std::vector<std::string> windows) {
  std::lock_guard lock(mu_);
  windows_ = std::move(windows);
}

// Independent of the window list: a label can be minimized without being listed as a window.
void RecordingAppShell::set_minimized(std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  minimized_ = std::move(labels);
}

void RecordingAppShell::set_folder_answer(Result<std::optional<std::string>> answer) {
  std::lock_guard lock(mu_);
  folder_answer_ = std::move(answer);
}

void RecordingAppShell::set_save_answer(Result<std::optional<std::string>> answer) {
  std::lock_guard lock(mu_);
  save_answer_ = std::move(answer);
}

// Each opening fails with this text until nullopt is set.
void RecordingAppShell::set_widget_failure(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  widget_failure_ = std::move(error);
}

}  // namespace kel
