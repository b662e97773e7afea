/*
 * Tests the USN change provider against a scripted journal instead of a real volume. A test fills
 * a Script, ScriptedSystem hands out ScriptedVolume objects that read from it, and encode turns
 * records into the raw buffers the provider parses. Polling goes from the cursor to a journal
 * read, from parent references to folder paths, and ends in the dirty folder queue of the index
 * database, which the tests read back. A full scan walks the scripted enumeration and stores its
 * position as the cursor.
 */
#include "usn_provider/usn_provider.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "index_store/dirty_queue.h"
#include "index_store/index_connection.h"
#include "index_store/index_paths.h"
#include "index_store/query_cache.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::usn_provider {
namespace {

using platform::DriveType;

struct Record {
  uint64_t reference;
  uint64_t parent;
  int64_t usn;
  uint32_t reason;
  uint32_t attributes;
};

// Builds one buffer as a journal read returns it: eight bytes with the next position, then the
// records back to back. Two records give 8 + 2 * 72 = 152 bytes. Fields are copied in host byte
// order, and bytes not set here stay zero.
std::vector<uint8_t> encode(int64_t next, const std::vector<Record>& records) {
  std::vector<uint8_t> buf(8);
  std::memcpy(buf.data(), &next, 8);
  for (const auto& r : records) {
    std::vector<uint8_t> rec(72, 0);  // fixed part plus a short name
    uint32_t length = static_cast<uint32_t>(rec.size());
    std::memcpy(&rec[0], &length, 4);
    std::memcpy(&rec[8], &r.reference, 8);
    std::memcpy(&rec[16], &r.parent, 8);
    std::memcpy(&rec[24], &r.usn, 8);
    std::memcpy(&rec[40], &r.reason, 4);
    std::memcpy(&rec[52], &r.attributes, 4);
    buf.insert(buf.end(), rec.begin(), rec.end());
  }
  return buf;
}

// A scripted journal: one volume whose records and folder names the test sets.
struct Script {
  std::optional<platform::JournalData> journal;
  std::vector<Record> records;
  int64_t next_usn = 0;
  bool read_fails = false;
  std::map<uint64_t, std::string> paths;
  // The index of a buffer is the start position that returns it, so the next value encoded in a
  // buffer has to be the index of the following one. A position past the last buffer returns
  // nothing, which ends a full scan.
  std::vector<std::vector<uint8_t>> enumeration;
  int64_t last_read_start = -1;
};

class ScriptedVolume final : public platform::JournalVolume {
 public:
  explicit ScriptedVolume(Script& s) : s_(s) {}
  std::optional<platform::JournalData> query() override { return s_.journal; }
  // Checks that the provider passes the expected reason mask and the id from the journal query.
  // The journal must be set before a read, because its id is dereferenced here.
  std::optional<std::vector<uint8_t>> read(int64_t start, uint32_t mask, uint64_t id,
                                           size_t) override {
    EXPECT_EQ(mask, kJournalReasonMask);
    EXPECT_EQ(id, s_.journal->journal_id);
    s_.last_read_start = start;
    if (s_.read_fails) return std::nullopt;
    return encode(s_.next_usn, s_.records);
  }
  std::optional<std::vector<uint8_t>> enumerate(uint64_t start, size_t) override {
    if (start >= s_.enumeration.size()) return std::nullopt;
    return s_.enumeration[start];
  }
  std::optional<std::string> path_of(uint64_t reference) override {
    auto it = s_.paths.find(reference);
    if (it == s_.paths.end()) return std::nullopt;
    return it->second;
  }

 private:
  // A reference, so a test can change the script after the volume was opened and the next call
  // sees it.
  Script& s_;
};

class ScriptedSystem final : public platform::ChangeJournalSystem {
 public:
  Script script;
  DriveType type = DriveType::fixed;
  std::string file_system = "NTFS";
  DriveType drive_type(const std::string& root) override {
    return root == "E:\\" ? type : DriveType::no_root;
  }
  std::optional<platform::VolumeInformation> volume_information(const std::string& root) override {
    if (root != "E:\\") return std::nullopt;
    return platform::VolumeInformation{0x1234, file_system};
  }
  std::unique_ptr<platform::JournalVolume> open_volume(const std::string& root) override {
    if (root != "E:\\") return nullptr;
    return std::make_unique<ScriptedVolume>(script);
  }
};

class UsnProviderTest : public ::testing::Test {
 protected:
  UsnProviderTest() { env_.set("APPDATA", (tmp_ / "appdata").string()); }
  std::shared_ptr<IndexChangeProvider> provider() { return change_provider_for_root(root_, sys_); }
  // Returns the queued folders sorted, so tests need not depend on queue order. A load error fails
  // the test and yields an empty list.
  std::vector<std::string> queued() {
    auto q = index_store::load_dirty_folders(root_, 100);
    EXPECT_TRUE(q.ok()) << q.error();
    auto v = q.ok() ? *q : std::vector<std::string>{};
    std::sort(v.begin(), v.end());
    return v;
  }

  kel::testing::TempDir tmp_;
  kel::testing::EnvGuard env_;
  ScriptedSystem sys_;
  std::string root_ = "E:\\Photos";
};

TEST_F(UsnProviderTest, SelectionAndDescriptor) {
  auto p = provider();
  auto d = p->describe();
  EXPECT_FALSE(d.folder_scan);
  EXPECT_EQ(d.identity, "serial-00001234");
  EXPECT_EQ(d.file_system, "NTFS");
  EXPECT_TRUE(d.fixed_drive);
  sys_.file_system = "FAT32";
  EXPECT_TRUE(provider()->describe().folder_scan);
  EXPECT_TRUE(change_provider_for_root("/home/u/photos")->describe().folder_scan);
}

TEST_F(UsnProviderTest, PollQueuesParentFoldersInsideTheRoot) {
  sys_.script.journal = platform::JournalData{77, 10, 500, 100, 0};
  sys_.script.next_usn = 640;
  sys_.script.paths = {{1, "\\\\?\\E:\\Photos\\2024"},
                       {2, "e:\\Photos"},
                       {3, "E:\\Other"},
                       {4, "E:\\photos\\x"},
                       {5, "E:\\Photos\\2024"}};
  sys_.script.records = {
      {10, 1, 600, 0x2, 0},      // content change in Photos/2024
      {11, 2, 601, 0x100, 0},    // created directly in the root
      {12, 3, 602, 0x200, 0},    // outside the root
      {13, 4, 603, 0x1000, 0},   // names differ in case: not inside
      {14, 5, 604, 0x8000, 0},   // basic-information change only: ignored
      {15, 99, 605, 0x2000, 0},  // parent cannot be named: skipped
      {16, 5, 606, 0x400, 0},    // metadata change, same folder again
  };
  auto p = provider();
  auto next = p->poll_changes(root_, 150);
  ASSERT_TRUE(next.ok()) << next.error();
  // The new cursor is the position at the head of the buffer, 640, not the USN of the last record,
  // 606.
  EXPECT_EQ(*next, 640);
  EXPECT_EQ(sys_.script.last_read_start, 150);
  // The empty name is the root itself. References 1 and 5 lead to the same folder, which is queued
  // once.
  EXPECT_EQ(queued(), (std::vector<std::string>{"", "2024"}));
  auto conn = index_store::open_index_database(root_);
  ASSERT_TRUE(conn.ok());
  auto prio = conn->db.prepare("SELECT DISTINCT priority FROM dirty_folders");
  ASSERT_TRUE(prio.ok() && *prio->step());
  EXPECT_EQ(prio->int64(0), 80);
}

TEST_F(UsnProviderTest, CursorRules) {
  auto p = provider();
  // no journal: the cursor stays, no error
  auto none = p->poll_changes(root_, 42);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 42);
  // roots without a drive letter keep their cursor
  EXPECT_EQ(*p->poll_changes("Photos", 42), 42);

  sys_.script.journal = platform::JournalData{77, 10, 500, 100, 0};
  EXPECT_EQ(*p->poll_changes(root_, 0), 100);  // first poll starts at the oldest record
  // A cursor of 50 lies before the lowest valid USN, 100, so records between them may be gone. The
  // poll reports that instead of going on with a gap.
  auto reset = p->poll_changes(root_, 50);
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error(),
            "Stored USN 50 is below journal lowest valid USN 100; journal was likely reset");

  sys_.script.next_usn = 300;
  EXPECT_EQ(*p->poll_changes(root_, 300), 300);  // nothing new: same cursor twice
  EXPECT_EQ(*p->poll_changes(root_, 300), 300);
  EXPECT_TRUE(queued().empty());

  sys_.script.read_fails = true;
  auto failed = p->poll_changes(root_, 300);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "FSCTL_READ_USN_JOURNAL failed");

  // With a journal id of 0 the poll returns 100 without reading: read_fails is still set and would
  // have turned a read into an error.
  sys_.script.journal->journal_id = 0;
  EXPECT_EQ(*p->poll_changes(root_, 300), 100);
}

TEST_F(UsnProviderTest, FullScanCountsAndStoresTheEnumerationPosition) {
  // Attribute 0x10 marks a directory, so the buffers hold one folder and two files. The scan
  // starts at 0, follows the next values 1 and 2, and stops at 2, which is what last_cursor must
  // hold.
  sys_.script.enumeration = {encode(1, {{1, 0, 0, 0, 0x10}, {2, 1, 0, 0, 0x20}}),
                             encode(2, {{3, 1, 0, 0, 0x20}})};
  auto p = provider();
  auto conn = index_store::open_index_database(root_);
  ASSERT_TRUE(conn.ok()) << conn.error();
  index_store::ScanProgress progress;
  auto st = p->full_scan(root_, conn->volume_id, conn->db, progress);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(progress.folders, 1u);
  EXPECT_EQ(progress.files, 2u);
  auto row = conn->db.prepare("SELECT last_cursor FROM volumes");
  ASSERT_TRUE(row.ok() && *row->step());
  EXPECT_EQ(row->text(0), "2");
  EXPECT_EQ(static_cast<UsnChangeProvider&>(*p).running_scans(), 0);

  auto bad = std::make_shared<UsnChangeProvider>("Photos", p->describe(), sys_);
  EXPECT_EQ(bad->full_scan("Photos", conn->volume_id, conn->db, progress).error(),
            "Cannot determine volume root for USN scan");
  EXPECT_EQ(bad->full_scan("F:\\x", conn->volume_id, conn->db, progress).error(),
            "Cannot open volume for USN scan");
}

TEST_F(UsnProviderTest, RescanTreeReconcilesOneFolder) {
  tmp_.write("tree/a.txt", "12345");
  tmp_.write("tree/sub/b.txt", "1");
  std::string tree = (tmp_ / "tree").string();
  // This test walks real files. The descriptor is borrowed from the E: provider, while the root is
  // a folder on disk.
  UsnChangeProvider p(tree, provider()->describe(), sys_);
  ASSERT_TRUE(p.rescan_tree(tree, std::nullopt).ok());
  ASSERT_TRUE(p.rescan_tree(tree, std::string("missing")).ok());
  auto conn = index_store::open_index_database(tree);
  ASSERT_TRUE(conn.ok());
  auto rows = conn->db.prepare("SELECT rel_path, direct_size FROM folders ORDER BY rel_path");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(*rows->step());
  EXPECT_EQ(rows->text(0), "");
  // direct_size counts the files right in the folder: 5 bytes from a.txt, without the byte in sub.
  EXPECT_EQ(rows->int64(1), 5);
  ASSERT_TRUE(*rows->step());
  EXPECT_EQ(rows->text(0), "sub");
}

TEST(UsnText, CursorTextAndClasses) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case cases[] = {{"", 0},
                        {"123", 123},
                        {"+7", 7},
                        {"-5", -5},
                        {"12a", 0},
                        {" 1", 0},
                        {"-", 0},
                        {"99999999999999999999", 0},
                        {"9223372036854775807", INT64_MAX},
                        {"-9223372036854775808", INT64_MIN}};
  // The whole text must be a number that fits 64 bits, with an optional sign. Anything else, such
  // as 12a, a leading space or 20 nines, gives 0, while both limits of int64_t are still read
  // exactly.
  for (const auto& c : cases) EXPECT_EQ(parse_cursor_text(c.text), c.value) << c.text;
  EXPECT_EQ(cursor_text(-12), "-12");
  // A record can carry several reason bits; deletion wins over the data change 0x2.
  EXPECT_EQ(classify_reason(0x200 | 0x2), ChangeClass::deleted);
  EXPECT_EQ(classify_reason(0x8000), ChangeClass::other);
  EXPECT_EQ(classify_reason(0x800), ChangeClass::metadata);
}

TEST(UsnText, RelativeToRoot) {
  EXPECT_EQ(relative_to_root("E:\\Photos", "e:\\Photos\\2024\\a"), "2024/a");
  EXPECT_EQ(relative_to_root("E:\\Photos", "E:\\Photos"), "");
  EXPECT_EQ(relative_to_root("e:\\photos", "E:\\Photos\\2024"), std::nullopt);
  // Photos2 begins with Photos but is another folder, so a match has to end at a separator.
  EXPECT_EQ(relative_to_root("E:\\Photos", "E:\\Photos2\\x"), std::nullopt);
}

}  // namespace
}  // namespace kel::usn_provider
