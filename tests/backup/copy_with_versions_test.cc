#include "backup/copy_with_versions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "backup/copy_failure.h"
#include "backup/os_faults.h"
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

void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  fs::last_write_time(
      p, std::chrono::file_clock::from_sys(sys_seconds(std::chrono::seconds(unix_seconds))));
}

std::int64_t mtime_of(const fs::path& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch())
      .count();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

CopyEnvironment fixed_stamp(std::string stamp) {
  CopyEnvironment env;
  env.version_stamp = [stamp] { return stamp; };
  env.sleep = [](std::chrono::duration<double>) { ADD_FAILURE() << "no pacing expected"; };
  return env;
}

TEST(VersionNames, SplitAndNameFollowTheLastDot) {
  struct Case {
    std::string name, version;
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report_2024.03.07_14.05.09.pdf"},
      {"archive.tar.gz", "archive.tar_2024.03.07_14.05.09.gz"},
      {"README", "README_2024.03.07_14.05.09"},
      {".gitignore", ".gitignore_2024.03.07_14.05.09"},
      {"photo.\xff", "photo_2024.03.07_14.05.09"},  // an extension that is not text is dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_file_name(c.name, "2024.03.07_14.05.09"), c.version) << c.name;
  }
}

TEST(VersionNames, PatternIsAnchoredAndCaseSensitive) {
  const re2::RE2 pattern(version_name_pattern(split_file_name("report.pdf")));
  ASSERT_TRUE(pattern.ok());
  EXPECT_TRUE(re2::RE2::FullMatch("report_2024.03.07_14.05.09.pdf", pattern));
  EXPECT_FALSE(re2::RE2::FullMatch("Report_2024.03.07_14.05.09.pdf", pattern));
  EXPECT_FALSE(re2::RE2::FullMatch("my_report_2024.03.07_14.05.09.pdf", pattern));
  EXPECT_FALSE(re2::RE2::FullMatch("report_2024.03.07_14.05.09.pdfx", pattern));
  // Characters special to the pattern engine stand for themselves.
  const re2::RE2 odd(version_name_pattern(split_file_name("a+(b).c")));
  EXPECT_TRUE(re2::RE2::FullMatch("a+(b)_2024.03.07_14.05.09.c", odd));
  EXPECT_FALSE(re2::RE2::FullMatch("aa(b)_2024.03.07_14.05.09.c", odd));

  EXPECT_TRUE(re2::RE2::PartialMatch("notes_2023.01.02_03.04.05_old.txt", version_stamp_regex()));
  EXPECT_FALSE(re2::RE2::PartialMatch("notes_2023.01.02.txt", version_stamp_regex()));
}

TEST(PathLimit, NamesAndWholePaths) {
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  std::string path4095 = "/";
  while (path4095.size() + 201 <= 4095) path4095 += std::string(200, 'p') + "/";
  path4095 += std::string(4095 - path4095.size(), 'f');
  ASSERT_EQ(path4095.size(), 4095u);
  EXPECT_FALSE(exceeds_path_limit("/data/" + name255));
  EXPECT_TRUE(exceeds_path_limit("/data/" + name256));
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

TEST(CopyWithVersions, NewFileIsCopiedWithItsTimeAndNothingCounted) {
  TempDir dir;
  const auto source = dir.write("src/a/b.txt", "hello");
  set_mtime(source, kBase);
  const fs::path target = dir / "dst/a/deep/b.txt";
  BackupTaskStats stats;
  auto result = copy_file_with_versions({source, target, "a/b.txt"}, 3, stats, fixed_stamp("x"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(read_file(target), "hello");
  EXPECT_EQ(mtime_of(target), kBase);
  EXPECT_EQ(stats.version_created_count, 0u);
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"b.txt"});
}

// Which files remain after one replacement, for each version count, with two older versions and
// two look-alikes that are not versions of the file.
TEST(CopyWithVersions, ReplacementKeepsNewestVersionsUpToTheCount) {
  struct Case {
    std::uint32_t max_ver;
    std::set<std::string> remaining;
    std::uint64_t versions_counted;
  };
  const std::set<std::string> always = {"report.pdf", "Report_2020.01.01_00.00.00.pdf",
                                        "my_report_2020.01.01_00.00.00.pdf"};
  auto with = [&](std::set<std::string> extra) {
    extra.insert(always.begin(), always.end());
    return extra;
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE("maxVer " + std::to_string(c.max_ver));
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
    auto result = copy_file_with_versions({source, target, "report.pdf"}, c.max_ver, stats,
                                          fixed_stamp("2024.03.07_14.05.09"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(*result);
    EXPECT_EQ(names_in(dir / "dst"), c.remaining);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mtime_of(target), kBase + 600);
    EXPECT_EQ(stats.version_created_count, c.versions_counted);
    if (c.max_ver >= 2) EXPECT_EQ(read_file(dir / "dst/report_2024.03.07_14.05.09.pdf"), "old");
  }
}

TEST(CopyWithVersions, VersionWithUnreadableTimeIsPrunedFirst) {
  TempDir dir;
  const auto source = dir.write("src/f.txt", "new");
  const auto target = dir.write("dst/f.txt", "old");
  set_mtime(dir.write("dst/f_2023.01.01_00.00.00.txt", "v1"), kBase - 60);
  // A dangling link matches the pattern but its time cannot be read: it counts as minute 0.
  fs::create_symlink(dir / "nowhere", dir / "dst/f_2025.01.01_00.00.00.txt");
  BackupTaskStats stats;
  auto result = copy_file_with_versions({source, target, "f.txt"}, 3, stats,
                                        fixed_stamp("2024.03.07_14.05.09"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(names_in(dir / "dst"), (std::set<std::string>{"f.txt", "f_2023.01.01_00.00.00.txt",
                                                          "f_2024.03.07_14.05.09.txt"}));
}

TEST(CopyWithVersions, TwoReplacementsInOneSecondLeaveOneVersion) {
  TempDir dir;
  const auto target = dir.write("dst/a.txt", "first");
  BackupTaskStats stats;
  const auto env = fixed_stamp("2024.03.07_14.05.09");
  const auto s1 = dir.write("src1/a.txt", "second");
  const auto s2 = dir.write("src2/a.txt", "third");
  ASSERT_TRUE(copy_file_with_versions({s1, target, "a.txt"}, 3, stats, env).ok());
  ASSERT_TRUE(copy_file_with_versions({s2, target, "a.txt"}, 3, stats, env).ok());
  EXPECT_EQ(names_in(dir / "dst"), (std::set<std::string>{"a.txt", "a_2024.03.07_14.05.09.txt"}));
  EXPECT_EQ(read_file(dir / "dst/a_2024.03.07_14.05.09.txt"), "second");
  EXPECT_EQ(read_file(target), "third");
  EXPECT_EQ(stats.version_created_count, 2u);
}

// The previous destination survives every failure before the new file is in place, and no
// temporary file is left behind.
TEST(CopyWithVersions, FailedCopyLeavesThePreviousDestinationIntact) {
  TempDir dir;
  const std::string big(3 << 20, 'x');
  const auto source = dir.write("src/data.bin", big);
  const auto target = dir.write("dst/data.bin", "precious");

  struct Case {
    std::string name;
    std::function<CopyEnvironment()> env;
    std::uint64_t size_limit;  // 0: none
    std::string category;
  };
  const std::vector<Case> cases = {
      {"interrupted mid-copy",
       [] {
         auto env = fixed_stamp("2024.03.07_14.05.09");
         env.on_chunk = [](std::uint64_t) { return false; };
         return env;
       },
       0, "copy_error"},
      {"destination full (file-size limit)", [] { return fixed_stamp("2024.03.07_14.05.09"); },
       std::uint64_t{1} << 20, "copy_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t max_ver : {1u, 3u}) {
      BackupTaskStats stats;
      Result<bool> result = false;
      {
        std::optional<testing::ScopedFileSizeLimit> limit;
        if (c.size_limit != 0) {
          limit.emplace(c.size_limit);
          ASSERT_TRUE(limit->ok());
        }
        result = copy_file_with_versions({source, target, "data.bin"}, max_ver, stats, c.env());
      }
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
      EXPECT_EQ(classify_copy_error(result.error()), c.category) << result.error();
      EXPECT_EQ(read_file(target), "precious");
      EXPECT_EQ(names_in(dir / "dst"), std::set<std::string>{"data.bin"});
    }
  }
}

TEST(CopyWithVersions, ANameThatAppearsDuringTheCopyIsNotOverwritten) {
  TempDir dir;
  const auto source = dir.write("src/n.txt", std::string(1 << 20, 'a'));
  const fs::path target = dir / "dst/n.txt";
  auto env = fixed_stamp("2024.03.07_14.05.09");
  env.on_chunk = [&](std::uint64_t) {
    if (!fs::exists(target)) dir.write("dst/n.txt", "someone else's");
    return true;
  };
  BackupTaskStats stats;
  auto result = copy_file_with_versions({source, target, "n.txt"}, 3, stats, env);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(target), "someone else's");
  EXPECT_EQ(names_in(dir / "dst"), std::set<std::string>{"n.txt"});
}

TEST(CopyWithVersions, FailuresAreClassified) {
  TempDir dir;
  const auto target = dir.write("dst/t.txt", "old");
  dir.mkdir("src/folder");
  dir.mkdir("dst/folder");
  const auto source = dir.write("src/t.txt", "new");

  // A version name past the name limit: the old file stays where it was.
  const std::string long_name = std::string(240, 'L') + ".txt";
  const auto long_target = dir.write("dst/" + long_name, "old-long");
  const auto long_source = dir.write("src/" + long_name, "new-long");

  struct Case {
    std::string name;
    BackupCopyJob job;
    std::string category;
    std::string expect_target;
  };
  const std::vector<Case> cases = {
      {"missing source", {dir / "src/none.txt", target, "t.txt"}, "copy_error", "old"},
      {"source is a folder", {dir / "src/folder", target, "t.txt"}, "copy_error", "old"},
      {"destination is a folder", {source, dir / "dst/folder", "folder"}, "copy_error", ""},
      {"version name too long", {long_source, long_target, long_name}, "path_too_long", "old-long"},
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
  EXPECT_EQ(names_in(dir / "dst"), (std::set<std::string>{"t.txt", "folder", long_name}));
}

TEST(CopyWithVersions, UnreadableSourceIsPermissionDenied) {
  TempDir dir;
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
  USER_ACTIVE.store(true);
  auto active = copy_file_with_versions({source, dir / "dst/p.txt", "p.txt"}, 3, stats, env);
  USER_ACTIVE.store(false);
  auto idle = copy_file_with_versions({source, dir / "dst/q.txt", "q.txt"}, 3, stats, env);
  ASSERT_TRUE(active.ok());
  ASSERT_TRUE(idle.ok());
  // One sleep, for the copy made while the user was active; nine times the copy's own time.
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GT(sleeps[0], 0);
  EXPECT_LE(sleeps[0], 2.0);
}

}  // namespace
}  // namespace kel::backup
