// The minimise watchers on a real desktop host under a virtual X server: while a backup runs,
// minimising the main window switches to the widget (built once), bringing the main window back
// leaves widget mode, and a second minimise shows the same widget again. There is no window
// manager in the virtual server, so the test minimises the way one would: it unmaps the main
// window from outside GTK's own calls. Skips when no display or no web process can be started.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "commands/app_shell.h"
#include "main/app_context.h"
#include "main/host_adapters.h"
#include "main/page_router.h"
#include "shared/event_sink.h"
#include "shared/run_state.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "ui_host/web_host.h"
#include "widget_mode/app_setup.h"
#include "widget_mode/widget_window.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace kel::widget_mode {
namespace {

namespace gui = ui_host;

std::vector<GtkWindow*> toplevels_titled(const std::string& title) {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    GtkWindow* win = GTK_WINDOW(it->data);
    const char* t = gtk_window_get_title(win);
    if (t && title == t) out.push_back(win);
  }
  g_list_free(all);
  return out;
}

// What a window manager does when the user minimises: the window is unmapped by someone else.
void minimise_from_outside(GtkWindow* win) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  if (!gdk) return;
  XUnmapWindow(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk));
  XFlush(GDK_WINDOW_XDISPLAY(gdk));
}

struct MinimiseRun {
  gui::WebHost* host = nullptr;
  std::string main_title;
  int phase = 0;
  int ticks = 0;
  int widgets_seen_max = 0;
  bool shown_again = false;
};

gboolean tick(gpointer data) {
  auto* run = static_cast<MinimiseRun*>(data);
  ++run->ticks;
  int widgets = static_cast<int>(toplevels_titled("kelVORANT Auto").size());
  run->widgets_seen_max = std::max(run->widgets_seen_max, widgets);
  auto mains = toplevels_titled(run->main_title);
  if (mains.empty()) return G_SOURCE_CONTINUE;
  GtkWindow* main = mains.front();
  switch (run->phase) {
    case 0:  // let the main window map and the page start
      if (run->ticks >= 10 && gtk_widget_get_mapped(GTK_WIDGET(main))) {
        minimise_from_outside(main);
        run->phase = 1;
        run->ticks = 0;
      }
      break;
    case 1:  // widget mode entered; stay a while so the 700 ms watcher passes twice
      if (WIDGET_ACTIVE.load() && run->ticks >= 20) {
        restore_main_window_command();
        run->phase = 2;
        run->ticks = 0;
      }
      break;
    case 2:  // the main window is back
      if (!WIDGET_ACTIVE.load() && gtk_widget_get_mapped(GTK_WIDGET(main)) && run->ticks >= 5) {
        minimise_from_outside(main);
        run->phase = 3;
        run->ticks = 0;
      }
      break;
    case 3:
      if (WIDGET_ACTIVE.load() && run->ticks >= 5) {
        auto widget = toplevels_titled("kelVORANT Auto");
        run->shown_again = !widget.empty() && gtk_widget_get_visible(GTK_WIDGET(widget.front()));
        run->host->exit(0);
        return G_SOURCE_REMOVE;
      }
      break;
  }
  return G_SOURCE_CONTINUE;
}

TEST(DesktopMinimise, MinimisingDuringABackupShowsTheWidgetOnceAndAgainAfterARestore) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  kel::testing::TempDir tmp;
  kel::testing::EnvGuard env;
  env.set("APPDATA", (tmp.path() / "appdata").string());
  env.set("LOCALAPPDATA", (tmp.path() / "local").string());
  auto ctx = shell::build_app_context();
  ASSERT_TRUE(ctx.ok());
  gui::HostConfig config;
  config.csp = ctx->csp;
  gui::WindowSpec spec = ctx->windows.at(0);
  spec.visible = true;
  config.windows = {spec};
  config.router = std::make_shared<shell::ShellRouter>(ctx->permissions, shell::LocalFileScope{},
                                                       shell::dispatcher_fn());
  std::string error;
  auto host = gui::make_desktop_host(config, error);
  if (!host) GTEST_SKIP() << "desktop host cannot start: " << error;
  set_app_shell(shell::make_host_app_shell(*host));
  set_event_sink(shell::make_host_event_sink(*host));

  setup_app(false);
  BACKUP_RUNNING.store(true);  // a backup stands in progress for the whole test

  MinimiseRun run;
  run.host = host.get();
  run.main_title = spec.title;
  g_timeout_add(100, tick, &run);
  g_timeout_add_seconds(
      60,
      [](gpointer h) -> gboolean {
        static_cast<gui::WebHost*>(h)->exit(2);
        return G_SOURCE_REMOVE;
      },
      host.get());
  int code = host->run();
  BACKUP_RUNNING.store(false);
  set_app_shell(nullptr);
  set_event_sink(nullptr);
  if (code == 2 && run.phase == 0) GTEST_SKIP() << "the main window never mapped";
  ASSERT_EQ(code, 0) << "stopped in phase " << run.phase;
  EXPECT_EQ(run.widgets_seen_max, 1);
  EXPECT_TRUE(USER_TOOK_OVER.load());
  EXPECT_TRUE(run.shown_again);
}

}  // namespace
}  // namespace kel::widget_mode
