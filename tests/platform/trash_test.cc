/*
 * Moves real files, links and entries on other file systems to the trash, then checks both halves
 * of the result: the item under files and its .trashinfo record under info. Most tests go through
 * the fixture's helper, which opens the parent folder and trashes the entry by name; the others
 * open the folder themselves to pass an expected identity or to work on a separate mount. No value
 * from a move means success, and a text is the error.
 */
#include "platform/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::platform {
namespace {

namespace fs = std::filesystem;

// The home Trash lies in XDG_DATA_HOME: the whole suite shares one data folder, and each test
// uses names of its own.
class TrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new kel::testing::TempDir;
    env_ = new kel::testing::EnvGuard;
    env_->set("XDG_DATA_HOME", (*data_ / "xdg").string());
  }
  static void TearDownTestSuite() {
    delete env_;
    delete data_;
  }
  TrashTest() : trash_files_(*data_ / "xdg/Trash/files") {}

  // The entry at `path` trashed as every operation does: from its opened folder, by name.
  static std::optional<std::string> trash(const fs::path& path) {
    // A failure to open the folder and a failure to move come back the same way, as a message, so
    // callers need to check only one result.
    OpenFolder folder;
    if (auto ec = open_folder_beneath(path.parent_path(), {}, false, folder)) return ec.message();
    return move_to_trash_at(folder, path.filename().string(), path);
  }

  // Owned by the suite: created before its first test and deleted after its last. What one test
  // trashes is therefore still there for the next, whereas tmp_ is new for each test.
  static inline kel::testing::TempDir* data_ = nullptr;
  static inline kel::testing::EnvGuard* env_ = nullptr;
  kel::testing::TempDir tmp_;
  fs::path trash_files_;
};

TEST_F(TrashTest, FileGoesToTheTrashWithItsOriginalPathRecorded) {
  auto file = tmp_.write("root/what? a\\b.txt", "payload");
  ASSERT_EQ(trash(file), std::nullopt);
  // symlink_status looks at the entry itself without following it, so even a dangling link left at
  // the path would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_EQ(kel::testing::read_file(trash_files_ / "what? a\\b.txt"), "payload");
  auto info = kel::testing::read_file(*data_ / "xdg/Trash/info/what? a\\b.txt.trashinfo");
  EXPECT_NE(info.find("Path="), std::string::npos);
}

TEST_F(TrashTest, LinkGoesItselfAndItsTargetStays) {
  auto target = tmp_.write("outside/decoy.txt", "keep me");
  auto link = tmp_ / "root/link";
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  auto broken = tmp_ / "root/broken";
  // The target does not exist, so a move that followed the link would find nothing to trash.
  fs::create_symlink(tmp_ / "nowhere", broken);

  ASSERT_EQ(trash(link), std::nullopt);
  ASSERT_EQ(trash(broken), std::nullopt);
  EXPECT_EQ(kel::testing::read_file(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trash_files_ / "link")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trash_files_ / "broken")));
}

TEST_F(TrashTest, MissingItemIsAnError) {
  // The parent folder exists and opens, so the error comes from the move itself.
  auto message = trash(tmp_ / "no such file");
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->empty());
}

TEST_F(TrashTest, TmpfsRefusesAndTheFileStays) {
  if (!fs::is_directory("/dev/shm") || access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  char pattern[] = "/dev/shm/kel-trash-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fs::path dir(pattern);
  auto file = dir / "x.txt";
  { FILE* f = fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); fputs("x", f); fclose(f); }

  auto message = trash(file);
  // Noted before the folder is removed, because afterwards the file would be gone in either case.
  bool stayed = fs::exists(file);
  fs::remove_all(dir);
  EXPECT_TRUE(message.has_value());
  EXPECT_TRUE(stayed);
}

TEST_F(TrashTest, AnEntryMovesFromItsOpenFolderOnlyWhileItIsTheFileExpected) {
  struct Case {
    const char* name;
    bool replace_after_listing;
    bool moved;
  };
  for (const Case c : {Case{"same file", false, true}, Case{"another file took its name", true, false}}) {
    SCOPED_TRACE(c.name);
    // The names differ because the trash is shared: with a single name, the file moved by the
    // first case would make the second look moved as well.
    const std::string name = std::string("at-") + (c.moved ? "same" : "other") + ".txt";
    auto file = tmp_.write("at/" + name, "listed");
    OpenFolder folder;
    ASSERT_FALSE(open_folder_beneath(tmp_.path(), std::vector<std::string>{"at"}, false, folder));
    // The identity is taken before the swap, as a listing shown to a user would have it.
    const auto listed = entry_identity(*entry_info_at(folder, name));
    if (c.replace_after_listing) {
      // The replacement has the same content and is written while the listed file still exists, so
      // the two cannot share an inode. Only the identity can tell them apart.
      tmp_.write("at/new", "listed");
      std::filesystem::rename(tmp_ / "at/new", file);
    }
    auto message = move_to_trash_at(folder, name, file, listed);
    EXPECT_EQ(!message.has_value(), c.moved) << message.value_or("");
    EXPECT_EQ(fs::exists(file), !c.moved);
    EXPECT_EQ(fs::exists(trash_files_ / name), c.moved);
    // A refused move must not leave a record without its file.
    EXPECT_EQ(fs::exists(*data_ / "xdg/Trash/info" / (name + ".trashinfo")), c.moved);
  }
}

TEST_F(TrashTest, AnotherFileSystemGetsATrashAtItsTopWithARelativePath) {
  kel::testing::TempDir mnt;
  if (::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Declared after mnt and so destroyed before it, on early returns too: the tmpfs is detached
  // before the temporary folder beneath it is cleaned up.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt.path()};
  auto file = mnt.write("deep/x y.txt", "on its own disk");
  OpenFolder folder;
  ASSERT_FALSE(open_folder_beneath(mnt.path(), std::vector<std::string>{"deep"}, false, folder));
  ASSERT_EQ(move_to_trash_at(folder, "x y.txt", file), std::nullopt);
  // The folder carries the user's numeric id, for example .Trash-1000 for user 1000.
  const fs::path trash = mnt.path() / (".Trash-" + std::to_string(::getuid()));
  EXPECT_EQ(kel::testing::read_file(trash / "files/x y.txt"), "on its own disk");
  // The path is recorded relative to the top of the mount, with the blank percent-encoded, so it
  // still fits when the disk is mounted elsewhere.
  EXPECT_NE(kel::testing::read_file(trash / "info/x y.txt.trashinfo").find("Path=deep/x%20y.txt\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace kel::platform
