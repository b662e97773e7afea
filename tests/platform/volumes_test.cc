#include "platform/volumes.h"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(same_volume(a, tmp / "missing"));
}

}  // namespace
}  // namespace kel::platform
