#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace kel::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, PassesArgumentsAsIsWithoutAShell) {
  // Texts a shell would expand or split must arrive untouched.
  const std::vector<std::string> args = {"a b", "$(echo hi)", "*", "'q'", "x;y", ""};
  ProcessRequest req{"printf", {"%s|"}, std::nullopt, 0ms};
  req.args.insert(req.args.end(), args.begin(), args.end());
  auto r = run_process(req);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "a b|$(echo hi)|*|'q'|x;y||");
}

TEST(RunProcess, FeedsStandardInputAndSeparatesTheTwoOutputs) {
  std::string big(1 << 20, 'x');  // more than a pipe holds, so writing and reading interleave
  big += "\nend";
  auto r = run_process({"sh", {"-c", "cat; echo oops >&2; exit 3"}, big, 0ms});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(r.stdout_text, big);
  EXPECT_EQ(r.stderr_text, "oops\n");
}

TEST(RunProcess, WithoutInputTheProgramReadsEndOfFile) {
  auto r = run_process({"cat", {}, std::nullopt, 0ms});
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.stdout_text, "");
}

TEST(RunProcess, AProgramThatIgnoresItsInputDoesNotHurtUs) {
  auto r = run_process({"true", {}, std::string(4 << 20, 'y'), 0ms});
  EXPECT_TRUE(r.succeeded()) << r.error;
}

TEST(RunProcess, MissingProgramIsReportedNotFound) {
  testing::TempDir dir;
  for (const std::string& program :
       {std::string("kelvorant-no-such-program"), (dir / "missing").string()}) {
    auto r = run_process({program, {}, std::nullopt, 0ms});
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(r.not_found);
    EXPECT_NE(r.error.find(program), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("(os error 2)"), std::string::npos) << r.error;
  }
}

TEST(RunProcess, TimeOutKillsTheProgram) {
  auto r = run_process({"sleep", {"30"}, std::nullopt, 200ms});
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.succeeded());
}

TEST(RunProcess, EndsWhenTheProgramExitsEvenIfItsChildKeepsTheOutputOpen) {
  // The background sleep inherits stdout; waiting for end-of-file would take 10 seconds.
  auto r = run_process({"sh", {"-c", "sleep 10 & echo started"}, std::nullopt, 20s});
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "started\n");
}

TEST(RunProcess, DoesNotLeakOurDescriptorsIntoTheChild) {
  testing::TempDir dir;
  auto file = dir.write("held", "x");
  std::FILE* held = std::fopen(file.c_str(), "r");  // no close-on-exec
  ASSERT_NE(held, nullptr);
  const std::string fd = std::to_string(fileno(held));
  auto r = run_process({"sh", {"-c", "test -e /proc/self/fd/" + fd}, std::nullopt, 0ms});
  std::fclose(held);
  ASSERT_TRUE(r.started);
  EXPECT_NE(r.exit_code, 0) << "descriptor " << fd << " reached the child";
}

}  // namespace
}  // namespace kel::platform

namespace kel::platform {
namespace {

using namespace std::chrono_literals;

// Whether a program whose command line holds `pattern` runs (zombies have none).
bool runs(const std::string& pattern) {
  return !run_process({"pgrep", {"-f", pattern}, std::nullopt, 10s}).stdout_text.empty();
}

bool wait_for(const std::function<bool()>& check, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(RunIsolatedProcess, LimitsApplyAndTheWholeGroupEnds) {
  ProcessLimits limits;
  limits.open_files = 40;
  limits.file_size_bytes = 1 << 20;
  const std::string marker = "2000.8311" + std::to_string(current_process_id());
  // The program leaves a sleeper behind and exits at once; the sleeper must not survive it.
  auto r = run_isolated_process(
      {"sh", {"-c", "ulimit -n; ulimit -f; sleep " + marker + " & exit 0"}, std::nullopt, 5s}, limits);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "40\n2048\n");  // ulimit -f counts 512-byte blocks
  // The group's kill is sent, not awaited: a busy machine may show the sleeper a moment longer.
  EXPECT_TRUE(wait_for([&] { return !runs("sleep " + marker); }));
  // A program that hangs is killed with its group at the time-out.
  auto hung = run_isolated_process({"sh", {"-c", "sleep " + marker + " & sleep " + marker}, std::nullopt, 300ms},
                                   limits);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_TRUE(wait_for([&] { return !runs("sleep " + marker); }));
  EXPECT_FALSE(run_isolated_process({"no-such-program-kel", {}, std::nullopt, 1s}, limits).started);
  EXPECT_EQ(find_program("sh").empty(), false);
  EXPECT_EQ(find_program("no-such-program-kel"), "");
}

// A marker the test's child (the test binary run again for this test alone) shares with it.
std::string shared_marker(const char* variable, const std::string& base) {
  if (const char* inherited = std::getenv(variable)) return inherited;
  std::string marker = base + std::to_string(current_process_id());
  ::setenv(variable, marker.c_str(), 1);
  return marker;
}

// Both cases end the process they run in, so each runs in a child of its own.
TEST(IsolatedProcessEnd, EndingTheProcessEndsItsProgramsAndStartsNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string marker = shared_marker("KEL_TEST_ISOLATED_END", "2000.8312");
  EXPECT_EXIT(
      {
        ProcessResult hung;
        std::thread runner([&] {
          hung = run_isolated_process(
              {"sh", {"-c", "sleep " + marker + " & sleep " + marker}, std::nullopt, 120s}, {});
        });
        bool ok = wait_for([&] { return runs("sleep " + marker); });
        end_isolated_processes();
        runner.join();
        ok = ok && hung.started && !hung.timed_out && hung.exit_code == -1 &&
             running_isolated_processes() == 0 && !runs("sleep " + marker);
        ok = ok && !run_isolated_process({"true", {}, std::nullopt, 10s}, {}).started;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(runs("sleep " + marker));
}

TEST(IsolatedProcessEnd, AProgramAndItsChildrenEndWhenThisProcessIsKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string marker = shared_marker("KEL_TEST_ISOLATED_KILLED", "2000.8313");
  EXPECT_EXIT(
      {
        std::thread([&] {
          run_isolated_process(
              {"sh", {"-c", "sleep " + marker + " & sleep " + marker}, std::nullopt, 120s}, {});
        }).detach();
        if (!wait_for([&] { return runs("sleep " + marker); })) std::_Exit(1);
        std::raise(SIGKILL);  // no clean-up of any kind
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_TRUE(wait_for([&] { return !runs("sleep " + marker); }))
      << "a program of an isolated run outlived the process that ran it";
}

}  // namespace
}  // namespace kel::platform
