#include "platform/file_copy.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kel::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(FileCopy, NeverOverwritesAndCarriesTimeAndMode) {
  testing::TempDir dir;
  const auto source = dir.write("s.txt", std::string(3 << 20, 'z'));
  fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);
  const auto when = fs::last_write_time(source) - std::chrono::hours(24 * 400);
  fs::last_write_time(source, when);

  const auto taken = dir.write("taken.txt", "mine");
  const FileCopyOutcome refused = copy_to_new_file(source, taken);
  EXPECT_EQ(refused.error, std::errc::file_exists);
  EXPECT_EQ(read_file(taken), "mine");

  std::uint64_t chunks = 0;
  FileCopyOptions options;
  options.sync = true;
  options.on_chunk = [&](std::uint64_t) { return ++chunks > 0; };
  const FileCopyOutcome copied = copy_to_new_file(source, dir / "new.txt", options);
  ASSERT_FALSE(copied.error) << copied.error.message();
  EXPECT_EQ(copied.bytes_copied, 3u << 20);
  EXPECT_EQ(copied.source_size, 3u << 20);
  EXPECT_EQ(copied.target_size, 3u << 20);
  EXPECT_GE(chunks, 1u);
  EXPECT_EQ(read_file(dir / "new.txt"), read_file(source));
  EXPECT_EQ(fs::last_write_time(dir / "new.txt"), when);
  EXPECT_EQ(fs::status(dir / "new.txt").permissions(),
            fs::perms::owner_read | fs::perms::group_read);
}

TEST(FileCopy, FilesThatClaimNoSizeAreReadToTheEnd) {
  testing::TempDir dir;
  // procfs reports size 0 and gives nothing to the kernel copy; the content comes through read().
  const FileCopyOutcome copied = copy_to_new_file("/proc/self/status", dir / "status");
  ASSERT_FALSE(copied.error) << copied.error.message();
  EXPECT_GT(copied.bytes_copied, 0u);
  EXPECT_NE(read_file(dir / "status").find("Name:"), std::string::npos);
}

TEST(FileCopy, AbandonedCopyLeavesNothing) {
  testing::TempDir dir;
  const auto source = dir.write("s.bin", std::string(1 << 20, 'a'));
  FileCopyOptions options;
  options.on_chunk = [](std::uint64_t) { return false; };
  const FileCopyOutcome copied = copy_to_new_file(source, dir / "t.bin", options);
  EXPECT_EQ(copied.error, std::errc::operation_canceled);
  EXPECT_FALSE(fs::exists(dir / "t.bin"));
}

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  testing::TempDir dir;
  const auto a = dir.write("a", "A");
  const auto b = dir.write("b", "B");
  EXPECT_EQ(rename_no_replace(a, b), std::errc::file_exists);
  EXPECT_EQ(read_file(a), "A");
  EXPECT_EQ(read_file(b), "B");
  EXPECT_FALSE(rename_no_replace(a, dir / "c"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(read_file(dir / "c"), "A");
  EXPECT_FALSE(sync_directory(dir.path()));
}

}  // namespace
}  // namespace kel::platform
