/*
 * Checks appending, replacing and reading whole files on disk. Success is an empty error code, so
 * EXPECT_FALSE marks the calls that must work. Replacing is also checked for what it leaves in the
 * folder, by counting entries. PathAppender is tested as a pair of calls: look_up reports the
 * current size of the file at the path, and append then writes to that file.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace kel::platform {
namespace {

TEST(FileIoTest, AppendCreatesThenExtends) {
  testing::TempDir dir;
  const auto file = dir / "log.txt";
  EXPECT_FALSE(append_to_file(file, "one\n"));
  EXPECT_FALSE(append_to_file(file, "two\n"));
  EXPECT_EQ(testing::read_file(file), "one\ntwo\n");
  // Append creates a missing file but not a missing folder.
  EXPECT_EQ(append_to_file(dir / "missing" / "x", "a"), std::errc::no_such_file_or_directory);
}

TEST(FileIoTest, ReplaceSwapsContentAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const auto file = dir.write("data.txt", "old content");
  EXPECT_FALSE(replace_file_contents(file, "new"));
  EXPECT_EQ(testing::read_file(file), "new");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Any temporary file that stayed behind would raise the count above one.
  EXPECT_EQ(entries, 1);
}

TEST(FileIoTest, FailedReplaceKeepsTheOldFile) {
  testing::TempDir dir;
  const auto file = dir.write("data.txt", "old content");
  // A folder where the file should go makes the final rename fail.
  const auto blocked = dir.mkdir("blocked");
  dir.write("blocked/inside", "x");
  EXPECT_TRUE(replace_file_contents(blocked, "new"));
  EXPECT_EQ(testing::read_file(file), "old content");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Just data.txt and the blocked folder remain, so the failed replace removed its temporary file
  // as well.
  EXPECT_EQ(entries, 2);
}

TEST(FileIoTest, PathAppenderFollowsAFileReplacedOrRemovedBehindIt) {
  testing::TempDir dir;
  const auto file = dir / "log.txt";
  PathAppender log(file);
  // A missing file counts as size 0 and is created by the append that follows.
  EXPECT_EQ(log.look_up(), 0u);
  EXPECT_FALSE(log.append("one\n"));
  EXPECT_EQ(log.look_up(), 4u);
  EXPECT_FALSE(log.append("two\n"));
  EXPECT_EQ(testing::read_file(file), "one\ntwo\n");

  // Another writer trims the log by renaming a new file over it.
  ASSERT_FALSE(replace_file_contents(file, "kept\n"));
  // The new file holds five bytes, kept and a newline. Reporting the old eight would mean the
  // appender still looked at the file that was renamed away.
  EXPECT_EQ(log.look_up(), 5u);
  EXPECT_FALSE(log.append("three\n"));
  EXPECT_EQ(testing::read_file(file), "kept\nthree\n");

  std::filesystem::remove(file);
  // After the removal the size is 0 again, and the next append must create a fresh file at the
  // path rather than write to the deleted one.
  EXPECT_EQ(log.look_up(), 0u);
  EXPECT_FALSE(log.append("four\n"));
  EXPECT_EQ(testing::read_file(file), "four\n");

  PathAppender nowhere(dir / "missing" / "x");
  // The result of this look_up is ignored; the missing folder has to surface as the error of
  // append.
  nowhere.look_up();
  EXPECT_EQ(nowhere.append("a"), std::errc::no_such_file_or_directory);
}

TEST(FileIoTest, ReadWholeFile) {
  testing::TempDir dir;
  std::string big(200'000, 'q');
  const auto file = dir.write("big.bin", big);
  std::string out;
  EXPECT_FALSE(read_whole_file(file, out));
  EXPECT_EQ(out, big);
  EXPECT_EQ(read_whole_file(dir / "none", out), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kel::platform
