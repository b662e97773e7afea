/*
 * Checks how the widget window is placed, created, entered, fed and left. The placement arithmetic
 * is tested on plain rectangles; the other tests set what the recording shell reports, call the
 * widget functions and read back the recorded calls, the sent events and the mode flags. The
 * progress and console line caches belong to the process and are not reset by the fixture, so the
 * relay tests fill them first.
 */
#include "widget_mode/widget_window.h"

#include <cmath>
#include <limits>

#include "widget_test_support.h"

namespace kel::widget_mode {
namespace {

using testing::WidgetTest;

// The expected corner is the area's origin plus its size, less the widget's size and the margin.
// On the second monitor x is 1920 + 2560 - 500 - 24 = 3956 and y is 0 + 1400 - 100 - 24 = 1276, so
// a dropped origin would show.
TEST(WidgetPosition, BottomRightOfTheWorkArea) {
  struct Case {
    ScreenRect area;
    std::int32_t width, height, margin;
    std::int32_t x, y;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1040}, 500, 100, 24, 1396, 916},      // 40-pixel taskbar at the bottom
      {{0, 0, 1920, 1040}, 500, 100, -8, 1428, 948},      // overlaps both edges by 8
      {{1920, 0, 2560, 1400}, 500, 100, 24, 3956, 1276},  // second monitor on the right
      {{0, 40, 1920, 1040}, 1000, 200, 0, 920, 880},      // panel at the top
  };
  for (const auto& c : cases) {
    ScreenRect at = widget_position(c.area, c.width, c.height, c.margin);
    EXPECT_EQ(at.x, c.x) << c.margin;
    EXPECT_EQ(at.y, c.y) << c.margin;
  }
}

class WidgetWindowTest : public WidgetTest {};

// The default parameters give a margin of 24, so the 500 by 100 outer size leads to 1920 - 500 -
// 24 = 1396 and 1040 - 100 - 24 = 916.
TEST_F(WidgetWindowTest, NewWidgetIsPlacedFromItsOuterSizeAndGetsItsTheme) {
  shell_->set_work_area(ScreenRect{0, 0, 1920, 1040});
  shell_->set_outer_size(ScreenRect{0, 0, 500, 100});
  ASSERT_TRUE(create_widget_window("light", WidgetParams{}));
  auto calls = shell_->calls();
  ASSERT_EQ(count_calls("open_widget", "widget"), 1);
  // Each position call overwrites this, so the last one decides and a missing call leaves it
  // false.
  bool placed = false;
  for (const auto& c : calls)
    if (c.op == "position") placed = c.a == 1396 && c.b == 916;
  EXPECT_TRUE(placed);
  auto themes = events_->payloads_of("widget_theme");
  ASSERT_EQ(themes.size(), 1u);
  EXPECT_EQ(themes[0], (nlohmann::json{{"theme", "light"}}));
}

// No outer size is set on the shell, so 600 by 120 from the parameters counts: 1920 - 600 - 24 =
// 1296 and 1040 - 120 - 24 = 896.
TEST_F(WidgetWindowTest, WithoutAnOuterSizeTheConfiguredSizeIsUsed) {
  shell_->set_work_area(ScreenRect{0, 0, 1920, 1040});
  WidgetParams params;
  params.width = 600;
  params.height = 120;
  ASSERT_TRUE(create_widget_window("dark", params));
  for (const auto& c : shell_->calls()) {
    if (c.op != "position") continue;
    EXPECT_EQ(c.a, 1296);
    EXPECT_EQ(c.b, 896);
  }
  // Needed because the loop above checks nothing when no position call was recorded.
  EXPECT_EQ(count_calls("position"), 1);
}

// The theme is still sent, although the window is neither opened nor moved.
TEST_F(WidgetWindowTest, AnExistingWidgetIsReusedUnmoved) {
  shell_->set_windows({"main", "widget"});
  shell_->set_work_area(ScreenRect{0, 0, 1920, 1040});
  ASSERT_TRUE(create_widget_window("light", WidgetParams{}));
  EXPECT_EQ(count_calls("open_widget"), 0);
  EXPECT_EQ(count_calls("position"), 0);
  EXPECT_EQ(events_->payloads_of("widget_theme").size(), 1u);
}

// With no work area set there is nothing to place against, yet creation still succeeds.
TEST_F(WidgetWindowTest, NoMonitorLeavesTheWidgetWhereItIs) {
  ASSERT_TRUE(create_widget_window("dark", WidgetParams{}));
  EXPECT_EQ(count_calls("position"), 0);
}

TEST_F(WidgetWindowTest, CreationFailureIsLoggedAndGivesNoWindow) {
  shell_->set_widget_failure("no display");
  EXPECT_FALSE(create_widget_window("dark", WidgetParams{}));
  EXPECT_TRUE(logged("WIDGET MODE: widget window creation failed: no display"));
  EXPECT_TRUE(events_->payloads_of("widget_theme").empty());
}

// The second call finds WIDGET_ACTIVE set and must leave the shell alone, hence the counts of one.
TEST_F(WidgetWindowTest, EnterWidgetModeSwitchesOnceAndHidesMain) {
  enter_widget_mode();
  enter_widget_mode();
  EXPECT_TRUE(WIDGET_ACTIVE.load());
  EXPECT_EQ(count_calls("open_widget"), 1);
  EXPECT_EQ(count_calls("hide", "main"), 1);
  EXPECT_EQ(count_calls("show", "widget"), 1);
  // No saved profile: the dark theme.
  EXPECT_EQ(events_->payloads_of("widget_theme").at(0), (nlohmann::json{{"theme", "dark"}}));
}

// A failed attempt must leave the flag clear and the main window visible; otherwise the user would
// have no window and later calls would do nothing.
TEST_F(WidgetWindowTest, EnterWidgetModeFailureLetsALaterMinimiseTryAgain) {
  shell_->set_widget_failure("no display");
  enter_widget_mode();
  EXPECT_FALSE(WIDGET_ACTIVE.load());
  EXPECT_EQ(count_calls("hide", "main"), 0);
  shell_->set_widget_failure(std::nullopt);
  enter_widget_mode();
  EXPECT_TRUE(WIDGET_ACTIVE.load());
  // The failed attempt is recorded too, so one failure and one success make two.
  EXPECT_EQ(count_calls("open_widget"), 2);
}

TEST_F(WidgetWindowTest, RelaySendsTheCachedProgressAndLine) {
  // Holds only if no earlier test in this process filled the caches, so the empty case is checked
  // when it can be and skipped otherwise.
  if (!read_last_progress() && !read_last_console_line()) {
    relay_widget_snapshot(std::chrono::milliseconds(0));
    EXPECT_TRUE(events_->events().empty());  // nothing cached in this process yet: no re-send
  }

  cache_last_progress("Copying", 82.5, 1);
  cache_last_console_line("Copied a.txt");
  relay_widget_snapshot(std::chrono::milliseconds(1));
  auto events = events_->events();
  // Progress goes out before the console line, and the third cached argument is not part of the
  // payload.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "backup_progress");
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"percent", 82.5}, {"phase", "Copying"}}));
  EXPECT_EQ(events[1].name, "console_log");
  EXPECT_EQ(events[1].payload, "Copied a.txt");

  events_->clear();
  // JSON has no NaN, so the page must get a null percent. The events were cleared above, which
  // makes index 0 the new one.
  cache_last_progress("Scanning", std::numeric_limits<double>::quiet_NaN(), 0);
  relay_widget_snapshot(std::chrono::milliseconds(0));
  EXPECT_TRUE(events_->payloads_of("backup_progress").at(0)["percent"].is_null());
}

// The polling allows up to 100 waits of 50 ms, about 5 s, and stops as soon as three progress
// events have arrived.
TEST_F(WidgetWindowTest, EnteringWidgetModeStartsThreeRelays) {
  cache_last_progress("Copying", 75, 0);
  enter_widget_mode();
  // The last relay fires after 2 s; wait a little longer, without asserting any timing.
  for (int i = 0; i < 100 && events_->payloads_of("backup_progress").size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(events_->payloads_of("backup_progress").size(), 3u);
}

// Outside widget mode the command still succeeds but touches no window, sends no event and leaves
// USER_TOOK_OVER clear.
TEST_F(WidgetWindowTest, RestoreMarksTakeOverOnlyWhenItLeftWidgetMode) {
  ASSERT_TRUE(restore_main_window_command().ok());
  EXPECT_FALSE(USER_TOOK_OVER.load());
  EXPECT_TRUE(shell_->calls().empty());
  EXPECT_TRUE(events_->payloads_of("widget_restored").empty());

  // Setting the flag directly, without entering widget mode, keeps opening and hiding calls out of
  // the list compared below.
  WIDGET_ACTIVE.store(true);
  auto answer = restore_main_window_command();
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer.value().is_null());
  EXPECT_FALSE(WIDGET_ACTIVE.load());
  EXPECT_TRUE(USER_TOOK_OVER.load());
  // Joined as operation and label so that one comparison fixes both the exact calls and their
  // order, with main unminimized before it is shown and focused.
  std::vector<std::string> ops;
  for (const auto& c : shell_->calls()) ops.push_back(c.op + ":" + c.label);
  EXPECT_EQ(
      ops, (std::vector<std::string>{"hide:widget", "unminimize:main", "show:main", "focus:main"}));
  EXPECT_EQ(events_->payloads_of("widget_restored").size(), 1u);
}

}  // namespace
}  // namespace kel::widget_mode
