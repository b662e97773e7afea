/*
 * Runs small shell scripts in place of PowerShell and checks what the runner makes of them: the
 * returned status and the events sent to the global event sink. SinkScope installs a StepSink, the
 * runner emits into it, and the test reads a copy of the events afterwards. The first test closes
 * a loop between the two sides: the fake script waits for a file that the sink creates on a step
 * event, so output held back until exit would fail it. The last two tests call the line handler
 * and the text helpers directly, without starting a process.
 */
#include "tools/script_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "shared/event_sink.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::tools {
namespace {

// Records every event; the first step event also lets the fake script go on, which it only
// does when that event arrived while it was still running.
class StepSink final : public EventSink {
 public:
  // An empty path turns the go file off, for tests whose script waits for nothing.
  explicit StepSink(std::filesystem::path go_file) : go_file_(std::move(go_file)) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    // The same lock covers emit() and events(), so events may arrive on a different thread from
    // the one that reads them.
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
    // The temporary stream closes at the end of the statement, so the file exists before emit()
    // returns. Further step events just rewrite it.
    if (event == "console_task_log" && !go_file_.empty()) std::ofstream(go_file_) << "go";
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::filesystem::path go_file_;
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Clearing the global sink in the destructor also covers a test that returns early through a
// failed ASSERT, so its sink does not stay installed for the next test.
class SinkScope {
 public:
  explicit SinkScope(std::shared_ptr<StepSink> sink) { set_event_sink(std::move(sink)); }
  ~SinkScope() { set_event_sink(nullptr); }
};

TEST(ScriptRunner, StepsArriveWhileTheScriptRunsAndErrorsAfterThem) {
  testing::TempDir tmp;
  auto go = tmp / "go";
  // The wait loop gives up with exit 99 after about 200 sleeps of 0.05 s, some 10 s, so a runner
  // that delivers nothing early fails the test instead of hanging it.
  tmp.write("bin/powershell",
            "#!/bin/sh\n"
            "echo '__KEL_STEP__|START|Step A|'\n"
            "i=0\n"
            "while [ ! -e '" +
                go.string() +
                "' ]; do\n"
                "  i=$((i+1)); [ $i -gt 200 ] && exit 99\n"
                "  sleep 0.05\n"
                "done\n"
                "echo 'plain line'\n"
                // 1 MB of error text, far more than a pipe holds, before the output ends.
                "i=0; while [ $i -lt 16384 ]; do echo 'error line "
                "0123456789012345678901234567890123456789012345678901'; i=$((i+1)); done >&2\n"
                "printf '__KEL_STEP__|SUCCESS|Step A|done\\r\\n'\n"
                "printf 'last without newline'\n"
                "exit 3\n");
  ::chmod((tmp / "bin/powershell").c_str(), 0755);
  testing::EnvGuard env;
  // The fake comes first in the search path; the old entries stay because the script still has to
  // find sleep.
  env.set("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH"));
  auto sink = std::make_shared<StepSink>(go);
  SinkScope scope(sink);

  auto status = run_hidden_powershell("Test Script", powershell_arguments("Write-Output 1"));
  ASSERT_FALSE(status.ok());
  const std::string prefix =
      "Test Script completed with warnings/errors. Some items may need Administrator rights. "
      "error line 0";
  EXPECT_EQ(status.error().substr(0, prefix.size()), prefix);
  // An error line is 11 + 52 characters and a newline, 64 bytes, times 16384. The 12 characters
  // already counted in the prefix are taken off, and so is the final newline, which is trimmed.
  EXPECT_EQ(status.error().size(), prefix.size() - 12 + 16384u * 64 - 1);

  auto events = sink->events();
  // Four events from standard output, then one per error line. The error text was written before
  // the last two output lines but is reported after them.
  ASSERT_EQ(events.size(), 4u + 16384u);
  EXPECT_EQ(events[0].first, "console_task_log");
  EXPECT_EQ(events[0].second["status"], "starting");
  EXPECT_EQ(events[0].second["id"], "test-script-step-a");
  EXPECT_EQ(events[1].second, "Test Script: plain line");
  EXPECT_EQ(events[2].first, "console_task_log");
  EXPECT_EQ(events[2].second["status"], "success");
  // The script sent "done" with this step; a success step loses its message.
  EXPECT_EQ(events[2].second["message"], "");
  EXPECT_EQ(events[3].second, "Test Script: last without newline");
  EXPECT_EQ(events[4].first, "console_log");
  EXPECT_EQ(events[4].second,
            "Test Script: error line 0123456789012345678901234567890123456789012345678901");
}

TEST(ScriptRunner, AMissingProgramReportsNothing) {
  auto sink = std::make_shared<StepSink>("");
  SinkScope scope(sink);
  auto status = run_hidden_powershell("T", {}, "kelvorant-no-such-program");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("No such file or directory"), std::string::npos) << status.error();
  EXPECT_TRUE(sink->events().empty());
}

// Byte 0xFF (octal 377) cannot occur in UTF-8. Its line and the "three" after it go unreported,
// while the error text still arrives. Exit code 0 keeps the status ok although something was
// written to standard error.
TEST(ScriptRunner, OutputThatIsNotUtf8EndsTheOutputButNotTheRun) {
  testing::TempDir tmp;
  tmp.write("bin/powershell",
            "#!/bin/sh\necho one\nprintf 'bad \\377\\n'\necho three\necho err >&2\n");
  ::chmod((tmp / "bin/powershell").c_str(), 0755);
  auto sink = std::make_shared<StepSink>("");
  SinkScope scope(sink);
  auto status = run_hidden_powershell("T", {}, (tmp / "bin/powershell").string());
  EXPECT_TRUE(status.ok());
  auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, "T: one");
  EXPECT_EQ(events[1].second, "T: err");
}

TEST(ScriptRunner, MarkerLines) {
  struct Case {
    std::string line;
    std::string status;  // empty: a console line (or nothing) instead
    std::string task;
    std::string message;
    std::string console;  // the console line, when one is due
  };
  // The marker must open the trimmed line and be followed by a status and a non-blank title,
  // otherwise the line is plain console text. Only the first three bars split, so "a|b" stays
  // whole. Unknown or empty statuses become "warning". The dropped lines are matched with regard
  // to case: "net" and "Net" vanish, "NET HELP" is shown.
  const Case cases[] = {
      {"  __KEL_STEP__|start|Step A|  ", "starting", "Step A", "", ""},
      {"__KEL_STEP__|SUCCESS|Remove Windows bloatware|SKIPPED - already configured", "success",
       "Remove Windows bloatware", "", ""},
      {"__KEL_STEP__|Admin|S|a|b", "admin", "S", "a|b", ""},
      {"__KEL_STEP__|DONE|S|kept", "warning", "S", "kept", ""},
      {"__KEL_STEP__||S|m", "warning", "S", "m", ""},
      {"__KEL_STEP__|fail|S|x", "fail", "S", "x", ""},
      {"__KEL_STEP__|WARNING| S |  spaced  ", "warning", "S", "spaced", ""},
      {"__KEL_STEP__|START", "", "", "", "T: __KEL_STEP__|START"},
      {"__KEL_STEP__|START|   |m", "", "", "", "T: __KEL_STEP__|START|   |m"},
      {"x __KEL_STEP__|START|S|", "", "", "", "T: x __KEL_STEP__|START|S|"},
      {"net", "", "", "", ""},
      {"Net", "", "", "", ""},
      {"NET HELP", "", "", "", "T: NET HELP"},
      {"Type \"REG /?\" for usage.", "", "", "", ""},
      {"ERROR: Invalid syntax. anything", "", "", "", ""},
      {"error: invalid syntax.", "", "", "", "T: error: invalid syntax."},
      {"[ ACCOUNTS | COMPUTER | CONFIG | CONTINUE ]", "", "", "", ""},
      {"   ", "", "", "", ""},
      {"  abc ", "", "", "", "T: abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto sink = std::make_shared<StepSink>("");
    SinkScope scope(sink);
    handle_script_output_line("T", c.line);
    auto events = sink->events();
    if (!c.status.empty()) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, "console_task_log");
      EXPECT_EQ(events[0].second["status"], c.status);
      EXPECT_EQ(events[0].second["task"], c.task);
      EXPECT_EQ(events[0].second["message"], c.message);
      EXPECT_EQ(events[0].second["action"], "T");
    } else if (!c.console.empty()) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, "console_log");
      EXPECT_EQ(events[0].second, c.console);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(ScriptRunner, SlugsAndLiterals) {
  EXPECT_EQ(slugify_step_id("Auto Config Windows"), "auto-config-windows");
  EXPECT_EQ(slugify_step_id("Delete TEMP File in Windows."), "delete-temp-file-in-windows");
  EXPECT_EQ(slugify_step_id("Set fixed C page file to 8GB"), "set-fixed-c-page-file-to-8gb");
  EXPECT_EQ(slugify_step_id("Configure Snap and Alt+Tab"), "configure-snap-and-alt-tab");
  // Each run of characters other than ASCII letters and digits becomes one dash: "öß" gives one,
  // and so does the space together with "ä".
  EXPECT_EQ(slugify_step_id("Größe ändern"), "gr-e-ndern");
  EXPECT_EQ(slugify_step_id("+++"), "");
  EXPECT_EQ(quote_powershell_literal("C:\\Users\\O'Neil\\x"), "'C:\\Users\\O''Neil\\x'");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(quote_powershell_literal("a\xff"), "'a\xEF\xBF\xBD'");
  EXPECT_EQ(powershell_arguments("S").size(), 7u);
  EXPECT_EQ(powershell_arguments("S")[6], "S");
}

}  // namespace
}  // namespace kel::tools
