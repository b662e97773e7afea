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
      EXPECT_FALSE(row.destination_identity.has_value());
    }
    std::string line;
    for (auto& a : c.args) line += a + " ";
    EXPECT_EQ(rows, c.rows) << line;
    EXPECT_EQ(config.max_ver, c.max_ver) << line;
    EXPECT_EQ(config.exclude_patterns, c.excludes) << line;
  }
}

class HeadlessRunTest : public testing::TaskTest {};

TEST_F(HeadlessRunTest, RunsRowsSkipsBlankOnesAndLogsTheSession) {
  write("a.txt", "a");
  const int code = run_headless_backup({"kelvorant", "--auto", "-Source", " ", "-Dest", "x",
                                        "-Source", src_.string(), "-Dest", dst_.string()});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(dst_ / "a.txt"));
  const std::string log = central_log();
  for (const char* line : {"] BACKUP SESSION STARTED", "] AUTO: Backup started at: ",
                           "] AUTO: JOB PIPELINE ACTIVE [2/2]", "] AUTO: Task 2 started on ",
                           "] Task 2 started on ", "] AUTO: Task 2 completed on ",
                           "] AUTO: === ALL JOBS COMPLETED ====", "] BACKUP SESSION COMPLETED",
                           "] AUTO: >> SMART SCAN INITIATED"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find("[1/2]"), std::string::npos);
}

TEST_F(HeadlessRunTest, FailedTaskStopsWithExitOne) {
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

TEST_F(HeadlessRunTest, NoRowsIsAnEmptySession) {
  EXPECT_EQ(run_headless_backup({"k", "--auto"}), 0);
  const std::string log = central_log();
  EXPECT_NE(log.find("BACKUP SESSION COMPLETED"), std::string::npos);
}

TEST_F(HeadlessRunTest, DestinationInUseIsRefused) {
  auto held = lock_destinations({dst_.string() + "/"});
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(run_headless_backup({"k", "--auto", "-Source", src_.string(), "-Dest", dst_.string()}),
            1);
  EXPECT_NE(central_log().find("AUTO ERROR: Backup already running"), std::string::npos);
  EXPECT_FALSE(fs::exists(dst_));
}

}  // namespace
}  // namespace kel::backup
