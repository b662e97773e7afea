#pragma once
// What command handlers may ask of the desktop shell: window operations by label, the widget
// window, process exit, native dialogs and the clipboard. The running host (WebKitGTK window or
// browser host) installs its implementation once at start-up; until then a shell that does
// nothing answers, so headless code and tests may call every operation safely.
//
// Every method may be called from any thread. Window operations are fire-and-forget: a host that
// cannot perform one (no such window, no display) ignores it. The dialog methods block the calling
// thread until the user answers, so command tasks call them from the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace kel {

// The second window, created on demand. Sizes are logical pixels; `margin` is physical pixels from
// the right and bottom edges of its monitor.
struct WidgetWindowSpec {
  std::string label = "widget";
  std::string url = "kelVORANT_Widget.html";
  std::string title = "kelVORANT Auto";
  std::uint32_t width = 500;
  std::uint32_t height = 100;
  std::uint32_t min_width = 500;
  std::uint32_t min_height = 100;
  std::int32_t margin = 0;
};

// A rectangle in physical pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

class AppShell {
 public:
  virtual ~AppShell() = default;

  virtual bool window_exists(std::string_view label) = 0;
  virtual bool is_minimized(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void set_window_size(std::string_view label, std::uint32_t width,
                               std::uint32_t height) = 0;
  virtual void set_window_min_size(std::string_view label, std::uint32_t width,
                                   std::uint32_t height) = 0;

  // Creates the window of `spec` hidden (or returns the existing one). Fails with the host's text
  // when it cannot be created.
  virtual Status open_widget_window(const WidgetWindowSpec& spec) = 0;
  virtual void close_window(std::string_view label) = 0;

  // Ends the application's event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;

  // The chosen folder, or nullopt when the user cancels. Fails when no dialog can be shown.
  virtual Result<std::optional<std::string>> pick_folder(std::string_view title) = 0;
  // The chosen file path to save to, or nullopt when the user cancels.
  virtual Result<std::optional<std::string>> pick_save_path(std::string_view title,
                                                           std::string_view suggested_name) = 0;

  virtual Status write_clipboard_text(std::string_view text) = 0;

  // Where the shell has no save dialog (the browser interface) the entry `rel` beneath `root`
  // goes to the asking page as a download: the address the page fetches it from. Nothing when
  // the shell has dialogs instead.
  virtual Result<std::optional<std::string>> offer_download(const std::filesystem::path& root,
                                                           std::string_view rel) {
    return std::optional<std::string>();
  }

  // Placement of a window. A host that cannot tell (no such window, no monitor) answers nothing
  // and ignores the move. Sizes and positions are physical pixels.
  virtual std::optional<ScreenRect> window_outer_size(std::string_view label) { return {}; }
  // The work area (the monitor without panels) of the monitor nearest to the window.
  virtual std::optional<ScreenRect> monitor_work_area(std::string_view label) { return {}; }
  virtual void set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {}
  // Calls `handler` on the main thread after every resize or state change (minimise, restore) of
  // the window, for as long as it exists. One handler per window; a later one replaces it.
  virtual void set_window_event_handler(std::string_view label, std::function<void()> handler) {}
};

// The process-wide shell; a shell that does nothing until set_app_shell installs one.
AppShell& app_shell();
// Installs `shell` for the rest of the process; nullptr restores the shell that does nothing.
void set_app_shell(std::shared_ptr<AppShell> shell);

// Records every call and answers from fields the test sets; for tests of command handlers.
class RecordingAppShell final : public AppShell {
 public:
  struct Call {
    std::string op;     // "show", "hide", "unminimize", "focus", "size", "min_size",
                        // "open_widget", "close", "exit", "pick_folder", "pick_save", "clipboard",
                        // "position", "event_handler"
    std::string label;  // window label, dialog title or clipboard text
    std::int64_t a = 0;
    std::int64_t b = 0;
  };

  bool window_exists(std::string_view label) override;
  bool is_minimized(std::string_view label) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) override;
  void set_window_min_size(std::string_view label, std::uint32_t width,
                           std::uint32_t height) override;
  Status open_widget_window(const WidgetWindowSpec& spec) override;
  void close_window(std::string_view label) override;
  void exit(int code) override;
  Result<std::optional<std::string>> pick_folder(std::string_view title) override;
  Result<std::optional<std::string>> pick_save_path(std::string_view title,
                                                   std::string_view suggested_name) override;
  Status write_clipboard_text(std::string_view text) override;
  std::optional<ScreenRect> window_outer_size(std::string_view label) override;
  std::optional<ScreenRect> monitor_work_area(std::string_view label) override;
  void set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  void set_window_event_handler(std::string_view label, std::function<void()> handler) override;

  std::vector<Call> calls() const;
  void clear();

  // Answers the tests choose. Windows listed in `windows` exist; `minimized` ones are minimised.
  void set_windows(std::vector<std::string> windows);
  void set_minimized(std::vector<std::string> labels);
  void set_folder_answer(Result<std::optional<std::string>> answer);
  void set_save_answer(Result<std::optional<std::string>> answer);
  void set_widget_failure(std::optional<std::string> error);
  void set_outer_size(std::optional<ScreenRect> size);
  void set_work_area(std::optional<ScreenRect> area);
  // Runs the handler registered for `label`, as the host would after a resize; false when none.
  bool fire_window_event(std::string_view label);

 private:
  void record(std::string op, std::string_view label, std::int64_t a = 0, std::int64_t b = 0);

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::string> windows_{"main"};
  std::vector<std::string> minimized_;
  Result<std::optional<std::string>> folder_answer_{std::optional<std::string>{}};
  Result<std::optional<std::string>> save_answer_{std::optional<std::string>{}};
  std::optional<std::string> widget_failure_;
  std::optional<ScreenRect> outer_size_;
  std::optional<ScreenRect> work_area_;
  std::vector<std::pair<std::string, std::function<void()>>> event_handlers_;
};

}  // namespace kel
