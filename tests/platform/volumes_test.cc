/*
 * Checks the table of mounted volumes at two levels. Fixed texts and hand-made lists test the
 * parsing, the network types and the rule for a missing disk, while real mounts test that the
 * table follows what the system does. The mounting tests run their steps in a child and hand back
 * a number: 0 for success, a special value when mounting is not permitted, which skips the test,
 * and others for the step that failed.
 */
#include "platform/volumes.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace kel::platform {
namespace {

TEST(Volumes, ParsesMountinfoLines) {
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 8:17 / /media/u/My\\040Disk rw,nosuid shared:20 master:1 - vfat /dev/sdb1 rw\n"
      "41 22 0:50 / /mnt/nas rw - cifs //nas/photos rw,vers=3.0\n"
      "42 22 0:51 /@home /home rw - btrfs /dev/sdc1 rw\n"
      "garbage line\n";
  // The optional fields before the lone dash vary: one in the first line, two in the second, none
  // in the third. Type and source must therefore be found from the dash, not by a fixed position.
  // \040 is the octal escape for a blank, and the garbage line is dropped, leaving four.
  auto v = parse_mountinfo(text);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].mount_point, "/");
  EXPECT_EQ(v[0].file_system, "ext4");
  EXPECT_EQ(v[0].source, "/dev/sda1");
  EXPECT_EQ(v[1].mount_point, "/media/u/My Disk");
  EXPECT_EQ(v[1].file_system, "vfat");
  EXPECT_EQ(v[2].source, "//nas/photos");
  EXPECT_EQ(v[3].root, "/@home");
}

TEST(Volumes, NetworkTypes) {
  for (const char* fs : {"cifs", "smb3", "nfs", "nfs4", "fuse.sshfs", "davfs", "fuse.gvfsd-fuse"})
    EXPECT_TRUE(is_network_file_system(fs)) << fs;
  // Plain "fuse" says nothing about a network; only the subtype after the dot does.
  for (const char* fs : {"ext4", "vfat", "btrfs", "tmpfs", "fuse"})
    EXPECT_FALSE(is_network_file_system(fs)) << fs;
}

TEST(Volumes, MachineListAndSameVolume) {
  auto v = mounted_volumes();
  ASSERT_FALSE(v.empty());
  kel::testing::TempDir tmp;
  auto a = tmp.write("a", "1");
  auto b = tmp.write("sub/b", "2");
  EXPECT_TRUE(same_volume(a, b));
  // A path that does not exist shares a volume with nothing, even though its parent folder is on
  // the same one.
  EXPECT_FALSE(same_volume(a, tmp / "missing"));
}

// The table is kept between calls; a mount and an unmount must still show at the next call. Runs
// in a child with its own mount namespace, and only where this user may mount.
TEST(Volumes, KeptTableFollowsMountsAndUnmounts) {
  kel::testing::TempDir tmp;
  const std::string point = (tmp / "mnt").string();
  std::filesystem::create_directories(point);
  auto listed = [&] {
    for (const auto& v : mounted_volumes())
      if (v.mount_point == point) return true;
    return false;
  };
  // Each step returns a number of its own, because a failed gtest check inside the child would not
  // reach this process.
  const int result = kel::testing::run_in_mount_namespace([&] {
    // Looking before the mount also fills the kept table, so the next look would expose a stale
    // answer.
    if (listed()) return 1;
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0)
      return kel::testing::kMountingNotPermitted;
    if (!listed()) return 2;
    if (::umount(point.c_str()) != 0) return 3;
    if (listed()) return 4;
    return 0;
  });
  if (result == kel::testing::kMountingNotPermitted)
    GTEST_SKIP() << "mounting is not permitted here";
  EXPECT_EQ(result, 0);
}

TEST(Volumes, ADiskMissingAtItsMountPointLeavesAnEmptyFolderThatIsNotTheDisk) {
  struct Case {
    const char* path;
    std::vector<std::string> mounted;
    std::vector<std::string> fstab;
    bool missing;
  };
  // Below /run/media and /media a path with no mount of its own counts as missing even without an
  // fstab entry. Elsewhere fstab decides: /srv/backup/deep is missing because its listed parent is
  // not mounted, while /srv/other matches no entry but is an ordinary folder. The "/" entry in the
  // last row is mounted, so nothing beneath it is missing.
  const Case cases[] = {
      {"/run/media/u/disk", {"/", "/run"}, {}, true},
      {"/run/media/u/disk/sub", {"/", "/run", "/run/media/u/disk"}, {}, false},
      {"/media/usb", {"/"}, {}, true},
      {"/srv/backup", {"/"}, {"/srv/backup"}, true},
      {"/srv/backup/deep", {"/"}, {"/srv/backup"}, true},
      {"/srv/backup", {"/", "/srv/backup"}, {"/srv/backup"}, false},
      {"/srv/other", {"/"}, {"/srv/backup"}, false},
      {"/home/u/plain", {"/"}, {"/"}, false},
  };
  for (const auto& c : cases) {
    std::vector<MountedVolume> volumes;
    // The other three fields are the same in each row, so only the mount points can make a
    // difference.
    for (const auto& m : c.mounted) volumes.push_back(MountedVolume{m, "ext4", "/dev/x", "/"});
    EXPECT_EQ(disk_missing_at(c.path, volumes, c.fstab), c.missing) << c.path;
  }
}

TEST(Volumes, AMountPointIsMissingOnceItsDiskIsUnmounted) {
  kel::testing::TempDir tmp;
  const std::string point = (tmp / "disk").string();
  std::filesystem::create_directories(point);
  const int result = kel::testing::run_in_mount_namespace([&] {
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0)
      return kel::testing::kMountingNotPermitted;
    // The temporary folder stands in no real fstab, so the list is given by hand; without it the
    // unmounted folder would be judged like /srv/other above.
    const std::vector<std::string> fstab{point};
    if (disk_missing_at(point, mounted_volumes(), fstab)) return 1;
    if (::umount(point.c_str()) != 0) return 2;
    if (!disk_missing_at(point, mounted_volumes(), fstab)) return 3;
    // The path beneath was never created; the answer must come from the mount point above it.
    if (!disk_missing_at(point + "/new", mounted_volumes(), fstab)) return 4;
    return 0;
  });
  if (result == kel::testing::kMountingNotPermitted)
    GTEST_SKIP() << "mounting is not permitted here (unshare -m)";
  EXPECT_EQ(result, 0);
}

// A loop device taken over by another disk image within a second must be read as the new disk,
// never answered from what was last learnt about that device name. Needs root for losetup.
TEST(Volumes, ADeviceNameTakenOverByAnotherDiskGivesTheNewDisksIdentity) {
  kel::testing::TempDir tmp;
  // The first item is the program and the rest its arguments; the list is taken by value because
  // it is cut up here.
  auto run = [](std::vector<std::string> argv) {
    auto program = argv.front();
    argv.erase(argv.begin());
    return run_process({program, argv, std::nullopt, std::chrono::seconds(30)});
  };
  std::string uuid[2];
  for (int i = 0; i < 2; ++i) {
    const std::string image = (tmp / ("disk" + std::to_string(i) + ".img")).string();
    const std::string label = "KELDISK" + std::to_string(i);
    if (!run({"truncate", "-s", "8M", image}).succeeded() ||
        !run({"mkfs.ext4", "-q", "-L", label, image}).succeeded())
      GTEST_SKIP() << "no mkfs.ext4";
    // -p reads the superblock itself and bypasses blkid's cache, so the expected value does not
    // come from an older answer. The output ends with a newline, which is cut off below.
    auto probed = run({"blkid", "-p", "-s", "UUID", "-o", "value", image});
    if (!probed.succeeded()) GTEST_SKIP() << "no blkid";
    uuid[i] = probed.stdout_text.substr(0, probed.stdout_text.find('\n'));
  }
  // Attaches the image to the first free loop device and prints that device's name, such as
  // /dev/loop0.
  auto attached = run({"losetup", "--find", "--show", (tmp / "disk0.img").string()});
  if (!attached.succeeded()) GTEST_SKIP() << "cannot attach a loop device: " << attached.stderr_text;
  const std::string device = attached.stdout_text.substr(0, attached.stdout_text.find('\n'));
  const std::string point = (tmp / "mnt").string();
  std::filesystem::create_directories(point);
  // What the volume table says about the disk mounted at `point` in a namespace of its own.
  auto identity_seen = [&](int disk) {
    return kel::testing::run_in_mount_namespace([&] {
      if (::mount(device.c_str(), point.c_str(), "ext4", MS_RDONLY, nullptr) != 0)
        return kel::testing::kMountingNotPermitted;
      // 1 means the mount point is not in the table, 2 that it is there with another UUID or
      // label, and 0 that both match.
      int result = 1;
      for (const auto& v : mounted_volumes())
        if (v.mount_point == point)
          result = v.uuid == uuid[disk] && v.label == "KELDISK" + std::to_string(disk) ? 0 : 2;
      ::umount(point.c_str());
      return result;
    });
  };
  const int first = identity_seen(0);
  // Detached before the result is looked at, so neither the skip nor a failure leaves the device
  // attached, and its name is free for the second image.
  run({"losetup", "-d", device});
  if (first == kel::testing::kMountingNotPermitted) GTEST_SKIP() << "mounting is not permitted here";
  EXPECT_EQ(first, 0);
  // Another series may take the freed device first; then there is nothing to test this time.
  if (!run({"losetup", device, (tmp / "disk1.img").string()}).succeeded())
    GTEST_SKIP() << device << " was taken by someone else";
  const int second = identity_seen(1);
  run({"losetup", "-d", device});
  EXPECT_EQ(second, 0) << "the second disk on " << device << " was given another identity";
}

}  // namespace
}  // namespace kel::platform
