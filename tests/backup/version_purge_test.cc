/*
 * Runs the two ways of removing old versions on real temp trees and compares the files that
 * remain. The purge keeps a limited number of layers for each file, while the cleanup takes the
 * oldest version of each group, even if it is the last. Both rank versions by modification time,
 * not by the stamp in the name, so the trees are built with chosen times. The log folder is
 * process-wide and is set and cleared around each purge or cleanup test.
 */
#include "backup/version_purge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "shared/central_log.h"
#include "support/temp_dir.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using kel::testing::read_file;
using kel::testing::TempDir;

TEST(VersionBaseName, RecognisesStampedNames) {
  // Only a stamp directly before the last extension counts, and only one is taken off: a name
  // stamped twice gives the name stamped once. In data_..tar.gz style names the stamp is followed
  // by .tar, so they are no versions. An empty base name is a valid result and differs from
  // nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"report_2024.03.07_14.05.09.pdf", "report.pdf"},
      {"archive.tar_2024.03.07_14.05.09.gz", "archive.tar.gz"},
      {"README_2024.03.07_14.05.09", "README"},
      {"photo_2024.01.01_00.00.00_2024.02.02_00.00.00.jpg", "photo_2024.01.01_00.00.00.jpg"},
      {"data_2024.03.07_14.05.09.tar.gz", std::nullopt},
      {"report.pdf", std::nullopt},
      {"report_2024.3.07_14.05.09.pdf", std::nullopt},
      {"_2024.03.07_14.05.09", ""},
      {"bad\xff_2024.03.07_14.05.09.txt", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(version_base_name(name), want) << name;
}

// Files with modification times a given number of minutes after a fixed moment.
class VersionTree {
 public:
  fs::path file(const std::string& rel, int minute) {
    auto p = dir_.write(rel, rel);
    // The fixed starting moment keeps the tests independent of the clock; only the distance in
    // minutes between files matters.
    fs::last_write_time(
        p, fs::file_time_type(std::chrono::hours(24 * 365 * 54)) + std::chrono::minutes(minute));
    return p;
  }
  // Every file below the root, as "/"-joined relative paths.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_.path())) {
      // Folders are left out, so the comparison is the same whether or not an emptied folder stays
      // behind.
      if (!e.is_directory()) out.insert(fs::relative(e.path(), dir_.path()).generic_string());
    }
    return out;
  }
  std::string root() const { return dir_.path().string(); }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The day must be 1 to 9, because the zero before it is fixed: 10 would give 010, which is not a
// stamp.
std::string stamped(const std::string& stem, int day, const std::string& ext) {
  return stem + "_2024.01.0" + std::to_string(day) + "_00.00.00" + ext;
}

class VersionPurge : public ::testing::Test {
 protected:
  void SetUp() override { set_central_log_folder(log_dir_.path()); }
  void TearDown() override { set_central_log_folder({}); }
  std::string log() const { return read_file(central_log_path()); }

  TempDir log_dir_;
};

TEST_F(VersionPurge, KeepsTheNewestLayersOfEachFile) {
  struct Case {
    std::uint32_t max_ver;
    bool base;
    int versions;
    std::vector<int> kept;  // days of the versions that stay (day n has minute n)
  };
  // The current file takes one of the max_ver layers: with a limit of 3 and four versions, days 4
  // and 3 stay if it exists, and 4, 3 and 2 if it does not. A limit of 0 gives the same results as
  // 1, so without a current file the newest version still survives.
  const Case cases[] = {
      {3, true, 4, {4, 3}}, {3, false, 3, {1, 2, 3}}, {3, false, 4, {4, 3, 2}},
      {0, true, 3, {}},     {1, true, 3, {}},         {1, false, 3, {3}},
      {0, false, 2, {2}},   {5, true, 3, {1, 2, 3}},  {2, true, 2, {2}},
  };
  for (const auto& c : cases) {
    VersionTree tree;
    std::set<std::string> want;
    if (c.base) {
      tree.file("docs/a.txt", 100);
      want.insert("docs/a.txt");
    }
    for (int d = 1; d <= c.versions; ++d) tree.file("docs/" + stamped("a", d, ".txt"), d);
    for (int d : c.kept) want.insert("docs/" + stamped("a", d, ".txt"));
    auto removed = purge_redundant_versions({tree.root()}, c.max_ver);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(tree.files(), want) << "max_ver " << c.max_ver << " base " << c.base;
    EXPECT_EQ(*removed, c.versions - c.kept.size());
  }
}

TEST_F(VersionPurge, TwoFilesWithThreeVersionLayersAcrossTwoDestinations) {
  VersionTree one, two;
  for (auto* tree : {&one, &two}) {
    tree->file("a.txt", 100);
    tree->file("sub/b", 100);
    for (int d = 1; d <= 3; ++d) {
      tree->file(stamped("a", d, ".txt"), d);
      tree->file("sub/" + stamped("b", d, ""), 10 - d);  // b's oldest has the highest day
    }
  }
  // The empty path and the missing folder are skipped without an error and do not stop the purge
  // before it reaches the last tree.
  auto removed = purge_redundant_versions({one.root(), "", one.root() + "/missing", two.root()}, 2);
  ASSERT_TRUE(removed.ok()) << removed.error();
  // With a limit of 2, the current file and one version stay, so two of three versions go. Two
  // files in each of two trees make 2 * 2 * 2 = 8.
  EXPECT_EQ(*removed, 8u);
  // For b, day 1 has minute 9 and is the newest by time, so it stays although its stamp is the
  // earliest.
  const std::set<std::string> want = {"a.txt", stamped("a", 3, ".txt"), "sub/b",
                                      "sub/" + stamped("b", 1, "")};
  EXPECT_EQ(one.files(), want);
  EXPECT_EQ(two.files(), want);
  // The logged number is the sum over the destinations, not the count of one tree.
  EXPECT_NE(log().find("] PURGE VERSION: removed 8 redundant historic layers\n"), std::string::npos)
      << log();
}

TEST_F(VersionPurge, NothingToPurgeStillLogsZero) {
  auto removed = purge_redundant_versions({}, 3);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0u);
  EXPECT_NE(log().find("PURGE VERSION: removed 0 redundant historic layers"), std::string::npos);
}

TEST_F(VersionPurge, CleanupTakesTheOldestOfEveryGroupEvenTheLast) {
  VersionTree tree;
  tree.file("a.txt", 100);
  for (int d = 1; d <= 3; ++d) tree.file(stamped("a", d, ".txt"), d);
  tree.file("deep/er/" + stamped("solo", 5, ".bin"), 5);  // no base file, one version
  tree.file("deep/c.txt", 100);

  auto msg = delete_oldest_version_layer(tree.root());
  ASSERT_TRUE(msg.ok()) << msg.error();
  // The two files are day 1 of a.txt and the only version of solo.bin. Groups are formed across
  // the whole tree, and one is taken from each.
  EXPECT_EQ(*msg,
            "Deleted the oldest historical layer: 2 file(s) removed from " + tree.root() + ".");
  EXPECT_EQ(tree.files(), (std::set<std::string>{"a.txt", stamped("a", 2, ".txt"),
                                                 stamped("a", 3, ".txt"), "deep/c.txt"}));
  EXPECT_NE(log().find("CAPACITY CLEANUP: removed 2 oldest historical files from " + tree.root()),
            std::string::npos);

  // Only the group of a.txt is left, so these rounds remove day 2 and then day 3, one file each.
  for (int round = 2; round <= 3; ++round) {
    auto again = delete_oldest_version_layer(tree.root());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again,
              "Deleted the oldest historical layer: 1 file(s) removed from " + tree.root() + ".");
  }
  auto last = delete_oldest_version_layer(tree.root());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, "No historical version was found to delete.");
  EXPECT_EQ(tree.files(), (std::set<std::string>{"a.txt", "deep/c.txt"}));
  // A folder that exists but holds no versions still gets a log line, with a count of 0.
  EXPECT_NE(log().find("CAPACITY CLEANUP: removed 0 oldest historical files from " + tree.root()),
            std::string::npos);
}

TEST_F(VersionPurge, CleanupOfAMissingFolderWritesNoLogLine) {
  TempDir dir;
  auto msg = delete_oldest_version_layer((dir / "nope").string());
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(*msg, "No historical version was found to delete.");
  EXPECT_EQ(log(), "");
}

TEST_F(VersionPurge, EqualMinutesKeepTheWalkOrder) {
  VersionTree tree;
  tree.file(stamped("x", 1, ".txt"), 7);
  tree.file(stamped("x", 2, ".txt"), 7);
  std::vector<std::string> walk_order;
  // The order of a directory walk is unspecified, so it is read from the folder before anything is
  // removed.
  for (auto& e : fs::directory_iterator(tree.path())) walk_order.push_back(e.path().filename());

  // The purge changes the first tree, so the cleanup gets its own. Its walk order is read
  // separately because it may differ.
  VersionTree copy;
  copy.file(stamped("x", 1, ".txt"), 7);
  copy.file(stamped("x", 2, ".txt"), 7);
  std::vector<std::string> copy_order;
  for (auto& e : fs::directory_iterator(copy.path())) copy_order.push_back(e.path().filename());

  // The purge keeps the one met first; the cleanup removes the one met first.
  ASSERT_TRUE(purge_redundant_versions({tree.root()}, 1).ok());
  EXPECT_EQ(tree.files(), std::set<std::string>{walk_order[0]});
  ASSERT_TRUE(delete_oldest_version_layer(copy.root()).ok());
  EXPECT_EQ(copy.files(), std::set<std::string>{copy_order[1]});
}

TEST_F(VersionPurge, LinksToFilesCountForThePurgeButNotForTheCleanup) {
  VersionTree tree;
  auto target = tree.file("elsewhere/target.dat", 1);
  fs::create_directories(tree.path() / "d");
  // The time of a link is read through to its target, so this version counts as minute 1.
  fs::create_symlink(target, tree.path() / "d" / stamped("f", 1, ".dat"));
  tree.file("d/" + stamped("f", 2, ".dat"), 2);
  // A link to a folder is never walked into.
  tree.file("outside/" + stamped("z", 1, ".txt"), 1);
  tree.file("outside/" + stamped("z", 2, ".txt"), 2);

  TempDir walk_root;
  // If the walk followed this link, a limit of 1 would remove day 1 of z in the outside folder.
  fs::create_directory_symlink(tree.path() / "outside", walk_root / "linked");
  ASSERT_TRUE(purge_redundant_versions({walk_root.path().string()}, 1).ok());
  EXPECT_TRUE(fs::exists(tree.path() / "outside" / stamped("z", 1, ".txt")));

  // The link is older, yet day 2 is removed: the cleanup passes over links, which leaves day 2 as
  // its only candidate.
  auto cleaned = delete_oldest_version_layer((tree.path() / "d").string());
  ASSERT_TRUE(cleaned.ok());
  EXPECT_TRUE(fs::is_symlink(tree.path() / "d" / stamped("f", 1, ".dat")));
  EXPECT_FALSE(fs::exists(tree.path() / "d" / stamped("f", 2, ".dat")));

  // Now the purge has two layers to rank, the link at minute 1 and day 3 at minute 3. The link
  // goes, and its target must remain.
  tree.file("d/" + stamped("f", 3, ".dat"), 3);
  ASSERT_TRUE(purge_redundant_versions({(tree.path() / "d").string()}, 1).ok());
  EXPECT_FALSE(fs::is_symlink(tree.path() / "d" / stamped("f", 1, ".dat")));
  EXPECT_TRUE(fs::exists(target));
}

}  // namespace
}  // namespace kel::backup
