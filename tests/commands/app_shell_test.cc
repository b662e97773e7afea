/*
 * Checks the process-wide app shell in both states: with none installed, where calls must still be
 * possible, and with a recording shell that stores calls and gives a prepared folder answer. Each
 * test sets the shell it needs, and the second clears it at its end.
 */
#include "commands/app_shell.h"

#include <gtest/gtest.h>

namespace kel {
namespace {

TEST(AppShell, WithoutHostWindowsAreAbsentAndDialogsFail) {
  // After a null shell, app_shell() still returns an object that can be called.
  set_app_shell(nullptr);
  EXPECT_FALSE(app_shell().window_exists("main"));
  app_shell().show_window("main");  // ignored, never fails
  auto folder = app_shell().pick_folder("Select Source Folder");
  EXPECT_FALSE(folder.ok());
  EXPECT_FALSE(app_shell().open_widget_window(WidgetWindowSpec{}).ok());
}

TEST(AppShell, InstalledShellReceivesCalls) {
  auto shell = std::make_shared<RecordingAppShell>();
  shell->set_folder_answer(std::optional<std::string>("/data/photos"));
  set_app_shell(shell);

  app_shell().unminimize_window("main");
  app_shell().focus_window("main");
  ASSERT_TRUE(app_shell().open_widget_window(WidgetWindowSpec{}).ok());
  EXPECT_TRUE(app_shell().window_exists("widget"));
  auto folder = app_shell().pick_folder("Select Source Folder");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder.value(), std::optional<std::string>("/data/photos"));
  app_shell().exit(0);

  auto calls = shell->calls();
  // The window_exists query is not recorded, so six calls on the shell leave five entries.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, "unminimize");
  EXPECT_EQ(calls[2].op, "open_widget");
  EXPECT_EQ(calls[2].a, 500);
  EXPECT_EQ(calls[3].label, "Select Source Folder");
  EXPECT_EQ(calls[4].op, "exit");
  set_app_shell(nullptr);
}

}  // namespace
}  // namespace kel
