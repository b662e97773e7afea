/*
 * Checks how index paths become keys and how a root folder becomes the identity that names its
 * database file. The plain tests feed fixed paths and a hand-written mount table to the
 * normalizers, so they need no disk. The fixture tests run in a private data folder and follow the
 * chain from root to identity to BLAKE3 name to file path, then check the folder setting and the
 * recovery log.
 */
#include "index_store/index_paths.h"

#include <gtest/gtest.h>

#include "index_store/index_settings.h"
#include "index_test_support.h"

namespace kel::index_store {
namespace {

using platform::MountedVolume;

TEST(IndexPaths, RelPathKeys) {
  EXPECT_EQ(normalize_index_rel_path("__ROOT_FILES__"), "");
  // The root marker is recognised only as the whole text. With a slash in front it is an ordinary
  // folder name, so just the slash is trimmed.
  EXPECT_EQ(normalize_index_rel_path("/__ROOT_FILES__"), "__ROOT_FILES__");
  EXPECT_EQ(normalize_index_rel_path("\\photos\\2024\\"), "photos/2024");
  EXPECT_EQ(normalize_index_rel_path("Photos"), "Photos");
  // Slashes are trimmed at the ends but not collapsed inside. The depth below follows the same
  // rule: "a//b" splits into "a", "" and "b", which gives 3.
  EXPECT_EQ(normalize_index_rel_path("a//b"), "a//b");
  EXPECT_EQ(index_rel_path_depth(""), 0u);
  EXPECT_EQ(index_rel_path_depth("a"), 1u);
  EXPECT_EQ(index_rel_path_depth("a/b/c"), 3u);
  EXPECT_EQ(index_rel_path_depth("a//b"), 3u);
  // A root key is lower-cased, unlike a relative path, which keeps "Photos" as it is.
  EXPECT_EQ(normalize_root_key("C:\\Data\\"), "c:/data");
  EXPECT_EQ(normalize_root_key("C:\\"), "c:");
}

TEST(IndexPaths, VolumeIdentityForms) {
  // Each row gives mount point, file system, source, the mounted subfolder, id and label. The
  // btrfs row mounts "/@home", and that subfolder returns in the identity as "root:@home/u".
  std::vector<MountedVolume> volumes = {
      {"/", "ext4", "/dev/sda1", "/", "0f1e2d3c-aaaa-bbbb-cccc-1234567890ab", "System"},
      {"/media/u/STICK", "vfat", "/dev/sdb1", "/", "ABCD-0001", "Stick"},
      {"/media/u/STICK/inner", "ext4", "/dev/sdc1", "/", "", ""},
      {"/mnt/nas", "cifs", "//NAS/Photos", "/", "", ""},
      {"/mnt/nfs", "nfs4", "server:/export/data", "/", "", ""},
      {"/mnt/odd", "fuse.sshfs", "weird", "/", "", ""},
      {"/srv/home", "btrfs", "/dev/sdd1", "/@home", "11112222-3333-4444-5555-666677778888", ""},
  };
  struct Case {
    const char* root;
    const char* want;
  };
  // The longest mount point that ends at a path separator wins: STICK/inner/a goes to the inner
  // mount, while STICKY/x falls back to "/". A network mount yields the same identity as its UNC
  // path, in lower case. The NFS source "server:/export/data" splits into share "export" and a
  // "data" prefix for the root. An empty id is replaced by the mount point.
  const Case cases[] = {
      {"//NAS/Photos", "network:nas/photos|root:"},
      {"//nas/photos", "network:nas/photos|root:"},
      {"\\\\NAS\\Photos\\2024\\Trip", "network:nas/photos|root:2024/trip"},
      {"//nas/photos/a/", "network:nas/photos|root:a/"},
      {"/media/u/STICK", "local:serial-abcd0001:vfat:stick|root:"},
      {"/media/u/STICK/Backup/", "local:serial-abcd0001:vfat:stick|root:Backup"},
      {"/media/u/STICKY/x",
       "local:uuid-0f1e2d3c-aaaa-bbbb-cccc-1234567890ab:ext4:system|root:media/u/STICKY/x"},
      {"/media/u/STICK/inner/a", "local:mount-/media/u/STICK/inner:ext4:|root:a"},
      {"/mnt/nas/Trip", "network:nas/photos|root:trip"},
      {"/mnt/nfs/x", "network:server/export|root:data/x"},
      {"/mnt/odd/x", "network-mount:mount-/mnt/odd:fuse.sshfs:|root:x"},
      {"/srv/home/u", "local:uuid-11112222-3333-4444-5555-666677778888:btrfs:|root:@home/u"},
      // case is kept below the mount: two folders differing in case are two roots here
      {"/media/u/STICK/Photos", "local:serial-abcd0001:vfat:stick|root:Photos"},
      {"/media/u/STICK/photos", "local:serial-abcd0001:vfat:stick|root:photos"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(volume_identity_for_root(c.root, volumes), c.want) << c.root;

  // a UNC text without a share falls through to the volume forms
  EXPECT_EQ(volume_identity_for_root("//server", {}), "path://server");
  // With no volume to match, the path itself becomes the identity and keeps its case.
  EXPECT_EQ(volume_identity_for_root("/Data/X", {}), "path:/Data/X");
}

// A later mount on the same point hides the earlier one, so a tie in length has to go to the last
// row.
TEST(IndexPaths, LaterMountOfEqualLengthWins) {
  std::vector<MountedVolume> volumes = {{"/mnt/a", "ext4", "/dev/sda1", "/", "", "first"},
                                        {"/mnt/a", "xfs", "/dev/sdb1", "/", "", "second"}};
  EXPECT_EQ(volume_identity_for_root("/mnt/a/x", volumes), "local:mount-/mnt/a:xfs:second|root:x");
}

class IndexFilesTest : public testing::IndexTest {};

TEST_F(IndexFilesTest, DatabaseNameIsBlake3OfIdentity) {
  std::string identity = volume_identity_for_root(root_);
  // The printf format adds no newline, which would otherwise be hashed too and give another name.
  // The file name uses the first 24 hex digits of the hash.
  std::string b3 = testing::run_capture("printf '%s' '" + identity + "' | b3sum --no-names");
  ASSERT_GE(b3.size(), 24u) << "b3sum missing?";
  auto path = db_path();
  EXPECT_EQ(path.filename().string(), b3.substr(0, 24) + ".sqlite3");
  EXPECT_EQ(path.parent_path(), tmp_ / "appdata" / "kelVORANT" / "index-v2");
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));  // computed only
}

TEST_F(IndexFilesTest, DatabaseFolderSetting) {
  {
    IndexSettings s;
    // A folder of only blanks counts as unset, so the default folder is used.
    s.database_folder = "  \t ";
    ScopedIndexSettings scoped(s);
    EXPECT_EQ(db_path().parent_path().filename(), "index-v2");
  }
  IndexSettings s;
  s.database_folder = (tmp_ / "elsewhere").string();
  ScopedIndexSettings scoped(s);
  EXPECT_EQ(db_path().parent_path(), tmp_ / "elsewhere");
}

TEST_F(IndexFilesTest, RecoveryLogAppendsLines) {
  append_index_recovery_log("first");
  append_index_recovery_log("second");
  std::string text = kel::testing::read_file(index_database_dir() / "index-recovery.log");
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // "YYYY-MM-DD HH:MM:SS | first\n"
  EXPECT_EQ(text.substr(19, 9), " | first\n");
  EXPECT_EQ(text[4], '-');
  // Each stamp takes 19 characters and " | first\n" takes 9, so the second line starts at 28 and
  // its text at 28 + 19 = 47.
  EXPECT_EQ(text.substr(28 + 19), " | second\n");
}

}  // namespace
}  // namespace kel::index_store
