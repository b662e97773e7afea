/*
 * Copies and renames real files and checks that an existing target is never overwritten. Two ways
 * of copying are covered: copy_to_new_file works on paths, copy_to_named_new_file_at on folders
 * held open. Both must carry over content, time and mode, and both must leave nothing behind when
 * the chunk callback cancels. One test repeats the second kind of copy in a child process without
 * root rights. The rename tests at the end hold moves to the same no-overwrite rule.
 */
#include "platform/file_copy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kel::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(FileCopy, NeverOverwritesAndCarriesTimeAndMode) {
  testing::TempDir dir;
  const auto source = dir.write("s.txt", std::string(3 << 20, 'z'));
  // The mode is narrowed only after the content is written. A read-only source also shows that the
  // copy can be filled although its final mode forbids writing.
  fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);
  // About 400 days back, so a copy that merely got the current time cannot pass.
  const auto when = fs::last_write_time(source) - std::chrono::hours(24 * 400);
  fs::last_write_time(source, when);

  const auto taken = dir.write("taken.txt", "mine");
  const FileCopyOutcome refused = copy_to_new_file(source, taken);
  EXPECT_EQ(refused.error, std::errc::file_exists);
  EXPECT_EQ(read_file(taken), "mine");

  std::uint64_t chunks = 0;
  FileCopyOptions options;
  options.sync = true;
  // Counts the call and returns true, since false would cancel the copy.
  options.on_chunk = [&](std::uint64_t) { return ++chunks > 0; };
  const FileCopyOutcome copied = copy_to_new_file(source, dir / "new.txt", options);
  ASSERT_FALSE(copied.error) << copied.error.message();
  // 3 << 20 is 3 MiB, or 3145728 bytes. Source, target and copied amount must all agree on it.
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
  // Cancels at the first chunk, by which time the target may already exist and has to be removed
  // again.
  options.on_chunk = [](std::uint64_t) { return false; };
  const FileCopyOutcome copied = copy_to_new_file(source, dir / "t.bin", options);
  EXPECT_EQ(copied.error, std::errc::operation_canceled);
  EXPECT_FALSE(fs::exists(dir / "t.bin"));
}

// An empty list of names opens the path itself. A failure is recorded but does not stop the test,
// which then goes on with a folder that is not open.
OpenFolder open_dir(const fs::path& path) {
  OpenFolder folder;
  EXPECT_FALSE(open_folder_beneath(path, {}, false, folder));
  return folder;
}

// Hidden names are included, as directory_iterator leaves out only the dot and dot-dot entries, so
// a leftover temporary file would show up in the result.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The new file takes its name only once complete, never over an entry, and a failed copy
// leaves no name at all: there is no temporary file to find or clean up.
TEST(FileCopy, UnnamedCopyTakesItsNameOnlyWhenComplete) {
  testing::TempDir dir;
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "dst");
  const auto source = dir.write("src/s.txt", std::string(3 << 20, 'z'));
  fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);
  const auto when = fs::last_write_time(source) - std::chrono::hours(24 * 400);
  fs::last_write_time(source, when);
  dir.write("dst/taken.txt", "mine");
  const OpenFolder from = open_dir(dir / "src");
  const OpenFolder to = open_dir(dir / "dst");

  const FileCopyOutcome refused = copy_to_named_new_file_at(from, "s.txt", to, "taken.txt");
  EXPECT_EQ(refused.error, std::errc::file_exists);
  // The refusal must be due to the taken name, not to a file system that cannot make unnamed
  // files.
  EXPECT_FALSE(refused.unnamed_unsupported);
  EXPECT_EQ(read_file(dir / "dst/taken.txt"), "mine");

  FileCopyOptions cancel;
  cancel.on_chunk = [](std::uint64_t) { return false; };
  EXPECT_EQ(copy_to_named_new_file_at(from, "s.txt", to, "t.txt", cancel).error,
            std::errc::operation_canceled);
  // The cancelled copy leaves neither t.txt nor a file under some other name.
  EXPECT_EQ(names_in(dir / "dst"), std::vector<std::string>{"taken.txt"});

  const FileCopyOutcome copied = copy_to_named_new_file_at(from, "s.txt", to, "new.txt");
  ASSERT_FALSE(copied.error) << copied.error.message();
  EXPECT_EQ(copied.bytes_copied, 3u << 20);
  EXPECT_EQ(copied.source_size, 3u << 20);
  EXPECT_EQ(copied.target_size, 3u << 20);
  EXPECT_EQ(read_file(dir / "dst/new.txt"), read_file(source));
  EXPECT_EQ(fs::last_write_time(dir / "dst/new.txt"), when);
  EXPECT_EQ(fs::status(dir / "dst/new.txt").permissions(),
            fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(names_in(dir / "dst"), (std::vector<std::string>{"new.txt", "taken.txt"}));
}

// An ordinary user may not link a descriptor by its empty path; the copy still gets its name.
TEST(FileCopy, UnnamedCopyWorksForAnOrdinaryUser) {
  // Only root can switch to another user below; without root the other tests already cover this
  // case.
  if (::geteuid() != 0) GTEST_SKIP() << "runs as an ordinary user anyway";
  testing::TempDir dir;
  fs::create_directories(dir / "dst");
  dir.write("s.txt", "plain user");
  // The child runs under a different user id, so it needs access to the temporary folder, the
  // target folder and the source.
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "dst", fs::perms::all);
  fs::permissions(dir / "s.txt", fs::perms::all);
  // Empties the stdio buffers before the fork, so the child does not inherit pending output that
  // could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process would no longer have the right to
    // change it. The child leaves through _exit so that it does not run the exit handlers it
    // shares with the test program.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    OpenFolder from, to;
    if (open_folder_beneath(dir.path(), {}, false, from) ||
        open_folder_beneath(dir / "dst", {}, false, to))
      ::_exit(3);
    ::_exit(copy_to_named_new_file_at(from, "s.txt", to, "n.txt").error ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit code names the step that failed: 2 for switching the user, 3 for opening the folders,
  // 4 for the copy.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir / "dst/n.txt"), "plain user");
}

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  testing::TempDir dir;
  const auto a = dir.write("a", "A");
  const auto b = dir.write("b", "B");
  // Both files must survive the refusal unchanged; only the move to the free name c takes a away.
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
