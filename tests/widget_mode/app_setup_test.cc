/*
 * Runs setup_app and watch_main_window against a recording shell and checks the calls, events and
 * run-state flags they leave. A normal start should size the main window and react to its window
 * events, while a start with true enters widget mode at once and runs unattended up to an exit
 * call. The tests steer the code through the shell's window and minimised lists and
 * BACKUP_RUNNING, then read WIDGET_ACTIVE back. Part of the work goes on after setup_app returns,
 * so results are polled for with a limit.
 */
#include "widget_mode/app_setup.h"

#include <thread>

#include "widget_test_support.h"

namespace kel::widget_mode {
namespace {

using testing::WidgetTest;

class AppSetupTest : public WidgetTest {};

TEST_F(AppSetupTest, NormalStartSizesTheMainWindowAndWatchesIt) {
  setup_app(false);
  std::vector<std::string> ops;
  // Each call is flattened to op:label:AxB, so one comparison covers order, target and numbers.
  // The handler call carries no size and reads 0x0.
  for (const auto& c : shell_->calls())
    ops.push_back(c.op + ":" + c.label + ":" + std::to_string(c.a) + "x" + std::to_string(c.b));
  EXPECT_EQ(ops, (std::vector<std::string>{"event_handler:main:0x0", "min_size:main:860x680",
                                           "size:main:860x680"}));
  EXPECT_FALSE(WIDGET_ACTIVE.load());
  // The watcher thread ends once the main window is gone.
  shell_->set_windows({});
}

TEST_F(AppSetupTest, NormalStartWithoutAMainWindowDoesNothing) {
  shell_->set_windows({});
  setup_app(false);
  EXPECT_TRUE(shell_->calls().empty());
}

TEST_F(AppSetupTest, MinimisingDuringABackupSwitchesToTheWidgetOnce) {
  shell_->set_windows({"main"});
  setup_app(false);
  shell_->set_windows({"main"});
  shell_->set_minimized({"main"});
  ASSERT_TRUE(shell_->fire_window_event("main"));  // no backup: nothing
  EXPECT_EQ(count_calls("open_widget"), 0);

  BACKUP_RUNNING.store(true);
  // The first event enters widget mode; the second finds it already active and must not open or
  // show the widget again.
  shell_->fire_window_event("main");
  shell_->fire_window_event("main");
  EXPECT_EQ(count_calls("open_widget"), 1);
  EXPECT_EQ(count_calls("show", "widget"), 1);
  EXPECT_TRUE(WIDGET_ACTIVE.load());
  shell_->set_windows({});
}

TEST_F(AppSetupTest, WatcherCatchesABackupStartedWhileMinimisedAndEndsWithTheWindow) {
  shell_->set_minimized({"main"});
  // With a 10 ms interval the 50 ms sleep leaves time for several passes, so zero open_widget
  // calls shows that minimising alone is not enough.
  std::thread watcher([] { watch_main_window(std::chrono::milliseconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count_calls("open_widget"), 0);
  BACKUP_RUNNING.store(true);
  // The widget is shown last when widget mode is entered.
  for (int i = 0; i < 200 && count_calls("show", "widget") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(WIDGET_ACTIVE.load());
  // Taking main off the list is what lets the watcher return; the join below would block while it
  // stayed.
  shell_->set_windows({"widget"});
  watcher.join();  // returns: "main" no longer exists
  EXPECT_EQ(count_calls("open_widget"), 1);
}

TEST_F(AppSetupTest, AutoWidgetStartOpensTheWidgetAndRunsUnattended) {
  setup_app(true);
  EXPECT_TRUE(WIDGET_ACTIVE.load());
  EXPECT_EQ(count_calls("open_widget", "widget"), 1);
  EXPECT_EQ(count_calls("show", "widget"), 1);
  EXPECT_EQ(count_calls("show", "main"), 0);
  EXPECT_EQ(events_->payloads_of("widget_theme").at(0), (nlohmann::json{{"theme", "dark"}}));
  // Without a saved profile the run only reports it, waits and ends the application.
  for (int i = 0; i < 200 && count_calls("exit") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count_calls("exit"), 1);
  EXPECT_TRUE(logged("AUTO WIDGET: No saved profile found."));
}

TEST_F(AppSetupTest, AutoWidgetStartWithoutAWidgetStillRuns) {
  // Widget mode still counts as active without a window, but there is nothing to show, theme or
  // close.
  shell_->set_widget_failure("no display");
  setup_app(true);
  EXPECT_TRUE(WIDGET_ACTIVE.load());
  EXPECT_EQ(count_calls("show"), 0);
  EXPECT_TRUE(events_->payloads_of("widget_theme").empty());
  // At most 200 waits of 50 ms, so a run that never exits fails after about 10 seconds instead of
  // hanging.
  for (int i = 0; i < 200 && count_calls("exit") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count_calls("exit"), 1);
  EXPECT_EQ(count_calls("close"), 0);
}

}  // namespace
}  // namespace kel::widget_mode
