#include "platform/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::platform {
namespace {

namespace fs = std::filesystem;

// GIO reads XDG_DATA_HOME once per process, so the whole suite shares one data folder; each test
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

  static inline kel::testing::TempDir* data_ = nullptr;
  static inline kel::testing::EnvGuard* env_ = nullptr;
  kel::testing::TempDir tmp_;
  fs::path trash_files_;
};

TEST_F(TrashTest, FileGoesToTheTrashWithItsOriginalPathRecorded) {
  auto file = tmp_.write("root/what? a\\b.txt", "payload");
  ASSERT_EQ(move_to_trash(file), std::nullopt);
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
  fs::create_symlink(tmp_ / "nowhere", broken);

  ASSERT_EQ(move_to_trash(link), std::nullopt);
  ASSERT_EQ(move_to_trash(broken), std::nullopt);
  EXPECT_EQ(kel::testing::read_file(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trash_files_ / "link")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trash_files_ / "broken")));
}

TEST_F(TrashTest, MissingItemIsAnError) {
  auto message = move_to_trash(tmp_ / "no such file");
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

  auto message = move_to_trash(file);
  bool stayed = fs::exists(file);
  fs::remove_all(dir);
  EXPECT_TRUE(message.has_value());
  EXPECT_TRUE(stayed);
}

}  // namespace
}  // namespace kel::platform
