/*
 * Exercises file access confined to a shared folder, against a real directory tree with one
 * symlink that stays inside the share and one that leads out. The calls return error codes, so
 * EXPECT_FALSE means success and a path that escapes shows up as EXDEV. The fixture builds the
 * tree and opens the root for the first three tests. The last test needs no fixture: it mounts and
 * unmounts a disk of its own to see that uploads refuse the bare mount point.
 */
#include "platform/confined_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>

#include "platform/confined_upload.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace kel::platform {
namespace {

namespace fs = std::filesystem;

class ConfinedRootTest : public ::testing::Test {
 protected:
  // Links resolve from the folder that holds them: from share/docs, ../../outside/keep climbs
  // above the share, while sub/b.txt stays within it. The tree has to exist before the root is
  // opened on it.
  void SetUp() override {
    dir_.write("share/docs/a.txt", "a");
    dir_.write("share/docs/sub/b.txt", "b");
    dir_.write("outside/keep/c.txt", "c");
    fs::create_symlink("../../outside/keep", dir_ / "share/docs/out");
    fs::create_symlink("sub/b.txt", dir_ / "share/docs/b_link");
    std::string error;
    root_ = ConfinedRoot::open(dir_ / "share", error);
    ASSERT_TRUE(root_) << error;
  }

  testing::TempDir dir_;
  std::unique_ptr<ConfinedRoot> root_;
};

TEST_F(ConfinedRootTest, OpensAndListsOnlyBeneathTheRoot) {
  UniqueFd fd;
  EXPECT_FALSE(root_->open_at("docs/b_link", O_RDONLY, fd));
  char c = 0;
  // Reading the byte b shows that the link was followed to sub/b.txt, as its target lies beneath
  // the root.
  ASSERT_EQ(::read(fd.get(), &c, 1), 1);
  EXPECT_EQ(c, 'b');
  EXPECT_EQ(root_->open_at("docs/out/c.txt", O_RDONLY, fd).value(), EXDEV);
  EXPECT_EQ(root_->open_at("../outside/keep/c.txt", O_RDONLY, fd).value(), EXDEV);
  EXPECT_EQ(root_->open_at("docs/out/new.txt", O_WRONLY | O_CREAT, fd).value(), EXDEV);
  // The refusal must come before O_CREAT takes effect, or a file would be left outside the share.
  EXPECT_FALSE(fs::exists(dir_ / "outside/keep/new.txt"));

  std::vector<ConfinedEntry> entries;
  ASSERT_FALSE(root_->list("docs", entries));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  // Sorted by name the entries are a.txt, b_link, out and sub, which fixes the indexes used below.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].name, "b_link");
  EXPECT_TRUE(entries[1].link);
  // For a link that stays inside, the stat data describes the target, while the link flag still
  // marks the entry itself.
  EXPECT_TRUE(entries[1].stat.regular);
  EXPECT_EQ(entries[2].name, "out");
  EXPECT_FALSE(entries[2].stat.folder);  // leads out: not described
  EXPECT_TRUE(entries[3].stat.folder);

  // The path need not exist: x/y is missing, yet it is refused because it passes through the link
  // out. The missing docs/new/deeper is accepted since it would lie inside.
  EXPECT_EQ(root_->check_beneath("docs/out/x/y").value(), EXDEV);
  EXPECT_FALSE(root_->check_beneath("docs/new/deeper"));
}

TEST_F(ConfinedRootTest, ChangesActOnEntriesNotThroughLinks) {
  EXPECT_FALSE(root_->make_folder("docs/new"));
  EXPECT_EQ(root_->make_folder("docs/out/new").value(), EXDEV);
  EXPECT_FALSE(root_->rename("docs/a.txt", "docs/new/a.txt", true));
  dir_.write("share/docs/z.txt", "z");
  // The line above moved a.txt to this name, so with the last argument true the rename refuses to
  // replace it.
  EXPECT_EQ(root_->rename("docs/z.txt", "docs/new/a.txt", true).value(), EEXIST);
  EXPECT_EQ(root_->rename("docs/z.txt", "docs/out/z.txt", false).value(), EXDEV);
  EXPECT_FALSE(root_->remove_file("docs/out"));  // the link goes, its target stays
  EXPECT_TRUE(fs::exists(dir_ / "outside/keep/c.txt"));
  // The empty path means the root itself, which may not be deleted.
  EXPECT_EQ(root_->remove_tree("").value(), EPERM);
}

TEST_F(ConfinedRootTest, RecursiveDeleteNeverFollowsAFolderSwappedForALink) {
  bool swapped = false;
  auto swap_sub = [&](const std::string& rel) {
    // The hook runs for several paths, so the flag limits the swap to the first visit of docs/sub.
    if (rel != "docs/sub" || swapped) return;
    // Between listing and opening, the folder becomes a link out of the share.
    fs::remove_all(dir_ / "share/docs/sub");
    fs::create_symlink(dir_ / "outside/keep", dir_ / "share/docs/sub");
    swapped = true;
  };
  // The swap does not make the delete fail: the link is removed as an entry, and c.txt behind it
  // keeps its content.
  EXPECT_FALSE(root_->remove_tree("docs", swap_sub));
  EXPECT_TRUE(swapped);
  // symlink_status looks at the name itself, so even a dangling link left here would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "share/docs")));
  EXPECT_EQ(testing::read_file(dir_ / "outside/keep/c.txt"), "c");
  EXPECT_TRUE(fs::exists(dir_ / "share"));
}

TEST(ConfinedUploadTest, NothingLandsInTheEmptyFolderOfAnUnmountedSharedDisk) {
  // A private /run: the drive's folder under /run/media lies on it, as a desktop mounts one.
  const int result = kel::testing::run_in_mount_namespace(
      [&] {
        const std::string disk = "/run/media/user/share";
        std::filesystem::create_directories(disk);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
          return kel::testing::kMountingNotPermitted;
        std::string error;
        auto mounted = ConfinedRoot::open(disk, error);
        std::unique_ptr<ConfinedUpload> upload;
        if (!mounted || ConfinedUpload::begin(*mounted, "a.txt", std::nullopt, upload)) return 1;
        // The upload and the root must be let go before unmounting, because open descriptors on
        // the disk would keep it busy.
        upload.reset();
        mounted.reset();
        if (::umount(disk.c_str()) != 0) return 2;
        // The same path now leads to the plain folder that lay under the mount. It opens normally,
        // but creating files in it must fail with ENOMEDIUM.
        auto empty = ConfinedRoot::open(disk, error);
        if (!empty) return 3;
        if (ConfinedUpload::begin(*empty, "a.txt", std::nullopt, upload).value() != ENOMEDIUM)
          return 4;
        UniqueFd fd;
        std::string temp;
        if (empty->create_temp_sibling("b.txt", fd, temp).value() != ENOMEDIUM) return 5;
        if (!std::filesystem::is_empty(disk)) return 6;
        return 0;
      },
      true);
  if (result == kel::testing::kMountingNotPermitted)
    GTEST_SKIP() << "mounting is not permitted here (unshare -m)";
  // Each step returns its own number, so a failing result tells where it stopped; 4, for example,
  // means the upload was not refused as expected.
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace kel::platform
