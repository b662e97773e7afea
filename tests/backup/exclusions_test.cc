/*
 * Checks how user patterns are merged with the defaults and how the resulting list decides on
 * paths. build_exclusion_list makes the list once; matches_exclusion and is_skipped_source_file
 * then take it with a root and a path. Both judge what lies below the root, so a root that itself
 * sits in a folder named Logs is still scanned.
 */
#include "backup/exclusions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::backup {
namespace {

TEST(ExclusionsTest, RunListAddsTrimmedUserPatternsOnce) {
  const std::vector<std::string> user = {" thumbs.db ", "Thumbs.DB", "*.bak",         "*.BAK",
                                         "   ",         "",          "  My Folder  ", "logs"};
  // The 19 defaults come first, in their own order. Of the eight user texts two are added: blanks
  // go, thumbs.db and logs are in the defaults already, and *.BAK repeats *.bak but for case. 19 +
  // 2 = 21, with the first spelling kept.
  const ExclusionList list = build_exclusion_list(user);
  ASSERT_EQ(list.size(), 21u);
  EXPECT_TRUE(std::equal(default_exclusion_patterns().begin(), default_exclusion_patterns().end(),
                         list.begin()));
  EXPECT_EQ(list[19], "*.bak");
  EXPECT_EQ(list[20], "My Folder");
}

TEST(ExclusionsTest, PathBelowRoot) {
  EXPECT_EQ(path_below_root("/home/u/src", "/home/u/src"), "");
  EXPECT_EQ(path_below_root("/home/u/src/", "/home/u/src/a/b.txt"), "a/b.txt");
  // A shared text prefix is not enough: srcx is not inside src, so the path comes back whole.
  EXPECT_EQ(path_below_root("/home/u/src", "/home/u/srcx/a"), "/home/u/srcx/a");
}

TEST(ExclusionsTest, ScanDecisions) {
  const ExclusionList list =
      build_exclusion_list({"  projects/old ", "PROJECTS/OLD", "~tmp", "Projects\\Old"});
  // De-duplication compares the texts, so the backslash spelling is a pattern of its own.
  ASSERT_EQ(list.size(), 22u);
  struct Case {
    std::string root, path;
    bool folder_excluded;  // matches_exclusion
    bool file_skipped;     // is_skipped_source_file
  };
  // Plain names match a whole path part in either case, so a/logs is out and Blogs stays. A
  // matching folder takes its contents along, as cache.tmp/x.txt shows. The two results differ for
  // names that hold a date and a time: only the file check skips those, and a date alone is not
  // enough.
  const std::vector<Case> cases = {
      {"/data/src", "/data/src/Logs/x", true, true},
      {"/data/src", "/data/src/a/Logs/b", true, true},
      {"/data/src", "/data/src/a/logs", true, true},
      {"/data/src", "/data/src/Blogs/x", false, false},
      {"/data/src", "/data/src/Catalogs", false, false},
      {"/data/src", "/data/src/changelogs.txt", false, false},
      {"/home/u/Logs/project", "/home/u/Logs/project/a.txt", false, false},
      {"/home/u/Logs/project", "/home/u/Logs/project", false, false},
      {"/home/u/Blogs", "/home/u/Blogs/post.md", false, false},
      {"/mnt/FOUND.000", "/mnt/FOUND.000/x", false, false},
      {"/data/src", "/data/src/FOUND.000/x", true, true},
      {"/data/src", "/data/src/Foundation/deep/x", false, false},
      {"/data/src", "/data/src/report.tmp", true, true},
      {"/data/src", "/data/src/cache.tmp/x.txt", true, true},
      {"/data/src", "/data/src/report.tmpl", false, false},
      {"/data/src", "/data/src/~$budget.xlsx", true, true},
      {"/data/src", "/data/src/._photo.jpg", true, true},
      {"/data/src", "/data/src/desktop.ini", true, true},
      {"/data/src", "/data/src/desktop.ini.bak", false, false},
      {"/data/src", "/data/src/photo_2023.01.02_03.04.05.jpg", false, true},
      {"/data/src", "/data/src/notes_2023.01.02_03.04.05_old.txt", false, true},
      {"/data/src", "/data/src/photo_2023.01.02.jpg", false, false},
      {"/data/src", "/data/src/bad\xff.txt", false, false},  // names are bytes
      {"/data/src", "/data/src/work/Projects/Old/a.txt", true, true},
      {"/data/src", "/data/src/work/Projects/Older/a.txt", false, false},
      {"/data/src", "/data/src/~tmp/a.txt", true, true},
      {"/data/src", "/data/src/x/kelVORANT_Central.log", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_exclusion(c.root, c.path, list), c.folder_excluded) << c.path;
    EXPECT_EQ(is_skipped_source_file(c.root, c.path, list), c.file_skipped) << c.path;
  }
}

TEST(ExclusionsTest, StarExcludesEverythingEvenTheRoot) {
  // Below itself the root leaves an empty text, and a lone star matches that too.
  const ExclusionList list = build_exclusion_list({"*"});
  EXPECT_TRUE(matches_exclusion("/data/src", "/data/src", list));
  EXPECT_TRUE(is_skipped_source_file("/data/src", "/data/src/a/b.txt", list));
}

TEST(ExclusionsTest, WildcardWithSlashLeavesOutOnlyThatFoldersOwnFiles) {
  // With a star and a slash the pattern has to cover the whole text below the root: a/cache fits,
  // a/cache/sub does not. Without a star, projects/old also matched in the middle of a path.
  const ExclusionList list = build_exclusion_list({"*/cache"});
  EXPECT_TRUE(matches_exclusion("/r", "/r/a/cache", list));
  EXPECT_FALSE(matches_exclusion("/r", "/r/a/cache/sub", list));
}

}  // namespace
}  // namespace kel::backup
