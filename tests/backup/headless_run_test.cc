/*
 * Checks backups started from a command line, from parsing the arguments to the exit code and the
 * log. parse_headless_command_line is lenient and drops or defaults what it cannot use, while
 * check_headless_command_line refuses such input, and run_headless_backup then returns 1 without
 * creating the destination. The run tests read the central log afterwards to see how far a session
 * got.
 */
#include "backup/headless_run.h"

#include <gtest/gtest.h>

#include "backup/destination_lock.h"
#include "task_test_support.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessCommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> rows;
    std::uint32_t max_ver;
    std::vector<std::string> excludes;
  };
  // Spelling counts: -source and --Max-Ver are not recognised, while -DEST is. A version limit
  // that is negative, not a number or above 4294967295 leaves the value at 3, yet 0 and +7 are
  // taken. A flag at the end without its value changes nothing, so 9 stays 9. A later exclude list
  // replaces the earlier one, and blank entries in it are dropped. A blank source still makes a
  // row here; refusing it is left to the check.
  const std::vector<Case> cases = {
      {{"kelvorant", "--auto", "-Source", "A", "-Dest", "B"}, {{"A", "B"}}, 3, {}},
      {{"k", "--AUTO", "-Source", "A", "-DEST", "B"}, {{"A", "B"}}, 3, {}},
      {{"k", "-auto", "-source", "A", "-Dest", "B"}, {}, 3, {}},
      {{"k", "--auto", "-Source", "A", "-Dest"}, {}, 3, {}},
      {{"k", "--auto", "-Source", "-Source", "A", "-Dest", "B"}, {{"A", "B"}}, 3, {}},
      {{"k", "-Source", "A", "-Dest", "B", "--source", "C", "--dest", "D"},
       {{"A", "B"}, {"C", "D"}},
       3,
       {}},
      {{"k", "-Source", " ", "-Dest", "B", "-Source", "A", "-Dest", "B"},
       {{" ", "B"}, {"A", "B"}},
       3,
       {}},
      {{"k", "-maxver", "5"}, {}, 3, {}},
      {{"k", "--Max-Ver", "5"}, {}, 3, {}},
      {{"k", "-MaxVer", "+7"}, {}, 7, {}},
      {{"k", "-MaxVer", "-1"}, {}, 3, {}},
      {{"k", "-MaxVer", "4294967296"}, {}, 3, {}},
      {{"k", "-MaxVer", "4294967295"}, {}, 4294967295u, {}},
      {{"k", "-MaxVer", "abc"}, {}, 3, {}},
      {{"k", "-MaxVer", "0"}, {}, 0, {}},
      {{"k", "--max-ver", "9", "-MaxVer"}, {}, 9, {}},
      {{"k", "-Exclude", "*.tmp, ,cache"}, {}, 3, {"*.tmp", "cache"}},
      {{"k", "-Exclude", "a", "--exclude", "b,c"}, {}, 3, {"b", "c"}},
      {{"k", "-Exclude"}, {}, 3, {}},
  };
  for (const auto& c : cases) {
    const BackupConfig config = parse_headless_command_line(c.args);
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& row : config.backup_paths) {
      rows.emplace_back(row.source, row.destination);
      EXPECT_TRUE(row.enabled);
      // A command line carries no recorded drive identity, so there is nothing to compare the
      // destination with.
      EXPECT_FALSE(row.destination_identity.has_value());
    }
    std::string line;
    for (auto& a : c.args) line += a + " ";
    EXPECT_EQ(rows, c.rows) << line;
    EXPECT_EQ(config.max_ver, c.max_ver) << line;
    EXPECT_EQ(config.exclude_patterns, c.excludes) << line;
  }
}

// The folders src_, dst_ and tmp_ and the helpers write and central_log come from TaskTest.
class HeadlessRunTest : public testing::TaskTest {};

TEST_F(HeadlessRunTest, RunsRowsAndLogsTheSession) {
  write("a.txt", "a");
  const int code =
      run_headless_backup({"kelvorant", "--auto", "-Source", src_.string(), "-Dest", dst_.string()});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(dst_ / "a.txt"));
  const std::string log = central_log();
  // The leading "] " ties each text to the end of the time stamp. Without it, "Task 1 started on "
  // would also be found inside the AUTO line, and a missing plain line would go unnoticed.
  for (const char* line : {"] BACKUP SESSION STARTED", "] AUTO: Backup started at: ",
                           "] AUTO: JOB PIPELINE ACTIVE [1/1]", "] AUTO: Task 1 started on ",
                           "] Task 1 started on ", "] AUTO: Task 1 completed on ",
                           "] AUTO: === ALL JOBS COMPLETED ====", "] BACKUP SESSION COMPLETED",
                           "] AUTO: >> SMART SCAN INITIATED"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// A mistyped scheduled command is no backup: exit 1 and the reason, nothing created.
TEST_F(HeadlessRunTest, CommandLinesWithoutABackupExitOne) {
  const std::string s = src_.string(), d = dst_.string();
  // One bad part refuses the whole command, even when a complete pair is also given: the blank
  // first source stops the good second pair, and "-MaxVer three" is refused here although the
  // parser would fall back to 3.
  const std::vector<std::vector<std::string>> cases = {
      {"k", "--auto"},
      {"k", "--auto", "-Source", s},
      {"k", "--auto", "-Source", s, "-Dest"},
      {"k", "--auto", "-Source", s, "-Dset", d},
      {"k", "--auto", "-Dest", d},
      {"k", "--auto", "-Source", "", "-Dest", d},
      {"k", "--auto", "-Source", s, "-Dest", " "},
      {"k", "--auto", "-Source", " ", "-Dest", "x", "-Source", s, "-Dest", d},
      {"k", "--auto", "-Source", s, "-Dest", d, "-MaxVer", "three"},
      {"k", "--auto", "-Source", s, "-Dest", d, "-MaxVer"},
      {"k", "--auto", "-Source", s, "-Dest", d, "-Exclude"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (auto& a : args) line += a + " ";
    EXPECT_FALSE(check_headless_command_line(args).ok()) << line;
    EXPECT_EQ(run_headless_backup(args), 1) << line;
  }
  EXPECT_TRUE(check_headless_command_line({"k", "--auto", "-Source", s, "-Dest", d, "-MaxVer",
                                           "+5", "-Exclude", "a,b"})
                  .ok());
  // Holds for the whole table: no refused command got as far as making the destination folder.
  EXPECT_FALSE(fs::exists(dst_));
  EXPECT_NE(central_log().find("] AUTO ERROR: No -Source and -Dest pair was given"),
            std::string::npos);
}

TEST_F(HeadlessRunTest, FailedFilesAreListedLikeTheWindowDoes) {
  write("ok.txt", "ok");
  write("sub/f.txt", "f");
  fs::create_directories(dst_);
  // The destination's sub is a link to another folder, which makes the copy of sub/f.txt fail
  // while ok.txt goes through.
  fs::create_symlink(tmp_.path(), dst_ / "sub");
  // Single files that fail do not fail the task, so the exit code is still 0. The list and the
  // count in the log are what report them.
  EXPECT_EQ(run_headless_backup({"k", "--auto", "-Source", src_.string(), "-Dest", dst_.string()}),
            0);
  const std::string csv = kel::testing::read_file(tmp_ / "appdata/kelVORANT/kelVORANT_Failed_Files.csv");
  EXPECT_NE(csv.find((src_ / "sub/f.txt").string()), std::string::npos) << csv;
  EXPECT_NE(central_log().find("] AUTO: 1 copied, 0 versions, 1 failed."), std::string::npos);
}

TEST_F(HeadlessRunTest, FailedTaskStopsWithExitOne) {
  // A missing source fails the task itself, unlike a single failed file. The second pair is valid,
  // so its absence from the log shows that the run stopped at the first.
  const int code =
      run_headless_backup({"k", "--auto", "-Source", (tmp_ / "none").string(), "-Dest",
                           dst_.string(), "-Source", src_.string(), "-Dest", dst_.string()});
  EXPECT_EQ(code, 1);
  const std::string log = central_log();
  EXPECT_NE(log.find("] AUTO ERROR: Source directory does not exist: " + (tmp_ / "none").string()),
            std::string::npos);
  EXPECT_EQ(log.find("Task 1 completed"), std::string::npos);
  EXPECT_EQ(log.find("BACKUP SESSION COMPLETED"), std::string::npos);
  EXPECT_EQ(log.find("Task 2 started"), std::string::npos);
}

TEST_F(HeadlessRunTest, NoRowsIsNoSession) {
  EXPECT_EQ(run_headless_backup({"k", "--auto"}), 1);
  // The refusal comes before the session opens, so the log shows no start that lacks an end.
  EXPECT_EQ(central_log().find("BACKUP SESSION STARTED"), std::string::npos);
}

TEST_F(HeadlessRunTest, DestinationInUseIsRefused) {
  write("a.txt", "a");
  fs::create_directories(dst_);
  // The lock is taken with a trailing slash and the run names the folder without one; both must
  // count as the same destination. The result stays in scope so that the lock is still held during
  // the run.
  auto held = lock_destinations({dst_.string() + "/"});
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(run_headless_backup({"k", "--auto", "-Source", src_.string(), "-Dest", dst_.string()}),
            1);
  EXPECT_NE(central_log().find("AUTO ERROR: Backup already running"), std::string::npos);
  EXPECT_FALSE(fs::exists(dst_ / "a.txt"));
}

}  // namespace
}  // namespace kel::backup
