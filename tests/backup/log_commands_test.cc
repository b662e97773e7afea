/*
 * Checks the commands that read the central log: one reports the last completion of each task, the
 * other answers a request to view the log. Both find the log through a process-wide folder
 * setting, and console lines go to a process-wide event sink, so the fixture sets both before each
 * test.
 */
#include "backup/log_commands.h"

#include <gtest/gtest.h>

#include <memory>

#include "shared/central_log.h"
#include "shared/event_sink.h"
#include "support/temp_dir.h"

namespace kel::backup {
namespace {

class LogCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_central_log_folder(dir_.path());
    set_event_sink(events_);
  }
  // Runs before the members are destroyed, so the global settings do not outlive the folder they
  // name.
  void TearDown() override {
    set_central_log_folder({});
    set_event_sink(nullptr);
  }

  testing::TempDir dir_;
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
};

TEST_F(LogCommandsTest, LastCompletionPerTaskFromAFixtureLog) {
  // Task 1 completes twice and the later line wins, even without a line end. The number
  // 18446744073709551617 is 2^64 + 1, too big for 64 bits, and its line is ignored like those with
  // "one" and 0.
  dir_.write("kelVORANT_Central.log",
             "[2026-03-07 14:05:09] BACKUP SESSION STARTED\n"
             "[2026-03-07 14:05:10] Task 1 completed on A\r\n"
             "[2026-03-07 14:05:11] AUTO: Task 3   completed  on   B  \n"
             "[2026-03-07 14:05:12] Task 18446744073709551617 completed on too big\n"
             "[2026-03-07 14:05:13] Task one completed on letters\n"
             "[2026-03-07 14:05:14] Task 0 completed on no such task\n"
             "[2026-03-07 14:05:15] Task 1 completed on C");
  auto reply = get_last_completed_timestamps_command();
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Task numbers turn into zero-based indexes, 1 to 0 and 3 to 2. The value is the trimmed text
  // after "completed on", not the stamp in brackets.
  EXPECT_EQ(reply->dump(), R"([[0,"C"],[2,"B"]])");
}

TEST_F(LogCommandsTest, MissingLogGivesEmptyListAndNoError) {
  auto reply = get_last_completed_timestamps_command();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->dump(), "[]");
}

TEST_F(LogCommandsTest, NonUtf8LogFailsWithTheReadError) {
  // The byte 0xff cannot occur in UTF-8. It fails the whole read rather than just its line.
  dir_.write("kelVORANT_Central.log", "Task 1 completed on \xff\n");
  auto reply = get_last_completed_timestamps_command();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "stream did not contain valid UTF-8");
}

TEST_F(LogCommandsTest, ViewingAMissingLogAnswersItsPath) {
  auto reply = view_log_file_command();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->get<std::string>(), (dir_.path() / "kelVORANT_Central.log").string());
  auto lines = events_->payloads_of("console_log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "No central log records found yet.");
}

}  // namespace
}  // namespace kel::backup
