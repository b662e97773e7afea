/*
 * Copies single files into backup folders on the real file system and checks that the new content
 * takes the destination's name, that the replaced file stays under a stamped version name, and
 * that versions beyond the limit are pruned. Most tests build a source and a destination in a
 * TempDir, run copy_file_with_versions with a CopyEnvironment whose hooks fix the stamp or disturb
 * the copy, and compare the names left behind. Other tests share a version shelf and a durability
 * gate between copies, finish a batch of pending replacements, or check the path limit, pacing and
 * time comparison helpers directly.
 */
#include "backup/copy_with_versions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "backup/copy_failure.h"
#include "backup/os_faults.h"
#include "backup/task_keys.h"
#include "shared/run_state.h"
#include "support/temp_dir.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;
using testing::read_file;
using testing::TempDir;

// 2024-03-07 14:05:09 UTC and a few minutes around it.
constexpr std::int64_t kBase = 1709820309;

// The conversion is needed because last_write_time works in file_clock, whose epoch need not be
// the Unix one.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  fs::last_write_time(
      p, std::chrono::file_clock::from_sys(sys_seconds(std::chrono::seconds(unix_seconds))));
}

// Drops any fraction of a second, so a time written by set_mtime comes back as the same number.
std::int64_t mtime_of(const fs::path& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch())
      .count();
}

// Lists one folder without descending. Tests compare the whole set, so a forgotten temporary file
// shows up as an extra name.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// With a fixed stamp the version names can be predicted. The sleep hook turns any pacing into a
// test failure, so tests that expect a pause build their own environment.
CopyEnvironment fixed_stamp(std::string stamp) {
  CopyEnvironment env;
  env.version_stamp = [stamp] { return stamp; };
  env.sleep = [](std::chrono::duration<double>) { ADD_FAILURE() << "no pacing expected"; };
  return env;
}

TEST(PathLimit, NamesAndWholePaths) {
  // The limits are 255 bytes for one name and 4095 for a whole path, and each is tested at its
  // last allowed value and one byte beyond.
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  std::string path4095 = "/";
  while (path4095.size() + 201 <= 4095) path4095 += std::string(200, 'p') + "/";
  // The loop adds 201 bytes a turn and stops at 1 + 20 * 201 = 4021, so this last name has 74
  // bytes. No single name breaks the 255 limit, which leaves the total length as the one thing
  // tested.
  path4095 += std::string(4095 - path4095.size(), 'f');
  ASSERT_EQ(path4095.size(), 4095u);
  EXPECT_FALSE(exceeds_path_limit("/data/" + name255));
  EXPECT_TRUE(exceeds_path_limit("/data/" + name256));
  // The name limit holds for folders in the path too, not just for the last part.
  EXPECT_TRUE(exceeds_path_limit(name256 + "/file"));
  EXPECT_FALSE(exceeds_path_limit(path4095));
  EXPECT_TRUE(exceeds_path_limit(path4095 + "x"));
}

TEST(Pacing, HoldsCopyingToItsShareWhileTheUserIsActive) {
  struct Case {
    double seconds;
    bool active;
    unsigned percent;
    double delay;
  };
  // The delay is seconds * (100 / percent - 1), so 1.5 s at 60 percent gives 1.0 s. Shares below
  // 10 count as 10, which is why 0, 5 and 10 all give 0.9 s for a 0.1 s copy. Shares of 100 and
  // more give no delay, and the result is capped at 2.0 s: 0.3 s at 10 percent would otherwise be
  // 2.7 s.
  const std::vector<Case> cases = {
      {1.5, false, 60, 0}, {1.5, true, 60, 1.0}, {1.5, true, 100, 0},
      {1.5, true, 255, 0}, {0.1, true, 5, 0.9},  {0.1, true, 10, 0.9},
      {0.1, true, 0, 0.9}, {0.3, true, 10, 2.0}, {0.1, true, 99, 0.1 * (100.0 / 99 - 1)},
      {0.0, true, 60, 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(copy_pacing_delay(c.seconds, c.active, c.percent), c.delay, 1e-9)
        << c.seconds << " " << c.active << " " << c.percent;
  }
}

// A new file goes straight to its name by way of an unnamed file, or by a temporary name where
// the file system has no unnamed files; either way nothing else is left in its folder.
TEST(CopyWithVersions, NewFileIsCopiedWithItsTimeAndNothingCounted) {
  for (const bool unnamed_refused : {false, true}) {
    SCOPED_TRACE(unnamed_refused);
    TempDir dir;
    const auto source = dir.write("src/a/b.txt", "hello");
    set_mtime(source, kBase);
    // Neither dst nor the folders below it exist yet, so the copy has to create them.
    const fs::path target = dir / "dst/a/deep/b.txt";
    BackupTaskStats stats;
    auto env = fixed_stamp("x");
    std::atomic<bool> refused{unnamed_refused};
    // The flag is shared by pointer. Set to true beforehand, it makes the copy take the
    // temporary-name way even on a file system that does have unnamed files.
    env.no_unnamed_files = &refused;
    auto result = copy_file_with_versions({source, target, "a/b.txt"}, 3, stats, env);
    ASSERT_TRUE(result.ok()) << result.error();
    // The value tells whether an existing file was replaced; it is true in the replacement tests
    // below.
    EXPECT_FALSE(*result);
    EXPECT_EQ(read_file(target), "hello");
    EXPECT_EQ(mtime_of(target), kBase);
    EXPECT_EQ(stats.version_created_count, 0u);
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"b.txt"});
  }
}

// Which files remain after one replacement, for each version count, with two older versions and
// two look-alikes that are not versions of the file.
TEST(CopyWithVersions, ReplacementKeepsNewestVersionsUpToTheCount) {
  struct Case {
    std::uint32_t max_ver;
    std::set<std::string> remaining;
    std::uint64_t versions_counted;
  };
  // Names that must survive each case: the file itself, one that differs from a version in the
  // case of its first letter, and one that merely ends like a version.
  const std::set<std::string> always = {"report.pdf", "Report_2020.01.01_00.00.00.pdf",
                                        "my_report_2020.01.01_00.00.00.pdf"};
  auto with = [&](std::set<std::string> extra) {
    extra.insert(always.begin(), always.end());
    return extra;
  };
  // max_ver counts the current file as well, so 0 and 1 both leave no version, 2 leaves one and 3
  // leaves two. With 5 there is room for four, but just three exist. The counter stays at 0 when
  // no version is kept and is 1 otherwise, however many older ones remain.
  const std::vector<Case> cases = {
      {0, with({}), 0},
      {1, with({}), 0},
      {2, with({"report_2024.03.07_14.05.09.pdf"}), 1},
      {3, with({"report_2024.03.07_14.05.09.pdf", "report_2023.06.01_00.00.00.pdf"}), 1},
      {5,
       with({"report_2024.03.07_14.05.09.pdf", "report_2023.06.01_00.00.00.pdf",
             "report_2023.01.01_00.00.00.pdf"}),
       1},
  };
  // Each case runs in a fresh folder, once plain and once with a shelf and a durability gate, and
  // both ways must leave the same files.
  for (const bool shelved : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE("maxVer " + std::to_string(c.max_ver) + (shelved ? ", shelf" : ""));
    TempDir dir;
    const auto source = dir.write("src/report.pdf", "new");
    set_mtime(source, kBase + 600);
    const auto target = dir.write("dst/report.pdf", "old");
    set_mtime(target, kBase);
    // The name says 2023 but the times decide: the "January" file was touched last.
    set_mtime(dir.write("dst/report_2023.06.01_00.00.00.pdf", "v-june"), kBase - 120);
    set_mtime(dir.write("dst/report_2023.01.01_00.00.00.pdf", "v-january"), kBase - 240);
    dir.write("dst/Report_2020.01.01_00.00.00.pdf", "other");
    dir.write("dst/my_report_2020.01.01_00.00.00.pdf", "other");

      BackupTaskStats stats;
      VersionShelf shelf;
      DurabilityGate gate;
      auto env = fixed_stamp("2024.03.07_14.05.09");
      if (shelved) {
        env.versions = &shelf;
        env.durability = &gate;
      }
      auto result = copy_file_with_versions({source, target, "report.pdf"}, c.max_ver, stats, env);
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_TRUE(*result);
      EXPECT_EQ(names_in(dir / "dst"), c.remaining);
      EXPECT_EQ(read_file(target), "new");
      EXPECT_EQ(mtime_of(target), kBase + 600);
      EXPECT_EQ(stats.version_created_count, c.versions_counted);
      // The version must hold the content from before the replacement, not a copy of the new file.
      if (c.max_ver >= 2) EXPECT_EQ(read_file(dir / "dst/report_2024.03.07_14.05.09.pdf"), "old");
    }
}

// Pruning goes by the stamps in the names; an entry that is not a regular file (here a dangling
// link with a version's name) is never taken for a version and never removed.
TEST(CopyWithVersions, PruningLeavesWhatIsNotARegularFile) {
  TempDir dir;
  const auto source = dir.write("src/f.txt", "new");
  const auto target = dir.write("dst/f.txt", "old");
  // The file times contradict the stamps on purpose: the 2022 version has the later time and is
  // still the one that goes.
  set_mtime(dir.write("dst/f_2023.01.01_00.00.00.txt", "v1"), kBase - 60);
  set_mtime(dir.write("dst/f_2022.01.01_00.00.00.txt", "v0"), kBase + 60);
  // If the link counted as a version, its 2025 stamp would take one of the two places and push out
  // the 2023 file. The result keeps 2023, 2024 and the link.
  fs::create_symlink(dir / "nowhere", dir / "dst/f_2025.01.01_00.00.00.txt");
  BackupTaskStats stats;
  auto result = copy_file_with_versions({source, target, "f.txt"}, 3, stats,
                                        fixed_stamp("2024.03.07_14.05.09"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(names_in(dir / "dst"),
            (std::set<std::string>{"f.txt", "f_2023.01.01_00.00.00.txt",
                                   "f_2024.03.07_14.05.09.txt", "f_2025.01.01_00.00.00.txt"}));
}

// A run keeps one shelf of version files per destination folder instead of listing the folder
// after every replacement; rounds of replacements in one folder must leave exactly what listing
// each time leaves, also for stems that themselves look like versions and for a version that
// vanished behind the shelf's back.
TEST(CopyWithVersions, ShelfPrunesExactlyAsListingDoes) {
  // The second name is a live file and also reads as a version of a.txt, so both ways of pruning
  // have to assign it alike. The others try a name without extension, a doubled extension, a stamp
  // in the middle of a stem and a leading dot.
  const std::vector<std::string> names = {"a.txt", "a_2020.01.01_00.00.00.txt", "b", "a.txt.txt",
                                          "c_2021.02.02_02.02.02_x.dat", ".hidden"};
  // Runs the same four rounds, stamped 14.05.10 to 14.05.40, with or without a shelf. A failed
  // ASSERT leaves just this lambda, and the comparisons after it still run.
  auto run = [&](bool shelved, TempDir& dir) {
    VersionShelf shelf;
    for (const auto& name : names) dir.write("dst/" + name, "v0");
    dir.write("dst/a_2019.05.05_05.05.05.txt", "old version");
    for (int round = 1; round <= 4; ++round) {
      const std::string stamp = fmt::format("2024.03.07_14.05.{:02}", round * 10);
      auto env = fixed_stamp(stamp);
      if (shelved) env.versions = &shelf;
      // Removes a file the shelf may still have on its list. If pruning has already taken it,
      // fs::remove returns false and raises no error.
      if (round == 3) fs::remove(dir / "dst/a_2019.05.05_05.05.05.txt");
      for (const auto& name : names) {
        const auto source = dir.write("src/" + name, "v" + std::to_string(round));
        BackupTaskStats stats;
        auto result = copy_file_with_versions({source, dir / "dst" / name, name}, 3, stats, env);
        ASSERT_TRUE(result.ok()) << name << ": " << result.error();
      }
    }
  };
  // The run that lists the folder each time serves as the reference for the shelved one, first by
  // names and then by contents.
  TempDir listed, shelved;
  run(false, listed);
  run(true, shelved);
  const auto expected = names_in(listed / "dst");
  EXPECT_EQ(names_in(shelved / "dst"), expected);
  for (const auto& name : expected)
    EXPECT_EQ(read_file(shelved / "dst" / name), read_file(listed / "dst" / name)) << name;
  // Two kept versions of a plain file, the newest ones.
  EXPECT_TRUE(expected.count("b_2024.03.07_14.05.40") && expected.count("b_2024.03.07_14.05.30"));
  // The four rounds make versions .10, .20, .30 and .40 of b, holding v0 to v3. With max_ver 3
  // just the last two may stay.
  EXPECT_FALSE(expected.count("b_2024.03.07_14.05.20"));
}

TEST(CopyWithVersions, ShelfAndSharedFlushesSharedByThreadsKeepEveryFilesVersions) {
  TempDir dir;
  constexpr int kFiles = 64;
  for (int f = 0; f < kFiles; ++f) dir.write(fmt::format("dst/f{}.bin", f), "v0");
  VersionShelf shelf;
  DurabilityGate gate;
  // The threads are joined before the next round starts, so each file is replaced once per round
  // and its versions follow the order of the stamps.
  for (int round = 1; round <= 3; ++round) {
    std::vector<std::thread> threads;
    // Threads count failures here, and the main thread asserts after the join; an ASSERT inside a
    // thread's lambda would end just that lambda.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Each thread has its own environment, while the shelf, the gate and the destination
        // folder are shared by all eight.
        auto env = fixed_stamp(fmt::format("2024.03.07_14.05.{:02}", round));
        env.versions = &shelf;
        env.durability = &gate;
        // Thread t takes files t, t + 8, t + 16 and so on, so no file is ever handled by two
        // threads at once.
        for (int f = t; f < kFiles; f += 8) {
          const std::string name = fmt::format("f{}.bin", f);
          const auto source = dir / fmt::format("src{}", t) / name;
          fs::create_directories(source.parent_path());
          // The stream is a temporary that closes at the end of the statement, so the source is
          // fully written before the copy opens it.
          std::ofstream(source, std::ios::binary) << "v" << round;
          BackupTaskStats stats;
          if (!copy_file_with_versions({source, dir / "dst" / name, name}, 2, stats, env).ok())
            ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(failures.load(), 0);
  }
  // max_ver 2: the file and its one newest version.
  EXPECT_EQ(names_in(dir / "dst").size(), std::size_t(kFiles) * 2);
  // Round 3 put v3 in place and moved the content of round 2 into the version with stamp .03.
  EXPECT_EQ(read_file(dir / "dst/f7_2024.03.07_14.05.03.bin"), "v2");
}

// Replacements stopped at their checked temporary files and put in place together: the old
// files untouched until then, each new one in place with its version kept and older ones pruned,
// and one that can no longer take its name fails alone, its old file and nothing else left.
TEST(CopyWithVersions, ABatchOfWaitingReplacementsIsPutInPlaceTogether) {
  TempDir dir;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) dir.write(std::string("dst/") + name, "old");
  dir.write("dst/a_2024.03.07_14.00.00.txt", "older");
  dir.write("dst/a_2024.03.07_14.01.00.txt", "old-ish");
  // The destination folder is opened once and handed to each copy, which works beneath it.
  platform::OpenFolder folder;
  ASSERT_FALSE(platform::open_folder_beneath(dir / "dst", {}, false, folder));
  VersionShelf shelf;
  // Sized up front because the environments, and later the batch, hold pointers to the elements;
  // growing the vector would leave them dangling.
  std::vector<PendingReplacement> pending(3);
  for (int i = 0; i < 3; ++i) {
    const std::string name = std::string(1, char('a' + i)) + ".txt";
    dir.write(fmt::format("src/{}", name), "new " + name);
    auto env = fixed_stamp("2024.03.07_14.05.09");
    env.versions = &shelf;
    env.destination_folder = &folder;
    // Giving the copy a place for a pending replacement makes it stop at the finished temporary
    // file and record it there, without touching the destination.
    env.pending = &pending[i];
    BackupTaskStats stats;
    auto copied = copy_file_with_versions(
        {dir / "src" / name, dir / "dst" / name, name, dir / "src", dir / "dst"}, 3, stats, env);
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_TRUE(*copied);
    // The version is counted at this stage already, although the old file has not yet been
    // replaced.
    EXPECT_EQ(stats.version_created_count, 1u);
    ASSERT_FALSE(pending[i].temp.empty());
    EXPECT_EQ(read_file(dir / "dst" / name), "old") << "nothing is replaced before the batch";
  }
  // Something else takes c.txt's place meanwhile.
  fs::remove(dir / "dst/c.txt");
  // A file cannot be renamed over a folder, so this replacement must fail when the batch is
  // finished.
  fs::create_directory(dir / "dst/c.txt");

  std::vector<const PendingReplacement*> batch;
  for (const auto& p : pending) batch.push_back(&p);
  const auto finished =
      finish_replacements(batch, &shelf, [] { return std::string("2024.03.07_14.05.09"); });
  // Results come back one per entry and in the order of the batch, so index 2 is c.txt. An error
  // in pruning is reported apart from an error in the replacement itself.
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_FALSE(finished[0].error);
  EXPECT_FALSE(finished[1].error);
  ASSERT_TRUE(finished[2].error);
  EXPECT_FALSE(finished[0].prune_error);
  EXPECT_EQ(read_file(dir / "dst/a.txt"), "new a.txt");
  EXPECT_EQ(read_file(dir / "dst/b.txt"), "new b.txt");
  EXPECT_TRUE(fs::is_directory(dir / "dst/c.txt"));
  // max_ver 3: the file and its two newest versions; the oldest of a's is pruned.
  EXPECT_EQ(names_in(dir / "dst"),
            (std::set<std::string>{"a.txt", "a_2024.03.07_14.01.00.txt",
                                   "a_2024.03.07_14.05.09.txt", "b.txt",
                                   "b_2024.03.07_14.05.09.txt", "c.txt"}));
  EXPECT_EQ(read_file(dir / "dst/a_2024.03.07_14.05.09.txt"), "old");
}

TEST(CopyWithVersions, TwoReplacementsInOneSecondLeaveTwoVersions) {
  TempDir dir;
  const auto target = dir.write("dst/a.txt", "first");
  BackupTaskStats stats;
  // Both copies get the same stamp. The second finds the name 14.05.09 taken and moves on to
  // 14.05.10, so "first" is not lost.
  const auto env = fixed_stamp("2024.03.07_14.05.09");
  const auto s1 = dir.write("src1/a.txt", "second");
  const auto s2 = dir.write("src2/a.txt", "third");
  ASSERT_TRUE(copy_file_with_versions({s1, target, "a.txt"}, 3, stats, env).ok());
  ASSERT_TRUE(copy_file_with_versions({s2, target, "a.txt"}, 3, stats, env).ok());
  EXPECT_EQ(names_in(dir / "dst"), (std::set<std::string>{"a.txt", "a_2024.03.07_14.05.09.txt",
                                                          "a_2024.03.07_14.05.10.txt"}));
  EXPECT_EQ(read_file(dir / "dst/a_2024.03.07_14.05.09.txt"), "first");
  EXPECT_EQ(read_file(dir / "dst/a_2024.03.07_14.05.10.txt"), "second");
  EXPECT_EQ(read_file(target), "third");
  EXPECT_EQ(stats.version_created_count, 2u);
}

// The previous destination survives every failure before the new file is in place, and no
// temporary file is left behind.
TEST(CopyWithVersions, FailedCopyLeavesThePreviousDestinationIntact) {
  TempDir dir;
  // Three MiB, well over the 1 MiB limit of the second case, so that the write fails partway
  // through the file.
  const std::string big(3 << 20, 'x');
  const auto source = dir.write("src/data.bin", big);
  const auto target = dir.write("dst/data.bin", "precious");

  struct Case {
    std::string name;
    // A function and not a value, so that each run starts with a fresh environment.
    std::function<CopyEnvironment()> env;
    std::uint64_t size_limit;  // 0: none
    std::string category;
  };
  const std::vector<Case> cases = {
      {"interrupted mid-copy",
       [] {
         auto env = fixed_stamp("2024.03.07_14.05.09");
         // Returning false from the chunk hook makes the copy stop and report failure.
         env.on_chunk = [](std::uint64_t) { return false; };
         return env;
       },
       0, "copy_error"},
      {"destination full (file-size limit)", [] { return fixed_stamp("2024.03.07_14.05.09"); },
       std::uint64_t{1} << 20, "copy_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 1 no version is kept and with 3 there would be one. Neither run may leave a version
    // behind, since the old file was never replaced.
    for (std::uint32_t max_ver : {1u, 3u}) {
      BackupTaskStats stats;
      Result<bool> result = false;
      {
        // The limit is lifted at the end of this block, before the checks; result is declared
        // outside so that it outlives it.
        std::optional<testing::ScopedFileSizeLimit> limit;
        if (c.size_limit != 0) {
          limit.emplace(c.size_limit);
          ASSERT_TRUE(limit->ok());
        }
        result = copy_file_with_versions({source, target, "data.bin"}, max_ver, stats, c.env());
      }
      ASSERT_FALSE(result.ok());
      // The interrupted copy must carry an error number too, not just the failures reported by the
      // system.
      EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
      EXPECT_EQ(classify_copy_error(result.error()), c.category) << result.error();
      EXPECT_EQ(read_file(target), "precious");
      EXPECT_EQ(names_in(dir / "dst"), std::set<std::string>{"data.bin"});
    }
  }
}

TEST(CopyWithVersions, ANameThatAppearsDuringTheCopyIsNotOverwritten) {
  for (const bool unnamed_refused : {false, true}) {
    SCOPED_TRACE(unnamed_refused);
    TempDir dir;
    const auto source = dir.write("src/n.txt", std::string(1 << 20, 'a'));
    const fs::path target = dir / "dst/n.txt";
    auto env = fixed_stamp("2024.03.07_14.05.09");
    env.on_chunk = [&](std::uint64_t) {
      // Creates the file at the first chunk, after the copy has begun without a destination. Later
      // chunks find it there and leave it alone.
      if (!fs::exists(target)) dir.write("dst/n.txt", "someone else's");
      return true;
    };
    std::atomic<bool> refused{unnamed_refused};
    bool appeared = false;
    env.no_unnamed_files = &refused;
    env.appeared = &appeared;
    BackupTaskStats stats;
    auto result = copy_file_with_versions({source, target, "n.txt"}, 3, stats, env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "File exists (os error 17)");
    // Both ways report the same error text, but the flag is raised just on the way that uses
    // unnamed files.
    EXPECT_EQ(appeared, !unnamed_refused);
    EXPECT_EQ(read_file(target), "someone else's");
    EXPECT_EQ(names_in(dir / "dst"), std::set<std::string>{"n.txt"});
  }
}

TEST(CopyWithVersions, FailuresAreClassified) {
  TempDir dir;
  const auto target = dir.write("dst/t.txt", "old");
  dir.mkdir("src/folder");
  dir.mkdir("dst/folder");
  const auto source = dir.write("src/t.txt", "new");


  struct Case {
    std::string name;
    BackupCopyJob job;
    std::string category;
    // Left empty where the destination is a folder, which has no content to compare.
    std::string expect_target;
  };
  const std::vector<Case> cases = {
      {"missing source", {dir / "src/none.txt", target, "t.txt"}, "copy_error", "old"},
      {"source is a folder", {dir / "src/folder", target, "t.txt"}, "copy_error", "old"},
      {"destination is a folder", {source, dir / "dst/folder", "folder"}, "copy_error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackupTaskStats stats;
    auto result = copy_file_with_versions(c.job, 3, stats, fixed_stamp("2024.03.07_14.05.09"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(classify_copy_error(result.error()), c.category) << result.error();
    if (!c.expect_target.empty()) EXPECT_EQ(read_file(c.job.destination), c.expect_target);
  }
  EXPECT_TRUE(fs::is_directory(dir / "dst/folder"));
  EXPECT_EQ(names_in(dir / "dst"), (std::set<std::string>{"t.txt", "folder"}));
}

TEST(CopyWithVersions, UnreadableSourceIsPermissionDenied) {
  TempDir dir;
  // Root may read files whatever their mode, so the copy runs unprivileged. The folders are opened
  // to everyone so that the one thing denied is reading secret.txt itself.
  fs::permissions(dir.path(), fs::perms::all);
  const auto source = dir.write("src/secret.txt", "s");
  fs::permissions(source, fs::perms::none);
  fs::permissions(dir.path() / "src", fs::perms::all);
  const auto dst = dir.mkdir("dst");
  fs::permissions(dst, fs::perms::all);
  const auto text = testing::run_unprivileged([&] {
    BackupTaskStats stats;
    auto result = copy_file_with_versions({source, dst / "secret.txt", "secret.txt"}, 3, stats,
                                          fixed_stamp("2024.03.07_14.05.09"));
    return result.ok() ? std::string("copied") : result.error();
  });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Permission denied (os error 13)");
  EXPECT_EQ(classify_copy_error(*text), "permission_denied");
  EXPECT_FALSE(fs::exists(dst / "secret.txt"));
}

TEST(CopyWithVersions, PacesWhileTheUserIsActive) {
  TempDir dir;
  const auto source = dir.write("src/p.txt", "p");
  std::vector<double> sleeps;
  CopyEnvironment env;
  env.sleep = [&](std::chrono::duration<double> d) { sleeps.push_back(d.count()); };
  env.active_user_copy_percent = [] { return 10u; };
  BackupTaskStats stats;
  // USER_ACTIVE is global to the process. It is cleared right after the first copy, which makes
  // the second one idle and keeps the state from reaching later tests.
  USER_ACTIVE.store(true);
  auto active = copy_file_with_versions({source, dir / "dst/p.txt", "p.txt"}, 3, stats, env);
  USER_ACTIVE.store(false);
  auto idle = copy_file_with_versions({source, dir / "dst/q.txt", "q.txt"}, 3, stats, env);
  ASSERT_TRUE(active.ok());
  ASSERT_TRUE(idle.ok());
  // One sleep, for the copy made while the user was active; nine times the copy's own time.
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GT(sleeps[0], 0);
  // The cap on a single pause holds here as well, however slow the copy was.
  EXPECT_LE(sleeps[0], 2.0);
}


// A name so long that stem + stamp + ext passes 255 bytes still gets versions: its stem is cut
// and marked, and pruning recognises the cut names.
TEST(CopyWithVersions, LongNamesKeepVersionsThatPruningFinds) {
  TempDir dir;
  // A full version name would need 240 + 1 + 19 + 4 = 264 bytes, nine too many, so the stem has to
  // be shortened.
  const std::string long_name = std::string(240, 'L') + ".txt";
  // Shares its first 240 bytes with long_name. If stems were cut without a mark, both files could
  // end up with the same one.
  const std::string other_name = std::string(240, 'L') + "-other.txt";
  const auto target = dir.write("dst/" + long_name, "v0");
  dir.write("dst/" + other_name, "other");
  const std::vector<std::string> stamps = {"2024.03.07_14.05.09", "2024.03.07_14.05.10",
                                           "2024.03.07_14.05.11", "2024.03.07_14.05.12"};
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const auto source = dir.write("src/" + long_name, "v" + std::to_string(i + 1));
    BackupTaskStats stats;
    auto result = copy_file_with_versions({source, target, long_name}, 3, stats,
                                          fixed_stamp(stamps[i]));
    ASSERT_TRUE(result.ok()) << result.error();
  }
  EXPECT_EQ(read_file(target), "v4");
  // names_in returns a sorted set, so the versions collected here stand in the order of their
  // stamps, oldest first.
  std::vector<std::string> versions;
  for (const auto& name : names_in(dir / "dst")) {
    EXPECT_LE(name.size(), 255u);
    if (name != long_name && name != other_name) versions.push_back(name);
  }
  ASSERT_EQ(versions.size(), 2u);  // max_ver 3 keeps two versions
  EXPECT_EQ(versions[0], version_file_name(long_name, stamps[2]));
  EXPECT_EQ(versions[1], version_file_name(long_name, stamps[3]));
  // Different stems keep the pruning of one file away from the versions of the other.
  EXPECT_NE(version_name_parts(long_name).stem, version_name_parts(other_name).stem);
  EXPECT_TRUE(re2::RE2::PartialMatch(versions[0], version_stamp_regex()));
  EXPECT_EQ(read_file(dir / "dst" / other_name), "other");
}

// Two replacements within one second never overwrite the first version: the second takes the
// next free second. Without max_ver pruning both stay.
TEST(CopyWithVersions, VersionNameClashTakesTheNextFreeSecond) {
  TempDir dir;
  const auto target = dir.write("dst/a.txt", "v0");
  for (int i = 1; i <= 3; ++i) {
    const auto source = dir.write("src/a.txt", "v" + std::to_string(i));
    BackupTaskStats stats;
    // The stamp sits at the last second of a year, so taking the next second must carry through
    // minute, hour, day, month and year. A limit of 10 keeps pruning out of the picture.
    ASSERT_TRUE(copy_file_with_versions({source, target, "a.txt"}, 10, stats,
                                        fixed_stamp("2024.12.31_23.59.59"))
                    .ok());
  }
  EXPECT_EQ(read_file(dir / "dst/a_2024.12.31_23.59.59.txt"), "v0");
  EXPECT_EQ(read_file(dir / "dst/a_2025.01.01_00.00.00.txt"), "v1");
  EXPECT_EQ(read_file(dir / "dst/a_2025.01.01_00.00.01.txt"), "v2");
  EXPECT_EQ(read_file(target), "v3");
}

// Pruning keeps the versions with the newest stamps, whatever their file times say (a restored
// old file carries an old time but is the newest version).
TEST(CopyWithVersions, PruningOrdersByTheStampInTheName) {
  TempDir dir;
  const auto target = dir.write("dst/r.txt", "current");
  const auto newest = dir.write("dst/r_2024.05.01_00.00.00.txt", "newest");
  const auto older = dir.write("dst/r_2024.04.01_00.00.00.txt", "older");
  set_mtime(newest, kBase - 86400 * 400);  // the restored file: a very old time
  set_mtime(older, kBase);
  const auto source = dir.write("src/r.txt", "next");
  BackupTaskStats stats;
  // The limit of 3 keeps two versions, the new June one and May. April goes although its file time
  // is far later than May's.
  ASSERT_TRUE(copy_file_with_versions({source, target, "r.txt"}, 3, stats,
                                      fixed_stamp("2024.06.01_00.00.00"))
                  .ok());
  EXPECT_EQ(names_in(dir / "dst"), (std::set<std::string>{"r.txt", "r_2024.05.01_00.00.00.txt",
                                                          "r_2024.06.01_00.00.00.txt"}));
}

TEST(CopyWithVersions, NamesThatAreNotUtf8AreCopiedAndVersioned) {
  TempDir dir;
  const std::string name = "caf\xe9.txt";  // Latin-1
  const auto target = dir.write("dst/" + name, "old");
  const auto source = dir.write("src/" + name, "new");
  BackupTaskStats stats;
  // The third field of the job differs from the real file name here, yet destination and version
  // are named after the path's raw bytes.
  auto result = copy_file_with_versions({source, target, "cafe.txt"}, 3, stats,
                                        fixed_stamp("2024.03.07_14.05.09"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(dir / "dst" / ("caf\xe9_2024.03.07_14.05.09.txt")), "old");
}

// A source swapped for a link (or a FIFO) after the scan is never read through.
TEST(CopyWithVersions, SourceThatIsNoLongerARegularFileIsNotCopied) {
  TempDir dir;
  // The link's target exists, so a copy that followed the link would find a file to read.
  const auto secret = dir.write("secret.txt", "secret");
  dir.mkdir("src");
  dir.mkdir("dst");
  fs::create_symlink(secret, dir / "src/link.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, so a copy that opened it
  // without precaution would hang this test.
  ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0600), 0);
  for (const std::string name : {"link.txt", "fifo"}) {
    BackupTaskStats stats;
    auto result = copy_file_with_versions({dir / "src" / name, dir / "dst" / name, name}, 3,
                                          stats, fixed_stamp("2024.03.07_14.05.09"));
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_NE(result.error().find("not a regular file"), std::string::npos) << result.error();
  }
  // Refused sources must leave neither a destination nor a temporary file.
  EXPECT_TRUE(names_in(dir / "dst").empty());
}

// A link put in the destination's folder path (before or during the run) fails the file; the
// link's target is never written.
TEST(CopyWithVersions, LinkInTheDestinationPathIsAFailure) {
  TempDir dir;
  const auto outside = dir.mkdir("outside");
  const auto source = dir.write("src/a/b.txt", "b");
  dir.mkdir("dst");
  fs::create_directory_symlink(outside, dir / "dst/a");
  // The last two fields name the source and destination roots. The link lies between the
  // destination root and the file, where a plain open by path would follow it to outside.
  BackupCopyJob job{source, dir / "dst/a/b.txt", "a/b.txt", dir / "src", dir / "dst"};
  BackupTaskStats stats;
  auto result = copy_file_with_versions(job, 3, stats, fixed_stamp("2024.03.07_14.05.09"));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("symbolic link"), std::string::npos) << result.error();
  EXPECT_TRUE(names_in(outside).empty());
}

// A source rewritten while it is copied is copied once more; one that keeps changing fails
// with "changed during copy" and leaves the old destination file and no temporary file.
TEST(CopyWithVersions, SourceChangedDuringCopyIsRetriedOnceThenFails) {
  for (int changes : {1, 2}) {
    SCOPED_TRACE(changes);
    TempDir dir;
    const auto target = dir.write("dst/t.bin", "old");
    const auto source = dir.write("src/t.bin", std::string(1 << 20, 'a'));
    int changed = 0;
    std::uint64_t last_seen = UINT64_MAX;
    CopyEnvironment env = fixed_stamp("2024.03.07_14.05.09");
    // Rewrites the source in place once in each of the first `changes` attempts (same size,
    // new time: a copy ends at the size it was told, so only the time can give it away).
    env.on_chunk = [&](std::uint64_t copied) {
      // The byte count grows within one attempt, so a count that is not above the last one marks a
      // restart. Starting from UINT64_MAX makes the first chunk count as a new attempt too.
      const bool new_attempt = copied <= last_seen;
      last_seen = copied;
      if (new_attempt && changed < changes) {
        ++changed;
        {
          // Opening for input and output does not truncate, so two bytes change and the size
          // stays.
          std::fstream rewrite(source, std::ios::in | std::ios::out | std::ios::binary);
          rewrite << "bb";
        }
        // Set after the inner block has closed the stream, because the write at closing would
        // otherwise replace this time. The added seconds give each rewrite a time of its own.
        set_mtime(source, kBase + changed * 10);
      }
      return true;
    };
    BackupTaskStats stats;
    auto result = copy_file_with_versions({source, target, "t.bin"}, 3, stats, env);
    if (changes == 1) {
      ASSERT_TRUE(result.ok()) << result.error();
      // The retry starts from the rewritten source, so the copy must hold the new bytes and not
      // those of the first attempt.
      EXPECT_EQ(read_file(target), read_file(source));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "changed during copy");
      EXPECT_EQ(read_file(target), "old");
      EXPECT_EQ(names_in(dir / "dst"), (std::set<std::string>{"t.bin"}));
    }
  }
}

TEST(CopyWithVersions, SparseFilesKeepTheirHoles) {
  TempDir dir;
  const auto source = dir / "sparse.bin";
  {
    std::ofstream(source) << "";
  }
  const int fd = ::open(source.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  // Ends exactly at 1 GiB and leaves a hole between the first four and the last four bytes.
  ASSERT_EQ(::pwrite(fd, "tail", 4, (std::int64_t(1) << 30) - 4), 4);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. If the source already takes up its full size, the test
  // could not tell whether holes were kept.
  if (st.st_blocks * 512 >= st.st_size) GTEST_SKIP() << "this file system keeps no holes";
  dir.mkdir("dst");
  BackupTaskStats stats;
  auto result = copy_file_with_versions({source, dir / "dst/sparse.bin", "sparse.bin"}, 3, stats,
                                        fixed_stamp("2024.03.07_14.05.09"));
  ASSERT_TRUE(result.ok()) << result.error();
  struct stat copy {};
  ASSERT_EQ(::stat((dir / "dst/sparse.bin").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_size, st.st_size);
  // The size must match while the space used stays below 1 MiB; a copy that wrote the zeros out
  // would take the whole 1 GiB.
  EXPECT_LT(copy.st_blocks * 512, std::int64_t(1) << 20);
  std::ifstream in(dir / "dst/sparse.bin", std::ios::binary);
  std::string head(4, '\0'), tail(4, '\0');
  in.read(head.data(), 4);
  in.seekg((std::int64_t(1) << 30) - 4);
  in.read(tail.data(), 4);
  EXPECT_EQ(head, "head");
  EXPECT_EQ(tail, "tail");
}

TEST(CopyWithVersions, LeftoverTemporaryFilesOfKilledRunsAreRemoved) {
  TempDir dir;
  dir.write("dst/sub/.a.txt.0badf00d-3.kelvorant.tmp", "leftover");
  dir.write("dst/sub/keep.tmp", "not ours");
  dir.write("dst/sub/a.txt", "a");
  // The count covers just the leftover with the full temporary-name pattern. keep.tmp shares no
  // more than the ending and stays.
  EXPECT_EQ(remove_stale_temp_files(dir / "dst", dir / "dst/sub"), 1u);
  EXPECT_EQ(names_in(dir / "dst/sub"), (std::set<std::string>{"keep.tmp", "a.txt"}));
  // The long suffix alone is not enough; this name lacks the leading dot and the middle part that
  // the removed file has.
  EXPECT_FALSE(is_foreign_backup_temp("a.kelvorant.tmp"));
}

}  // namespace
}  // namespace kel::backup

namespace kel::backup {
namespace {

// Replaces dst/f.txt once per stamp (each with new content "vN") and returns the contents of the
// versions that stay, by stamp. `pause`: between rounds, so that the versions' change times differ.
std::set<std::string> versions_after(TempDir& dir, const std::vector<std::string>& stamps,
                                     std::uint32_t max_ver, bool pause = false) {
  // Round r, counted from 0, writes v(r+1) and turns the content before it, v(r), into the version
  // with stamps[r]. Four stamps therefore make versions v0 to v3.
  dir.write("dst/f.txt", "v0");
  for (std::size_t r = 0; r < stamps.size(); ++r) {
    const auto source = dir.write("src/f.txt", "v" + std::to_string(r + 1));
    BackupTaskStats stats;
    auto result =
        copy_file_with_versions({source, dir / "dst/f.txt", "f.txt"}, max_ver, stats,
                                fixed_stamp(stamps[r]));
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(result.ok()) << result.error();
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::set<std::string> kept;
  for (const auto& name : names_in(dir / "dst"))
    if (name != "f.txt") kept.insert(read_file(dir / "dst" / name));
  return kept;
}

TEST(VersionPruning, KeepsTheVersionsMadeLastWhenTheClockIsPutBack) {
  struct Case {
    const char* label;
    std::vector<std::string> stamps;
    std::set<std::string> kept;  // the contents the kept versions hold
  };
  // Each case keeps three versions. In the second, v0 to v2 carry stamps of the 11th, and v3 and
  // v4 those of the 10th; by stamps alone v3 and v4 would be dropped as oldest, but v2, v3 and v4
  // must stay.
  const std::vector<Case> cases = {
      {"steady clock",
       {"2026.03.10_10.00.00", "2026.03.10_10.01.00", "2026.03.10_10.02.00", "2026.03.10_10.03.00"},
       {"v1", "v2", "v3"}},
      // Made while the clock ran a day ahead, then after it was put right: the versions made
      // since stay, each new one included, and the day-ahead ones go first.
      {"clock put back a day",
       {"2026.03.11_10.00.00", "2026.03.11_10.01.00", "2026.03.11_10.02.00", "2026.03.10_10.00.00",
        "2026.03.10_10.01.00"},
       {"v2", "v3", "v4"}},
      {"every run after the clock was put back",
       {"2026.03.11_10.00.00", "2026.03.11_10.01.00", "2026.03.11_10.02.00", "2026.03.11_10.03.00",
        "2026.03.10_10.00.00", "2026.03.10_10.01.00", "2026.03.10_10.02.00",
        "2026.03.10_10.03.00"},
       {"v5", "v6", "v7"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(versions_after(dir, c.stamps, 4), c.kept) << c.label;
  }
}

TEST(VersionPruning, TheRepeatedHourIsOrderedByWhenTheVersionsWereMade) {
  const char* old_tz = std::getenv("TZ");
  // Copied at once, since the pointer from getenv may no longer be valid after setenv. Later
  // old_tz is just compared with null.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 2026-10-25: 02:00 to 03:00 comes twice. Two runs in the first pass of the hour, two in the
  // second; by their stamps alone the first pass's 02.40 would look newest.
  TempDir dir;
  // The versions are v0 at 02.20, v1 at 02.40, v2 at 02.10 and v3 at 02.30, with room for two.
  // Stamps alone would keep v1 and v3. The pause of 30 ms between rounds lets the change times
  // show the true order.
  const auto kept = versions_after(
      dir, {"2026.10.25_02.20.00", "2026.10.25_02.40.00", "2026.10.25_02.10.00",
            "2026.10.25_02.30.00"},
      3, true);
  // The time zone belongs to the whole process, so it is put back, or unset if there was none,
  // before the check below.
  if (old_tz != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(kept, (std::set<std::string>{"v2", "v3"}));
}

TEST(VersionPruning, ExcessVersionsOfAnUnchangedFileGoWhenItsFolderIsListed) {
  TempDir dir;
  dir.write("dst/quiet.txt", "q");
  for (int i = 0; i < 5; ++i)
    dir.write(fmt::format("dst/quiet_2024.03.07_14.05.0{}.txt", i), fmt::format("q{}", i));
  dir.write("dst/busy.txt", "b0");
  const auto source = dir.write("src/busy.txt", "b1");
  // The shelf makes the copy of busy.txt list the whole folder, and that listing also prunes
  // quiet.txt, which is not copied here. With max_ver 3 its versions 0 to 2 go and 3 and 4 stay.
  VersionShelf shelf;
  auto env = fixed_stamp("2024.03.07_15.00.00");
  env.versions = &shelf;
  BackupTaskStats stats;
  ASSERT_TRUE(copy_file_with_versions({source, dir / "dst/busy.txt", "busy.txt"}, 3, stats, env).ok());
  EXPECT_EQ(names_in(dir / "dst"),
            (std::set<std::string>{"busy.txt", "busy_2024.03.07_15.00.00.txt", "quiet.txt",
                                   "quiet_2024.03.07_14.05.03.txt",
                                   "quiet_2024.03.07_14.05.04.txt"}));
}

TEST(UpToDate, TimesCompareAtThePrecisionTheDestinationKeeps) {
  struct Case {
    const char* label;
    std::int64_t source_sec;
    std::uint32_t source_nsec;
    std::int64_t destination_sec;
    std::uint32_t destination_nsec;
    // The smallest time step the destination keeps, in nanoseconds; 0 means it is not known.
    std::int64_t step;
    bool same;
  };
  constexpr std::int64_t ns = 1, fat = 2'000'000'000;
  // kBase is odd, so a two-second step rounds it down to kBase - 1, while kBase + 2 rounds to
  // kBase + 1 and differs. A destination with zero nanoseconds matches on the second even with a
  // step of 1. Rounding to milliseconds applies just where the step is unknown: the same pair of
  // times is equal with step 0 and different with step 1.
  const std::vector<Case> cases = {
      {"equal to the nanosecond", kBase, 5, kBase, 5, ns, true},
      {"same second, other nanoseconds", kBase, 900'000'000, kBase, 100'000'000, ns, false},
      {"same minute", kBase + 20, 0, kBase, 0, ns, false},
      {"a destination that keeps whole seconds", kBase, 900'000'000, kBase, 0, ns, true},
      {"FAT: the even second below", kBase, 500'000'000, kBase - 1, 0, fat, true},
      {"FAT: two seconds on", kBase + 2, 0, kBase - 1, 0, fat, false},
      {"NTFS: 100 ns steps", kBase, 123'456'789, kBase, 123'456'700, 100, true},
      {"unknown: milliseconds kept", kBase, 123'456'789, kBase, 123'000'000, 0, true},
      {"unknown: another millisecond", kBase, 123'456'789, kBase, 124'000'000, 0, false},
      {"known nanosecond system: no millisecond rounding", kBase, 123'456'789, kBase, 123'000'000,
       ns, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_modified_time(c.source_sec, c.source_nsec, c.destination_sec,
                                 c.destination_nsec, c.step),
              c.same)
        << c.label;
}

TEST(VersionPruning, AReplacementWithTheSameContentMakesNoVersion) {
  TempDir dir;
  dir.write("dst/f.txt", "same");
  set_mtime(dir / "dst/f.txt", kBase);
  const auto source = dir.write("src/f.txt", "same");
  // The times differ so that content is the one thing the two files have in common.
  set_mtime(source, kBase + 60);
  BackupTaskStats stats;
  auto result = copy_file_with_versions({source, dir / "dst/f.txt", "f.txt"}, 3, stats,
                                        fixed_stamp("2024.03.07_15.00.00"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(names_in(dir / "dst"), (std::set<std::string>{"f.txt"}));
  EXPECT_EQ(stats.version_created_count, 0u);
  // Although no version is made, the destination still takes over the source's time.
  EXPECT_EQ(mtime_of(dir / "dst/f.txt"), kBase + 60);
}

}  // namespace
}  // namespace kel::backup
