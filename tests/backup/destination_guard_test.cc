/*
 * Tests the checks that decide whether a backup may use a destination: is its drive connected, is
 * it a different folder from the other root, and can this session hold its lock. Mounts and fstab
 * entries are passed in as plain data, so no real drive is needed, while folders, links and lock
 * files are real ones in a temporary directory. The lock tests depend on call order, since a lock
 * held by one result decides the outcome of the next call.
 */
#include "backup/destination_guard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backup/destination_lock.h"
#include "support/temp_dir.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using kel::testing::TempDir;

// Only the mount point and uuid vary between entries, so the other fields cannot explain a
// difference between two cases.
platform::MountedVolume volume(std::string mount_point, std::string uuid = "") {
  platform::MountedVolume v;
  v.mount_point = std::move(mount_point);
  v.file_system = "ext4";
  v.source = "/dev/x";
  v.root = "/";
  v.uuid = std::move(uuid);
  return v;
}

// Whether a destination may be created, or is "disconnected", given the mounts and fstab.
TEST(DestinationGuard, MissingDrivesAreDisconnected) {
  TempDir dir;
  const fs::path mnt = dir.mkdir("mnt/backup-drive");  // an empty mount folder, drive unplugged
  const std::string root = dir.path().string();
  DestinationIdentity recorded{mnt.string(), "UUID-1", "Backup", ""};
  struct Case {
    std::string name;
    std::string destination;
    std::optional<DestinationIdentity> identity;
    MountSurroundings surroundings;
    bool connected;
  };
  // In each surroundings value the first list is the mounts and the second the fstab mount points.
  // "/" is always mounted, so merely lying on some mounted volume must not count as connected. The
  // plain new folder passes although /home is unmounted too: an fstab entry elsewhere does not
  // block it.
  const std::vector<Case> cases = {
      {"recorded drive unplugged", (mnt / "b").string(), recorded, {{volume("/")}, {}}, false},
      {"recorded drive mounted", (mnt / "b").string(), recorded,
       {{volume("/"), volume(mnt.string(), "UUID-1")}, {}}, true},
      {"fstab mount point not mounted", (mnt / "b").string(), std::nullopt,
       {{volume("/")}, {mnt.string()}}, false},
      {"fstab mount point mounted", (mnt / "b").string(), std::nullopt,
       {{volume("/"), volume(mnt.string())}, {mnt.string()}}, true},
      {"missing fstab mount point folder", (dir / "gone/b").string(), std::nullopt,
       {{volume("/")}, {(dir / "gone").string()}}, false},
      {"plain new folder", (dir / "new/b").string(), std::nullopt, {{volume("/")}, {"/home"}}, true},
      {"existing destination", root, std::nullopt, {{volume("/")}, {}}, true},
  };
  for (const auto& c : cases) {
    auto st = check_destination_connected(c.destination, c.identity, c.surroundings);
    EXPECT_EQ(st.ok(), c.connected) << c.name;
    if (!st.ok()) {
      EXPECT_EQ(st.error(), "Destination is not connected: " + c.destination) << c.name;
    }
  }
  // Four cases use this path and two accept it, yet the check must only judge and never create the
  // folder.
  EXPECT_FALSE(fs::exists(mnt / "b"));
}

TEST(DestinationGuard, RemovableMediaFolderOnTheSystemDiskIsDisconnected) {
  // /media holds mount folders: a missing destination below one that is not mounted is refused.
  const MountSurroundings system_only{{volume("/")}, {}};
  EXPECT_FALSE(check_destination_connected("/media/kel-test-no-such-drive/backup", std::nullopt,
                                           system_only)
                   .ok());
  // The drive folder sits one level deeper here, below a user name. With no identity and no fstab
  // entry, the path itself has to lead to the refusal.
  EXPECT_FALSE(
      check_destination_connected("/run/media/nobody/kel-test-drive/b", std::nullopt, system_only)
          .ok());
}

TEST(DestinationGuard, SameFolderIsRefused) {
  TempDir dir;
  const auto a = dir.mkdir("a");
  fs::create_directory_symlink(a, dir / "link");
  EXPECT_FALSE(check_distinct_roots(a.string(), a.string()).ok());
  EXPECT_FALSE(check_distinct_roots(a.string(), (dir / "link").string()).ok());
  EXPECT_FALSE(check_distinct_roots(a.string(), (dir / "a/./").string()).ok());
  // Neither b nor a/sub exists, so missing roots must be accepted, and a root nested in the other
  // is not treated as the same folder.
  EXPECT_TRUE(check_distinct_roots(a.string(), (dir / "b").string()).ok());
  EXPECT_TRUE(check_distinct_roots(a.string(), (dir / "a/sub").string()).ok());
}

// The lock lives in the destination: a second session (whatever its data folder) is refused
// while the first holds it, and so is a destination inside or around a held one.
TEST(DestinationLock, OneSessionPerDestinationAndNoNesting) {
  TempDir dir;
  const auto d = dir.mkdir("d");
  const auto inner = dir.mkdir("d/inner");
  auto first = lock_destinations({d.string()});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(fs::is_regular_file(d / ".kelvorant.lock"));

  // The trailing slash makes the text differ but not the folder. The same folder gives the bare
  // message, while a nested one adds ": " and more text.
  auto same = lock_destinations({(dir / "d/").string()});
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error(), "Backup already running");
  auto inside = lock_destinations({inner.string()});
  ASSERT_FALSE(inside.ok());
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(inside.error().rfind("Backup already running: ", 0), 0u) << inside.error();
  first->release();

  // Succeeds only because the outer lock was released; the inner one is now held first to test
  // nesting from the other direction.
  auto holds_inner = lock_destinations({inner.string()});
  ASSERT_TRUE(holds_inner.ok());
  auto around = lock_destinations({d.string()});
  ASSERT_FALSE(around.ok());
  EXPECT_EQ(around.error().rfind("Backup already running: ", 0), 0u) << around.error();
  holds_inner->release();

  // One session may hold a destination and one inside it: its tasks run one after the other.
  auto both = lock_destinations({d.string(), inner.string()});
  EXPECT_TRUE(both.ok()) << (both.ok() ? "" : both.error());
}

TEST(DestinationLock, MissingDestinationIsLockedOnceMade) {
  TempDir dir;
  const auto d = dir / "later";
  auto locks = lock_destinations({d.string()});
  ASSERT_TRUE(locks.ok());
  EXPECT_FALSE(fs::exists(d));
  fs::create_directories(d);
  // The first call succeeded without creating the folder, so ensure has to take the lock after the
  // folder exists. The refusal of the second session below proves that it did.
  ASSERT_TRUE(locks->ensure(d.string()).ok());
  auto other = lock_destinations({d.string()});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Backup already running");
}

TEST(DestinationLock, ALinkInPlaceOfTheLockFileStopsTheRun) {
  TempDir dir;
  const auto d = dir.mkdir("d");
  const auto target = dir.write("elsewhere.txt", "keep");
  fs::create_symlink(target, d / ".kelvorant.lock");
  auto locks = lock_destinations({d.string()});
  ASSERT_FALSE(locks.ok());
  EXPECT_EQ(locks.error().rfind("Cannot lock destination: " + d.string() + ": ", 0), 0u)
      << locks.error();
  // Opening the lock through the link and truncating or writing it would have changed this
  // content.
  EXPECT_EQ(kel::testing::read_file(target), "keep");
}

}  // namespace
}  // namespace kel::backup
