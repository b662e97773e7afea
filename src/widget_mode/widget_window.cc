/*
 * Builds, places and feeds the widget window. enter_widget_mode claims WIDGET_ACTIVE, has the
 * window created, swaps it for the main one and starts the delayed re-sends; the auto-widget start
 * calls create_widget_window directly and shows the window itself.
 */
#include "widget_mode/widget_window.h"

#include <cmath>

#include "backup/backup_session.h"
#include "commands/profile_commands.h"
#include "native_blur/window_effects.h"
#include "shared/central_log.h"
#include "shared/event_sink.h"
#include "shared/run_state.h"
#include "widget_mode/shell_threads.h"

namespace kel::widget_mode {
namespace {

constexpr char kWidget[] = "widget";

void emit_widget_theme(const std::string& theme) {
  event_sink().emit("widget_theme", nlohmann::json{{"theme", theme}});
}

void place_widget(const WidgetParams& params) {
  AppShell& shell = app_shell();
  auto area = shell.monitor_work_area(kWidget);
  // Without a known work area the window stays where the desktop put it. The requested size below
  // is only the fallback when the real outer size is not available.
  if (!area) return;
  std::int32_t width = static_cast<std::int32_t>(params.width);
  std::int32_t height = static_cast<std::int32_t>(params.height);
  if (auto outer = shell.window_outer_size(kWidget)) {
    width = outer->width;
    height = outer->height;
  }
  ScreenRect at = widget_position(*area, width, height, params.margin);
  shell.set_window_position(kWidget, at.x, at.y);
}

}  // namespace

std::string widget_theme(const Result<std::optional<BackupConfig>>& profile) {
  if (profile.ok() && profile.value()) return profile.value()->theme;
  return "dark";
}

ScreenRect widget_position(const ScreenRect& work_area, std::int32_t width, std::int32_t height,
                           std::int32_t margin) {
  // Computes in unsigned so that extreme values wrap, where signed overflow would be undefined.
  // Origin 0, extent 1920, size 300 and margin 20 give 1920 - 320 = 1600; a margin of -10 gives
  // 1920 - 290 = 1630, so the window ends 10 pixels past the edge.
  auto edge = [](std::int32_t origin, std::int32_t extent, std::int32_t size, std::int32_t m) {
    std::uint32_t far = static_cast<std::uint32_t>(origin) + static_cast<std::uint32_t>(extent);
    std::uint32_t inset = static_cast<std::uint32_t>(size) + static_cast<std::uint32_t>(m);
    return static_cast<std::int32_t>(far - inset);
  };
  return ScreenRect{edge(work_area.x, work_area.width, width, margin),
                    edge(work_area.y, work_area.height, height, margin), width, height};
}

bool create_widget_window(const std::string& theme, const WidgetParams& params) {
  AppShell& shell = app_shell();
  if (shell.window_exists(kWidget)) {
    emit_widget_theme(theme);
    return true;
  }
  WidgetWindowSpec spec;
  spec.width = params.width;
  spec.height = params.height;
  spec.min_width = params.min_width;
  spec.min_height = params.min_height;
  spec.margin = -1;  // placed below, from the window's real outer size
  if (auto built = shell.open_widget_window(spec); !built.ok()) {
    append_central_log("WIDGET MODE: widget window creation failed: " + built.error());
    return false;
  }
  native_blur::apply_rounded_corners(kWidget);
  place_widget(params);
  emit_widget_theme(theme);
  return true;
}

void enter_widget_mode() {
  // The exchange claims the switch in one step, so of two threads arriving together only one goes
  // on. A failed creation gives the claim back, and the main window has not been hidden yet at
  // that point.
  if (WIDGET_ACTIVE.exchange(true)) return;
  const std::string theme = widget_theme(commands::read_profile());
  if (!create_widget_window(theme, app_params().auto_widget)) {
    WIDGET_ACTIVE.store(false);
    return;
  }
  AppShell& shell = app_shell();
  if (shell.window_exists("main")) shell.hide_window("main");
  shell.show_window(kWidget);
  // Each delay has its own thread, so they all count from now: the re-sends come after 300, 900
  // and 2000 ms, not one after the other.
  for (auto delay : kRelayDelays) start_shell_thread([delay] { relay_widget_snapshot(delay); });
}

void relay_widget_snapshot(std::chrono::milliseconds delay) {
  if (!sleep_unless_stopping(delay)) return;
  // Read after the sleep, so the widget gets the state of that moment and not that of its opening.
  if (auto progress = read_last_progress()) {
    nlohmann::json percent = nullptr;
    // JSON has no NaN or infinity, so such a percentage is sent as null.
    if (std::isfinite(progress->percent)) percent = progress->percent;
    event_sink().emit("backup_progress",
                      nlohmann::json{{"percent", percent}, {"phase", progress->phase}});
  }
  if (auto line = read_last_console_line()) event_sink().emit("console_log", *line);
}

Result<commands::Json> restore_main_window_command() {
  backup::restore_from_widget();
  return commands::Json(nullptr);
}

}  // namespace kel::widget_mode
