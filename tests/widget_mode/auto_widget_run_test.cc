/*
 * Calls run_auto_widget directly and checks what a whole unattended run leaves behind: copied
 * files, log lines, events and shell calls. Each test builds its input with run_with, using row
 * for tasks below the temporary folder, and reads the recorders once the call has returned. A task
 * list, a failing task, an empty profile and a profile that is absent or failed to load must all
 * end in one exit call; only a user who took over keeps the application open.
 */
#include "widget_mode/auto_widget_run.h"

#include "widget_test_support.h"

namespace kel::widget_mode {
namespace {

namespace fs = std::filesystem;
using testing::WidgetTest;

class AutoWidgetRunTest : public WidgetTest {
 protected:
  // The profile has three outcomes, which is why it is a Result around an optional: an error, a
  // load that found nothing saved, and a real configuration. Zero delays keep the run from waiting
  // before its start and its end.
  AutoWidgetRun run_with(Result<std::optional<BackupConfig>> profile) {
    AutoWidgetRun run;
    run.has_widget_window = true;
    run.theme = "light";
    run.profile = std::move(profile);
    run.start_delay = std::chrono::milliseconds(0);
    run.end_delay = std::chrono::milliseconds(0);
    return run;
  }
  // Only path strings are made here, no folders. A source exists only if the test writes files
  // into it, and a destination that appears was created by the run.
  BackupPath row(const std::string& name, bool enabled = true) {
    return BackupPath{(tmp_ / ("src_" + name)).string(), (tmp_ / ("dst_" + name)).string(), enabled,
                      std::nullopt};
  }
  std::vector<std::string> console_lines() const {
    std::vector<std::string> out;
    for (const auto& p : events_->payloads_of("console_log")) out.push_back(p.get<std::string>());
    return out;
  }
  // Matches part of a line, so text around the message does not matter.
  bool console_has(std::string_view text) const {
    for (const auto& line : console_lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(AutoWidgetRunTest, RunsEnabledTasksSkipsTheOffOneAndExits) {
  tmp_.write("src_a/one.txt", "1");
  tmp_.write("src_a/sub/two.txt", "22");
  tmp_.write("src_c/three.txt", "333");
  BackupConfig profile;
  profile.max_ver = 0;
  // Task b is off and its source is never written, so running it by mistake would hit a missing
  // folder. It still takes a number: the log reads 1/3, then 2/3 skipped, then 3/3.
  profile.backup_paths = {row("a"), row("b", false), row("c")};
  run_auto_widget(run_with(std::optional<BackupConfig>(profile)));

  EXPECT_EQ(kel::testing::read_file(tmp_ / "dst_a/sub/two.txt"), "22");
  EXPECT_EQ(kel::testing::read_file(tmp_ / "dst_c/three.txt"), "333");
  EXPECT_FALSE(fs::exists(tmp_ / "dst_b"));
  for (const char* line :
       {"AUTO WIDGET: starting backup", "BACKUP SESSION STARTED",
        "AUTO WIDGET: JOB PIPELINE ACTIVE [1/3]", "AUTO WIDGET: JOB SKIPPED [2/3]: task is OFF.",
        "AUTO WIDGET: JOB PIPELINE ACTIVE [3/3]",
        "AUTO WIDGET: === ALL JOBS COMPLETED ====", "BACKUP SESSION COMPLETED",
        "AUTO WIDGET: Done: 3 copied, 0 failed.", "AUTO WIDGET: exiting"})
    EXPECT_TRUE(logged(line)) << line;
  EXPECT_TRUE(console_has("Auto widget started."));
  EXPECT_TRUE(console_has("Done: 3 copied, 0 failed."));

  auto statuses = events_->payloads_of("backup_status");
  // The whole list is compared: the status turns to running once for the session, not once per
  // task, and ends at idle.
  EXPECT_EQ(statuses, (std::vector<nlohmann::json>{"running", "idle"}));
  auto summaries = events_->payloads_of("backup_summary");
  ASSERT_EQ(summaries.size(), 1u);
  // Files are counted, not tasks: two from src_a, including the one in sub, and one from src_c
  // make 3.
  EXPECT_EQ(summaries[0]["success_count"], 3);
  auto progress = events_->payloads_of("widget_progress");
  ASSERT_FALSE(progress.empty());
  // Only the last progress event is fixed; it must clear both paths and stand at 100 percent.
  EXPECT_EQ(progress.back(),
            (nlohmann::json{
                {"destination", ""}, {"percent", 100}, {"phase", "Completed"}, {"source", ""}}));
  EXPECT_EQ(events_->payloads_of("widget_theme").at(0), (nlohmann::json{{"theme", "light"}}));
  EXPECT_FALSE(BACKUP_RUNNING.load());
  EXPECT_EQ(count_calls("close", "widget"), 1);
  EXPECT_EQ(count_calls("exit"), 1);
}

TEST_F(AutoWidgetRunTest, ATaskErrorEndsTheSessionWithoutASummaryAndStillExits) {
  tmp_.write("src_a/one.txt", "1");
  tmp_.write("src_c/three.txt", "3");
  BackupConfig profile;
  // The failing task sits in the middle on purpose: dst_a shows that finished work is kept, and
  // the absent dst_c that later tasks are not started.
  profile.backup_paths = {row("a"), row("missing"), row("c")};
  run_auto_widget(run_with(std::optional<BackupConfig>(profile)));
  EXPECT_TRUE(fs::exists(tmp_ / "dst_a/one.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "dst_c"));
  EXPECT_TRUE(logged("AUTO WIDGET ERROR: Source directory does not exist: "));
  EXPECT_TRUE(console_has("Auto error: Source directory does not exist: "));
  EXPECT_FALSE(logged("BACKUP SESSION COMPLETED"));
  EXPECT_TRUE(events_->payloads_of("backup_summary").empty());
  // The status has to return to idle on the error path too, or listeners would stay at running.
  EXPECT_EQ(events_->payloads_of("backup_status").back(), "idle");
  EXPECT_EQ(count_calls("exit"), 1);
}

TEST_F(AutoWidgetRunTest, AnEmptyProfileReportsZerosAndExits) {
  // No tasks still makes a full session, with a summary of zeros and a last progress of 100
  // percent although nothing was processed.
  run_auto_widget(run_with(std::optional<BackupConfig>(BackupConfig{})));
  EXPECT_TRUE(logged("AUTO WIDGET: Done: 0 copied, 0 failed."));
  ASSERT_EQ(events_->payloads_of("backup_summary").size(), 1u);
  EXPECT_EQ(events_->payloads_of("backup_summary")[0]["total_processed"], 0);
  EXPECT_EQ(events_->payloads_of("widget_progress").back()["percent"], 100);
  EXPECT_EQ(count_calls("exit"), 1);
}

TEST_F(AutoWidgetRunTest, ProfileOutcomesWithoutASession) {
  // Pairs a profile result that starts no session with its two messages, since the log and the
  // console word them differently.
  struct Case {
    Result<std::optional<BackupConfig>> profile;
    std::string log_line;
    std::string console_line;
  };
  std::vector<Case> cases;
  cases.push_back({std::optional<BackupConfig>{}, "AUTO WIDGET: No saved profile found.",
                   "No saved profile found."});
  cases.push_back({make_error("expected value at line 1 column 1"),
                   "AUTO WIDGET profile error: expected value at line 1 column 1",
                   "Profile load error: expected value at line 1 column 1"});
  // The reference is not const because the profile is moved into the run. Both recorders are
  // emptied first, so the single exit call belongs to the current case.
  for (auto& c : cases) {
    events_->clear();
    shell_->clear();
    run_auto_widget(run_with(std::move(c.profile)));
    EXPECT_TRUE(logged(c.log_line)) << c.log_line;
    EXPECT_TRUE(console_has(c.console_line)) << c.console_line;
    EXPECT_TRUE(events_->payloads_of("backup_status").empty());
    EXPECT_EQ(count_calls("exit"), 1);
  }
}

TEST_F(AutoWidgetRunTest, StaysOpenWhenTheUserTookOver) {
  // Set before the run, which has no profile and so goes straight to its ending; there the flag
  // must hold back both the close and the exit.
  USER_TOOK_OVER.store(true);
  run_auto_widget(run_with(std::optional<BackupConfig>{}));
  EXPECT_TRUE(
      logged("AUTO WIDGET: user took over via the widget, staying open instead of exiting."));
  EXPECT_EQ(count_calls("exit"), 0);
  EXPECT_EQ(count_calls("close"), 0);
}

}  // namespace
}  // namespace kel::widget_mode
