/*
 * Runs whole backup sessions through the dispatcher's commands on a small folder tree and checks
 * the events, log lines and run state they leave. The sink both records and steers: a session
 * calls emit itself, so asking for a pause or blocking there acts at a known point of the run.
 * Sink and log folder are set for the whole process, so each test waits for the "idle" event
 * before the fixture takes them away.
 */
#include "backup/backup_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "backup/destination_lock.h"
#include "dispatcher/dispatcher.h"
#include "shared/central_log.h"
#include "shared/event_sink.h"
#include "shared/run_state.h"
#include "support/dispatch_call.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

namespace fs = std::filesystem;
using commands::Json;
using kel::testing::call_command;
using namespace std::chrono_literals;

// Records events; asks for a pause the moment a session reports "running", so that the session
// stands still at its first safe point until the test resumes it.
class PausingSink final : public EventSink {
 public:
  // Steers first and records last, so a test that can see "running" knows the pause was already
  // asked for, and a held line shows up only after its release.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    // The exchange returns the old value, so only the first "running" asks for a pause and a later
    // one passes freely.
    if (pause_on_start && event == "backup_status" && payload == "running" &&
        !paused_once.exchange(true))
      request_backup_pause();
    // The session's first line comes before its first safe point: held there, a session cannot
    // be past every safe point by the time a pause is accepted.
    if (hold_session_start && event == "console_log" && payload.is_string() &&
        payload.get<std::string>().starts_with("Backup started at: "))
      while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    recording.emit(event, payload);
  }
  // Searches the whole history, not the latest status: once seen, a word stays seen. Waiting for a
  // second "idle" therefore needs a new sink.
  bool saw_status(std::string_view word) const {
    for (auto& p : recording.payloads_of("backup_status"))
      if (p == word) return true;
    return false;
  }
  // Atomic because the test's threads set and read these flags while a session may be inside emit.
  std::atomic<bool> pause_on_start{false};
  std::atomic<bool> paused_once{false};
  std::atomic<bool> hold_session_start{false};
  std::atomic<bool> released{false};
  RecordingEventSink recording;
};

class BackupSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", (dir_ / "appdata").string());
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
    fs::create_directories(dir_ / "logs");
    set_central_log_folder(dir_ / "logs");
    sink_ = std::make_shared<PausingSink>();
    set_event_sink(sink_);
    dir_.write("src/a.txt", "a");
    dir_.write("src/sub/b.txt", "bb");
  }
  void TearDown() override {
    set_event_sink(nullptr);
    set_central_log_folder({});
  }
  // The disabled row comes first so that row numbers and task counts differ: the log speaks of job
  // 1/2 and Task 2, while progress counts enabled rows only and reports task 1 of 1.
  Json profile(const std::string& second_source) const {
    Json rows = Json::array();
    rows.push_back({{"source", "/nowhere"}, {"destination", "/nowhere"}, {"enabled", false}});
    rows.push_back(
        {{"source", second_source}, {"destination", (dir_ / "dst").string()}, {"enabled", true}});
    return Json{
        {"config", {{"backupPaths", rows}, {"maxVer", 3}, {"excludePatterns", Json::array()}}}};
  }
  // Gives up after 400 waits of 50 ms, about 20 seconds, and leaves it to the caller to assert.
  bool wait_idle() {
    for (int i = 0; i < 400; ++i) {
      if (sink_->saw_status("idle")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : sink_->recording.events()) out.push_back(e.name);
    return out;
  }
  std::vector<std::string> console() const {
    std::vector<std::string> out;
    for (auto& p : sink_->recording.payloads_of("console_log")) out.push_back(p.get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order, so the environment is restored before the folder it
  // pointed to goes away.
  testing::TempDir dir_;
  testing::EnvGuard env_;
  std::shared_ptr<PausingSink> sink_;
};

TEST_F(BackupSessionTest, SessionRunsToSummaryAndIdleAndRefusesASecondStart) {
  // The pause keeps the session from finishing, so the second start is sure to meet a running one.
  sink_->pause_on_start = true;
  auto started = call_command("start_backup", profile((dir_ / "src").string()));
  ASSERT_TRUE(started.ok) << started.error;
  // The reply cannot stand for the finished backup: the session is still to be paused, and only
  // the resume below lets it go on.
  EXPECT_TRUE(started.value.is_null());

  auto second = call_command("start_backup", profile((dir_ / "src").string()));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, "Backup already running");

  for (int i = 0; i < 200 && !sink_->saw_status("paused"); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(sink_->saw_status("paused"));
  auto resumed = call_command("resume_backup", Json::object());
  EXPECT_TRUE(resumed.ok);
  ASSERT_TRUE(wait_idle());

  auto n = names();
  ASSERT_GE(n.size(), 3u);
  EXPECT_EQ(n.front(), "console_log");
  // The summary and the closing line come before "idle", so a test that has seen "idle" can read
  // both without further waiting.
  EXPECT_EQ(std::vector<std::string>(n.end() - 3, n.end()),
            (std::vector<std::string>{"backup_summary", "console_log", "backup_status"}));
  EXPECT_EQ(sink_->recording.payloads_of("backup_status").back(), "idle");
  auto lines = console();
  // The line is written before the check for a running backup, so the refused start adds one too.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Backup] start_backup command entered"), 2);
  // The two copies are a.txt and sub/b.txt; the disabled row adds nothing.
  EXPECT_EQ(lines.back(), "Backup completed: 2 copied, 0 versions, 0 failed.");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "JOB SKIPPED [1/2]: task is OFF. [SRC] /nowhere -> [DST] /nowhere"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Backup paused at safe point: next backup job."),
            lines.end());
  auto summary = sink_->recording.payloads_of("backup_summary").back();
  EXPECT_EQ(summary["success_count"], 2);
  auto progress = sink_->recording.payloads_of("backup_progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["taskIndex"], 1);
  EXPECT_EQ(progress.front()["totalTasks"], 1);
  EXPECT_EQ(progress.back()["phase"], "Completed");
  EXPECT_FALSE(BACKUP_RUNNING.load());
  EXPECT_TRUE(fs::exists(dir_ / "dst" / "sub" / "b.txt"));

  const std::string log = testing::read_file(central_log_path());
  for (const char* line : {"BACKUP SESSION STARTED", "Task 2 started on", "Task 2 completed on",
                           "BACKUP SESSION COMPLETED"})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // A pause without a run is an error, which lets the admission test tell an accepted pause from
  // one that came too early.
  auto pause = call_command("pause_backup", Json::object());
  EXPECT_FALSE(pause.ok);
  EXPECT_EQ(pause.error, "Backup is not running.");
}

// A pause accepted while the session is being admitted holds it at its first safe point: the
// start that is still under way must not wipe it.
TEST_F(BackupSessionTest, APauseAskedDuringAdmissionIsNeverLost) {
  // Enough files that a pause asked while the run is admitted finds it still running.
  for (int i = 0; i < 200; ++i) dir_.write("src/many/f" + std::to_string(i) + ".txt", "x");
  // Counts the rounds in which a pause was accepted. Thread timing varies, so the race is tried 25
  // times.
  int raced = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    sink_ = std::make_shared<PausingSink>();
    sink_->hold_session_start = true;
    set_event_sink(sink_);
    std::atomic<bool> accepted{false};
    // Retries because a pause is refused until the run is admitted. The thread holds its own
    // reference to this round's sink.
    std::thread pauser([&, sink = sink_] {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (call_command("pause_backup", Json::object()).ok) {
          accepted = true;
          break;
        }
      }
      // Released after the deadline too, or the session would wait inside emit for good.
      sink->released = true;
    });
    auto started = call_command("start_backup", profile((dir_ / "src").string()));
    // Joined before the assertion, since leaving the test with a joinable thread would end the
    // process.
    pauser.join();
    ASSERT_TRUE(started.ok) << started.error;
    if (!accepted) {  // a starved pauser never saw the run: nothing to check this round
      ASSERT_TRUE(wait_idle());
      // The next round's start would be refused while this run still counts as running.
      for (int i = 0; i < 200 && BACKUP_RUNNING.load(); ++i) std::this_thread::sleep_for(5ms);
      continue;
    }
    ++raced;
    bool paused = false;
    // The assignment in the condition ends the loop as soon as the pause shows, or after about two
    // seconds.
    for (int i = 0; i < 400 && !(paused = sink_->saw_status("paused")); ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(paused);
    EXPECT_FALSE(sink_->saw_status("idle")) << "the session ran past the pause";
    ASSERT_TRUE(call_command("resume_backup", Json::object()).ok);
    ASSERT_TRUE(wait_idle());
    for (int i = 0; i < 200 && BACKUP_RUNNING.load(); ++i) std::this_thread::sleep_for(5ms);
  }
  // Without this the test would pass even if no round had ever tried the race.
  EXPECT_GT(raced, 0);
}

// A missing source does not fail the start itself: the error turns up inside the session as its
// last console line, and "idle" still follows.
TEST_F(BackupSessionTest, TaskErrorEndsTheSessionWithoutSummary) {
  auto started = call_command("start_backup", profile((dir_ / "missing").string()));
  ASSERT_TRUE(started.ok);
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(sink_->recording.payloads_of("backup_summary").empty());
  auto lines = console();
  EXPECT_EQ(lines.back(),
            "Backup error: Source directory does not exist: " + (dir_ / "missing").string());
}

TEST_F(BackupSessionTest, DestinationHeldByAnotherSessionIsRefused) {
  fs::create_directories(dir_ / "dst");
  // The test takes the lock itself, in the place of another session. The same start succeeds after
  // the release, so the lock alone caused the refusal.
  auto held = backup::lock_destinations({(dir_ / "dst").string()});
  ASSERT_TRUE(held.ok());
  auto refused = call_command("start_backup", profile((dir_ / "src").string()));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Backup already running");
  EXPECT_FALSE(BACKUP_RUNNING.load());
  held->release();
  ASSERT_TRUE(call_command("start_backup", profile((dir_ / "src").string())).ok);
  ASSERT_TRUE(wait_idle());
}

}  // namespace
}  // namespace kel
