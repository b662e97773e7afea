/*
 * Chooses between the two desktop starts and wires each one up. The auto-widget branch reads the
 * profile, opens the widget and hands the run to the blocking pool; the normal branch sizes the
 * main window, installs its two watchers and restarts the servers. Both watchers end in the same
 * test, and WIDGET_ACTIVE, shared with enter_widget_mode, keeps them from switching twice.
 */
#include "widget_mode/app_setup.h"

#include <memory>
#include <optional>

#include "commands/app_shell.h"
#include "commands/profile_commands.h"
#include "commands/runtime.h"
#include "native_blur/window_effects.h"
#include "shared/app_params.h"
#include "shared/event_sink.h"
#include "server_core/startup_restart.h"
#include "shared/run_state.h"
#include "smb/share_control.h"
#include "webdav/webdav_control.h"
#include "widget_mode/auto_widget_run.h"
#include "widget_mode/shell_threads.h"
#include "widget_mode/widget_window.h"

namespace kel::widget_mode {
namespace {

constexpr char kMain[] = "main";

// The event handler and the polling thread may both get here for one minimise; enter_widget_mode
// lets only the first through. If the widget cannot be built it clears its flag again, so the next
// poll retries.
void switch_if_minimised_during_backup() {
  AppShell& shell = app_shell();
  if (shell.is_minimized(kMain) && BACKUP_RUNNING.load()) enter_widget_mode();
}

void setup_auto_widget() {
  auto profile = commands::read_profile();
  const std::string theme = widget_theme(profile);
  const bool has_widget = create_widget_window(theme, app_params().auto_widget);
  // Set even when no widget could be built: the run goes ahead without a window, and
  // enter_widget_mode returns at once while this is set.
  WIDGET_ACTIVE.store(true);
  if (has_widget) {
    app_shell().show_window("widget");
    event_sink().emit("widget_theme", nlohmann::json{{"theme", theme}});
  }
  auto run = std::make_shared<AutoWidgetRun>();
  run->has_widget_window = has_widget;
  run->theme = theme;
  run->profile = std::move(profile);
  // The closure copies only the pointer and the run is moved out of it, so it must be called no
  // more than once.
  commands::spawn_blocking([run] { run_auto_widget(std::move(*run)); });
}

void setup_main_window() {
  AppShell& shell = app_shell();
  if (!shell.window_exists(kMain)) return;
  native_blur::apply_rounded_corners(kMain);
  shell.set_window_event_handler(kMain, [] { on_main_window_event(); });
  start_shell_thread([] { watch_main_window(); });
  const WindowParams& size = app_params().default_window;
  shell.set_window_min_size(kMain, size.min_width, size.min_height);
  shell.set_window_size(kMain, size.width, size.height);
}

// The servers that were running when the application last ended come back, off the main thread;
// the REST servers through the starts their side registered.
void restart_lan_servers() {
  server::LanServerStarts starts = server::registered_rest_server_starts();
  starts.smb = smb::start_smb_lan_server;
  starts.webdav = [] { return webdav::start_webdav_lan_server(std::nullopt); };
  start_shell_thread([starts = std::move(starts)] { server::restart_lan_servers_at_startup(starts); });
}

}  // namespace

void setup_app(bool auto_widget) {
  if (auto_widget) {
    setup_auto_widget();
  } else {
    setup_main_window();
    restart_lan_servers();
  }
}

void on_main_window_event() {
  if (!app_shell().window_exists(kMain)) return;
  switch_if_minimised_during_backup();
}

void watch_main_window(std::chrono::milliseconds poll) {
  while (sleep_unless_stopping(poll)) {
    if (!app_shell().window_exists(kMain)) return;
    switch_if_minimised_during_backup();
  }
}

}  // namespace kel::widget_mode
