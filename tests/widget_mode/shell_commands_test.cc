/*
 * Checks the commands for launch mode, platform, folder choice, quitting and glass blur by their
 * answers and by the shell calls, events and log lines they leave. The quit tests first bring the
 * shared transfer state into position with begin_backup_transfer and end_backup_transfer, then
 * call quit_app_command with a time limit and read the pause state back. Quitting must exit
 * exactly once in each of them, whether a pause was not needed, was reached or never came.
 */
#include "widget_mode/shell_commands.h"

#include <thread>

#include "native_blur/window_effects.h"
#include "widget_test_support.h"

namespace kel::widget_mode {
namespace {

using testing::WidgetTest;

class ShellCommandsTest : public WidgetTest {};

TEST_F(ShellCommandsTest, LaunchModeAndPlatform) {
  EXPECT_EQ(get_launch_mode_command().value(), "normal");
  set_auto_widget_launch(true);
  EXPECT_EQ(get_launch_mode_command().value(), "auto-widget");
  // The mode is kept between calls, so it is put back before the test ends.
  set_auto_widget_launch(false);
  EXPECT_EQ(get_platform_command().value(), "linux");
}

TEST(FolderDialogTitle, SourceInAnyCaseElseDestination) {
  // Only the whole word source, in upper or lower case, selects the source title. A longer word, a
  // non-ASCII letter in place of the o and an empty field all fall to the destination title.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"source", "Select Source Folder"},
      {"SOURCE", "Select Source Folder"},
      {"Source", "Select Source Folder"},
      {"destination", "Select Destination Folder"},
      {"", "Select Destination Folder"},
      {"sources", "Select Destination Folder"},
      {"s\xC3\xB6urce", "Select Destination Folder"},
  };
  for (const auto& [field, title] : cases) EXPECT_EQ(folder_dialog_title(field), title) << field;
}

TEST_F(ShellCommandsTest, SelectFolderAnswersThePathAndLogsIt) {
  shell_->set_folder_answer(std::optional<std::string>("/home/u/Pictures"));
  // The title is chosen without regard to case, but the log line repeats the field as the caller
  // spelled it.
  auto answer = select_folder_command("SOURCE");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), "/home/u/Pictures");
  EXPECT_EQ(shell_->calls().at(0).label, "Select Source Folder");
  auto lines = events_->payloads_of("console_log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].get<std::string>().find("Selected SOURCE folder: /home/u/Pictures"),
            std::string::npos);
}

TEST_F(ShellCommandsTest, SelectFolderPathNotUtf8GetsReplacementCharacters) {
  // The byte E9 opens a three-byte UTF-8 sequence that never follows, so it is invalid alone. It
  // is replaced by EF BF BD, the encoding of U+FFFD, because JSON text must be valid UTF-8.
  shell_->set_folder_answer(std::optional<std::string>("/data/caf\xE9"));
  auto answer = select_folder_command("destination");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), "/data/caf\xEF\xBF\xBD");
}

TEST_F(ShellCommandsTest, SelectFolderCancelledIsNullWithoutALine) {
  // Cancelling is a success that holds null, which callers can tell apart from the error given
  // when no dialog is available.
  auto answer = select_folder_command("destination");
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer.value().is_null());
  EXPECT_TRUE(events_->payloads_of("console_log").empty());
}

TEST_F(ShellCommandsTest, SelectFolderWithoutADialogIsRefused) {
  shell_->set_folder_answer(make_error("No folder dialog is available."));
  auto answer = select_folder_command("source");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "No folder dialog is available.");
}

TEST_F(ShellCommandsTest, QuitWithoutACopyExitsAtOnce) {
  // The argument limits the wait for a pause. No transfer has begun, so no pause is requested.
  auto answer = quit_app_command(std::chrono::milliseconds(50));
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(read_backup_pause_state().requested);
  EXPECT_EQ(count_calls("exit"), 1);
  EXPECT_FALSE(logged("quit_app: gave up"));
}

TEST_F(ShellCommandsTest, QuitBetweenTasksRequestsNoPause) {
  // Begin followed by end leaves no transfer open, as between two tasks; nothing would reach a
  // checkpoint to acknowledge a pause.
  begin_backup_transfer(0, "/a", "/b");
  end_backup_transfer();
  ASSERT_TRUE(quit_app_command(std::chrono::milliseconds(50)).ok());
  EXPECT_FALSE(read_backup_pause_state().requested);
  EXPECT_EQ(count_calls("exit"), 1);
}

// Fills the interface that pause_checkpoint requires and drops both notices, as the test reads the
// pause state directly.
class NullAnnouncer final : public PauseAnnouncer {
 public:
  void announce_paused() override {}
  void announce_resumed() override {}
};

TEST_F(ShellCommandsTest, QuitDuringACopyWaitsForTheEngineToStandStill) {
  begin_backup_transfer(0, "/a", "/b");
  // The engine: reaches its next safe point once the pause is requested and holds there.
  std::thread engine([] {
    NullAnnouncer announcer;
    while (!read_backup_pause_state().requested)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pause_checkpoint(announcer);
  });
  // Ten seconds is only the upper limit; the absence of the gave-up line below shows that the
  // acknowledgment ended the wait.
  ASSERT_TRUE(quit_app_command(std::chrono::seconds(10)).ok());
  EXPECT_TRUE(read_backup_pause_state().announced);
  EXPECT_EQ(count_calls("exit"), 1);
  EXPECT_FALSE(logged("quit_app: gave up"));
  // This must come before the join: the engine thread is held in pause_checkpoint until the pause
  // is cleared, and the join would otherwise never return.
  clear_backup_pause();
  engine.join();
  end_backup_transfer();
}

TEST_F(ShellCommandsTest, QuitGivesUpWhenNoSafePointComes) {
  begin_backup_transfer(0, "/a", "/b");
  // No thread reaches a checkpoint here, so the 200 ms run out. The pause request stays set and
  // the exit follows regardless.
  ASSERT_TRUE(quit_app_command(std::chrono::milliseconds(200)).ok());
  EXPECT_TRUE(read_backup_pause_state().requested);
  EXPECT_TRUE(logged(
      "quit_app: gave up waiting for backup pause acknowledgment after 10s, exiting anyway."));
  EXPECT_EQ(count_calls("exit"), 1);
  end_backup_transfer();
}

TEST_F(ShellCommandsTest, BlurAnswersItsFallbackResult) {
  auto with_main = native_blur::enable_glass_blur_command();
  ASSERT_TRUE(with_main.ok());
  const auto& r = with_main.value();
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the field order is checked as well. It holds only
  // with a JSON type that keeps insertion order; sorted by name, error would come first.
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "nativeApplied", "material", "fallbackUsed",
                                            "error"}));
  EXPECT_EQ(r["platform"], "linux");
  EXPECT_EQ(r["nativeApplied"], false);
  EXPECT_EQ(r["material"], "none");
  EXPECT_EQ(r["fallbackUsed"], true);
  EXPECT_NE(r["error"].get<std::string>().find("not applied"), std::string::npos);

  // Without a main window enabling still succeeds and carries the reason in its error field, while
  // the other two commands answer null.
  shell_->set_windows({});
  EXPECT_EQ(native_blur::enable_glass_blur_command().value()["error"], "Main window not found.");
  EXPECT_TRUE(native_blur::disable_glass_blur_command().value().is_null());
  EXPECT_TRUE(native_blur::reapply_rounded_corners_command().value().is_null());
}

}  // namespace
}  // namespace kel::widget_mode
