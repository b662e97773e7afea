/*
 * Drives a writer that collects pieces in a temporary entry beside the target and puts them in the
 * target's place at the commit. The calls return something that tests true on an error, so a false
 * result means success. Counting the folder's entries shows whether a temporary file exists or was
 * left behind.
 */
#include "platform/scan_files.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace kel::platform {
namespace {

int entries_in(const std::filesystem::path& folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(ReplacingFileTest, PiecesReplaceTheFileOnlyAtTheCommit) {
  testing::TempDir dir;
  const auto file = dir.write("cp.json", "old");
  {
    ReplacingFile out;
    ASSERT_FALSE(out.open(file));
    ASSERT_FALSE(out.write("new "));
    // An empty piece is accepted and adds nothing to the content.
    ASSERT_FALSE(out.write(""));
    ASSERT_FALSE(out.write("content"));
    // Until the commit a reader still finds the old file.
    EXPECT_EQ(testing::read_file(file), "old");
    // The old file and the temporary one: both lie in the same folder, so the final rename stays
    // within one file system.
    EXPECT_EQ(entries_in(dir.path()), 2);
    ASSERT_FALSE(out.commit());
  }
  EXPECT_EQ(testing::read_file(file), "new content");
  EXPECT_EQ(entries_in(dir.path()), 1);
}

TEST(ReplacingFileTest, WhatIsNotCommittedLeavesTheOldFileAndNoTemporaryOne) {
  struct Case {
    const char* what;
    bool blocked;  // a folder with content stands where the file goes: the rename fails
    bool commit;
  };
  const Case cases[] = {
      {"dropped without a commit", false, false},
      {"commit refused by the rename", true, true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::filesystem::path file = dir.write("cp.json", "old");
    if (c.blocked) {
      file = dir.mkdir("blocked");
      dir.write("blocked/inside", "x");
    }
    {
      // The inner block ends the writer's life before the entries are counted, so its destructor
      // has had its chance to clean up.
      ReplacingFile out;
      ASSERT_FALSE(out.open(file)) << c.what;
      ASSERT_FALSE(out.write("new")) << c.what;
      if (c.commit) {
        EXPECT_TRUE(out.commit()) << c.what;
        // A failed commit is final: later writes and commits report an error too.
        EXPECT_TRUE(out.write("more")) << c.what;
        EXPECT_TRUE(out.commit()) << c.what;
      }
    }
    EXPECT_EQ(testing::read_file(dir / "cp.json"), "old") << c.what;
    // When blocked, the two entries are cp.json and the folder itself; a leftover temporary file
    // would make three.
    EXPECT_EQ(entries_in(dir.path()), c.blocked ? 2 : 1) << c.what;
  }
}

TEST(ReplacingFileTest, NothingIsWrittenWithoutAnOpenFile) {
  testing::TempDir dir;
  ReplacingFile out;
  EXPECT_TRUE(out.write("x"));
  EXPECT_TRUE(out.commit());
  // The missing parent folder is not created, as the count of 0 below confirms.
  EXPECT_TRUE(out.open(dir / "missing" / "cp.json"));
  EXPECT_TRUE(out.write("x"));
  EXPECT_TRUE(out.commit());
  EXPECT_EQ(entries_in(dir.path()), 0);
}

}  // namespace
}  // namespace kel::platform
