/*
 * Runs the analyzer's copy, mirror, sync and delete operations on real files under a temporary
 * folder, then checks the reply text, what is left on both sides and what reached the Trash.
 * Simpler tests call the operations directly with a pair of roots. The later ones take the path of
 * a page: list or search, turn a row into JSON, build a request from its names, keys and
 * identities, and hand that to a command. A replacement must happen between the listing and the
 * command, because the refusal under test compares the two moments. The Trash outlives a single
 * test, so item names must not repeat where a test looks them up there.
 */
#include "analyzer/file_operations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "analyzer/analyzer_requests.h"
#include "analyzer/mirror_sync.h"
#include "analyzer/operation_commands.h"
#include "analyzer/operation_guard.h"
#include "analyzer/search_run.h"
#include "analyzer/side_by_side.h"
#include "backup/copy_with_versions.h"
#include "backup/destination_lock.h"
#include "index_store/folder_scan.h"
#include "index_store/index_connection.h"
#include "index_store/snapshot_persist.h"
#include "platform/item_identity.h"
#include "shared/base64.h"
#include "support/env_guard.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace kel::analyzer {
namespace {

namespace fs = std::filesystem;
using kel::testing::read_file;

// Stamps a file 7 seconds into the given minute: minute 500 becomes 500 * 60 + 7 = 30007 seconds.
// Tests can then order files by whole minutes. A link would be stamped itself, not its target. A
// failed assertion here returns from this helper, while the calling test goes on.
void set_minute(const fs::path& p, std::int64_t minute) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = minute * 60 + 7;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Direct children only, links and folders included. The error code makes a folder that does not
// exist give an empty set instead of an exception, so the Trash can be listed before anything was
// put there; a mistyped path looks empty too.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// GIO reads XDG_DATA_HOME once per process: the suite shares one Trash, and each test uses names
// of its own.
class FileOperationsTest : public ::testing::Test {
 protected:
  // The variable has to be set before the first trash operation of the process, which is why this
  // is done for the suite and not in the constructor.
  static void SetUpTestSuite() {
    data_ = new kel::testing::TempDir;
    suite_env_ = new kel::testing::EnvGuard;
    suite_env_->set("XDG_DATA_HOME", (*data_ / "xdg").string());
  }
  // The guard goes first, while the folder its variable names still exists.
  static void TearDownTestSuite() {
    delete suite_env_;
    delete data_;
  }

  // Source and Destination are siblings, so neither contains the other and the overlap check has
  // nothing to object to by default. Both exist but are empty when a test begins.
  FileOperationsTest() {
    env_.set("APPDATA", (tmp_ / "appdata").string());
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    roots_ = {(tmp_ / "src").string(), (tmp_ / "dst").string()};
    fs::create_directories(roots_.source);
    fs::create_directories(roots_.destination);
  }

  // The freedesktop Trash layout: files/ holds the trashed items, and info/ holds one .trashinfo
  // per item that records where it came from.
  static fs::path trash_files() { return *data_ / "xdg/Trash/files"; }
  static std::string trash_info(const std::string& name) {
    return read_file(*data_ / "xdg/Trash/info" / (name + ".trashinfo"));
  }

  // A configuration whose single pair equals roots_, as the guard is given both the configuration
  // and the roots of the task.
  BackupConfig config() const {
    BackupConfig c;
    c.backup_paths.push_back({roots_.source, roots_.destination, true, std::nullopt});
    return c;
  }

  // Plain pointers, so that the objects are created in suite setup and freed in suite teardown and
  // not during static initialization and exit.
  static inline kel::testing::TempDir* data_ = nullptr;
  static inline kel::testing::EnvGuard* suite_env_ = nullptr;
  // Members are destroyed in reverse order: the environment guard goes before the folder its
  // variables point into. The constructor body relies on both being ready.
  kel::testing::TempDir tmp_;
  kel::testing::EnvGuard env_;
  TaskRoots roots_;
};

// Name stamps and modification minutes disagree here on purpose. The replaced file has minute 500,
// v2 300, v3 200 and v1 100. Two versions may stay, so 500 and 300 are kept, and v3 goes to the
// Trash although its name carries a later stamp than v2.
TEST_F(FileOperationsTest, CopyVersionsTheOldFileAndTrashesSurplusVersions) {
  tmp_.write("src/docs/report.pdf", "new");
  set_minute(tmp_.write("dst/docs/report.pdf", "current"), 500);
  set_minute(tmp_.write("dst/docs/report_2026.01.01_00.00.01.pdf", "v1"), 100);
  set_minute(tmp_.write("dst/docs/report_2026.01.01_00.00.02.pdf", "v2"), 300);
  set_minute(tmp_.write("dst/docs/report_2026.01.01_00.00.03.pdf", "v3"), 200);
  // The name begins like a version but goes on after the extension, so it must neither count
  // towards the limit nor be trashed.
  tmp_.write("dst/docs/report_2026.01.01_00.00.03.pdf.bak", "not a version");

  CopyOptions options;
  // A fixed stamp in place of the clock makes the name of the new version predictable.
  options.version_stamp = [] { return std::string("2026.01.02_10.20.30"); };
  auto r = copy_items_to_destination(roots_, "docs", {"report.pdf"}, 3, options);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Analyzer copy to Destination success: 1 item(s).");
  // A name that is not in Source copies nothing, and the reply says so.
  auto none = copy_items_to_destination(roots_, "docs", {"absent.pdf"}, 3, options);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none,
            "Analyzer copy to Destination: nothing copied: none of the 1 selected item(s) "
            "was found in Source or needed copying.");
  EXPECT_EQ(read_file(tmp_ / "dst/docs/report.pdf"), "new");
  // max_ver 3: a file keeps two versions, the newest by modification minute.
  EXPECT_EQ(names_in(tmp_ / "dst/docs"),
            (std::set<std::string>{"report.pdf", "report_2026.01.02_10.20.30.pdf",
                                   "report_2026.01.01_00.00.02.pdf",
                                   "report_2026.01.01_00.00.03.pdf.bak"}));
  EXPECT_EQ(read_file(tmp_ / "dst/docs/report_2026.01.02_10.20.30.pdf"), "current");
  EXPECT_EQ(read_file(trash_files() / "report_2026.01.01_00.00.01.pdf"), "v1");
  // The record must name the folder the version was in, since restoring from the Trash depends on
  // it. The search covers the start of the path, up to the folder.
  EXPECT_NE(
      trash_info("report_2026.01.01_00.00.03.pdf").find("Path=" + (tmp_ / "dst/docs").string()),
      std::string::npos);
}

// A folder is versioned as a whole: the stamp follows the folder's name, and a.jpg inside the
// version keeps its own name. The new Photos is a fresh folder beside it.
TEST_F(FileOperationsTest, FolderVersionsKeepMaxVerFolders) {
  tmp_.write("src/Photos/a.jpg", "new");
  tmp_.write("dst/Photos/a.jpg", "old");
  CopyOptions options;
  options.version_stamp = [] { return std::string("2026.01.02_10.20.30"); };
  ASSERT_TRUE(copy_items_to_destination(roots_, "", {"Photos"}, 2, options).ok());
  EXPECT_EQ(read_file(tmp_ / "dst/Photos/a.jpg"), "new");
  EXPECT_EQ(read_file(tmp_ / "dst/Photos_2026.01.02_10.20.30/a.jpg"), "old");
}

// Both copies get the same stamp, as two copies within one second would. The first moves "1" to
// 10.20.59. The second finds that name taken and moves "3" to the next second, which carries over
// into the minute: 10.21.00. A limit of 5 leaves room for both, so neither is trashed as surplus.
TEST_F(FileOperationsTest, TwoCopiesWithinOneSecondLoseNoVersion) {
  tmp_.write("src/a.txt", "3");
  tmp_.write("dst/a.txt", "1");
  CopyOptions options;
  options.version_stamp = [] { return std::string("2026.01.02_10.20.59"); };
  ASSERT_TRUE(copy_items_to_destination(roots_, "", {"a.txt"}, 5, options).ok());
  tmp_.write("src/a.txt", "4");
  ASSERT_TRUE(copy_items_to_destination(roots_, "", {"a.txt"}, 5, options).ok());
  EXPECT_EQ(read_file(tmp_ / "dst/a.txt"), "4");
  EXPECT_EQ(read_file(tmp_ / "dst/a_2026.01.02_10.20.59.txt"), "1");
  EXPECT_EQ(read_file(tmp_ / "dst/a_2026.01.02_10.21.00.txt"), "3");
}

// With max_ver 1 no version is kept, so the old big.bin has no second copy to fall back on. It
// must stay in place until the new content is complete.
TEST_F(FileOperationsTest, FailedCopyKeepsTheOldTargetAtMaxVerOne) {
  tmp_.write("src/big.bin", std::string(256 * 1024, 'x'));
  tmp_.write("dst/big.bin", "old");
  tmp_.write("dst/small.txt", "old small");
  tmp_.write("src/small.txt", "new small");
  // Writes past 64 KiB fail in this process: the copy of big.bin cannot complete.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored, the
  // write fails with an error that the copy can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowering the soft limit alone lets the process raise it again afterwards without privileges.
  // big.bin has 256 KiB, four times the limit, while small.txt stays well below it.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // small.txt comes first, so it is finished when big.bin fails.
  auto r = copy_items_to_destination(roots_, "", {"small.txt", "big.bin"}, 1);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // Limit and signal handler are put back before the first assertion: a failing ASSERT leaves the
  // test at once, and later tests in the process would inherit the 64 KiB limit.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_file(tmp_ / "dst/big.bin"), "old");
  EXPECT_EQ(read_file(tmp_ / "dst/small.txt"), "new small");  // done before the failure
  // The exact set also shows that no partial file and no version of big.bin is left behind.
  EXPECT_EQ(names_in(tmp_ / "dst"), (std::set<std::string>{"big.bin", "small.txt"}));
}

// Opening a FIFO for reading blocks until a writer appears, so a copy that treated the pipe as a
// file would hang. Links are copied as links: the relative text "file.txt" stays relative, and a
// link to nothing is copied just the same.
TEST_F(FileOperationsTest, FifoIsSkippedAndLinksStayLinks) {
  tmp_.write("src/tree/file.txt", "f");
  ASSERT_EQ(::mkfifo((tmp_ / "src/tree/pipe").c_str(), 0600), 0);
  fs::create_symlink("file.txt", tmp_ / "src/tree/link");
  fs::create_symlink(tmp_ / "nowhere", tmp_ / "src/tree/broken");
  auto r = copy_items_to_destination(roots_, "", {"tree"}, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(names_in(tmp_ / "dst/tree"), (std::set<std::string>{"file.txt", "link", "broken"}));
  EXPECT_TRUE(fs::is_symlink(tmp_ / "dst/tree/link"));
  EXPECT_EQ(fs::read_symlink(tmp_ / "dst/tree/link"), "file.txt");
  EXPECT_EQ(fs::read_symlink(tmp_ / "dst/tree/broken"), tmp_ / "nowhere");
}

// A taken name gets the next free number: notes.txt and notes (1).txt exist, so the copy becomes
// notes (2).txt. The third name is not in the Destination and is left out of the count, hence 2 of
// 3. A colon and a backslash are ordinary characters in a Linux name and must arrive unchanged.
TEST_F(FileOperationsTest, CopyToSourceNeverReplaces) {
  tmp_.write("src/notes.txt", "a");
  tmp_.write("src/notes (1).txt", "b");
  tmp_.write("dst/notes.txt", "c");
  tmp_.write("dst/Re: x\\y.pdf", "d");
  auto r = copy_items_to_source(roots_, "", {"notes.txt", "Re: x\\y.pdf", "gone"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Analyzer copy to Source success: 2 item(s).");
  EXPECT_EQ(read_file(tmp_ / "src/notes (2).txt"), "c");
  EXPECT_EQ(read_file(tmp_ / "src/notes.txt"), "a");
  EXPECT_EQ(read_file(tmp_ / "src/Re: x\\y.pdf"), "d");
}

TEST_F(FileOperationsTest, GuardRefusesOverlapEmptyTruthAndAHeldLock) {
  // The Destination lies inside the Source, so a copy would write into the very tree it reads.
  TaskRoots nested{roots_.source, (tmp_ / "src/inner").string()};
  fs::create_directories(nested.destination);
  BackupConfig c;
  c.backup_paths.push_back({nested.source, nested.destination, true, std::nullopt});
  auto overlap = guard_operation(c, nested, OperationNeeds{true});
  ASSERT_FALSE(overlap.ok());
  EXPECT_EQ(overlap.error(), kRootsOverlap);

  // The lock is the one backups take on their destinations. It must stay in scope until the guard
  // has been asked; it blocks even though the same process holds it.
  auto held = backup::lock_destinations({roots_.destination});
  ASSERT_TRUE(held.ok()) << held.error();
  auto busy = guard_operation(config(), roots_, OperationNeeds{true});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "Backup already running");
}

// With an empty truth side everything on the other side would count as surplus, so a mirror would
// clear it completely. An empty Source can also mean that something is missing there, so the run
// stops before any change.
TEST_F(FileOperationsTest, MirrorRefusesAnEmptyTruthFolder) {
  tmp_.write("dst/keep.txt", "k");
  auto r = run_mirror_folder(roots_.source, roots_.destination, "", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Source of truth folder is empty; nothing was changed.");
  EXPECT_EQ(read_file(tmp_ / "dst/keep.txt"), "k");
}

// The surplus link points at a folder outside both roots. Following it while deleting would reach
// precious.txt, so the link itself has to go to the Trash.
TEST_F(FileOperationsTest, MirrorTrashesALinkItselfAndLeavesTheDecoyIntact) {
  tmp_.write("decoy/precious.txt", "precious");
  tmp_.write("src/m/a.txt", "a");
  // A backslash belongs to the name here and a slash separates folders. Code that treated them
  // alike would take this file and the next one for a single path and lose one of them.
  tmp_.write("src/m/a\\b", "backslash");
  tmp_.write("src/m/a/b", "slash");
  fs::create_directories(tmp_ / "dst/m");
  fs::create_symlink(tmp_ / "decoy", tmp_ / "dst/m/docs-link");
  tmp_.write("dst/m/old/x.txt", "x");
  std::vector<std::string> lines;
  auto r = run_mirror_folder(roots_.source, roots_.destination, "m",
                             [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(r.ok()) << r.error();
  // Copied: a.txt, the backslash name and a/b. Deleted: docs-link, the folder old and its x.txt.
  EXPECT_EQ(*r, "Analyzer mirror completed: 3 copied, 3 deleted, 0 skipped.");
  EXPECT_EQ(read_file(tmp_ / "decoy/precious.txt"), "precious");
  EXPECT_TRUE(fs::is_symlink(trash_files() / "docs-link"));
  EXPECT_EQ(read_file(tmp_ / "dst/m/a\\b"), "backslash");
  EXPECT_EQ(read_file(tmp_ / "dst/m/a/b"), "slash");
  EXPECT_EQ(names_in(tmp_ / "dst/m"), (std::set<std::string>{"a.txt", "a\\b", "a"}));
  // A second run on the result finds the same three files equal and changes nothing, so the copies
  // are recognized as matching their originals.
  auto again = run_mirror_folder(roots_.source, roots_.destination, "m", nullptr);
  EXPECT_EQ(*again, "Analyzer mirror completed: 0 copied, 0 deleted, 3 skipped.");
}

// The truth side's subfolder cannot be read by the user running the mirror: what the other side
// holds there is no extra and stays.
TEST_F(FileOperationsTest, UnreadableTruthSubfolderKeepsItsCounterpart) {
  tmp_.write("src/t/readable/a.txt", "a");
  tmp_.write("src/t/locked/secret.txt", "s");
  tmp_.write("dst/t/locked/keep.txt", "keep");
  ASSERT_EQ(::chmod((tmp_ / "src/t/locked").c_str(), 0), 0);
  // Success and failure both become plain text, because the result may have to cross a pipe from
  // another process.
  auto mirror = [&] {
    auto r = run_mirror_folder(roots_.source, roots_.destination, "t", nullptr);
    return r.ok() ? *r : r.error();
  };
  std::string reply;
  if (::geteuid() != 0) {
    reply = mirror();
  } else {
    // Root reads every folder: the mirror runs in a child as an unprivileged user.
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    // The recursive walk yields what lies below the folder but not the folder itself, which the
    // unprivileged user must own as well.
    ASSERT_EQ(::chown(tmp_.path().c_str(), 65534, 65534), 0);
    // Memory changed in the child is not seen by the parent, so the reply travels back through
    // this pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      // The group has to change first: once the user id is given up, the process may no longer
      // change its group. Staying root by mistake would make the folder readable, so a failure
      // here ends the child with its own code, 2.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const std::string text = mirror();
      // The child leaves through _exit, which runs no destructors and no test framework code. A
      // normal return would remove the temporary folder while the parent still needs it.
      ssize_t written = ::write(fds[1], text.data(), text.size());
      ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    // Reading ends when no write end is open any more. The parent has closed its own above, and
    // the child's closes as it exits.
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::chmod((tmp_ / "src/t/locked").c_str(), 0700);
  // The permissions are restored just before, ahead of the checks, so that the folder can be
  // removed again even if one fails. The one copy is readable/a.txt; keep.txt has no visible
  // counterpart in the truth side, yet it is not counted as a deletion.
  EXPECT_EQ(reply, "Analyzer mirror completed: 1 copied, 0 deleted, 1 skipped.");
  EXPECT_EQ(read_file(tmp_ / "dst/t/locked/keep.txt"), "keep");
  EXPECT_EQ(read_file(tmp_ / "dst/t/readable/a.txt"), "a");
}

// A is the Source and B the Destination. only-a.txt goes from A to B. both.txt (minute 2000
// against 1000) and sub/only-b.txt go from B to A, which makes 1 and 2. The overwritten older text
// can still be recovered from the Trash.
TEST_F(FileOperationsTest, SyncTakesTheNewerFileAndTrashesTheReplacedOne) {
  set_minute(tmp_.write("src/s/both.txt", "older on A"), 1000);
  set_minute(tmp_.write("dst/s/both.txt", "newer on B"), 2000);
  tmp_.write("src/s/only-a.txt", "a");
  tmp_.write("dst/s/sub/only-b.txt", "b");
  auto r = run_sync_folder(roots_.source, roots_.destination, "s", nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Analyzer sync completed: 1 A->B, 2 B->A, 0 skipped.");
  EXPECT_EQ(read_file(tmp_ / "src/s/both.txt"), "newer on B");
  EXPECT_EQ(read_file(tmp_ / "dst/s/only-a.txt"), "a");
  EXPECT_EQ(read_file(tmp_ / "src/s/sub/only-b.txt"), "b");
  EXPECT_EQ(read_file(trash_files() / "both.txt"), "older on A");
}

TEST_F(FileOperationsTest, DeleteTrashesABrokenLinkAndFollowsTheIndex) {
  tmp_.write("dst/keep.txt", "k");
  tmp_.write("dst/gone.txt", "g");
  tmp_.write("dst/album/p1.jpg", "1");
  tmp_.write("dst/album/sub/p2.jpg", "2");
  // The name starts with "album" too. Removing index rows by bare prefix would take this folder's
  // rows along, so a match has to stop at the folder boundary.
  tmp_.write("dst/album 2/p3.jpg", "3");
  auto snapshot = index_store::scan_tree_snapshot(roots_.destination);
  ASSERT_TRUE(snapshot.ok());
  ASSERT_TRUE(index_store::persist_volume_snapshot(roots_.destination, *snapshot).ok());
  // Created after the snapshot, so the link has no index row. Its target does not exist, so a
  // check that follows links would report it as missing.
  fs::create_symlink(tmp_ / "nowhere", tmp_ / "dst/dangling");
  fs::remove(tmp_ / "dst/gone.txt");  // vanished, still indexed

  // Three different cases in one call: on disk but not indexed, on disk and indexed, indexed but
  // no longer on disk. Two of them can be moved to the Trash; for gone.txt the index alone is
  // corrected.
  auto r = run_analyzer_delete(roots_, "", Side::destination, {"dangling", "album", "gone.txt"});
  ASSERT_TRUE(r.ok()) << r.error();
  // album: its row and sub's, and its place in the root's sub-folders; gone.txt: its row.
  EXPECT_EQ(*r, "Analyzer delete success: 2 item(s) moved to Trash, 4 index item(s) updated.");
  EXPECT_TRUE(fs::is_symlink(trash_files() / "dangling"));
  EXPECT_EQ(read_file(trash_files() / "album/sub/p2.jpg"), "2");

  auto conn = index_store::open_index_database(roots_.destination);
  ASSERT_TRUE(conn.ok());
  // Gives -1 when the query yields no row, a value that none of the expected counts equals.
  auto count = [&](const char* sql) {
    auto stmt = conn->db.prepare(sql);
    EXPECT_TRUE(stmt.ok());
    auto row = stmt->step();
    return row.ok() && *row ? stmt->int64(0) : -1;
  };
  // The pattern would match album, album/sub and album 2, so a count of 1 means that the first two
  // are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE rel_path LIKE 'album%'"), 1);  // album 2
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE rel_path IN ('gone.txt','album/p1.jpg')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE rel_path IN ('keep.txt','album 2/p3.jpg')"), 2);

  // The file and its index row are both gone by now, so nothing is left to act on and the call
  // fails instead of reporting zero items.
  auto again = run_analyzer_delete(roots_, "", Side::destination, {"gone.txt"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No matching item found to delete in " + roots_.destination + ".");
}

// GIO does not trash files on a tmpfs mount. The delete must then fail and leave the file where it
// is, not fall back to removing it for good.
TEST_F(FileOperationsTest, DeleteOnTmpfsKeepsTheFileAndReportsGio) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm";
  kel::testing::TempDir shm_parent;  // for a unique name only
  const fs::path root = fs::path("/dev/shm") / shm_parent.path().filename();
  fs::create_directories(root);
  {
    std::FILE* f = std::fopen((root / "x.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  TaskRoots roots{roots_.source, root.string()};
  auto r = run_analyzer_delete(roots, "", Side::destination, {"x.txt"});
  // Non-fatal checks, so that the folder in shared memory is removed below even when one of them
  // fails.
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(fs::exists(root / "x.txt"));
  fs::remove_all(root, ec);
}

TEST_F(FileOperationsTest, CopiedRowsShowMatch) {
  tmp_.write("src/a.txt", "abc");
  tmp_.write("dst/other.txt", "o");
  // The snapshot is stored before a.txt reaches the Destination and is not taken again afterwards.
  // The indexed comparison below therefore has to show a file which the stored snapshot did not
  // contain.
  auto snapshot = index_store::scan_tree_snapshot(roots_.destination);
  ASSERT_TRUE(snapshot.ok());
  ASSERT_TRUE(index_store::persist_volume_snapshot(roots_.destination, *snapshot).ok());
  ASSERT_TRUE(copy_items_to_destination(roots_, "", {"a.txt"}, 0).ok());
  CompareOptions options;
  options.indexed = true;
  auto result = compare_source_destination(roots_, "", 0, options);
  ASSERT_TRUE(result.ok()) << result.error();
  // Without this flag the loop would pass silently if the row were missing altogether.
  bool found = false;
  for (const auto& row : result->rows)
    if (row.name == "a.txt") {
      found = true;
      EXPECT_EQ(row.status, "MATCH");
      ASSERT_TRUE(row.destination.has_value());
    }
  EXPECT_TRUE(found);
}

// Comparing path texts cannot reveal either alias. Resolving links uncovers the linked one, but a
// bind mount stays a distinct path after resolving, although it leads to the same folder with the
// same device and inode.
TEST_F(FileOperationsTest, RootsThatAreOneFolderUnderTwoPathsAreRefusedAsOverlapping) {
  struct Case {
    const char* name;
    bool bind_mount;  // else a link gives the second path
  };
  for (const Case c : {Case{"bind mount", true}, Case{"link", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path alias = tmp_ / (std::string("alias-") + (c.bind_mount ? "mount" : "link"));
    tmp_.write("dst/inner/D/file.txt", "destination data");
    if (c.bind_mount) {
      fs::create_directories(alias);
      if (::mount(roots_.destination.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here (needs root or unshare -m): "
                     << std::strerror(errno);
    } else {
      fs::create_directory_symlink(roots_.destination, alias);
    }
    // Undoes the mount on every way out of the loop body, a failing ASSERT included. Otherwise the
    // removal of the temporary folder would descend through the mount into the Destination. The
    // lazy detach works even while something below it is still in use.
    struct Unmount {
      fs::path p;
      bool mounted;
      ~Unmount() {
        if (mounted) ::umount2(p.c_str(), MNT_DETACH);
      }
    } unmount{alias, c.bind_mount};
    // The Source is a folder inside the Destination reached through the alias, and the other way.
    for (const TaskRoots& roots : {TaskRoots{(alias / "inner/D").string(), roots_.destination},
                                   TaskRoots{roots_.destination, (alias / "inner/D").string()}}) {
      BackupConfig config;
      config.backup_paths.push_back({roots.source, roots.destination, true, std::nullopt});
      auto guard = guard_operation(config, roots, OperationNeeds{true});
      ASSERT_FALSE(guard.ok());
      EXPECT_EQ(guard.error(), kRootsOverlap);
    }
    EXPECT_EQ(read_file(tmp_ / "dst/inner/D/file.txt"), "destination data");
  }
}

// JSON text must be UTF-8, so a name with the byte FF is shown with U+FFFD in its place. A second
// file really has that shown text as its name. The shown name alone therefore fits both, and the
// key, base64 of the raw bytes, tells them apart.
TEST_F(FileOperationsTest, DeleteActsOnTheListedEntryByItsExactNameOrRefuses) {
  const std::string raw = "n\xFF.txt";
  const std::string shown = "n\xEF\xBF\xBD.txt";
  struct Case {
    const char* name;
    bool send_key;
    std::function<void()> after_listing;
    const char* refusal;  // nullptr: the listed file goes to the Trash
  };
  const Case cases[] = {
      {"name not UTF-8, sent with its key", true, [] {}, nullptr},
      {"name shown with U+FFFD, sent without its key", false, [] {}, "may not be shown exactly"},
      {"replaced by a file of the same size and time", true,
       [&] {
         // The new file has the same 7 bytes and takes over the modification time to the
         // nanosecond; UTIME_OMIT leaves its access time alone. It is created while the listed
         // file still exists, so the two cannot share an inode, and the rename then puts it in
         // place.
         struct stat st {};
         ASSERT_EQ(::stat((tmp_ / "src/del" / raw).c_str(), &st), 0);
         tmp_.write("src/del/new", "listed!");
         const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (tmp_ / "src/del/new").c_str(), times, 0), 0);
         fs::rename(tmp_ / "src/del/new", tmp_ / "src/del" / raw);
       },
       "changed since it was listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, as the previous one deleted or replaced the file.
    fs::remove_all(tmp_ / "src/del");
    tmp_.write("src/del/" + raw, "listed!");
    tmp_.write("src/del/" + shown, "a real file named like the other is shown");
    CompareOptions options;
    options.side = Side::source;
    auto listed = compare_source_destination(roots_, "del", 0, options);
    ASSERT_TRUE(listed.ok()) << listed.error();
    const auto json = analyzer_result_json(*listed);
    // Picked by key, because both rows show the same name.
    nlohmann::json row;
    for (const auto& r : json.at("rows"))
      if (r.at("name_key") == base64_encode(raw)) row = r;
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row.at("name"), shown);
    // Runs after the identity was recorded in the row and before the request uses it, which is the
    // moment the test is about.
    c.after_listing();
    nlohmann::json request = {
        {"config",
         {{"backup_paths", {{{"source", roots_.source}, {"destination", roots_.destination}}}}}},
        {"taskIndex", 0},
        {"relPath", "del"},
        {"side", "source"},
        {"names", {row.at("name")}}};
    // The lists run parallel to names: the entry at a position describes the name at the same
    // position.
    if (c.send_key) {
      request["nameKeys"] = {row.at("name_key")};
      request["identities"] = {row.at("source_identity")};
    }
    // Reading accepts the request in all three cases, with or without a key. The refusal has to
    // come from the command, which looks at the disk.
    auto read = read_analyzer_operation_request(request);
    ASSERT_TRUE(read.ok()) << read.error();
    auto reply = analyzer_delete_command(*read);
    if (c.refusal) {
      ASSERT_FALSE(reply.ok());
      EXPECT_NE(reply.error().find(c.refusal), std::string::npos) << reply.error();
      EXPECT_TRUE(fs::exists(tmp_ / "src/del" / raw));
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_FALSE(fs::exists(tmp_ / "src/del" / raw));
    }
    // Whatever the outcome, the file that really bears the shown name stays.
    EXPECT_EQ(read_file(tmp_ / "src/del" / shown), "a real file named like the other is shown");
  }
}

// After an unmount the mount point usually remains as an empty folder. Writing there would fill
// the disk below it while the drive holds nothing new, so an existing folder is not enough to
// accept a Destination.
TEST_F(FileOperationsTest, ADestinationWhoseDiskIsUnmountedIsRefusedForEveryWrite) {
  tmp_.write("src/file.txt", "to copy");
  // A private /run: the drive's folder under /run/media lies on it, as a desktop mounts one.
  const int result = kel::testing::run_in_mount_namespace(
      [&] {
        const std::string disk = "/run/media/user/disk";
        fs::create_directories(disk);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
          return kel::testing::kMountingNotPermitted;
        const TaskRoots roots{roots_.source, disk};
        BackupConfig config;
        config.backup_paths.push_back({roots.source, roots.destination, true, std::nullopt});
        // With the disk mounted the same call must succeed, otherwise the later refusal would
        // prove nothing. Its result is a temporary that is destroyed at the end of this condition,
        // so whatever it holds open on the disk is released before the unmount.
        if (!guard_operation(config, roots, OperationNeeds{true}).ok()) return 1;
        if (::umount(disk.c_str()) != 0) return 2;
        auto refused = guard_operation(config, roots, OperationNeeds{true});
        if (refused.ok() || refused.error() != "Destination is not connected: " + disk) return 3;
        // The refused call must not leave anything in the bare folder either, such as a lock file.
        if (!fs::is_empty(disk)) return 4;
        return 0;
      },
      true);
  if (result == kel::testing::kMountingNotPermitted)
    GTEST_SKIP() << "mounting is not permitted here (unshare -m)";
  // The numbers 1 to 4 tell which step failed: the accepted guard, the unmount, the refusal with
  // its text, or the empty folder.
  EXPECT_EQ(result, 0);
}

// An underscore and the 19 characters of the stamp would bring the 255 bytes to 275, which the
// file system rejects. The version name has to be shortened, and the copy must use the same
// function as the backup engine, or one would not recognize the versions of the other.
TEST_F(FileOperationsTest, CopyVersionsALongNameUnderTheBackupEnginesVersionName) {
  const std::string name = std::string(251, 'n') + ".txt";  // 255 bytes, the longest a name may be
  tmp_.write("src/long/" + name, "new");
  tmp_.write("dst/long/" + name, "current");
  CopyOptions options;
  options.version_stamp = [] { return std::string("2026.01.02_10.20.30"); };
  auto r = copy_items_to_destination(roots_, "long", {name}, 3, options);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(tmp_ / "dst/long" / name), "new");
  const std::string version = backup::version_file_name(name, "2026.01.02_10.20.30");
  EXPECT_LE(version.size(), 255u);
  EXPECT_EQ(read_file(tmp_ / "dst/long" / version), "current");
  // A second replacement keeps both versions apart and finds the first as a version of the name.
  tmp_.write("src/long/" + name, "newer");
  options.version_stamp = [] { return std::string("2026.01.02_10.20.31"); };
  ASSERT_TRUE(copy_items_to_destination(roots_, "long", {name}, 3, options).ok());
  // The file and two versions: with a limit of 3 neither version is surplus, and the shortened
  // names still differ by their stamp.
  EXPECT_EQ(names_in(tmp_ / "dst/long").size(), 3u);
}

// Source has a real folder where the Destination has a link to a place outside both roots. Mirror
// and sync merge into an existing folder and would write through the link, so they stop. Copy
// replaces the item as a whole and can put a real folder in the link's place.
TEST_F(FileOperationsTest, ALinkWhereTheOtherSideHasAFolderStopsTheRunNamingTheItem) {
  struct Case {
    const char* name;
    std::function<Result<std::string>()> run;
    bool refused;  // else the link itself is replaced, as any item standing at the name
  };
  tmp_.write("outside/decoy.txt", "never written through");
  const Case cases[] = {
      {"mirror", [&] { return run_mirror_folder(roots_.source, roots_.destination, "L", nullptr); },
       true},
      {"sync", [&] { return run_sync_folder(roots_.source, roots_.destination, "L", nullptr); },
       true},
      {"copy", [&] { return copy_items_to_destination(roots_, "L", {"sub"}, 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "src/L");
    fs::remove_all(tmp_ / "dst/L");
    tmp_.write("src/L/sub/file.txt", "from the source");
    fs::create_directories(tmp_ / "dst/L");
    fs::create_directory_symlink(tmp_ / "outside", tmp_ / "dst/L/sub");
    auto r = c.run();
    // Checked before the cases part, since nothing may be written outside in any of them.
    EXPECT_EQ(names_in(tmp_ / "outside"), std::set<std::string>{"decoy.txt"});
    if (!c.refused) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(read_file(tmp_ / "dst/L/sub/file.txt"), "from the source");
      continue;
    }
    ASSERT_FALSE(r.ok());
    // The full path is required in the message, so that the user can find the link among many
    // items.
    EXPECT_NE(r.error().find((tmp_ / "dst/L/sub").string() + ": a link stands on this path"),
              std::string::npos)
        << r.error();
    // This is the system's text for ELOOP, which opening a link with O_NOFOLLOW gives. It would
    // mislead the user, so it must not show through.
    EXPECT_EQ(r.error().find("Too many levels"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(tmp_ / "dst/L/sub"));
  }
}

// Followed, the link would look like a folder on both sides. Listed as itself it differs from the
// real folder in the Destination, hence CHANGED.
TEST_F(FileOperationsTest, ALinkIsListedAsItselfAndDeletedWithoutItsTarget) {
  tmp_.write("outside/target.txt", "stays");
  fs::create_directories(tmp_ / "src/links");
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "src/links/to-folder");
  fs::create_directories(tmp_ / "dst/links/to-folder");
  CompareOptions options;
  auto listed = compare_source_destination(roots_, "links", 0, options);
  ASSERT_TRUE(listed.ok()) << listed.error();
  const auto json = analyzer_result_json(*listed);
  ASSERT_EQ(json.at("rows").size(), 1u);
  const auto& row = json.at("rows")[0];
  EXPECT_EQ(row.at("name"), "to-folder");
  EXPECT_EQ(row.at("source_is_link"), true);
  EXPECT_EQ(row.at("destination_is_link"), false);
  EXPECT_EQ(row.at("status"), "CHANGED");
  // The identity makes the round trip through its text form and must still match the link, not the
  // folder the link points to.
  auto r = run_analyzer_delete(
      roots_, "links", Side::source, {"to-folder"},
      {platform::parse_identity_text(row.at("source_identity").get<std::string>())});
  ASSERT_TRUE(r.ok()) << r.error();
  // The status is taken without following links, so this asks about the entry itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "src/links/to-folder")));
  EXPECT_EQ(read_file(tmp_ / "outside/target.txt"), "stays");
}

// Puts another file in place of `path`: the same size and modification time, another inode.
void replace_with_lookalike(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Written beside the original and renamed over it only at the end. While both exist they have
  // different inodes, and within one folder the rename cannot cross file systems.
  const fs::path other = path.parent_path() / ".lookalike";
  std::string bytes(static_cast<std::size_t>(st.st_size), 'x');
  {
    std::FILE* f = std::fopen(other.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // Set after the file is closed, since writing would change the time again. The rename leaves it
  // as it is.
  const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, path);
}

// Every entry below `root` with its contents ("" for a folder).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() == ".kelvorant.lock") continue;  // the operation's own lock
    // Times and inodes are left out: two equal maps mean the same names with the same contents.
    out[fs::relative(e.path(), root).string()] =
        e.is_regular_file() ? read_file(e.path()) : std::string();
  }
  return out;
}

// The extra pair of braces makes backup_paths a list with one object in it. Without it the value
// would be the object itself.
nlohmann::json config_json(const TaskRoots& roots) {
  return {{"backup_paths", {{{"source", roots.source}, {"destination", roots.destination}}}}};
}

// Here the parent folder is not named in UTF-8 either, so a hit can be found again only by both
// keys, parent and name. The listed rows come from a search instead of a comparison.
TEST_F(FileOperationsTest, ActionsOnASearchHitFindTheFileByItsKeysOrRefuse) {
  const std::string folder = "hits\xFE";  // not UTF-8, as is the name
  const std::string raw = "found\xFF.txt";
  const std::string shown = "found\xEF\xBF\xBD.txt";
  struct Case {
    const char* name;
    const char* command;  // "delete" or "save_as"
    bool replace;
    const char* refusal;  // nullptr: the found file is deleted
  };
  const Case cases[] = {
      {"delete by the keys of a name that is not UTF-8", "delete", false, nullptr},
      {"delete of a hit replaced by a lookalike", "delete", true, "changed since it was listed"},
      {"Save As of a hit replaced by a lookalike", "save_as", true, "changed since it was listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "src" / folder);
    tmp_.write("src/" + folder + "/" + raw, "the found file");
    tmp_.write("src/" + folder + "/" + shown, "named as the other is shown");
    AnalyzerSearchContext context;
    context.roots = roots_;
    // Matches both files, which again look the same in the results; the key picks the right hit
    // below.
    context.query = "found";
    context.file_type_filter = "all";
    const auto page = run_analyzer_search(context);
    nlohmann::json hit;
    for (const auto& item : page.items) {
      auto json = search_result_json(item);
      if (json.at("name_key") == base64_encode(raw)) hit = nlohmann::json(json);
    }
    ASSERT_FALSE(hit.is_null());
    EXPECT_EQ(hit.at("name"), shown);
    EXPECT_EQ(hit.at("parent_key"), base64_encode(folder));
    EXPECT_NE(hit.at("source_identity"), "");
    if (c.replace) replace_with_lookalike(tmp_ / "src" / folder / raw);
    // Taken after the replacement, so a difference later on can only come from the command.
    const auto before = tree_of(tmp_ / "src");
    // Starts as an error, so that a branch which ran no command could not count as a success.
    Result<commands::Json> reply = make_error(std::string("not run"));
    if (std::string(c.command) == "delete") {
      auto read = read_analyzer_operation_request({{"config", config_json(roots_)},
                                                   {"taskIndex", 0},
                                                   {"relPath", hit.at("parent_rel_path")},
                                                   {"relPathKey", hit.at("parent_key")},
                                                   {"side", "source"},
                                                   {"names", {hit.at("name")}},
                                                   {"nameKeys", {hit.at("name_key")}},
                                                   {"identities", {hit.at("source_identity")}}});
      ASSERT_TRUE(read.ok()) << read.error();
      reply = analyzer_delete_command(*read);
    } else {
      // This request names a single item and so takes name, nameKey and identity as plain values,
      // where the delete request takes lists.
      auto read = read_analyzer_item_request({{"config", config_json(roots_)},
                                              {"taskIndex", 0},
                                              {"relPath", hit.at("parent_rel_path")},
                                              {"relPathKey", hit.at("parent_key")},
                                              {"side", "source"},
                                              {"name", hit.at("name")},
                                              {"nameKey", hit.at("name_key")},
                                              {"identity", hit.at("source_identity")}});
      ASSERT_TRUE(read.ok()) << read.error();
      reply = analyzer_save_as_command(*read);
    }
    if (c.refusal) {
      // Reports the failure and goes on with the next case, where a fatal assertion would end the
      // whole table.
      if (reply.ok()) {
        ADD_FAILURE() << "not refused: " << reply->dump();
        continue;
      }
      EXPECT_NE(reply.error().find(c.refusal), std::string::npos) << reply.error();
      EXPECT_EQ(tree_of(tmp_ / "src"), before);
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_FALSE(fs::exists(tmp_ / "src" / folder / raw));
    }
    EXPECT_EQ(read_file(tmp_ / "src" / folder / shown), "named as the other is shown");
  }
}

// Either side may have been exchanged since the listing: the item that is read or the one that
// would be overwritten. The cases without a replacement show that identical requests pass when
// nothing has changed.
TEST_F(FileOperationsTest, CopyMirrorAndSyncRefuseARowReplacedSinceTheListing) {
  enum class Op { copy, mirror, sync };
  struct Case {
    const char* name;
    Op op;
    Side replaced;  // whose listed entry is replaced
    bool replace;
  };
  const Case cases[] = {
      {"copy, nothing replaced", Op::copy, Side::source, false},
      {"copy, the copied file replaced", Op::copy, Side::source, true},
      {"copy, the file to be replaced replaced", Op::copy, Side::destination, true},
      {"mirror, nothing replaced", Op::mirror, Side::source, false},
      {"mirror, the truth folder replaced", Op::mirror, Side::source, true},
      {"mirror, the folder to be changed replaced", Op::mirror, Side::destination, true},
      {"sync, the Source folder replaced", Op::sync, Side::source, true},
      {"sync, the Destination folder replaced", Op::sync, Side::destination, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names of its own in the shared Trash.
    const std::string row = "row" + std::to_string(++round);
    for (const char* side : {"src", "dst"}) fs::remove_all(tmp_ / side);
    tmp_.write("src/" + row + "/f.txt", "the newer copy");
    tmp_.write("dst/" + row + "/f.txt", "the older one");
    tmp_.write("dst/" + row + "/extra.txt", "only here");
    // The Source file is the newer one, so all three operations carry its text to the Destination
    // when they are allowed to run.
    set_minute(tmp_ / "src" / row / "f.txt", 30'000'000);
    set_minute(tmp_ / "dst" / row / "f.txt", 20'000'000);
    CompareOptions options;  // both sides
    // Copy acts on a file, so the listing is taken inside the folder and the row is f.txt. Mirror
    // and sync act on a folder, so the root is listed and the row is the folder itself.
    const std::string listed_folder = c.op == Op::copy ? row : std::string();
    auto listed = compare_source_destination(roots_, listed_folder, 0, options);
    ASSERT_TRUE(listed.ok()) << listed.error();
    const auto rows = analyzer_result_json(*listed).at("rows");
    nlohmann::json r;
    for (const auto& each : rows)
      if (each.at("name") == (c.op == Op::copy ? "f.txt" : row)) r = each;
    ASSERT_FALSE(r.is_null());
    if (c.replace) {
      const fs::path side_root = c.replaced == Side::source ? tmp_ / "src" : tmp_ / "dst";
      if (c.op == Op::copy) {
        replace_with_lookalike(side_root / row / "f.txt");
      } else {
        // Another folder with the same contents takes the listed one's place.
        fs::rename(side_root / row, tmp_ / ("away-" + row));
        // The copy gets a new inode, since the original still exists under its other name. That
        // name lies beside both roots, so the tree comparisons do not see it.
        fs::copy(tmp_ / ("away-" + row), side_root / row, fs::copy_options::recursive);
      }
    }
    const auto src_before = tree_of(tmp_ / "src");
    const auto dst_before = tree_of(tmp_ / "dst");
    // A refusal must come before anything is trashed, so the Trash is compared along with both
    // trees.
    const auto trash_before = names_in(trash_files());
    Result<commands::Json> reply = make_error(std::string("not run"));
    // The identities of both sides go along: identities for the file to be copied,
    // targetIdentities for the one it would replace. The case with a replaced Destination file can
    // be detected by the second alone.
    if (c.op == Op::copy) {
      auto read =
          read_analyzer_operation_request({{"config", config_json(roots_)},
                                           {"taskIndex", 0},
                                           {"relPath", row},
                                           {"side", "destination"},
                                           {"names", {r.at("name")}},
                                           {"nameKeys", {r.at("name_key")}},
                                           {"identities", {r.at("source_identity")}},
                                           {"targetIdentities", {r.at("destination_identity")}}});
      ASSERT_TRUE(read.ok()) << read.error();
      reply = analyzer_copy_to_destination_command(*read);
    } else {
      // Both modes share one request form with two folder identities. For the mirror, side names
      // the truth.
      const char* mode = c.op == Op::mirror ? "mirror" : "sync";
      auto read = read_mirror_sync_request({{"config", config_json(roots_)},
                                            {"taskIndex", 0},
                                            {"relPath", row},
                                            {"side", "source"},
                                            {"mode", mode},
                                            {"sourceIdentity", r.at("source_identity")},
                                            {"destinationIdentity", r.at("destination_identity")}});
      ASSERT_TRUE(read.ok()) << read.error();
      reply = c.op == Op::mirror ? analyzer_mirror_folder_command(*read)
                                 : analyzer_sync_folder_command(*read);
    }
    if (!c.replace) {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(read_file(tmp_ / "dst" / row / "f.txt"), "the newer copy");
      continue;
    }
    if (reply.ok()) {
      ADD_FAILURE() << "not refused: " << reply->dump();
      continue;
    }
    EXPECT_NE(reply.error().find("changed since it was listed"), std::string::npos)
        << reply.error();
    EXPECT_EQ(tree_of(tmp_ / "src"), src_before);
    EXPECT_EQ(tree_of(tmp_ / "dst"), dst_before);
    EXPECT_EQ(names_in(trash_files()), trash_before);
  }
}

// The request carries the shown text in all four cases, and that text is the exact name of another
// folder. A run that went by it would alter the wrong folder without any error.
TEST_F(FileOperationsTest, MirrorAndSyncOfAFolderNotNamedInUtf8GoByItsKeyNeverByItsShownText) {
  const std::string raw = "alb\xff";        // the folder's real name
  const std::string shown = "alb\xEF\xBF\xBD";  // how a page shows it, and another real folder
  struct Case {
    const char* name;
    const char* mode;
    bool with_key;
  };
  const Case cases[] = {
      {"mirror by key", "mirror", true},
      {"sync by key", "sync", true},
      {"mirror by shown text", "mirror", false},
      {"sync by shown text", "sync", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* side : {"src", "dst"}) fs::remove_all(tmp_ / side);
    tmp_.write("src/" + raw + "/f.txt", "from the real folder");
    tmp_.write("dst/" + raw + "/old.txt", "made by an earlier run");
    // Different file names on the two sides give a mistake away: a run on this folder would bring
    // g.txt to the Destination, and a sync would also bring h.txt to the Source.
    tmp_.write("src/" + shown + "/g.txt", "the look-alike's own");
    tmp_.write("dst/" + shown + "/h.txt", "the look-alike's own");
    const auto src_before = tree_of(tmp_ / "src");
    const auto dst_before = tree_of(tmp_ / "dst");
    nlohmann::json request = {{"config", config_json(roots_)}, {"taskIndex", 0},
                              {"relPath", shown},              {"side", "source"},
                              {"mode", c.mode}};
    if (c.with_key) request["relPathKey"] = base64_encode(raw);
    auto read = read_mirror_sync_request(request);
    // Leaving out the key is no error in the form of the request; the command itself refuses it
    // later.
    ASSERT_TRUE(read.ok()) << read.error();
    auto reply = std::string(c.mode) == "mirror" ? analyzer_mirror_folder_command(*read)
                                                 : analyzer_sync_folder_command(*read);
    // The look-alike is never touched.
    EXPECT_EQ(read_file(tmp_ / "dst" / shown / "h.txt"), "the look-alike's own");
    EXPECT_FALSE(fs::exists(tmp_ / "dst" / shown / "g.txt"));
    EXPECT_FALSE(fs::exists(tmp_ / "src" / shown / "h.txt"));
    if (c.with_key) {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(read_file(tmp_ / "dst" / raw / "f.txt"), "from the real folder");
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_NE(reply.error().find("may not be shown exactly"), std::string::npos)
          << reply.error();
      // The refusal has to leave the folder with the raw name alone as well, so both trees are
      // compared in full.
      EXPECT_EQ(tree_of(tmp_ / "src"), src_before);
      EXPECT_EQ(tree_of(tmp_ / "dst"), dst_before);
    }
  }
}

}  // namespace
}  // namespace kel::analyzer
