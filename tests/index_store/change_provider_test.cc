/*
 * Checks how a root path turns into a journal descriptor or is refused, with a map-backed fake
 * answering the drive type and volume queries. The last test takes the other route: a plain Linux
 * path gets a descriptor that asks for a folder scan, and the folder provider's poll hands back
 * the cursor it was given.
 */
#include "index_store/change_provider.h"

#include <gtest/gtest.h>

#include <map>

namespace kel::index_store {
namespace {

using platform::DriveType;

class FakeDrives final : public platform::ChangeJournalSystem {
 public:
  // Keyed by drive root with its trailing backslash. An empty second member means the volume
  // information could not be read.
  std::map<std::string, std::pair<DriveType, std::optional<platform::VolumeInformation>>> drives;
  DriveType drive_type(const std::string& root) override {
    auto it = drives.find(root);
    return it == drives.end() ? DriveType::no_root : it->second.first;
  }
  std::optional<platform::VolumeInformation> volume_information(const std::string& root) override {
    auto it = drives.find(root);
    return it == drives.end() ? std::nullopt : it->second.second;
  }
  // Descriptors are still granted below, so choosing one must not depend on opening the volume.
  std::unique_ptr<platform::JournalVolume> open_volume(const std::string&) override {
    return nullptr;
  }
};

TEST(ChangeProviderSelection, Table) {
  FakeDrives d;
  d.drives["E:\\"] = {DriveType::removable, platform::VolumeInformation{0xABCD, "FAT32"}};
  d.drives["F:\\"] = {DriveType::removable, platform::VolumeInformation{0x1A2B3C4D, "NTFS"}};
  d.drives["G:\\"] = {DriveType::fixed, platform::VolumeInformation{0xABCD, "ReFS"}};
  d.drives["H:\\"] = {DriveType::cdrom, platform::VolumeInformation{1, "NTFS"}};
  d.drives["Z:\\"] = {DriveType::remote, platform::VolumeInformation{1, "NTFS"}};
  d.drives["K:\\"] = {DriveType::fixed, std::nullopt};

  // Refused in turn: two network shares, FAT32, no drive letter, a CD drive, a remote drive,
  // unreadable volume information, an unknown drive and a Linux path.
  for (const char* folder_root : {"\\\\server\\share\\data", "//server/share", "E:\\Photos",
                                  "Photos", "H:\\x", "Z:\\x", "K:\\x", "Q:\\x", "/home/u"})
    EXPECT_FALSE(journal_descriptor_for_root(folder_root, d)) << folder_root;

  auto f = journal_descriptor_for_root("F:\\Photos", d);
  ASSERT_TRUE(f);
  // The serial is written as eight lower-case hex digits, so 0xABCD below is padded to 0000abcd.
  EXPECT_EQ(f->identity, "serial-1a2b3c4d");
  EXPECT_EQ(f->file_system, "NTFS");
  EXPECT_FALSE(f->folder_scan);
  EXPECT_TRUE(f->removable_drive);
  EXPECT_FALSE(f->fixed_drive);

  auto g = journal_descriptor_for_root("g:", d);
  EXPECT_FALSE(g);  // drive letters are looked up as written
  g = journal_descriptor_for_root("G:", d);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->identity, "serial-0000abcd");
  EXPECT_EQ(g->file_system, "REFS");
  EXPECT_TRUE(g->fixed_drive);
}

TEST(ChangeProviderSelection, LinuxRootsAreWalked) {
  auto d = provider_descriptor_for_root("/home/u/data");
  EXPECT_TRUE(d.folder_scan);
  EXPECT_EQ(d.identity, "");
  EXPECT_EQ(d.file_system, "");
  FolderChangeProvider folder;
  auto cursor = folder.poll_changes("//server/share", 1234);
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(*cursor, 1234);
}

}  // namespace
}  // namespace kel::index_store
