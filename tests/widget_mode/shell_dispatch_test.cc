// The shell's commands as the pages reach them through the dispatcher.
#include <gtest/gtest.h>

#include "dispatcher/dispatcher.h"
#include "support/dispatch_call.h"
#include "widget_test_support.h"

namespace kel::widget_mode {
namespace {

using commands::Json;
using kel::testing::call_command;

// Inside kel::widget_mode the name testing finds kel::widget_mode::testing, not gtest's own
// namespace, so this derives from the project's fixture and each command runs against its
// recording shell.
class ShellDispatchTest : public testing::WidgetTest {};

TEST_F(ShellDispatchTest, EachCommandAnswers) {
  struct Case {
    const char* name;
    Json args;
    Json value;
  };
  const Case cases[] = {
      {"get_platform", Json::object(), "linux"},
      {"get_launch_mode", Json::object(), "normal"},
      {"disable_glass_blur", Json::object(), nullptr},
      {"reapply_rounded_corners", Json::object(), nullptr},
      {"restore_main_window", Json::object(), nullptr},
      {"select_folder", Json{{"fieldType", "source"}}, nullptr},  // the dialog was cancelled
  };
  // A refused command ends the test at the ASSERT, since its value would mean nothing; a wrong
  // value only records a failure and the remaining rows still run.
  for (const auto& c : cases) {
    auto answer = call_command(c.name, c.args);
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.error;
    EXPECT_EQ(answer.value, c.value) << c.name;
  }
  // Kept out of the table because only the fallbackUsed field is compared, not the whole answer.
  EXPECT_EQ(call_command("enable_glass_blur", Json::object()).value["fallbackUsed"], true);
}

TEST_F(ShellDispatchTest, SelectFolderNeedsItsFieldType) {
  auto answer = call_command("select_folder", Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.error.find("fieldType"), std::string::npos) << answer.error;
  // No recorded pick_folder call shows that the missing argument is refused before a dialog is
  // opened.
  EXPECT_EQ(count_calls("pick_folder"), 0);
}

TEST_F(ShellDispatchTest, QuitAppEndsTheApplication) {
  auto answer = call_command("quit_app", Json::object());
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  // The exit request lands in the recording shell as a call, so it can be counted here.
  EXPECT_EQ(count_calls("exit"), 1);
}

}  // namespace
}  // namespace kel::widget_mode
