// A backup run with parallel copy workers killed (SIGKILL) at random points: every destination
// file is its old content or its new content complete, a replaced file's old content survives
// (in place or as its version), and a run afterwards converges on the source.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "backup/backup_task.h"
#include "index_store/sqlite_db.h"
#include "task_test_support.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSink;
using testing::TaskTest;

constexpr int kFiles = 10000;
constexpr int kFolders = 100;

std::string rel_of(int i) {
  return "d" + std::to_string(i % kFolders) + "/f" + std::to_string(i) + ".txt";
}
std::string old_content(int i) { return "old " + std::to_string(i) + "\n"; }
std::string new_content(int i) { return "new content of " + std::to_string(i) + ", longer\n"; }

class ParallelCrashTest : public TaskTest {
 protected:
  Result<BackupTaskStats> run_in_process() {
    RecordingSink sink;
    BackupTaskSpec spec{src_.string(), dst_.string(), exclusions_, 0, 3, sink};
    TaskEnvironment env;
    env.workers = workers_;
    env.free_space = [](const fs::path&) { return std::uint64_t(1) << 50; };
    auto result = run_backup_task(spec, env);
    (void)index_store::wait_for_open_databases(std::chrono::seconds(60));
    return result;
  }

  // Runs the task in a child process and kills it after `delay`.
  void run_and_kill(std::chrono::milliseconds delay) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RecordingSink sink;
      BackupTaskSpec spec{src_.string(), dst_.string(), exclusions_, 0, 3, sink};
      TaskEnvironment env;
      env.workers = workers_;
      env.free_space = [](const fs::path&) { return std::uint64_t(1) << 50; };
      (void)run_backup_task(spec, env);
      _exit(0);
    }
    std::this_thread::sleep_for(delay);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
  }

  // Every file: old or new content complete at its place, or (between the two renames of a
  // replacement) absent with its old content kept as a version. Nothing else holds partial data.
  void expect_old_or_new() {
    std::map<std::string, std::vector<std::string>> versions;  // rel of the file -> contents
    for (auto& e : fs::recursive_directory_iterator(dst_)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      const auto stamp = name.find("_20");
      if (stamp == std::string::npos) continue;
      const std::string rel = fs::relative(e.path().parent_path(), dst_).string() + "/" +
                              name.substr(0, stamp) + ".txt";
      versions[rel].push_back(kel::testing::read_file(e.path()));
    }
    int checked = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = rel_of(i);
      const fs::path target = dst_ / rel;
      const auto& kept = versions[rel];
      if (fs::exists(target)) {
        const std::string content = kel::testing::read_file(target);
        EXPECT_TRUE(content == old_content(i) || content == new_content(i)) << rel;
        if (content == new_content(i)) {
          EXPECT_FALSE(kept.empty()) << rel << ": replaced without its version";
          if (!kept.empty()) {
            EXPECT_EQ(kept.front(), old_content(i)) << rel;
          }
        }
      } else {
        ASSERT_EQ(kept.size(), 1u) << rel << " is gone and has no version";
        EXPECT_EQ(kept.front(), old_content(i)) << rel;
      }
      EXPECT_LE(kept.size(), 2u) << rel;
      ++checked;
    }
    EXPECT_EQ(checked, kFiles);
  }

  // What `rsync -rcn -i` finds to do from the source to the destination (content compared).
  std::string rsync_differences() {
    FILE* pipe =
        popen(("rsync -rcn -i '" + src_.string() + "/' '" + dst_.string() + "/'").c_str(), "r");
    if (pipe == nullptr) return "rsync did not start";
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
    if (pclose(pipe) != 0) out += "rsync failed";
    return out;
  }

  // Replaces every file of a copied tree in runs killed at random points, then lets one finish.
  void killed_replacements_converge() {
    for (int i = 0; i < kFiles; ++i) write(rel_of(i), old_content(i));
    age_tree(src_, std::chrono::hours(10));
    auto first = run_in_process();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first->success_count, static_cast<std::uint64_t>(kFiles));

    for (int i = 0; i < kFiles; ++i) write(rel_of(i), new_content(i));
    age_tree(src_, std::chrono::hours(5));

    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 4; ++round) {
      run_and_kill(std::chrono::milliseconds(50 + rng() % 1500));
      expect_old_or_new();
      if (HasFatalFailure()) return;
    }

    auto last = run_in_process();
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_EQ(last->fail_count, 0u);
    for (int i = 0; i < kFiles; i += 97)
      EXPECT_EQ(kel::testing::read_file(dst_ / rel_of(i)), new_content(i));
    expect_old_or_new();
    EXPECT_EQ(rsync_differences(), "");
  }

  unsigned workers_ = 8;
  ExclusionList exclusions_ = build_exclusion_list({});
};

TEST_F(ParallelCrashTest, KilledRunsLeaveOldOrNewFilesAndARerunConverges) {
  killed_replacements_converge();
}

// One worker (a spinning disk) settles its replacements a window at a time, behind the same
// flushes: a kill anywhere in a window leaves the same guarantees.
TEST_F(ParallelCrashTest, KilledSingleWorkerRunsLeaveOldOrNewFilesAndARerunConverges) {
  workers_ = 1;
  killed_replacements_converge();
}

// A first copy killed at random points leaves each file complete or absent, and no temporary file
// behind: new files are written without a name and named only when complete.
TEST_F(ParallelCrashTest, KilledFirstCopyLeavesCompleteFilesOnly) {
  for (int i = 0; i < kFiles; ++i) write(rel_of(i), new_content(i));
  age_tree(src_, std::chrono::hours(10));
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    run_and_kill(std::chrono::milliseconds(20 + rng() % 600));
    if (!fs::exists(dst_)) continue;
    for (auto& e : fs::recursive_directory_iterator(dst_)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), dst_).string();
      EXPECT_FALSE(rel.ends_with(".tmp")) << rel << " is a temporary file left behind";
      if (rel.starts_with("d")) {
        const int i = std::stoi(e.path().stem().string().substr(1));
        EXPECT_EQ(kel::testing::read_file(e.path()), new_content(i)) << rel;
      }
    }
  }
  auto last = run_in_process();
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(last->fail_count, 0u);
  EXPECT_EQ(rsync_differences(), "");
}

}  // namespace
}  // namespace kel::backup
