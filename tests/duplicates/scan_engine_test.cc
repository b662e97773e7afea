/*
 * Scans real file trees and checks the result against independent tools, counted file opens and
 * the progress reports. Most tests write files through the fixture, run the scan with a recording
 * or probing sink, and compare totals and groups. Sinks are also used to act in the middle of a
 * scan: one reads the checkpoint back, one saves the index, and one holds a child process until it
 * is killed. Two tests fork, because a mount namespace and a SIGKILL must not touch the test
 * process itself. The path comparison of the tree is tested alone, without a disk.
 */
#include "duplicates/scan_engine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "duplicates/checkpoint_file.h"
#include "duplicates/hash_text.h"
#include "duplicates/scan_walk.h"
#include "index_store/snapshot_load.h"
#include "scan_test_support.h"

namespace kel::duplicates {
namespace {

namespace fs = std::filesystem;
using testing::CountingReader;
using testing::quoted;
using testing::random_bytes;
using testing::run_capture;

// What a user compares between two scans: the totals and each group's paths.
struct Summary {
  std::uint64_t files = 0, groups = 0, duplicate_files = 0, wasted = 0;
  // The outer set makes the order of groups irrelevant, while each inner vector keeps the item
  // order, so a different keeper makes two summaries unequal.
  std::set<std::vector<std::string>> sets;
  bool operator==(const Summary&) const = default;
};

Summary summarize(const DuplicateScanResponse& r) {
  Summary s{r.total_files_scanned,
            r.total_duplicate_groups,
            r.total_duplicate_files,
            r.total_wasted_bytes,
            {}};
  for (const auto& c : r.categories)
    for (const auto& g : c.groups) {
      std::vector<std::string> paths;
      for (const auto& i : g.items) paths.push_back(i.rel_path);
      s.sets.insert(paths);
    }
  return s;
}

// Hashes a byte range with dd and b3sum, so the expected digests do not come from the code under
// test. The two iflag values make skip and count mean bytes although the block size is 1M. A zero
// length gives the digest of empty input.
std::string b3_piece(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return run_capture("printf '' | b3sum --no-names");
  return run_capture("dd if=" + quoted(file) +
                     " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
                     " count=" + std::to_string(length) + " status=none | b3sum --no-names");
}

class ScanEngineTest : public testing::ScanTest {};

TEST(ScanTreeRelPath, EqualOnlyToTheWholePathBelowTheRoot) {
  ScanTree tree(CanonicalRoot{"/r", "/r"});
  // Each entry holds its parent's index and its own name. These two land at indexes 1 and 2 behind
  // the root's entry, so folder 2 spells a/b\xFF. The byte \xFF is not valid UTF-8, which makes
  // the comparison one of raw bytes.
  tree.folders.push_back(ScanFolder{0, "a"});
  tree.folders.push_back(ScanFolder{1, "b\xFF"});
  WalkedFile top;
  top.name = "n";
  WalkedFile deep;
  deep.name = "n.txt";
  deep.folder = 2;
  struct Case {
    const WalkedFile* file;
    std::string rel;
    bool equal;
  };
  // The unequal cases are near misses for a comparison that walks up the folders: a correct tail
  // with a folder missing or added, a doubled, absent or trailing slash, and an empty text.
  const Case cases[] = {
      {&top, "n", true},
      {&top, "/n", false},
      {&top, "a/n", false},
      {&deep, "a/b\xFF/n.txt", true},
      {&deep, "b\xFF/n.txt", false},
      {&deep, "x/a/b\xFF/n.txt", false},
      {&deep, "a//b\xFF/n.txt", false},
      {&deep, "ab\xFF/n.txt", false},
      {&deep, "a/b\xFF/n.txt/", false},
      {&deep, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tree.rel_equals(*c.file, c.rel), c.equal) << c.rel;
    if (c.equal) EXPECT_EQ(tree.rel_bytes(*c.file), c.rel);
  }
}

TEST_F(ScanEngineTest, QuickKeysAreTheDigestsOfTheThreeSamples) {
  struct Case {
    std::uint64_t size;
    std::uint64_t first_len, middle_offset, middle_len, last_offset;
  };
  // The sizes sit on both sides of each limit. Up to 65536 bytes there is one sample; up to 131072
  // a last one is added, which may overlap the first; above that a middle one is centred on half
  // the size. For 131073 the half is 65536, so the middle starts at 65536 - 32768 = 32768 and the
  // last at 131073 - 65536 = 65537.
  const Case cases[] = {
      {65536, 65536, 0, 0, 0},
      {65537, 65536, 0, 0, 1},
      {131072, 65536, 0, 0, 65536},
      {131073, 65536, 32768, 65536, 65537},
      {300000, 65536, 150000 - 32768, 65536, 300000 - 65536},
  };
  std::uint32_t seed = 1;
  // The two files of a pair share their size, which makes the scan sample them, but each has its
  // own seed, so no group may form.
  for (const auto& c : cases)
    for (const char* copy : {"a", "b"})
      write(std::string(copy) + std::to_string(c.size), random_bytes(c.size, seed++));
  // The index needs rows for these files before the scan, as the keys are read back from those
  // rows below.
  index_root();
  RecordingEventSink sink;
  auto r = scan(sink);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->total_files_scanned, 10u);
  EXPECT_EQ(r->total_duplicate_groups, 0u);
  for (const auto& c : cases) {
    for (const char* copy : {"a", "b"}) {
      std::string rel = std::string(copy) + std::to_string(c.size);
      fs::path file = root_ / rel;
      std::string first = b3_piece(file, 0, c.first_len);
      std::string middle = b3_piece(file, c.middle_offset, c.middle_len);
      // A file with one sample repeats the first digest in the last field, while an unused middle
      // holds the digest of empty input.
      std::string last = c.size > 65536 ? b3_piece(file, c.last_offset, 65536) : first;
      EXPECT_EQ(sql("SELECT quick_hash FROM files WHERE rel_path='" + rel + "'"),
                "quick:" + std::to_string(c.size) + ":" + first + ":" + middle + ":" + last)
          << rel;
    }
  }
}

TEST_F(ScanEngineTest, SameSamplesDifferentContentFormNoGroup) {
  std::string big = random_bytes(32 << 20, 7);
  write("one.bin", big);
  // The flipped byte lies at 8 MiB, outside the first and last 64 KiB and the middle sample around
  // 16 MiB. The three files therefore share a quick key, and only reading them whole tells one.bin
  // from the other two.
  big[8 << 20] ^= 1;
  write("two.bin", big);
  write("three.bin", big);
  CountingReader reader;
  RecordingEventSink sink;
  auto r = scan(sink, &reader);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->total_duplicate_groups, 1u);
  const auto& g = r->categories[3].groups.at(0);
  ASSERT_EQ(g.items.size(), 2u);
  EXPECT_EQ(g.size, 32u << 20);
  // One copy is kept, so a group of two wastes (2 - 1) * 33554432 bytes.
  EXPECT_EQ(g.wasted_bytes, 32u << 20);
  EXPECT_EQ(g.fingerprint,
            "full:33554432:" + run_capture("b3sum --no-names " + quoted(root_ / "two.bin")));
  EXPECT_EQ(g.id, hash_text_hex(g.fingerprint));
  // Each file is opened once for its samples and once as a whole; a higher count means repeated
  // reading.
  EXPECT_EQ(reader.samples, 3);
  EXPECT_EQ(reader.wholes, 3);
}

TEST_F(ScanEngineTest, OnlyRegularNonEmptyFilesCountAndNothingHangs) {
  write("empty1", "");
  write("empty2", "");
  // These five share their content and would form a group if they were counted. The mixed-case
  // names show that the extension is compared without regard to case.
  write("a.lnk", "same");
  write("b.LNK", "same");
  write("c.desktop", "same");
  write("d.Url", "same");
  write("e.alias", "same");
  write("real.txt", "content");
  // Neither link may be followed: the first would count real.txt twice, and the second leads back
  // into the root.
  fs::create_symlink(root_ / "real.txt", root_ / "link.txt");
  fs::create_directory_symlink(root_, root_ / "loop");
  // Opening a FIFO for reading blocks until a writer appears, so the scan has to recognise it
  // before a plain open.
  ASSERT_EQ(::mkfifo((root_ / "fifo.txt").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (root_ / "sock.txt").string();
  // sun_path is a small fixed array, so the length is checked before strcpy; a long temporary
  // folder fails here instead of overrunning it.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  RecordingEventSink sink;
  auto r = scan(sink);
  ::close(sock);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->total_files_scanned, 1u);
  EXPECT_EQ(r->total_duplicate_groups, 0u);
  // The reply lists its four categories even when none of them has a group.
  ASSERT_EQ(r->categories.size(), 4u);
  for (const auto& c : r->categories) EXPECT_TRUE(c.groups.empty());
}

TEST_F(ScanEngineTest, GroupsKeepTheOldestAndFileUnderTheKeepersCategory) {
  write("b/photo copy.txt", "same bytes");
  write("a/photo.jpg", "same bytes");
  write("zz/photo (2).JPG", "same bytes");
  // This text is also ten bytes long, so size alone cannot separate it from the copies.
  write("other.txt", "different!");
  // Sets the time to a whole minute since the epoch, the unit in which an item's modified value is
  // checked below.
  auto set_minute = [&](const char* rel, std::int64_t minute) {
    fs::last_write_time(root_ / rel, fs::file_time_type::clock::from_sys(
                                         std::chrono::sys_seconds(std::chrono::minutes(minute))));
  };
  // Two copies tie on the oldest minute and a/photo.jpg is one minute younger. The keeper must be
  // b/photo copy.txt, the smaller path of the tie, although a/photo.jpg would come first by path
  // alone.
  set_minute("b/photo copy.txt", 28000000);
  set_minute("a/photo.jpg", 28000001);
  set_minute("zz/photo (2).JPG", 28000000);
  RecordingEventSink sink;
  auto r = scan(sink);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->total_files_scanned, 4u);
  EXPECT_EQ(r->total_duplicate_groups, 1u);
  // The keeper is counted among the duplicate files but not in the waste: three files of 10 bytes
  // give 3 and 2 * 10 = 20.
  EXPECT_EQ(r->total_duplicate_files, 3u);
  EXPECT_EQ(r->total_wasted_bytes, 20u);
  ASSERT_EQ(r->categories[0].groups.size(), 1u);  // the keeper is a .txt: "document"
  const auto& items = r->categories[0].groups[0].items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].rel_path, "b/photo copy.txt");
  EXPECT_TRUE(items[0].is_keeper);
  EXPECT_EQ(items[1].rel_path, "zz/photo (2).JPG");
  // The extension is stored in lower case although the file is named .JPG.
  EXPECT_EQ(items[1].extension, "jpg");
  EXPECT_EQ(items[2].rel_path, "a/photo.jpg");
  EXPECT_FALSE(items[2].is_keeper);
  EXPECT_EQ(items[0].path, (root_ / "b/photo copy.txt").string());
  EXPECT_EQ(items[0].id, hash_text_hex(items[0].path));
  EXPECT_EQ(items[0].modified, 28000000);
  EXPECT_EQ(items[0].name, "photo copy.txt");

  // Reports: opening, folder at the first file, hashing, ..., found with its group, closing.
  auto reports = sink.payloads_of("duplicate_scan_progress");
  // Hashing may send further reports, so the number is only bounded from below, and the last two
  // are found by counting from the end.
  ASSERT_GE(reports.size(), 5u);
  EXPECT_EQ(reports[0]["phase"], "scanning");
  EXPECT_EQ(reports[0]["message"], "Scanning duplicate files in " + root_.string() + "...");
  // rfind with position 0 can match only at the start, which makes this a prefix test; the folder
  // walked first is not fixed.
  EXPECT_EQ(reports[1]["message"].get<std::string>().rfind("Scanning folder: " + root_.string(), 0),
            0u);
  EXPECT_EQ(reports[1]["total_files_scanned"], 1);
  EXPECT_EQ(reports[1]["resume_supported"], true);
  EXPECT_EQ(reports[2]["phase"], "hashing");
  EXPECT_EQ(reports[2]["message"], "Scanning 4 files...");
  // Hashing starts at 10 percent, a value the kill test relies on to tell this opening report from
  // later ones.
  EXPECT_EQ(reports[2]["percent"], 10);
  const auto& found = reports[reports.size() - 2];
  EXPECT_EQ(found["phase"], "found");
  EXPECT_EQ(found["message"], "Found duplicate group: 1/1");
  EXPECT_EQ(found["category_id"], "document");
  EXPECT_EQ(found["group"]["items"].size(), 3u);
  EXPECT_EQ(found["percent"], 100);
  EXPECT_EQ(reports.back()["phase"], "done");
  EXPECT_EQ(reports.back()["done"], true);
  EXPECT_EQ(reports.back()["message"], "Duplicate scan complete: 4 files, 1 groups.");
  EXPECT_FALSE(fs::exists(checkpoint_path(root_)));
}

TEST_F(ScanEngineTest, HardLinksAndTrashedCopiesAreNoDuplicates) {
  write("live.txt", "precious");
  // Both names are counted as files, but they are one inode, and removing one would free nothing,
  // so they form no group.
  ASSERT_EQ(::link((root_ / "live.txt").c_str(), (root_ / "hardlink.txt").c_str()), 0);
  write(".Trash-0/files/live.txt", "precious");
  write("sub/.Trash/old.txt", "precious");
  // Must be set before the scan, as it makes share/Trash the user's Trash. The file in share/other
  // shows that only the Trash below that folder is left out.
  env_.set("XDG_DATA_HOME", (root_ / "share").string());
  write("share/Trash/files/live.txt", "precious");
  write("share/other/live.txt", "elsewhere");
  write("lost+found/x.txt", "elsewhere");  // not a volume root's: walked
  RecordingEventSink sink;
  auto r = scan(sink);
  ASSERT_TRUE(r.ok()) << r.error();
  // The four are live.txt, its hard link, share/other/live.txt and lost+found/x.txt; the three
  // trashed copies are not counted.
  EXPECT_EQ(r->total_files_scanned, 4u);
  ASSERT_EQ(r->total_duplicate_groups, 1u);
  EXPECT_EQ(summarize(*r).sets,
            (std::set<std::vector<std::string>>{{"lost+found/x.txt", "share/other/live.txt"}}));
}

TEST_F(ScanEngineTest, ABindViewInsideTheRootIsTheSameFiles) {
  // Equal sizes with different content: a group could come only from seeing one file by two paths.
  write("data/a.bin", random_bytes(5000, 3));
  write("data/b.bin", random_bytes(5000, 4));
  fs::create_directory(root_ / "view");
  int pipe_fd[2];
  ASSERT_EQ(::pipe(pipe_fd), 0);
  // unshare changes the calling process, so the mount is made in a child and vanishes with it. The
  // child answers with one byte through the pipe, since its test assertions would not reach the
  // parent. It leaves by _exit, which skips the fixture's destructors and so keeps the shared
  // temporary folder.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fd[0]);
    // 's' stands until the mount has worked, 'y' means the expected result and 'n' a wrong one.
    char verdict = 's';
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount((root_ / "data").c_str(), (root_ / "view").c_str(), nullptr, MS_BIND, nullptr) ==
            0) {
      RecordingEventSink sink;
      auto r = scan(sink);
      verdict = r.ok() && r->total_files_scanned == 4 && r->total_duplicate_groups == 0 ? 'y' : 'n';
    }
    (void)!::write(pipe_fd[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(pipe_fd[1]);
  // If the child dies before writing, the read meets the end of the pipe and this stays 0, which
  // fails the check below instead of skipping. That needs the parent's own write end closed first.
  char verdict = 0;
  (void)!::read(pipe_fd[0], &verdict, 1);
  ::close(pipe_fd[0]);
  ::waitpid(pid, nullptr, 0);
  if (verdict == 's') GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(verdict, 'y');
}

TEST_F(ScanEngineTest, CheckpointsOfOtherRootsOrThatLieChangeNothing) {
  // The three sizes are equal, and only a.txt and c.txt match, so a wrongly trusted group of a.txt
  // and b.txt would show in the summary.
  write("a.txt", "alpha-1");
  write("b.txt", "bravo-1");
  write("c.txt", "alpha-1");
  RecordingEventSink clean_sink;
  auto clean = scan(clean_sink);
  ASSERT_TRUE(clean.ok()) << clean.error();
  ASSERT_EQ(clean->total_duplicate_groups, 1u);

  auto item = [&](const char* rel) {
    std::string path = (root_ / rel).string();
    return DuplicateItem{hash_text_hex(path), rel, path, rel, 7, 1, "x", "txt", false};
  };
  // Claims a shared hash for two files that differ; the digest is invented.
  DuplicateGroup lie{"", "full:7:" + std::string(64, 'a'), 7, 7, {item("a.txt"), item("b.txt")}};
  struct Case {
    const char* what;
    DuplicateScanCheckpoint cp;
    bool usable;
  };
  // The first two are refused for the text of their root and the third for an item that leaves it.
  // The last has the right root and paths, so it is accepted and its count is reported, yet its
  // false group must not reach the result.
  const Case cases[] = {
      {"another root", {"/elsewhere", "/elsewhere/a.txt", 9, 0, {}}, false},
      {"same folder spelt otherwise", {root_.string() + "/", std::nullopt, 9, 0, {}}, false},
      {"an item outside the root",
       {root_.string(),
        std::nullopt,
        9,
        0,
        {DuplicateGroup{"",
                        "full:7:" + std::string(64, 'a'),
                        7,
                        7,
                        {item("a.txt"), DuplicateItem{"", "p", "/etc/passwd", "../../etc/passwd", 7,
                                                      1, "x", "", false}}}}},
       false},
      {"two different files as one group",
       {root_.string(), (root_ / "b.txt").string(), 9, 0, {lie}},
       true},
  };
  for (const auto& c : cases) {
    // The checkpoint arrives once from disk and once as an argument. The order matters little,
    // because the scan removes the file when it succeeds, so the second pass sees only the
    // argument.
    for (bool as_file : {true, false}) {
      if (as_file) {
        ASSERT_TRUE(write_duplicate_checkpoint(root_, c.cp).ok());
      }
      RecordingEventSink sink;
      auto r = as_file ? scan(sink) : scan(sink, nullptr, c.cp);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(summarize(*r), summarize(*clean)) << c.what;
      auto opening = sink.payloads_of("duplicate_scan_progress").at(0);
      EXPECT_EQ(opening["resume_supported"], c.usable) << c.what;
      // A refused checkpoint starts the count at 0, an accepted one at its stored 9; the final
      // totals are equal either way.
      EXPECT_EQ(opening["total_files_scanned"], c.usable ? 9 : 0) << c.what;
      EXPECT_FALSE(fs::exists(checkpoint_path(root_))) << c.what;
    }
  }
}

// A checkpoint present at any moment of a scan parses, and its temporary sibling is never
// counted as a file of the root.
TEST_F(ScanEngineTest, EveryCheckpointOnDiskParses) {
  // The contents repeat after 1200 files: 0 to 99 occur three times and 100 to 1199 twice, which
  // gives 1200 groups covering 2500 files.
  for (int i = 0; i < 2500; ++i) write("f/" + std::to_string(i), std::to_string(i % 1200));
  class Probe final : public EventSink {
   public:
    explicit Probe(fs::path root) : root_(std::move(root)) {}
    // Runs inside the scan, between its steps. The checkpoint has to be written before the folder
    // report goes out, because the file is expected to hold the same count as the report.
    void emit(std::string_view, const nlohmann::json& p) override {
      if (p["message"].get<std::string>().starts_with("Scanning folder:")) {
        auto cp = read_checkpoint_file(root_);
        // Once false, this stays false, so one bad checkpoint is not hidden by later good ones.
        ok = ok && cp && cp->scanned_count == p["total_files_scanned"].get<std::uint64_t>() &&
             cp->last_path && cp->last_path->starts_with(root_.string() + "/f/");
        ++folder_reports;
      }
    }
    fs::path root_;
    bool ok = true;
    int folder_reports = 0;
  } probe(root_);
  auto r = scan(probe);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(probe.folder_reports, 3);  // files 1, 1000, 2000
  EXPECT_TRUE(probe.ok);
  EXPECT_EQ(r->total_files_scanned, 2500u);
  EXPECT_EQ(r->total_duplicate_groups, 1200u);
  EXPECT_EQ(r->total_duplicate_files, 2500u);
  EXPECT_FALSE(fs::exists(checkpoint_path(root_)));
}

TEST_F(ScanEngineTest, QuickKeysGoIntoTheIndexBesideASaveMadeMeanwhile) {
  // Seeds repeat after 20, so the 40 files form 20 pairs. With the two tiny files that makes 21
  // groups and 42 files with a key.
  for (int i = 0; i < 40; ++i)
    write("d/" + std::to_string(i) + ".bin", random_bytes(200000, i % 20));
  write("d/small1", "tiny");
  write("d/small2", "tiny");
  index_root();
  // Like a backup saving its own snapshot while the scan hashes.
  class SavingSink final : public EventSink {
   public:
    explicit SavingSink(std::string root) : root_(std::move(root)) {}
    void emit(std::string_view, const nlohmann::json& p) override {
      // Acts on the first hashing report only, which falls after the scan has listed its files and
      // before it ends. A failed load leaves saved_ok false, and the test reports it.
      if (p["phase"] != "hashing" || saved) return;
      saved = true;
      auto snap = index_store::load_volume_snapshot(root_, fs::path(root_) / ".backup_index.json");
      if (!snap.ok()) return;
      snap->folders["d"].fileMap["d/added-by-backup.txt"] = index_store::FileIndexEntry{3, 5, {}};
      saved_ok = index_store::persist_volume_snapshot(root_, *snap).ok();
    }
    std::string root_;
    bool saved = false, saved_ok = false;
  } saving(root_.string());
  auto first = scan(saving);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(saving.saved_ok);
  EXPECT_EQ(first->total_duplicate_groups, 21u);
  // Storing the keys must leave the row that was saved during the scan in place; replacing the
  // index with an older snapshot would lose it.
  EXPECT_EQ(sql("SELECT count(*) FROM files WHERE rel_path='d/added-by-backup.txt'"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM files WHERE quick_hash LIKE 'quick:%'"), "42");

  CountingReader reader;
  RecordingEventSink sink;
  auto second = scan(sink, &reader);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(summarize(*second), summarize(*first));
  // Stored keys spare the samples, but the files are still read whole, so a group is confirmed by
  // present content and not by the index.
  EXPECT_EQ(reader.samples, 0);
  EXPECT_EQ(reader.wholes, 42);

  // A file changed since its key was stored (another minute) is read again.
  write("d/0.bin", random_bytes(200000, 99));
  // The new content has the old size of 200000 bytes, so the time is what shows that the stored
  // key is stale.
  fs::last_write_time(root_ / "d/0.bin", fs::file_time_type::clock::from_sys(
                                             std::chrono::sys_seconds(std::chrono::hours(500000))));
  CountingReader third_reader;
  auto third = scan(sink, &third_reader);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third_reader.samples, 1);
  // d/0.bin no longer matches its partner d/20.bin, which takes one group from the 21.
  EXPECT_EQ(third->total_duplicate_groups, 20u);
}

TEST_F(ScanEngineTest, AScanKilledWhileHashingLeavesNothingThatMisleadsTheNext) {
  // Contents repeat after 30000, so 0 to 19999 occur twice and the other 10000 once: 20000 groups.
  // The large number of files keeps hashing going long enough to send a report after its first.
  for (int i = 0; i < 50000; ++i)
    write("t" + std::to_string(i % 50) + "/" + std::to_string(i), std::to_string(i % 30000));
  RecordingEventSink clean_sink;
  auto clean = scan(clean_sink);
  ASSERT_TRUE(clean.ok()) << clean.error();
  ASSERT_EQ(clean->total_duplicate_groups, 20000u);

  int pipe_fd[2];
  ASSERT_EQ(::pipe(pipe_fd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fd[0]);
    class Signal final : public EventSink {
     public:
      explicit Signal(int fd) : fd_(fd) {}
      void emit(std::string_view, const nlohmann::json& p) override {
        // A report sent while the readers are at work: the parent kills us here.
        if (p["phase"] == "hashing" && p["percent"].get<int>() > 10 && !sent_) {
          sent_ = true;
          (void)!::write(fd_, "h", 1);
          ::sleep(5);
        }
      }
      int fd_;
      bool sent_ = false;
    } signal_sink(pipe_fd[1]);
    (void)scan(signal_sink);
    ::_exit(0);
  }
  ::close(pipe_fd[1]);
  char c = 0;
  // Blocks until the child is hashing. If the child ends without such a report, the read returns 0
  // and the test stops here.
  ASSERT_EQ(::read(pipe_fd[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipe_fd[0]);

  auto left = read_checkpoint_file(root_);
  ASSERT_TRUE(left) << "the interrupted scan leaves its last periodic checkpoint";
  // The walk was complete when hashing began, so the last checkpoint counts every file.
  EXPECT_EQ(left->scanned_count, 50000u);

  RecordingEventSink sink;
  auto again = scan(sink);
  ASSERT_TRUE(again.ok()) << again.error();
  // The resumed scan must give what an undisturbed one gave, keeper order included.
  EXPECT_EQ(summarize(*again), summarize(*clean));
  EXPECT_EQ(sink.payloads_of("duplicate_scan_progress").at(0)["resume_supported"], true);
  EXPECT_FALSE(fs::exists(checkpoint_path(root_)));
}

TEST_F(ScanEngineTest, AMissingRootFailsBeforeAnything) {
  RecordingEventSink sink;
  auto r = scan_duplicate_files(0, (root_ / "missing").string(), sink, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Duplicate scan folder does not exist: " + (root_ / "missing").string());
  write("file", "x");
  auto f = scan_duplicate_files(0, (root_ / "file").string(), sink, {});
  ASSERT_FALSE(f.ok());
  // Checked after both calls: a missing folder and a plain file are each refused before the first
  // report.
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace kel::duplicates
