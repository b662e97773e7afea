/*
 * Checks the readiness test that runs before a backup, from the helpers that name a volume to the
 * full check of source, connection, identity, write access and free space. check_backup_readiness
 * goes through these in that order and a failing step ends the row, so later fields stay empty or
 * zero. The status, the message and the console lines together show where it stopped. Some tests
 * mount real file systems and are skipped where that is not possible.
 */
#include "backup/preflight.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backup/volume_root.h"
#include "platform/process.h"
#include "shared/event_sink.h"
#include "support/temp_dir.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using kel::testing::TempDir;

TEST(VolumeRootOf, DriveShareAndPlainPaths) {
  // Works on the text alone. Two leading slashes of either kind mean a network share, whose root
  // is server and share written with backslashes, doubled separators collapsed. A drive letter
  // keeps its colon, an absolute path gives "/", and a relative one its first part.
  const std::pair<const char*, const char*> cases[] = {
      {"\\\\server\\share\\dir", "\\\\server\\share"},
      {"//server/share/dir/x", "\\\\server\\share"},
      {"\\\\server", "\\\\server"},
      {"//server//share", "\\\\server\\share"},
      {"D:\\Backup", "D:"},
      {"D:", "D:"},
      {"/mnt/usb/backup", "/"},
      {"./a/b", "."},
      {"../a", ".."},
      {"folder/sub", "folder"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(volume_root_of(in), want) << in;
}

TEST(FormatCapacity, UnitsAndOneDecimal) {
  // Steps are 1024: 1023 is still bytes, and 1536 / 1024 gives 1.5 KB. TB is the largest unit, so
  // 3 << 50 bytes come out as 3072.0 TB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.0 B"},           {1023, "1023.0 B"},        {1536, "1.5 KB"},
      {5ull << 20, "5.0 MB"}, {3ull << 50, "3072.0 TB"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(format_capacity(in), want) << in;
}

TEST(ReadDestinationIdentity, FromTheLongestMountHoldingThePath) {
  // A made-up mount table, so the results do not depend on the machine. The usb and usbx entries
  // share a prefix to catch a comparison that ignores where a folder name ends.
  const std::vector<platform::MountedVolume> volumes = {
      {"/", "ext4", "/dev/sda1", "/", "root-uuid", "system"},
      {"/kel-fake/usb", "vfat", "/dev/sdb1", "/", "AB12-CD34", "STICK"},
      {"/kel-fake/nas", "cifs", "//NAS/Photos", "/", "", ""},
      {"/kel-fake/ram", "tmpfs", "tmpfs", "/", "", ""},
      {"/kel-fake/usbx", "ext4", "/dev/sdc1", "/", "never", ""},
  };
  struct Case {
    const char* destination;
    DestinationIdentity want;
  };
  // The volume id is the UUID where there is one. A network mount uses its source in lower case
  // instead, and tmpfs its mount point and type joined by "||". The path usbextra/x lies under
  // neither usb nor usbx and falls back to "/". A share path that is not in the table gets its
  // identity from its own text.
  const Case cases[] = {
      {"/kel-fake/usb/backup", {"/kel-fake/usb", "AB12-CD34", "STICK", ""}},
      {"/kel-fake/usb", {"/kel-fake/usb", "AB12-CD34", "STICK", ""}},
      {"/kel-fake/nas/2024", {"/kel-fake/nas", "//nas/photos", "", "//NAS/Photos"}},
      {"/kel-fake/ram/x", {"/kel-fake/ram", "/kel-fake/ram||tmpfs", "", ""}},
      {"/kel-fake/usbextra/x", {"/", "root-uuid", "system", ""}},
      {"//Server/Share/dir", {"\\\\Server\\Share", "\\\\server\\share", "", "\\\\Server\\Share"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_destination_identity(c.destination, volumes), c.want) << c.destination;
  }
}

class Preflight : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new recorder for each test, so that lines from an earlier check are not counted.
    events_ = std::make_shared<RecordingEventSink>();
    set_event_sink(events_);
  }
  void TearDown() override { set_event_sink(nullptr); }

  std::vector<std::string> console() const {
    std::vector<std::string> out;
    for (const auto& p : events_->payloads_of("console_log")) out.push_back(p.get<std::string>());
    return out;
  }

  // The row has no recorded identity; tests that need one set it afterwards.
  static BackupPath task(std::string source, std::string destination, bool enabled = true) {
    return BackupPath{std::move(source), std::move(destination), enabled, std::nullopt};
  }

  std::shared_ptr<RecordingEventSink> events_;
  TempDir dir_;
};

TEST_F(Preflight, OnlyEnabledRowsWithBothPathsAreCheckedAndKeepTheirRowNumber) {
  dir_.mkdir("src");
  const std::string src = (dir_ / "src").string();
  const std::string dst = (dir_ / "not/yet/there").string();
  BackupConfig config;
  // Disabled, blank source, blank destination, then the one valid row. It keeps index 3 from the
  // full list, and the console calls it Task 4.
  config.backup_paths = {task(src, dst, false), task("  ", dst), task(src, " "), task(src, dst)};

  auto items = check_backup_readiness(config);
  ASSERT_TRUE(items.ok()) << items.error();
  ASSERT_EQ(items->size(), 1u);
  const auto& item = items->front();
  EXPECT_EQ(item.task_index, 3u);
  EXPECT_EQ(item.status, "ready");
  EXPECT_EQ(item.message, "Destination is ready.");
  // The destination does not exist yet, so space and identity are those of the nearest existing
  // folder above it.
  EXPECT_GT(item.available_bytes, 0u);
  EXPECT_FALSE(item.current_identity.root.empty());
  EXPECT_FALSE(item.current_identity.volume_id.empty());
  EXPECT_FALSE(item.identity_changed);
  // Nothing is created, and the probe is gone.
  EXPECT_FALSE(fs::exists(dir_ / "not"));
  // Just src is left. The write test puts a probe file into an existing folder, here the temporary
  // one, and has to remove it again.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  auto lines = console();
  // Two lines, start and result, for each of the four checks, and one for the capacity.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Preflight Task 4: Checking source " + src + "...");
  EXPECT_EQ(lines[1], "Preflight Task 4: Checking source... OK");
  EXPECT_EQ(lines[2], "Preflight Task 4: Checking destination connection " + dst + "...");
  EXPECT_EQ(lines[3], "Preflight Task 4: Checking destination connection... OK");
  EXPECT_EQ(lines[4], "Preflight Task 4: Checking destination identity...");
  EXPECT_EQ(lines[5], "Preflight Task 4: Checking destination identity... OK");
  EXPECT_EQ(lines[6], "Preflight Task 4: Checking destination write permission...");
  EXPECT_EQ(lines[7], "Preflight Task 4: Checking destination write permission... OK");
  EXPECT_EQ(lines[8], "Preflight Task 4: Capacity " + format_capacity(item.available_bytes) +
                          " available recorded... OK (required size after Compare)");

  auto json = to_json(item);
  // The first 40 characters end inside the key "message". They pin the key order, which sorting by
  // name would change, since availableBytes would then come first.
  EXPECT_EQ(json.dump().substr(0, 40), R"({"taskIndex":3,"status":"ready","message)");
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"taskIndex", "status", "message", "requiredBytes",
                                      "availableBytes", "currentIdentity", "identityChanged"}));
}

TEST_F(Preflight, NoTasksGiveNoItemsAndNoLines) {
  BackupConfig config;
  config.backup_paths = {task("", ""), task("a", "b", false)};
  auto items = check_backup_readiness(config);
  ASSERT_TRUE(items.ok());
  EXPECT_TRUE(items->empty());
  EXPECT_TRUE(console().empty());
}

TEST_F(Preflight, StatusesInOrderOfPrecedence) {
  dir_.mkdir("src");
  dir_.mkdir("dst");
  dir_.write("file", "x");
  const std::string src = (dir_ / "src").string();
  const std::string dst = (dir_ / "dst").string();
  // The real identity of the test folder, so the cases below differ from it in just the part they
  // change.
  const auto here = read_destination_identity(dst, platform::mounted_volumes());

  auto stored = [&](DestinationIdentity id) {
    BackupPath t = task(src, dst);
    t.destination_identity = std::move(id);
    return t;
  };
  DestinationIdentity other_id = here;
  other_id.volume_id = "another-disk";
  // Root and label differ too, but without a volume id there is nothing to hold against the
  // current disk, and the row stays ready.
  DestinationIdentity blank_id{"/elsewhere", "", "x", "y"};
  DestinationIdentity case_changed = here;
  // Same volume id, other label: that alone counts as a changed identity.
  case_changed.volume_label += "x";

  struct Case {
    const char* name;
    BackupPath task;
    const char* status;
    std::string message;
    bool changed;
  };
  // The first case fails in both source and destination and must report the source, which shows
  // that the source is checked first.
  const Case cases[] = {
      {"missing source wins over a missing share", task((dir_ / "nope").string(), "//srv/sh/x"),
       "permission_denied", "Source is unavailable or unreadable: " + (dir_ / "nope").string(),
       false},
      {"a file is no source", task((dir_ / "file").string(), dst), "permission_denied",
       "Source is unavailable or unreadable: " + (dir_ / "file").string(), false},
      {"share that is not there", task(src, "//kel-no-server/share/x"), "disconnected",
       "Destination is not connected: //kel-no-server/share/x", false},
      {"stored identity matches", stored(here), "ready", "Destination is ready.", false},
      {"stored identity without volume id", stored(blank_id), "ready", "Destination is ready.",
       false},
      {"another volume id", stored(other_id), "identity_changed",
       "Destination drive/share identity has changed.", true},
      {"label differs", stored(case_changed), "identity_changed",
       "Destination drive/share identity has changed.", true},
  };
  for (const auto& c : cases) {
    BackupConfig config;
    config.backup_paths = {c.task};
    auto items = check_backup_readiness(config);
    ASSERT_TRUE(items.ok()) << c.name << ": " << items.error();
    ASSERT_EQ(items->size(), 1u) << c.name;
    const auto& item = items->front();
    EXPECT_EQ(item.status, c.status) << c.name;
    EXPECT_EQ(item.message, c.message) << c.name;
    EXPECT_EQ(item.identity_changed, c.changed) << c.name;
    // A changed identity does not end the check: write access and space are still looked at, so
    // these two statuses carry a capacity and a current identity. The others stop earlier and have
    // neither.
    const bool checked_space =
        item.status == std::string("ready") || item.status == std::string("identity_changed");
    EXPECT_EQ(item.available_bytes > 0, checked_space) << c.name;
    EXPECT_EQ(item.current_identity.root.empty(), !checked_space) << c.name;
  }
}

TEST_F(Preflight, ALeftoverProbeFailsOnceAndIsRemoved) {
  dir_.mkdir("src");
  dir_.mkdir("dst");
  // The probe's name holds the process id, so this is exactly the file the check is about to
  // create.
  const auto leftover =
      dir_ / "dst" / (".kelvorant-write-test-" + std::to_string(platform::current_process_id()));
  dir_.write("dst/" + leftover.filename().string(), "old");
  BackupConfig config;
  config.backup_paths = {task((dir_ / "src").string(), (dir_ / "dst").string())};

  auto first = check_backup_readiness(config);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->front().status, "permission_denied");
  // An existing file is not overwritten: the probe must be new, and error 17 is the system's
  // refusal.
  EXPECT_EQ(first->front().message, "Destination is not writable: File exists (os error 17)");
  EXPECT_EQ(first->front().available_bytes, 0u);
  // The identity was read before the write test and is kept; the space would have come after it
  // and stays 0.
  EXPECT_FALSE(first->front().current_identity.root.empty());
  EXPECT_EQ(console().back(), "Preflight Task 1: Checking write permission... DENIED");
  // The old probe is cleaned up even though creating it failed. Without that, the second check
  // would fail the same way.
  EXPECT_FALSE(fs::exists(leftover));

  auto second = check_backup_readiness(config);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->front().status, "ready");
}

TEST_F(Preflight, ADestinationWithNoExistingFolderEndsTheWholeCheck) {
  dir_.mkdir("src");
  const std::string src = (dir_ / "src").string();
  // A relative path whose first folder does not exist, so the climb to an existing parent finds
  // none.
  const std::string nowhere =
      "kel-preflight-nowhere-" + std::to_string(platform::current_process_id()) + "/x";
  BackupConfig config;
  config.backup_paths = {task(src, (dir_ / "ok").string()), task(src, nowhere)};
  auto items = check_backup_readiness(config);
  // This is an error of the whole call, not a status of one row: the result for the first row,
  // which is fine, is lost with it.
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error(), "No writable destination ancestor: " + nowhere);
}

// A file system mounted for one test and unmounted afterwards. Mounting needs root; without it
// the tests that need one are skipped.
class TestMount {
 public:
  // Returns nothing on success and the reason on failure, so a true result means that the command
  // failed. A program that could not be started has no stderr text, and its start error is
  // returned instead.
  static std::optional<std::string> run(std::vector<std::string> argv) {
    auto program = argv.front();
    argv.erase(argv.begin());
    auto r = platform::run_process({program, argv, std::nullopt, std::chrono::seconds(30)});
    if (r.succeeded()) return std::nullopt;
    return r.started ? r.stderr_text : r.error;
  }
  // The mount point must exist before mount is called.
  explicit TestMount(fs::path point) : point_(std::move(point)) { fs::create_directories(point_); }
  ~TestMount() { unmount(); }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  std::optional<std::string> mount(std::vector<std::string> args) {
    args.insert(args.begin(), "mount");
    args.push_back(point_.string());
    auto failed = run(args);
    // Set only after a successful mount, so that the destructor does not unmount what was never
    // mounted.
    mounted_ = !failed;
    return failed;
  }
  void unmount() {
    // A failed umount leaves the flag set, and the destructor tries again. After a success,
    // further calls do nothing.
    if (mounted_) mounted_ = run({"umount", point_.string()}).has_value();
  }
  const fs::path& point() const { return point_; }

 private:
  fs::path point_;
  bool mounted_ = false;
};

TEST_F(Preflight, LoopMountedDiskIsReadyThenDisconnectedOnceUnmounted) {
  const auto image = dir_ / "disk.img";
  // An image file of 8 MiB serves as the disk. The second command runs only if the first
  // succeeded, as a returned reason ends the condition.
  if (TestMount::run({"truncate", "-s", "8M", image.string()}) ||
      TestMount::run({"mkfs.ext4", "-q", "-L", "KELPRE", image.string()})) {
    GTEST_SKIP() << "no mkfs.ext4";
  }
  dir_.mkdir("src");
  // Declared in the test body and thus destroyed before dir_, so the disk is unmounted before its
  // folder is removed.
  TestMount disk(dir_ / "mnt");
  if (auto failed = disk.mount({"-o", "loop", image.string()})) GTEST_SKIP() << *failed;
  const std::string dst = (disk.point() / "backup").string();
  BackupConfig config;
  config.backup_paths = {task((dir_ / "src").string(), dst)};

  auto mounted = check_backup_readiness(config);
  ASSERT_TRUE(mounted.ok()) << mounted.error();
  const auto& item = mounted->front();
  EXPECT_EQ(item.status, "ready");
  // The mount table holds resolved paths, while the temporary folder's path may go through a link.
  EXPECT_EQ(item.current_identity.root, fs::weakly_canonical(disk.point()).string());
  EXPECT_EQ(item.current_identity.volume_label, "KELPRE");
  // The UUID as blkid itself reads it from the image, not from its cache.
  auto uuid = platform::run_process({"blkid", {"-p", "-s", "UUID", "-o", "value", image.string()}});
  if (uuid.succeeded()) {
    // blkid ends its output with a line break, which is added here to compare.
    EXPECT_EQ(item.current_identity.volume_id + "\n", uuid.stdout_text);
  }
  // The file system's own tables take part of the 8 MiB.
  EXPECT_LT(item.available_bytes, 8u << 20);

  // Stores the identity as a saved task would have it. The next check needs it to tell the missing
  // disk from an ordinary folder.
  config.backup_paths[0].destination_identity = item.current_identity;
  disk.unmount();
  // The folder can still be written to, so without the recorded identity the backup would land on
  // the disk beneath it.
  ASSERT_TRUE(fs::is_directory(disk.point()));  // the empty mount point folder is still there
  auto unmounted = check_backup_readiness(config);
  ASSERT_TRUE(unmounted.ok());
  EXPECT_EQ(unmounted->front().status, "disconnected");
  EXPECT_EQ(unmounted->front().message, "Destination is not connected: " + dst);
  EXPECT_EQ(console().back(), "Preflight Task 1: Checking destination... DISCONNECTED");
}

TEST_F(Preflight, AnotherDiskAtTheRecordedMountPointIsAChangedIdentity) {
  dir_.mkdir("src");
  TestMount ram(dir_ / "mnt");
  if (auto failed = ram.mount({"-t", "tmpfs", "-o", "size=1m", "tmpfs"})) GTEST_SKIP() << *failed;
  const std::string dst = (ram.point() / "backup").string();
  BackupConfig config;
  config.backup_paths = {task((dir_ / "src").string(), dst)};
  auto first = check_backup_readiness(config);
  ASSERT_TRUE(first.ok());
  const auto id = first->front().current_identity;
  // tmpfs has no UUID, which leads to the joined form with the mount point.
  EXPECT_EQ(id.volume_id, id.root + "||tmpfs");
  // The mount is empty, so the full size=1m is free: 1 << 20 bytes.
  EXPECT_EQ(first->front().available_bytes, 1u << 20);

  DestinationIdentity recorded = id;
  // The root still matches and only the id differs. That is another disk in the same place, so the
  // status is not "disconnected".
  recorded.volume_id = "4b9c43e3-0000-0000-0000-000000000000";
  config.backup_paths[0].destination_identity = recorded;
  auto second = check_backup_readiness(config);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->front().status, "identity_changed");
}

TEST_F(Preflight, ReadOnlyMountIsNotWritable) {
  dir_.mkdir("src");
  dir_.mkdir("data");
  TestMount ro(dir_ / "ro");
  // A read-only mount refuses writes even to root, whom file permissions would not stop.
  if (auto failed = ro.mount({"--bind", "-o", "ro", (dir_ / "data").string()})) {
    GTEST_SKIP() << *failed;
  }
  BackupConfig config;
  config.backup_paths = {task((dir_ / "src").string(), (ro.point() / "sub").string())};
  auto items = check_backup_readiness(config);
  ASSERT_TRUE(items.ok());
  const auto& item = items->front();
  EXPECT_EQ(item.status, "permission_denied");
  EXPECT_EQ(item.message, "Destination is not writable: Read-only file system (os error 30)");
  EXPECT_EQ(item.available_bytes, 0u);
  // Being read-only does not hinder the identity, which is read before the write test.
  EXPECT_EQ(item.current_identity.root, fs::weakly_canonical(ro.point()).string());
}

}  // namespace
}  // namespace kel::backup
