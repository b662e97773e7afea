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

}  // namespace
}  // namespace kel::platform
