/*
 * Lists real folders and checks the name, kind, size and time reported for the entries. Links are
 * reported as links and never entered, even when the listed path is itself one. A second test
 * fills a folder with many long names to check that none is lost, repeated or altered when the
 * listing takes several reads.
 */
#include "platform/dir_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"

namespace kel::platform {
namespace {

TEST(DirList, KindsSizesAndLinksNotFollowed) {
  kel::testing::TempDir tmp;
  tmp.write("d/file.txt", "hello");
  tmp.mkdir("d/sub");
  tmp.mkdir("outside");
  std::filesystem::create_directory_symlink(tmp / "outside", tmp / "d/link");
  std::vector<DirEntry> entries;
  ASSERT_FALSE(list_folder(tmp / "d", entries, true).has_value());
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  // Sorted by name the entries are file.txt, link and sub; the folder itself promises no order.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "file.txt");
  EXPECT_EQ(entries[0].kind, EntryKind::file);
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_TRUE(entries[0].stat_ok);
  EXPECT_GT(entries[0].modified_sec, 0);
  EXPECT_EQ(entries[1].kind, EntryKind::symlink);
  EXPECT_EQ(entries[2].kind, EntryKind::folder);

  std::vector<DirEntry> none;
  EXPECT_TRUE(list_folder(tmp / "missing", none, true).has_value());
  EXPECT_TRUE(list_folder(tmp / "d/link", none, true).has_value());  // a link is not opened
  EXPECT_TRUE(is_real_directory(tmp / "d/sub"));
  EXPECT_FALSE(is_real_directory(tmp / "d/link"));
  EXPECT_TRUE(modified_seconds(tmp / "d").has_value());
}

// More names than one read of the folder returns, long and with bytes that are no text: every
// one comes back once, exactly as written.
TEST(DirList, AFolderLargerThanOneReadComesBackWhole) {
  kel::testing::TempDir tmp;
  const auto dir = tmp.mkdir("big");
  std::vector<std::string> made;
  for (int i = 0; i < 600; ++i) {
    std::string name = std::to_string(i) + std::string(200, 'n');
    // Every third name also gets a newline, a backslash and the byte 0xff, which is not valid
    // UTF-8. The longest name is 3 + 200 + 3 = 206 bytes, still below the usual limit of 255.
    if (i % 3 == 0) name += "\n\\\xff";
    made.push_back(name);
    tmp.write("big/" + name, "x");
  }
  std::vector<DirEntry> entries;
  ASSERT_FALSE(list_folder(dir, entries, true).has_value());
  std::vector<std::string> listed;
  for (const auto& e : entries) {
    EXPECT_EQ(e.kind, EntryKind::file) << e.name;
    EXPECT_EQ(e.size, 1u) << e.name;
    listed.push_back(e.name);
  }
  std::sort(listed.begin(), listed.end());
  std::sort(made.begin(), made.end());
  // Comparing sorted lists instead of sets also catches a name that is returned twice.
  EXPECT_EQ(listed, made);
}

}  // namespace
}  // namespace kel::platform
