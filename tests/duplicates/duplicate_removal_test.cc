/*
 * Runs the two ways of getting rid of duplicates, moving them to the desktop trash and replacing
 * them with hard links, against real files in temporary folders. A typical test writes files,
 * scans them so that the groups are remembered, changes something on disk, then calls the removal
 * and checks counts, error texts, bytes and inode numbers. Deletion relies on the remembered scan,
 * while several hard-link tests pass plain paths with no scan before them. The event sink and the
 * remembered groups are process-wide, so the fixture resets both around each test. Two tests also
 * fork, to check a killed run and removals racing across processes.
 */
#include "duplicates/duplicate_removal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "duplicates/last_scan_groups.h"
#include "scan_test_support.h"
#include "shared/base64.h"
#include "shared/event_sink.h"

namespace kel::duplicates {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so compare against non-empty text when
// the file's existence matters.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a symlink reports its own inode and cannot pass for a hard link to its target. A
// failed lookup gives 0, which makes two missing files look equal; pair an equality check with one
// on the contents.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Names in `folder` holding `part`.
std::vector<std::string> names_with(const fs::path& folder, std::string_view part) {
  // Looks at this one folder without descending, in whatever order the file system gives. Callers
  // therefore compare against an empty or one-element list; more names would need sorting first.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(part) != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

// The item of a scan whose exact bytes below its root are `rel`, as a page sends it back.
std::optional<DuplicateTarget> target_of(const DuplicateScanResponse& scan,
                                         const std::string& rel) {
  // Matches on the key, not on the displayed path, because two different names can be shown as the
  // same text. Nothing found gives nullopt, which callers check before changing files.
  for (const auto& category : scan.categories)
    for (const auto& group : category.groups)
      for (const auto& item : group.items)
        if (item.key == base64_encode(rel))
          return DuplicateTarget{item.path, item.key, item.identity};
  return std::nullopt;
}

// A failed assertion here returns from this helper alone; the calling test carries on with the
// failure recorded.
void set_modified(const fs::path& p, std::int64_t sec, long nsec) {
  // UTIME_OMIT leaves the access time as it was, so the modification time is the one value set.
  const timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// GIO reads XDG_DATA_HOME once per process: the suite shares one Trash.
class RemovalTest : public ::testing::Test {
 protected:
  // The variable has to be set before the first removal makes GIO look up its data folder; setting
  // it per test would come too late for the second test.
  static void SetUpTestSuite() {
    data_ = new kel::testing::TempDir;
    env_ = new kel::testing::EnvGuard;
    env_->set("XDG_DATA_HOME", (*data_ / "xdg").string());
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the folder outlives the guard whose variable points into it.
    delete env_;
    delete data_;
  }

  // Runs for every test with a new tmp_, so paths never carry over. Forgetting the groups here
  // gives a test that never scans a start with no remembered scan at all.
  RemovalTest() {
    guard_.set("APPDATA", (tmp_ / "appdata").string());
    root_ = tmp_.mkdir("root");
    sink_ = std::make_shared<RecordingEventSink>();
    set_event_sink(sink_);
    forget_scan_groups();
  }
  // Uninstalls the recorder before the members are destroyed, so the process-wide sink does not
  // carry over into the next test.
  ~RemovalTest() override {
    set_event_sink(nullptr);
    forget_scan_groups();
  }

  // Creates missing parent folders. Writing to an existing path truncates it in place, so the file
  // keeps its inode; tests use this to imitate an edit, as opposed to a replacement by rename.
  fs::path write(const fs::path& base, const std::string& rel, const std::string& content) const {
    auto p = base / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path write(const std::string& rel, const std::string& content) const {
    return write(root_, rel, content);
  }

  // A scan of `root` whose groups the removal then trusts.
  DuplicateScanResponse scan(const fs::path& root) const {
    // The scan reports to its own recorder, which keeps those events apart from the removal's
    // lines that console() reads from sink_.
    RecordingEventSink quiet;
    auto r = scan_duplicate_files(0, root.string(), quiet, std::nullopt);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. On
    // failure nothing is remembered and the caller gets an empty response.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok()) return {};
    remember_scan_groups(*r);
    return *r;
  }
  DuplicateScanResponse scan() const { return scan(root_); }

  // Keeps the recorded order: tests take front() as the first line of a removal and back() as its
  // summary.
  std::vector<std::string> console() const {
    std::vector<std::string> lines;
    for (const auto& p : sink_->payloads_of("console_log")) lines.push_back(p.get<std::string>());
    return lines;
  }

  // The layout of the freedesktop trash: the moved file lies in files, and a .trashinfo of the
  // same name in info records where it came from.
  fs::path trash_files() const { return *data_ / "xdg/Trash/files"; }
  fs::path trash_info() const { return *data_ / "xdg/Trash/info"; }

  // Static because they must outlive the single tests: each test has its own fixture object, yet
  // all share the trash folder below data_.
  static inline kel::testing::TempDir* data_ = nullptr;
  static inline kel::testing::EnvGuard* env_ = nullptr;
  kel::testing::TempDir tmp_;
  // Declared after tmp_ and so destroyed before it, while the folder its variable names still
  // exists.
  kel::testing::EnvGuard guard_;
  fs::path root_;
  std::shared_ptr<RecordingEventSink> sink_;
};

TEST_F(RemovalTest, TemporaryNamesFollowTheExtensionRule) {
  // Number 0 appends the suffix to the full name. Higher numbers replace the last extension and
  // add the number: "a.b.c" with 1 drops ".c" and gives "a.b" plus the suffix and "-1". The
  // leading dot of ".bashrc" does not start an extension, so that name is kept whole.
  const std::tuple<const char*, std::uint32_t, const char*> cases[] = {
      {"photo.jpg", 0, "photo.jpg.kelvorant-dedup-tmp"},
      {"photo.jpg", 1, "photo.kelvorant-dedup-tmp-1"},
      {"photo.jpg", 2, "photo.kelvorant-dedup-tmp-2"},
      {"README", 0, "README.kelvorant-dedup-tmp"},
      {"README", 3, "README.kelvorant-dedup-tmp-3"},
      {".bashrc", 1, ".bashrc.kelvorant-dedup-tmp-1"},
      {"a.b.c", 1, "a.b.kelvorant-dedup-tmp-1"},
  };
  for (const auto& [name, n, expected] : cases)
    EXPECT_EQ(duplicate_temporary_name(name, n), expected) << name << " " << n;
}

TEST_F(RemovalTest, DeleteMovesChosenCopiesToTheTrashAndKeepsTheKeeper) {
  auto a = write("a/one.jpg", "same bytes");
  auto b = write("b/two.jpg", "same bytes");
  auto c = write("c/three.jpg", "same bytes");
  // Without this scan the call below would skip both files, since deletion accepts only members of
  // a remembered group.
  scan();
  auto r = delete_duplicates_to_recycle_bin(root_.string(), std::vector{b.string(), c.string()});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->deleted, 2u);
  EXPECT_EQ(r->skipped, 0u);
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(read_all(a), "same bytes");
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(c));
  // Path= holds the original location in percent-encoded form, so the plain path matches as long
  // as the temporary folder's name needs no escaping. The trash is shared by the suite: the entry
  // is called two.jpg only if no earlier test trashed a file of that name.
  EXPECT_EQ(
      read_all(trash_info() / "two.jpg.trashinfo").find("Path=" + b.string()) != std::string::npos,
      true);
  auto lines = console();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "[DELETE DEBUG] root=" + root_.string());
  EXPECT_EQ(lines.back(), "Clean Duplicate: deleted 2 duplicate files, skipped 0.");
}

TEST_F(RemovalTest, AWholeGroupSentAtOnceLeavesItsLastMember) {
  auto a = write("one.pdf", "pdf bytes");
  auto b = write("two.pdf", "pdf bytes");
  scan();
  // Items are judged one after the other against what is left. When one.pdf is handled two.pdf
  // still exists, so it goes; two.pdf then has no remaining copy and stays, giving one deleted and
  // one skipped.
  auto r = delete_duplicates_to_recycle_bin(root_.string(), std::vector{a.string(), b.string()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->deleted, 1u);
  EXPECT_EQ(r->skipped, 1u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0], "Not deleted: no other copy of " + b.string() + " would remain.");
  EXPECT_TRUE(fs::exists(b));
}

TEST_F(RemovalTest, DeleteRefusesWhatIsNotASafeDuplicateAndTouchesNothing) {
  auto keeper = write("k/keep.jpg", "jpeg");
  auto dup = write("d/dup.jpg", "jpeg");
  auto linked = write("d/linked.jpg", "jpeg");
  write("lonely.txt", "only one");
  // Lies beside root_, not below it, with the same bytes as the group, so its location is the one
  // reason to refuse it.
  auto outside = write(tmp_ / "other", "x.jpg", "jpeg");
  fs::create_directories(root_ / "folder");
  // A FIFO has no writer here, so a blocking open for reading would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  scan();
  // After the scan a duplicate is replaced by a link to its keeper.
  fs::remove(linked);
  // The scan remembered this path as a regular member of the group, so the refusal has to come
  // from looking at the disk again.
  fs::create_symlink(keeper, linked);

  // As text this path begins with the root, but ".." leads out of it to other/x.jpg. A comparison
  // of prefixes alone would let it through.
  const std::string up = (root_ / ".." / "other" / "x.jpg").string();
  const std::string missing = (root_ / "gone.jpg").string();
  const std::string replacement = (root_ / "d" / "dup\xEF\xBF\xBD.jpg").string();
  // The last case passes the length 8 explicitly, because a plain C string would end at the NUL
  // and become "/tmp/a". The root itself counts as inside the root and is refused for being a
  // folder.
  const std::pair<std::string, std::string> cases[] = {
      {outside.string(), "Rejected path outside duplicate scan root: " + outside.string()},
      {up, "Rejected path outside duplicate scan root: " + up},
      {linked.string(), "Rejected symlink: " + linked.string()},
      {(root_ / "folder").string(), "Rejected non-file path: " + (root_ / "folder").string()},
      {root_.string(), "Rejected non-file path: " + root_.string()},
      {(root_ / "fifo").string(), "Rejected non-file path: " + (root_ / "fifo").string()},
      {missing, missing + ": No such file or directory"},
      {replacement, replacement + ": No such file or directory"},
      {(root_ / "lonely.txt").string(),
       "Not deleted: no other copy of " + (root_ / "lonely.txt").string() + " would remain."},
      {std::string("/tmp/a\0b", 8), std::string("/tmp/a\0b", 8) + ": Invalid argument"},
  };
  // One call per path, so each refusal can be tied to exactly one error and one skip.
  for (const auto& [sent, error] : cases) {
    auto r = delete_duplicates_to_recycle_bin(root_.string(), std::vector{sent});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->deleted, 0u) << sent;
    EXPECT_EQ(r->skipped, 1u) << sent;
    ASSERT_EQ(r->errors.size(), 1u) << sent;
    EXPECT_EQ(r->errors[0], error);
  }
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(read_all(keeper), "jpeg");
  EXPECT_EQ(read_all(dup), "jpeg");
  EXPECT_EQ(read_all(outside), "jpeg");
  EXPECT_TRUE(fs::exists(root_ / "fifo"));
}

TEST_F(RemovalTest, DeleteWithoutAScanOfTheRootDeletesNothing) {
  // Has an identical sibling and would qualify for deletion; the absent scan is what keeps it.
  auto a = write("one.jpg", "x");
  write("two.jpg", "x");
  auto r = delete_duplicates_to_recycle_bin(root_.string(), std::vector{a.string()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->skipped, 1u);
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(RemovalTest, MissingRootFailsTheCommandWithItsText) {
  // A missing root fails the whole call instead of counting as a skipped item, and it does so even
  // with nothing to remove.
  auto r = delete_duplicates_to_recycle_bin((tmp_ / "nope").string(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Duplicate scan folder does not exist: " + (tmp_ / "nope").string());
  auto h = replace_duplicates_with_hardlinks((tmp_ / "nope").string(), {});
  ASSERT_FALSE(h.ok());
}

TEST_F(RemovalTest, RootOnTmpfsKeepsTheFileAndReportsGiosText) {
  // Outside tmp_, so the test needs a folder of its own; the process id keeps test processes
  // running at the same time apart.
  const fs::path shm = "/dev/shm/kel-dedup-test-" + std::to_string(::getpid());
  // A destructor, so the folder also goes when a failed ASSERT leaves the test early.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{shm};
  auto a = write(shm, "r/one.jpg", "x");
  write(shm, "r/two.jpg", "x");
  scan(shm / "r");
  auto r = delete_duplicates_to_recycle_bin((shm / "r").string(), std::vector{a.string()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(r->skipped, 1u);
  ASSERT_EQ(r->errors.size(), 1u);
  // rfind with position 0 tests for a prefix. GIO's wording can differ by version and language, so
  // the test asks only for the path, ": " and at least one more character.
  EXPECT_EQ(r->errors[0].rfind(a.string() + ": ", 0), 0u) << r->errors[0];
  EXPECT_GT(r->errors[0].size(), a.string().size() + 2);
  EXPECT_EQ(read_all(a), "x");
}

TEST_F(RemovalTest, HardLinksJoinEveryTargetToItsKeeper) {
  // 3 MiB plus 17 is 3145745 bytes, an odd size, so a comparison that reads in even-sized blocks
  // must also handle a short last one.
  const std::string content = testing::random_bytes((3u << 20) + 17, 7);
  auto k = write("k/photo.jpg", content);
  auto t1 = write("t/photo.jpg", content);
  auto t2 = write("photo copy.jpg", content);
  // A user's own file with the first temporary name stays as it is.
  auto user = write("t/photo.jpg.kelvorant-dedup-tmp", "mine");
  // The keeper is listed among its own targets on purpose: it must be skipped without an error and
  // never replaced by a link to itself.
  std::vector<DuplicateHardlinkGroup> groups = {
      {k.string(), {t1.string(), k.string(), t2.string()}}};
  auto r = replace_duplicates_with_hardlinks(root_.string(), groups);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->created, 2u);
  EXPECT_EQ(r->skipped, 1u);  // the keeper among its own targets
  EXPECT_TRUE(r->errors.empty()) << r->errors[0];
  // Equal inode numbers mean two names of one file here, as everything lies on the same file
  // system.
  EXPECT_EQ(inode_of(t1), inode_of(k));
  EXPECT_EQ(inode_of(t2), inode_of(k));
  EXPECT_EQ(read_all(t1), content);
  EXPECT_EQ(read_all(user), "mine");
  // The search part also matches numbered names, so this shows both that the user's file survived
  // and that no further temporary name was left.
  EXPECT_EQ(names_with(root_ / "t", "kelvorant-dedup-tmp"),
            std::vector<std::string>{"photo.jpg.kelvorant-dedup-tmp"});
  EXPECT_TRUE(names_with(root_, "kelvorant-dedup-tmp").empty());
  EXPECT_EQ(console().back(), "Clean Duplicate: created 2 hardlinks, skipped 1.");

  // Once linked, a second run changes nothing and reports nothing.
  auto again = replace_duplicates_with_hardlinks(root_.string(), groups);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->created, 0u);
  // Both targets now share the keeper's inode and the keeper is listed too: three skips, none of
  // them an error.
  EXPECT_EQ(again->skipped, 3u);
  EXPECT_TRUE(again->errors.empty());
}

TEST_F(RemovalTest, ATargetThatNoLongerMatchesKeepsItsBytesAndInode) {
  auto k = write("keep.txt", "AAAA");
  auto t = write("edit.txt", "AAAA");
  auto shorter = write("short.txt", "AAAA");
  // Four bytes before and after, so the size gives nothing away and only comparing the contents
  // can find the difference. The other file shrinks from four bytes to two.
  write("edit.txt", "BBBB");  // rewritten after the scan, same size
  write("short.txt", "AA");
  // Taken after the rewrite, so a later difference could only come from the hard-link call.
  const auto inode = inode_of(t);
  auto r = replace_duplicates_with_hardlinks(
      root_.string(),
      std::vector<DuplicateHardlinkGroup>{{k.string(), {t.string(), shorter.string()}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->created, 0u);
  EXPECT_EQ(r->skipped, 2u);
  ASSERT_EQ(r->errors.size(), 2u);
  EXPECT_EQ(r->errors[0], t.string() + ": no longer identical to the kept file " + k.string());
  EXPECT_EQ(read_all(t), "BBBB");
  EXPECT_EQ(inode_of(t), inode);
  EXPECT_EQ(read_all(shorter), "AA");
  EXPECT_TRUE(names_with(root_, "kelvorant-dedup-tmp").empty());
}

TEST_F(RemovalTest, AKeeperThatFailsSkipsItsWholeGroupWithOneError) {
  auto t1 = write("a.txt", "x");
  auto t2 = write("b.txt", "x");
  auto t3 = write("c.txt", "x");
  const std::string gone = (root_ / "gone.txt").string();
  // Skips count targets, errors count groups: the first group adds three skips and one error, the
  // second has no targets and adds an error alone.
  auto r = replace_duplicates_with_hardlinks(
      root_.string(), std::vector<DuplicateHardlinkGroup>{
                          {gone, {t1.string(), t2.string(), t3.string()}}, {gone, {}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->skipped, 3u);
  EXPECT_EQ(r->errors, (std::vector<std::string>{gone + ": No such file or directory",
                                                 gone + ": No such file or directory"}));
  // With the keeper gone, the targets must not be linked to each other instead.
  EXPECT_NE(inode_of(t1), inode_of(t2));
}

TEST_F(RemovalTest, AKeeperOnAnotherMountBelowTheRootIsRefusedBeforeAnythingMoves) {
  auto mnt = tmp_.mkdir("root/mnt");
  // Mounting needs privileges that an ordinary run lacks, so the test is skipped there and not
  // failed.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Written after the mount, so it lands on the tmpfs. Hard links cannot cross file systems, which
  // makes this keeper unusable for a target in t.
  auto k = write("mnt/keep.bin", "data");
  auto t = write("t/copy.bin", "data");
  const auto inode = inode_of(t);
  auto r = replace_duplicates_with_hardlinks(
      root_.string(), std::vector<DuplicateHardlinkGroup>{{k.string(), {t.string()}}});
  ::umount2(mnt.c_str(), MNT_DETACH);
  // Assertions start only after the unmount, since an early return would leave the tmpfs mounted
  // inside the temporary folder. The keeper vanished with the mount, so only the target is
  // examined.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->created, 0u);
  EXPECT_EQ(r->skipped, 1u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_NE(r->errors[0].find("another device"), std::string::npos) << r->errors[0];
  EXPECT_EQ(inode_of(t), inode);
  EXPECT_EQ(read_all(t), "data");
  EXPECT_TRUE(names_with(root_ / "t", "kelvorant-dedup-tmp").empty());
}

TEST_F(RemovalTest, AKillBetweenLinkAndRenameLeavesTheTargetWhole) {
  const std::string content = testing::random_bytes(200000, 3);
  auto k = write("keep.bin", content);
  auto t = write("sub/copy.bin", content);
  // Lets the child say that it has reached the hook, so the parent kills it at a known point
  // without relying on a delay.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must never return into the test framework, or it would destroy the fixture and
  // delete the folders the parent is still checking. It either waits in the hook or leaves through
  // _exit.
  if (child == 0) {
    HardlinkSettings settings;
    // Called when the temporary link exists but has not yet taken the target's name. The child
    // reports one byte and then sleeps until it is killed.
    settings.before_rename = [&](std::string_view) {
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    };
    (void)replace_duplicates_with_hardlinks(
        root_.string(), std::vector<DuplicateHardlinkGroup>{{k.string(), {t.string()}}}, settings);
    ::_exit(3);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own writing end, so a child that ends without reaching the hook
  // makes this read return 0 and fail, where it would otherwise block forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Tells death by the signal from the exit code 3 of a child whose hook did not hold it.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_all(t), content);
  EXPECT_EQ(read_all(k), content);
  // What is left beside it is a second name of the keeper, not the target's only data.
  EXPECT_EQ(names_with(root_ / "sub", "kelvorant-dedup-tmp"),
            std::vector<std::string>{"copy.bin.kelvorant-dedup-tmp"});
  EXPECT_EQ(inode_of(root_ / "sub/copy.bin.kelvorant-dedup-tmp"), inode_of(k));
}

TEST_F(RemovalTest, AnItemThatIsNoLongerTheScannedFileIsRefusedAndNothingMoves) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> after_scan;
    bool send_identity;  // as the page does; else the path as shown
    const char* refusal;
  };
  const Case cases[] = {
      {"parent swapped for a link, identity sent",
       [](const fs::path& dir) {
         // After the swap b/x.bin resolves to a/x.bin, the keeper itself. Following the link would
         // trash the group's last data under the name of its duplicate.
         fs::remove_all(dir / "b");
         fs::create_directory_symlink(dir / "a", dir / "b");
       },
       true, "a folder on its path is now a link"},
      {"parent swapped for a link, path sent",
       [](const fs::path& dir) {
         fs::remove_all(dir / "b");
         fs::create_directory_symlink(dir / "a", dir / "b");
       },
       false, "a folder on its path is now a link"},
      {"replaced by another file of the same size and time",
       [](const fs::path& dir) {
         struct stat st {};
         // The new file takes over the old one's contents, size and modification time and then its
         // name, so the refusal cannot rest on any of those three.
         ASSERT_EQ(::stat((dir / "b/x.bin").c_str(), &st), 0);
         std::ofstream(dir / "b/new.bin", std::ios::binary) << "same bytes";
         set_modified(dir / "b/new.bin", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
         fs::rename(dir / "b/new.bin", dir / "b/x.bin");
       },
       true, "changed since the scan"},
      {"rewritten in place",
       [](const fs::path& dir) {
         // Both texts are ten bytes long and the inode stays, so neither size nor inode reveals
         // this rewrite.
         std::ofstream(dir / "b/x.bin", std::ios::binary) << "other byte";
       },
       false, "changed since the scan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is the distance of c from the start of the array, which works because c is a
    // reference into it. It gives each case its own scan root.
    const fs::path dir = tmp_.mkdir(std::string("case-") + std::to_string(&c - cases));
    auto keeper = write(dir, "a/x.bin", "same bytes");
    write(dir, "b/x.bin", "same bytes");
    auto scanned = scan(dir);
    // Taken before the change, so the request describes the file as it was scanned.
    auto target = target_of(scanned, "b/x.bin");
    ASSERT_TRUE(target);
    c.after_scan(dir);
    auto r = c.send_identity
                 ? delete_duplicate_targets_to_recycle_bin(dir.string(), std::vector{*target})
                 : delete_duplicates_to_recycle_bin(dir.string(), std::vector{target->path});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->deleted, 0u);
    EXPECT_EQ(r->skipped, 1u);
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_NE(r->errors[0].find(c.refusal), std::string::npos) << r->errors[0];
    EXPECT_EQ(read_all(keeper), "same bytes");
    EXPECT_TRUE(fs::exists(dir / "b/x.bin"));
    // Hard-linking refuses the same items and leaves both files as they are.
    const auto keeper_inode = inode_of(keeper);
    auto keeper_target = target_of(scanned, "a/x.bin");
    ASSERT_TRUE(keeper_target);
    // Starts with paths alone; the identities are added below only for cases that send them, so
    // both request forms are tested for linking as well.
    DuplicateHardlinkGroup group{keeper_target->path, {target->path}, std::nullopt, {}};
    if (c.send_identity) {
      group.keeper = *keeper_target;
      group.targets = {*target};
    }
    auto h = replace_duplicates_with_hardlinks(dir.string(), std::vector{group});
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(h->created, 0u);
    EXPECT_EQ(inode_of(keeper), keeper_inode);
    // Where b is now a link, b/x.bin is the keeper reached by another route and shares its inode,
    // so the check would be meaningless.
    if (!fs::is_symlink(dir / "b")) EXPECT_NE(inode_of(dir / "b/x.bin"), keeper_inode);
  }
}

TEST_F(RemovalTest, ANameThatIsNotUtf8IsRemovedByItsKeyAndItsLookalikeStays) {
  auto keeper = write("keep.bin", "twin bytes");
  // The byte 0xFF never occurs in UTF-8, so this name cannot be displayed without substitution.
  const std::string raw = "dup\xFF.bin";
  write(raw, "twin bytes");
  // A real file whose name is the text the other one is shown with.
  auto lookalike = write("dup\xEF\xBF\xBD.bin", "unrelated");
  auto scanned = scan();
  auto target = target_of(scanned, raw);
  ASSERT_TRUE(target);
  // The displayed path of the duplicate is the real path of the unrelated file, which is why the
  // text alone cannot say which one is meant.
  EXPECT_EQ(target->path, lookalike.string());

  // Both files must survive: taking the text literally would hit the lookalike, and guessing the
  // duplicate would be no better founded.
  auto by_text = delete_duplicates_to_recycle_bin(root_.string(), std::vector{target->path});
  ASSERT_TRUE(by_text.ok());
  EXPECT_EQ(by_text->deleted, 0u);
  ASSERT_EQ(by_text->errors.size(), 1u);
  EXPECT_NE(by_text->errors[0].find("may not be shown exactly"), std::string::npos)
      << by_text->errors[0];
  EXPECT_EQ(read_all(lookalike), "unrelated");
  EXPECT_TRUE(fs::exists(root_ / raw));

  // The same item with its key, which carries the raw bytes, so the right file is found.
  auto by_key = delete_duplicate_targets_to_recycle_bin(root_.string(), std::vector{*target});
  ASSERT_TRUE(by_key.ok());
  EXPECT_EQ(by_key->deleted, 1u) << (by_key->errors.empty() ? "" : by_key->errors[0]);
  EXPECT_FALSE(fs::exists(root_ / raw));
  // The trash keeps the raw name, while the .trashinfo text writes the odd byte as %FF.
  EXPECT_EQ(read_all(trash_files() / raw), "twin bytes");
  EXPECT_NE(read_all(trash_info() / (raw + ".trashinfo")).find("dup%FF.bin"), std::string::npos);
  EXPECT_EQ(read_all(lookalike), "unrelated");
  EXPECT_EQ(read_all(keeper), "twin bytes");
}

TEST_F(RemovalTest, TwoRemovalsAtOnceNeverTakeTheLastCopyOfAGroup) {
  constexpr int kGroups = 60;
  for (int i = 0; i < kGroups; ++i) {
    // Each pair has contents of its own, so the scan yields separate groups of two and not one
    // large group in which many copies could go.
    write("g" + std::to_string(i) + "/one.bin", "group " + std::to_string(i));
    write("g" + std::to_string(i) + "/two.bin", "group " + std::to_string(i));
  }
  auto scanned = scan();
  std::vector<DuplicateTarget> firsts, seconds;
  for (int i = 0; i < kGroups; ++i) {
    firsts.push_back(*target_of(scanned, "g" + std::to_string(i) + "/one.bin"));
    seconds.push_back(*target_of(scanned, "g" + std::to_string(i) + "/two.bin"));
  }
  // Another process, as a second window of another instance would be.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Assertions in the child would not reach the parent's results, so it answers through its exit
  // status.
  if (child == 0) {
    auto r = delete_duplicate_targets_to_recycle_bin(root_.string(), firsts);
    ::_exit(r.ok() ? 0 : 1);
  }
  // This thread and the main one send the same list while the child sends the other halves, so the
  // check for a remaining copy and the move must hold together across threads and processes.
  // Otherwise two removals could each see the other's file and take both.
  std::thread second_window([&] {
    auto r = delete_duplicate_targets_to_recycle_bin(root_.string(), seconds);
    EXPECT_TRUE(r.ok());
  });
  auto r = delete_duplicate_targets_to_recycle_bin(root_.string(), seconds);
  // Asks only that the call succeeds: which copies go depends on timing, and items refused or
  // already gone are expected.
  EXPECT_TRUE(r.ok());
  second_window.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Either copy may be the survivor, but a group with neither would have lost its data.
  for (int i = 0; i < kGroups; ++i) {
    const fs::path g = root_ / ("g" + std::to_string(i));
    EXPECT_TRUE(fs::exists(g / "one.bin") || fs::exists(g / "two.bin")) << g;
  }
}

TEST_F(RemovalTest, ALeftoverLinkOfAKilledRunGoesButAUsersFileOfThatNameStays) {
  struct Case {
    const char* name;
    bool leftover_is_ours;
  };
  for (const Case c : {Case{"link to the kept file", true}, Case{"user's own file", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_.mkdir(std::string("c") + (c.leftover_is_ours ? "1" : "2"));
    auto k = write(dir, "keep.bin", "payload");
    auto t = write(dir, "sub/copy.bin", "payload");
    auto scanned = scan(dir);
    auto keeper_target = target_of(scanned, "keep.bin");
    auto copy_target = target_of(scanned, "sub/copy.bin");
    ASSERT_TRUE(keeper_target && copy_target);
    // Left by a run killed after the scan, or the user's own file of that name.
    const fs::path leftover = dir / "sub/copy.bin.kelvorant-dedup-tmp";
    // A new hard link changes the keeper's link count and change time, yet the identity taken at
    // the scan must still be accepted for the link to be made.
    if (c.leftover_is_ours)
      fs::create_hard_link(k, leftover);
    else
      write(dir, "sub/copy.bin.kelvorant-dedup-tmp", "mine");
    DuplicateHardlinkGroup group{k.string(), {t.string()}, *keeper_target, {*copy_target}};
    auto r = replace_duplicates_with_hardlinks(dir.string(), std::vector{group});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->created, 1u) << (r->errors.empty() ? "" : r->errors[0]);
    EXPECT_EQ(inode_of(t), inode_of(k));
    if (c.leftover_is_ours) {
      // symlink_status does not follow links, so even a dangling link left under this name would
      // be noticed.
      EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
    } else {
      EXPECT_EQ(read_all(leftover), "mine");
    }
    // The trailing hyphen limits the search to numbered names, leaving out the user's own file,
    // which is meant to be there.
    EXPECT_TRUE(names_with(dir / "sub", "kelvorant-dedup-tmp-").empty());
  }
}

TEST_F(RemovalTest, TheLastCheckBeforeTheRenameCatchesAChangeMadeAfterTheComparison) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& keeper, const fs::path& target)> change;
    std::string target_after;
  };
  const std::string content = testing::random_bytes(200000, 11);
  const Case cases[] = {
      {"target replaced by another file",
       [](const fs::path&, const fs::path& target) {
         std::ofstream(target.string() + ".new", std::ios::binary) << "newer file";
         fs::rename(target.string() + ".new", target);
       },
       "newer file"},
      {"keeper rewritten in place",
       [&content](const fs::path& keeper, const fs::path&) {
         // Flipping all bits of one byte guarantees a difference and keeps the size equal.
         std::string changed = content;
         changed[0] = static_cast<char>(~changed[0]);
         std::ofstream(keeper, std::ios::binary) << changed;
         // Moves the modification time well away from that of the freshly written file, so the
         // change shows even if both writes fall within one clock tick.
         set_modified(keeper, 1000000000, 0);
       },
       content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_.mkdir(std::string("check-") + std::to_string(&c - cases));
    auto k = write(dir, "keep.bin", content);
    auto t = write(dir, "sub/copy.bin", content);
    const auto inode = inode_of(t);
    HardlinkSettings settings;
    bool called = false;
    // Runs after the contents were found equal, so the change lands in the gap that the last check
    // has to cover.
    settings.before_last_check = [&](std::string_view) {
      called = true;
      c.change(k, t);
    };
    auto r = replace_duplicates_with_hardlinks(
        dir.string(), std::vector<DuplicateHardlinkGroup>{{k.string(), {t.string()}}}, settings);
    ASSERT_TRUE(r.ok());
    // Proves that the comparison had passed and the hook ran; without it an earlier refusal could
    // be mistaken for the last check.
    EXPECT_TRUE(called);
    EXPECT_EQ(r->created, 0u);
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_NE(r->errors[0].find("changed while it was being compared"), std::string::npos)
        << r->errors[0];
    EXPECT_EQ(read_all(t), c.target_after);
    // Applies to the keeper case, where the target was not touched and must be the very same file.
    // In the other case the change itself gave it a new inode.
    if (c.target_after == content) EXPECT_EQ(inode_of(t), inode);
    EXPECT_NE(inode_of(t), inode_of(k));
    EXPECT_TRUE(names_with(dir / "sub", "kelvorant-dedup-tmp").empty());
  }
}

}  // namespace
}  // namespace kel::duplicates
