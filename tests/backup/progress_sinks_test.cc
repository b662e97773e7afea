/*
 * Drives three progress sinks and reads back what each one sent: events go to a recording sink and
 * central log lines to a temporary folder. The window sink sends events, the widget sink adds
 * widget events and log lines, and the headless one only writes the log. Both routes are shared by
 * the whole process, so the fixture installs them before a test and clears them after it. The last
 * two tests need no fixture, because they check plain functions: the limit on progress reports and
 * the JSON text of a run summary.
 */
#include "backup/progress_sinks.h"

#include <gtest/gtest.h>

#include <thread>

#include "backup/backup_stats.h"
#include "shared/central_log.h"
#include "shared/event_sink.h"
#include "shared/run_state.h"
#include "support/temp_dir.h"

namespace kel::backup {
namespace {

using nlohmann::json;

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = std::make_shared<RecordingEventSink>();
    set_event_sink(events_);
    set_central_log_folder(log_dir_.path());
  }
  // Runs before the members are destroyed, so the shared settings no longer refer to this test's
  // recorder or folder when the next test starts.
  void TearDown() override {
    set_event_sink(nullptr);
    set_central_log_folder({});
  }
  std::string central_log() const { return testing::read_file(central_log_path()); }

  testing::TempDir log_dir_;
  std::shared_ptr<RecordingEventSink> events_;
};

TEST_F(SinkTest, WindowSinkClampsProgressAndKeepsTheLastLine) {
  WindowProgressSink sink(1, 3);
  // Values outside 0 to 100 are moved to the nearer end: -3 becomes 0 and 250 becomes 100. 42.5
  // passes through unrounded.
  sink.report_progress(-3, "Scanning");
  sink.report_progress(250, "Copying");
  sink.report_progress(42.5, "Copying");
  sink.log_line("Start copying 2 files...");

  const auto progress = events_->payloads_of("backup_progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0],
            json::parse(R"j({"taskIndex":1,"totalTasks":3,"percent":0.0,"phase":"Scanning"})j"));
  EXPECT_EQ(progress[1]["percent"], 100.0);
  EXPECT_EQ(progress[2]["percent"], 42.5);
  EXPECT_EQ(events_->payloads_of("console_log"),
            std::vector<json>{json("Start copying 2 files...")});
  EXPECT_EQ(read_last_console_line(), "Start copying 2 files...");
  // The shared run state holds just the latest report, so 42.5 has replaced the earlier 100.
  const auto last = read_last_progress();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->percent, 42.5);
  EXPECT_EQ(last->phase, "Copying");
  EXPECT_EQ(last->task_index, 1u);
  EXPECT_TRUE(events_->payloads_of("widget_progress").empty());
  EXPECT_EQ(central_log(), "");
}

TEST_F(SinkTest, WidgetSinkAddsWidgetProgressAndCentralLines) {
  WidgetRunContext context;
  context.has_widget_window = true;
  context.profile.backup_paths.push_back({"/home/me/Docs ", "/mnt/backup"});
  WidgetProgressSink known(context, 0, 2);
  known.report_progress(50, "Copying");
  // Task indexes start at 0, so index 1 lies past the single backup path. The report is still
  // sent, with empty source and destination.
  WidgetProgressSink past_end(context, 1, 2);
  past_end.report_progress(10, "Scanning");
  past_end.log_line("hello");
  // Answers without sending a capacity warning event, so an automatic run does not wait for
  // someone to decide.
  EXPECT_EQ(past_end.decide_capacity({1, "/mnt/backup", 10, 1}), "continue");

  const auto widget = events_->payloads_of("widget_progress");
  ASSERT_EQ(widget.size(), 2u);
  EXPECT_EQ(
      widget[0],
      json::parse(
          R"j({"percent":50.0,"phase":"Copying","source":"/home/me/Docs ","destination":"/mnt/backup"})j"));
  EXPECT_EQ(widget[1]["source"], "");
  EXPECT_EQ(widget[1]["destination"], "");
  EXPECT_EQ(events_->payloads_of("backup_progress").size(), 2u);
  EXPECT_EQ(events_->payloads_of("console_log"), std::vector<json>{json("hello")});
  EXPECT_TRUE(events_->payloads_of("backup_capacity_warning").empty());
  EXPECT_NE(central_log().find("] AUTO WIDGET: hello\n"), std::string::npos);

  // Without a widget window just the widget event is dropped: that count stays at 2 while
  // backup_progress rises from 2 to 3.
  WidgetRunContext no_window = context;
  no_window.has_widget_window = false;
  WidgetProgressSink without(no_window, 0, 1);
  without.report_progress(70, "Copying");
  EXPECT_EQ(events_->payloads_of("widget_progress").size(), 2u);
  EXPECT_EQ(events_->payloads_of("backup_progress").size(), 3u);
}

TEST_F(SinkTest, HeadlessSinkSendsNothingAndLogsAutoLines) {
  AutoRunProgressSink sink;
  sink.log_line("Capacity after Compare... WARNING");
  sink.report_progress(50, "Copying");
  sink.pause_checkpoint("copy files");
  EXPECT_EQ(sink.decide_capacity({0, "/d", 10, 1}), "continue");
  EXPECT_TRUE(events_->events().empty());
  EXPECT_NE(central_log().find("] AUTO: Capacity after Compare... WARNING\n"), std::string::npos);
}

TEST_F(SinkTest, CheckpointAnnouncesAPauseAndTheResumption) {
  request_backup_pause();
  WindowProgressSink sink(0, 1);
  // The checkpoint blocks until the pause is cleared, so it needs its own thread. Clearing before
  // the acknowledgement could let it pass without announcing anything.
  std::thread task([&] { sink.pause_checkpoint("copy files"); });
  ASSERT_TRUE(wait_for_pause_ack());
  clear_backup_pause();
  task.join();

  EXPECT_EQ(events_->payloads_of("backup_status"),
            (std::vector<json>{json("paused"), json("running")}));
  EXPECT_EQ(events_->payloads_of("console_log"),
            (std::vector<json>{json("Backup paused at safe point: copy files."),
                               json("Backup resumed.")}));
  const std::string log = central_log();
  EXPECT_NE(log.find("] BACKUP PAUSED: copy files\n"), std::string::npos);
  EXPECT_NE(log.find("] BACKUP RESUMED\n"), std::string::npos);
}

TEST(ShouldReportProgress, AboutOneHundredSixtyPerPhase) {
  EXPECT_TRUE(should_report_progress(0, 1));
  EXPECT_TRUE(should_report_progress(5, 1));
  EXPECT_TRUE(should_report_progress(1, 2));
  EXPECT_TRUE(should_report_progress(0, 1000));
  EXPECT_TRUE(should_report_progress(999, 1000));
  EXPECT_TRUE(should_report_progress(6, 1000));  // every 1000 / 160 = 6th item
  EXPECT_FALSE(should_report_progress(7, 1000));
  EXPECT_TRUE(should_report_progress(7, 100));  // fewer than 160: every item
  // The step is 100000 / 160 = 625. Multiples from 0 to 99375 give 160 reports, and the last
  // index, 99999, adds one more.
  int sent = 0;
  for (std::uint64_t i = 0; i < 100000; ++i) sent += should_report_progress(i, 100000) ? 1 : 0;
  EXPECT_GE(sent, 160);
  EXPECT_LE(sent, 162);
}

TEST(BackupSummaryJson, KeysInOrderWithItems) {
  BackupSummary summary;
  summary.total_processed = 3;
  summary.success_count = 2;
  summary.version_created_count = 1;
  summary.fail_count = 1;
  // The largest unsigned 64-bit value must keep all its digits; a detour through a double would
  // round it.
  summary.copied_bytes = 18446744073709551615ull;
  summary.new_file_count = 1;
  summary.changed_file_count = 1;
  summary.failed_items.push_back({1, "/s/x", "/d/x", "locked", "Text file busy (os error 26)"});
  // Compares text and not parsed JSON, so the order of the keys is checked too.
  EXPECT_EQ(backup_summary_to_json(summary),
            R"j({"total_processed":3,"success_count":2,"version_created_count":1,"fail_count":1,)j"
            R"j("copied_bytes":18446744073709551615,"new_file_count":1,"changed_file_count":1,)j"
            R"j("failed_items":[{"task_index":1,"source":"/s/x","destination":"/d/x",)j"
            R"j("category":"locked","error":"Text file busy (os error 26)"}]})j");
  // The sum stops at the maximum, where plain unsigned addition would wrap round to 4.
  EXPECT_EQ(saturating_add(18446744073709551615ull, 5), 18446744073709551615ull);
}

}  // namespace
}  // namespace kel::backup
