/*
 * Checks how backup rows and raw machine readings become the storage list and the transfer rates
 * of the monitor. Most tests assemble a snapshot from the invented readings of machine() and the
 * answers of space_of, so the real disks play no part. A path is matched to a volume, paths on the
 * same volume share one entry, and rates come from the difference between a reading before and one
 * after. The KindsTest cases go one level lower and let the code read a fake /sys tree and mount
 * table, which is where the storage kind is decided.
 */
#include "tools/system_monitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "support/fake_system_files.h"
#include "support/temp_dir.h"

namespace kel::tools {
namespace {

using platform::DiskEntry;
using platform::DiskMedia;

DiskEntry disk(std::string mount, std::string fs, std::string device, std::uint64_t total,
               std::uint64_t free) {
  DiskEntry d;
  d.mount_point = std::move(mount);
  d.file_system = std::move(fs);
  d.device = std::move(device);
  d.total_bytes = total;
  d.free_bytes = free;
  d.media = DiskMedia::ssd;
  return d;
}

platform::MountedVolume mount(std::string point, std::string fs) {
  platform::MountedVolume m;
  m.mount_point = std::move(point);
  m.file_system = std::move(fs);
  return m;
}

// /dev/shm is in the mounts but not in the disks, so a path on it has to be answered by space_of.
// The network disk has an empty device number and therefore no counters to match. The disk figures
// are total and free bytes.
MonitorReadings machine() {
  MonitorReadings r;
  r.disks = {disk("/", "ext4", "254:0", 1000, 400), disk("/mnt/nas", "cifs", "", 5000, 1000),
             disk("/mnt/a", "ext4", "8:1", 300, 100), disk("/mnt/a/inner", "xfs", "8:2", 200, 50)};
  r.mounts = {mount("/", "ext4"), mount("/dev/shm", "tmpfs"), mount("/mnt/nas", "cifs"),
              mount("/mnt/a", "ext4"), mount("/mnt/a/inner", "xfs")};
  return r;
}

// Answers the space question for share texts and for the tmpfs only.
std::optional<platform::SpaceFigures> space_of(const std::string& path) {
  if (path.starts_with("//") || path.starts_with("\\\\")) return platform::SpaceFigures{900, 300};
  // Free space is larger than the total on purpose, to reach the case where a plain subtraction of
  // unsigned numbers would wrap around.
  if (path.starts_with("/dev/shm")) return platform::SpaceFigures{64, 70};
  return std::nullopt;
}

BackupPath row(std::string source, std::string destination, bool enabled = true) {
  BackupPath p;
  p.source = std::move(source);
  p.destination = std::move(destination);
  p.enabled = enabled;
  return p;
}

SystemMonitorSnapshot assemble(const std::vector<BackupPath>& rows,
                               const MonitorReadings& readings = machine()) {
  // The empty last argument is a transfer snapshot with default values; only the JSON test needs a
  // filled one.
  return assemble_system_monitor_snapshot(rows, readings, space_of, {});
}

std::vector<std::string> labels(const SystemMonitorSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& e : s.storage) out.push_back(e.label);
  return out;
}

// Neither path has a mount of its own, so both fall to "/". The entry takes its number and role
// from the first path and lists both in task_refs; the empty destinations add nothing. Used space
// is 1000 - 400 = 600.
TEST(SystemMonitor, TwoSourcesOnOneVolumeMakeOneEntryOfTheFirst) {
  auto s = assemble({row("/home/a", ""), row("/home/b", "")});
  ASSERT_EQ(s.storage.size(), 1u);
  EXPECT_EQ(s.storage[0].label, "/");
  EXPECT_EQ(s.storage[0].task_number, 1u);
  EXPECT_EQ(s.storage[0].role, "SRC");
  EXPECT_EQ(s.storage[0].task_refs, (std::vector<std::string>{"T1 SRC", "T2 SRC"}));
  EXPECT_EQ(s.storage[0].total_bytes, 1000u);
  EXPECT_EQ(s.storage[0].used_bytes, 600u);
}

TEST(SystemMonitor, SourceAndDestinationOnOneVolumeKeepTheirOrder) {
  auto s = assemble({row("/home/a", "/var/b")});
  ASSERT_EQ(s.storage.size(), 1u);
  EXPECT_EQ(s.storage[0].task_refs, (std::vector<std::string>{"T1 SRC", "T1 DST"}));
  EXPECT_EQ(s.storage[0].role, "SRC");
}

// Task numbers follow the position in the list, disabled rows included, so the second row stays T2
// although it is the only one shown.
TEST(SystemMonitor, DisabledRowsCountButAddNothing) {
  auto s = assemble({row("/home/a", "/mnt/a/x", false), row("/mnt/a/y", "")});
  ASSERT_EQ(s.storage.size(), 1u);
  EXPECT_EQ(s.storage[0].task_number, 2u);
  EXPECT_EQ(s.storage[0].task_refs, (std::vector<std::string>{"T2 SRC"}));
  EXPECT_TRUE(assemble({row("/home/a", "/x", false)}).storage.empty());
}

TEST(SystemMonitor, BlankPathsAddNothingAndOthersAreUsedUntrimmed) {
  // U+3000 is Unicode white space; "  /home" is not an absolute path and no volume answers it.
  auto s = assemble({row("   ", "\xE3\x80\x80\t"), row("  /home/x", "")});
  EXPECT_TRUE(s.storage.empty());
}

TEST(SystemMonitor, TheLongestMountPointWinsByWholeComponents) {
  // "/mnt/a/innerx" begins with the text "/mnt/a/inner" but is a different folder, so it belongs
  // to "/mnt/a". In the same way "/mnt/ab" is not below "/mnt/a" and falls to "/".
  auto s = assemble({row("/mnt/a/inner/x", "/mnt/a/innerx"), row("/mnt/ab", "")});
  EXPECT_EQ(labels(s), (std::vector<std::string>{"/mnt/a/inner", "/mnt/a", "/"}));
}

TEST(SystemMonitor, NetworkMountsAreMergedByTheirMountAndMarked) {
  auto s = assemble({row("/home/a", "/mnt/nas/pc1"), row("/home/b", "/mnt/nas/pc2")});
  ASSERT_EQ(s.storage.size(), 2u);
  const auto& nas = s.storage[1];
  EXPECT_EQ(nas.label, "/mnt/nas");
  EXPECT_TRUE(nas.is_network);
  EXPECT_EQ(nas.storage_kind, "network");
  EXPECT_EQ(nas.task_refs, (std::vector<std::string>{"T1 DST", "T2 DST"}));
}

TEST(SystemMonitor, ShareTextsTakeTheVolumeRootAndMergeWhateverTheirCase) {
  // Both spellings are cut down to host and share, written with backslashes, and compared without
  // regard to case. The folders behind the share, "pc" and "other", do not keep the two apart.
  auto s = assemble({row("/home/a", "//nas/backup/pc"), row("/home/b", "\\\\NAS\\Backup\\other")});
  ASSERT_EQ(s.storage.size(), 2u);
  const auto& share = s.storage[1];
  EXPECT_EQ(share.label, "\\\\nas\\backup");
  EXPECT_EQ(share.device_name, "\\\\nas\\backup");
  EXPECT_TRUE(share.is_network);
  EXPECT_EQ(share.storage_kind, "network");
  // A share has no local disk counters, so its rate stays at zero.
  EXPECT_EQ(share.read_bytes_per_second, 0u);
  EXPECT_EQ(share.task_refs, (std::vector<std::string>{"T1 DST", "T2 DST"}));
}

TEST(SystemMonitor, APathOnAnUnlistedMountHasAnEntryOfItsOwn) {
  // The mount table supplies the label here, since the longest matching disk would only be "/".
  auto s = assemble({row("/home/a", "/dev/shm/b")});
  ASSERT_EQ(s.storage.size(), 2u);
  const auto& ram = s.storage[1];
  EXPECT_EQ(ram.label, "/dev/shm");
  EXPECT_EQ(ram.device_name, "/dev/shm");
  EXPECT_FALSE(ram.is_network);
  EXPECT_EQ(ram.storage_kind, "external");
  EXPECT_EQ(ram.total_bytes, 64u);
  EXPECT_EQ(ram.used_bytes, 0u) << "free above total reads as nothing used";
}

TEST(SystemMonitor, RatesAreCounterDeltasTimesFourAndACounterGoingDownCountsZero) {
  auto r = machine();
  // Each pair is bytes read, then bytes written, keyed by device number. "/" goes from 1000 to 500
  // read, a counter going down, and from 5000 to 6000 written, which gives 1000 * 4 = 4000.
  // "/mnt/a" gives 10 * 4 = 40 and 20 * 4 = 80.
  r.disks_before = {{"254:0", {1000, 5000}}, {"8:1", {0, 0}}};
  r.disks_after = {{"254:0", {500, 6000}}, {"8:1", {10, 20}}};
  auto s = assemble({row("/home/a", "/var/b"), row("/mnt/a/x", "/mnt/nas/y")}, r);
  ASSERT_EQ(s.storage.size(), 3u);
  EXPECT_EQ(s.storage[0].read_bytes_per_second, 0u);
  EXPECT_EQ(s.storage[0].write_bytes_per_second, 4000u);
  EXPECT_EQ(s.storage[1].read_bytes_per_second, 40u);
  // One volume holding two task paths counts once; the network mount not at all.
  EXPECT_EQ(s.io_read_bytes_per_second, 40u);
  // 4000 from "/" and 80 from "/mnt/a".
  EXPECT_EQ(s.io_write_bytes_per_second, 4080u);
}

TEST(SystemMonitor, ADiskMissingFromAReadingHasRateZeroAndHugeDeltasSaturate) {
  auto r = machine();
  // Device 8:1 appears only in the second reading. Without a first value there is no difference to
  // take, so its 99 bytes do not count. The maximum of 254:0 times four would overflow and stays
  // at the maximum instead.
  r.disks_before = {{"254:0", {0, 0}}};
  r.disks_after = {{"254:0", {std::numeric_limits<std::uint64_t>::max(), 0}}, {"8:1", {99, 99}}};
  auto s = assemble({row("/home", "/mnt/a")}, r);
  EXPECT_EQ(s.storage[0].read_bytes_per_second, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.storage[1].read_bytes_per_second, 0u);
  EXPECT_EQ(s.io_read_bytes_per_second, std::numeric_limits<std::uint64_t>::max());
}

TEST(SystemMonitor, NetworkRatesLeaveLoopbacksOutAndNewInterfacesAddNothing) {
  auto r = machine();
  // The names are matched with regard to case: "lo0" is left out but "LO0" counts as an ordinary
  // interface. The receive counter of wlan0 goes down and adds zero, and usb0 has no first
  // reading.
  r.interfaces_before = {{"eth0", 100, 100},
                         {"Loopback Pseudo-Interface 1", 0, 0},
                         {"lo0", 0, 0},
                         {"LO0", 0, 0},
                         {"wlan0", 500, 500}};
  r.interfaces_after = {{"eth0", 200, 150},  {"Loopback Pseudo-Interface 1", 999, 999},
                        {"lo0", 999, 999},   {"LO0", 1, 2},
                        {"wlan0", 400, 500}, {"usb0", 777, 777}};
  auto s = assemble({}, r);
  // 100 from eth0 and 1 from LO0, times four; the line below has 50 and 2.
  EXPECT_EQ(s.network_receive_bytes_per_second, (100u + 1u) * 4);
  EXPECT_EQ(s.network_transmit_bytes_per_second, (50u + 2u) * 4);
  EXPECT_TRUE(s.storage.empty());
  EXPECT_EQ(s.io_read_bytes_per_second, 0u);
}

TEST(SystemMonitor, JsonHasTheReplyKeysInOrder) {
  BackupTransferSnapshot transfer;
  transfer.active = true;
  transfer.task_index = 2;
  auto s = assemble_system_monitor_snapshot({row("/home/a", "")}, machine(), space_of, transfer);
  // Set after assembly to put an invalid byte into the output. A plain dump of such text would
  // throw in nlohmann's library, so to_json has to replace the byte first.
  s.storage[0].device_name = "bad\xff";
  auto j = to_json(s);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // This is not alphabetical order, so the reply needs a JSON type that keeps the order of
  // insertion.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "ioReadBytesPerSecond", "ioWriteBytesPerSecond", "networkReceiveBytesPerSecond",
                "networkTransmitBytesPerSecond", "backupTransfer", "storage"}));
  EXPECT_EQ(j["backupTransfer"]["taskIndex"], 2);
  EXPECT_EQ(
      j["storage"][0].dump(),
      "{\"label\":\"/\",\"taskNumber\":1,\"role\":\"SRC\",\"taskRefs\":[\"T1 SRC\"],"
      "\"totalBytes\":1000,\"usedBytes\":600,\"isNetwork\":false,\"storageKind\":\"ssd\","
      "\"deviceName\":\"bad\xEF\xBF\xBD\",\"readBytesPerSecond\":0,\"writeBytesPerSecond\":0}");
}

// A fake machine: a /sys tree below a temporary folder, with the device links the kernel makes.
class KindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake reads below the temporary folder that block() fills, so both have to use the same
    // root.
    files_ = std::make_unique<testing::FakeSystemFiles>(tmp_.path());
    // The last two arguments are the removable and rotational flags. This disk claims to be fixed
    // and rotating, so only "usb" in its device path can make it external.
    block("8:17", "devices/pci0/usb1/1-1/host0/block/sdb", "sdb1", "0", "1");
    block("259:1", "devices/pci0/0-1/thunderbolt/nvme0/block/nvme1n1", "nvme1n1p1", "0", "0");
    block("8:1", "devices/pci0/ata1/host1/block/sda", "sda1", "0", "0");
    block("8:33", "devices/pci0/ata2/host2/block/sdc", "sdc1", "0", "1");
    // A whole disk without a partition, removable and rotational at once; the removable flag has
    // to win over "hdd".
    block("8:48", "devices/pci0/ata3/host3/block/sdd", "", "1", "1");
    // "x" is not a valid rotational flag, which leaves the kind undecided between ssd and hdd.
    block("8:64", "devices/pci0/ata4/host4/block/sde", "", "0", "x");
    files_->mountinfo =
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n"
        "3 1 259:1 / /media/dock rw - ext4 /dev/nvme1n1p1 rw\n"
        "4 1 8:33 / /srv/archive rw - ext4 /dev/sdc1 rw\n"
        "5 1 8:48 / /media/card rw - ext4 /dev/sdd rw\n"
        "6 1 0:40 / /mnt/share rw - cifs //server/share rw\n"
        "7 1 0:41 / /mnt/ram rw - tmpfs tmpfs rw\n"
        "8 1 0:42 / /proc rw - proc proc rw\n"
        "9 1 0:43 / /media/pool rw - btrfs /dev/sde rw\n"
        "10 1 8:1 / /media/labelled rw - ext4 /dev/sda1 rw\n";
    // The btrfs mount carries the number 0:43, which has no entry below /sys/dev/block. Its disk
    // can only be found through the mount source, /dev/sde, which this line maps to 8:64.
    files_->devices["/dev/sde"] = "8:64";
    // This mount shares device 8:1 with "/", which is an ssd, so a different kind can only come
    // from the label.
    files_->labels["/media/labelled"] = "My USB Backup";
    // Every mount point gets the same space figures, those of /proc and the RAM disk too, so a
    // mount missing from the list was not dropped for lack of an answer.
    for (auto point : {"/", "/media/stick", "/media/dock", "/srv/archive", "/media/card",
                       "/mnt/share", "/mnt/ram", "/proc", "/media/pool", "/media/labelled"}) {
      files_->spaces[point] = {1000, 250};
    }
  }

  // A disk folder with its flags, a partition below it when named, and the /sys/dev/block link.
  void block(const std::string& dev, const std::string& disk_dir, const std::string& partition,
             const std::string& removable, const std::string& rotational) {
    // The flags live in the folder of the whole disk, as in the real /sys, so for a partition the
    // code has to look in the parent folder.
    tmp_.write("sys/" + disk_dir + "/removable", removable + "\n");
    tmp_.write("sys/" + disk_dir + "/queue/rotational", rotational + "\n");
    std::string target = disk_dir;
    if (!partition.empty()) {
      target += "/" + partition;
      tmp_.write("sys/" + target + "/partition", "1\n");
    }
    tmp_.mkdir("sys/dev/block");
    // The target is relative to sys/dev/block, so two steps up lead back to sys.
    std::filesystem::create_directory_symlink("../../" + target, tmp_ / ("sys/dev/block/" + dev));
  }

  testing::TempDir tmp_;
  std::unique_ptr<testing::FakeSystemFiles> files_;
};

TEST_F(KindsTest, KindsComeFromTheDevicePathItsFlagsAndItsNames) {
  struct Case {
    const char* path;
    const char* label;
    const char* kind;
  };
  // The entries come out in the order of the rows, which lets the checks below pair them by index.
  // "/" and "/media/labelled" sit on one device and still get an entry each, because entries are
  // kept per mount point.
  const Case cases[] = {
      {"/media/stick/a", "/media/stick", "external"},   // a device path through USB
      {"/media/dock/a", "/media/dock", "thunderbolt"},  // behind a Thunderbolt controller
      {"/home/a", "/", "ssd"},                          // rotational 0
      {"/srv/archive/a", "/srv/archive", "hdd"},        // rotational 1
      {"/media/card/a", "/media/card", "external"},     // removable flag of a whole disk
      {"/mnt/share/a", "/mnt/share", "network"},        // cifs
      {"/mnt/ram/a", "/mnt/ram", "external"},           // tmpfs is not listed
      {"/media/pool/a", "/media/pool", "disk"},  // btrfs: device from its source, no rotational
      {"/media/labelled/a", "/media/labelled", "external"},  // "usb" in the label
  };
  std::vector<BackupPath> rows;
  for (const auto& c : cases) rows.push_back(row(c.path, ""));
  auto s = build_system_monitor_snapshot(rows, *files_);
  ASSERT_EQ(s.storage.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(s.storage[i].label, cases[i].label);
    EXPECT_EQ(s.storage[i].storage_kind, cases[i].kind);
    // 1000 - 250 from the space figures of the fixture.
    EXPECT_EQ(s.storage[i].used_bytes, 750u);
  }
  // Index 7 is the pool, which has no label, and index 8 the labelled mount. The device name shown
  // is the label, not the /dev path.
  EXPECT_EQ(s.storage[7].device_name, "");
  EXPECT_EQ(s.storage[8].device_name, "My USB Backup");
}

TEST_F(KindsTest, PseudoAndRamFileSystemsAreNotListed) {
  std::vector<std::string> points;
  for (const auto& d : platform::list_disks(*files_)) points.push_back(d.mount_point);
  // The order is that of the mount table. /proc and the tmpfs are missing, while the cifs share
  // stays in.
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/media/stick", "/media/dock", "/srv/archive",
                                              "/media/card", "/mnt/share", "/media/pool",
                                              "/media/labelled"}));
}

}  // namespace
}  // namespace kel::tools
