/*
 * Runs whole backup tasks on small trees and checks what reaches the destination, the statistics,
 * the messages, the central log and the stored indexes. RecordingSink collects the lines,
 * progress, checkpoints and questions of a run and supplies the answers to its questions.
 * TaskEnvironment lets a test replace the free-space query and the index save, count folder
 * listings and fix the number of workers. In tests with several runs the order matters: a run
 * leaves behind a destination and an index that the next one works against, so an edit made
 * between two runs is what the second must notice.
 */
#include "backup/backup_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "backup/os_faults.h"
#include "index_store/index_paths.h"
#include "index_store/listed_marks.h"
#include "index_store/query_cache.h"
#include "index_store/snapshot_load.h"
#include "task_test_support.h"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSink;
using testing::TaskTest;

// Adds the run helpers and a default exclusion list to the shared task fixture. Tests that change
// exclusions_ must do so before calling run(), which passes the list on at that moment.
class BackupTaskTest : public TaskTest {
 protected:
  Result<BackupTaskStats> run(RecordingSink& sink, TaskEnvironment env = {},
                              std::uint32_t max_ver = 3) {
    BackupTaskSpec spec{src_.string(), dst_.string(), exclusions_, 0, max_ver, sink};
    // Unless a test brings its own query, the disk reports 2^50 free bytes, so the capacity
    // question does not depend on the machine. The environment is a copy, and the caller's object
    // stays as it was.
    if (!env.free_space) env.free_space = [](const fs::path&) { return std::uint64_t(1) << 50; };
    return run_backup_task(spec, env);
  }
  // Performs only the scan and the comparison and copies nothing, so it can be used to look at the
  // queue without changing the destination. If listings is given, it counts the folders that were
  // really read.
  std::vector<std::string> queued_rel_paths(RecordingSink& sink, int* listings = nullptr) {
    BackupTaskSpec spec{src_.string(), dst_.string(), exclusions_, 0, 3, sink};
    TaskEnvironment env;
    env.on_scan_listing = [listings](const fs::path&) {
      if (listings) ++*listings;
    };
    auto comparison = scan_and_compare(spec, env);
    EXPECT_TRUE(comparison.ok()) << (comparison.ok() ? "" : comparison.error());
    std::vector<std::string> rels;
    if (comparison.ok())
      for (std::size_t i = 0; i < comparison->queue.size(); ++i)
        rels.push_back(comparison->rel_path(i));
    // The queue has an order of its own; sorting makes the result comparable without depending on
    // it.
    std::sort(rels.begin(), rels.end());
    return rels;
  }
  // A first run, then one that finds nothing to copy. The copying run leaves in the destination's
  // index the destination's own minutes of the folders it wrote into (its dirty queue is
  // refreshed from the destination's listings); the run without copies writes the source's
  // snapshot whole, so afterwards the index holds the source's minutes everywhere.
  void settle() {
    RecordingSink first;
    ASSERT_TRUE(run(first).ok());
    RecordingSink second;
    auto stats = run(second);
    ASSERT_TRUE(stats.ok());
    // Tests build on this state: a run straight after settle() has nothing to copy. If the check
    // fails, only this helper ends, and the calling test goes on from an unsettled tree.
    ASSERT_EQ(stats->success_count, 0u);
  }
  ExclusionList exclusions_ = build_exclusion_list({});
};

TEST(TaskKeys, Helpers) {
  // The root is cut off together with its slash, and a trailing slash on the root makes no
  // difference. A path outside the root is kept whole except for its leading slash.
  EXPECT_EQ(relative_key("/a/b", "/a/b/c/d.txt"), "c/d.txt");
  EXPECT_EQ(relative_key("/a/b/", "/a/b"), "");
  EXPECT_EQ(relative_key("/a/b", "/x/y"), "x/y");
  EXPECT_EQ(split_rel_key("__ROOT_FILES__"), std::vector<std::string>{});
  // Only "/" separates. The backslash stays part of the name, and the double slash leaves no empty
  // part between "a\b" and "c".
  EXPECT_EQ(split_rel_key("a\\b//c"), (std::vector<std::string>{"a\\b", "c"}));
  EXPECT_EQ(parent_folder_text("..\\..\\x/f.txt"), "..\\..\\x");
  // Minutes are rounded down, not towards zero. Second -1 thus lies in minute -1, as does -60,
  // while -61 falls into -2. Rounding towards zero would give 0 for -1 and merge the minutes on
  // both sides of 1970.
  EXPECT_EQ(minute_of_seconds(59), 0);
  EXPECT_EQ(minute_of_seconds(-1), -1);
  EXPECT_EQ(minute_of_seconds(-60), -1);
  EXPECT_EQ(minute_of_seconds(-61), -2);
  EXPECT_EQ(parent_folder_text("a/b/c.txt"), "a/b");
  EXPECT_EQ(parent_folder_text("c.txt"), "");
  // 1572864 / 1048576 is 1.5, always written with two decimals.
  EXPECT_EQ(megabytes_text(1572864), "1.50");
  // A minute far beyond the calendar gives a dash instead of overflowing. For minute 0 only the
  // length of 16 is checked, because the text itself depends on the local time zone.
  EXPECT_EQ(format_minute_local(std::numeric_limits<std::int64_t>::max()), "-");
  EXPECT_EQ(format_minute_local(0).size(), 16u);
  EXPECT_EQ(file_change_signature("/definitely/missing"), std::nullopt);
}

TEST(TaskKeys, FinishScanSnapshotListsChildrenUnderParents) {
  FolderMap map;
  // map[k] creates an empty entry for each key, so only the keys tell which folder is whose child.
  for (const char* k : {"__ROOT_FILES__", "b", "A", "A/z", "A/Y", "lone/deep"}) map[k];
  finish_scan_snapshot(map);
  // "lone/deep" has no parent entry, so no list holds it; "_" sorts before letters.
  EXPECT_EQ(map["__ROOT_FILES__"].childFolders,
            (std::vector<std::string>{"__ROOT_FILES__", "A", "b"}));
  EXPECT_EQ(map["A"].childFolders, (std::vector<std::string>{"A/Y", "A/z"}));
  EXPECT_TRUE(map["b"].childFolders.empty());
}

TEST_F(BackupTaskTest, FirstRunCopiesEverythingAndShowsNewGroups) {
  write("r.txt", "root");
  write("A/B/x.txt", "x");
  write("Photos/2023/Jan/a.jpg", "jpg");
  age_tree(src_);
  RecordingSink sink;
  auto stats = run(sink);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->success_count, 3u);
  EXPECT_EQ(stats->new_file_count, 3u);
  EXPECT_EQ(stats->total_processed, 3u);
  EXPECT_EQ(kel::testing::read_file(dst_ / "Photos/2023/Jan/a.jpg"), "jpg");
  // The copy takes over the modification time. Later runs depend on it, since a copy with its own
  // time would look changed on the next comparison.
  EXPECT_EQ(fs::last_write_time(dst_ / "r.txt"), fs::last_write_time(src_ / "r.txt"));
  // Folders without files of their own (A, Photos, Photos/2023) form no group on a first run.
  auto overview = sink.lines_from("ROOT FOLDERS TO BACKUP:");
  // The size is checked with ASSERT because the range below reaches five lines in and would run
  // past the end of a shorter list.
  ASSERT_GE(overview.size(), 5u);
  // Folders deeper than two levels are gathered under their second level, so Photos/2023/Jan
  // appears as "Photos/2023 / [...]". A/B has exactly two levels and keeps its name.
  EXPECT_EQ(std::vector<std::string>(overview.begin(), overview.begin() + 5),
            (std::vector<std::string>{"ROOT FOLDERS TO BACKUP:", "  .", "  A/B",
                                      "  Photos/2023 / [...]", "CHANGED FOLDER DETAIL"}));
  EXPECT_TRUE(sink.has_line("Photos/2023 / [...] (NEW)"));
  EXPECT_TRUE(sink.has_line("  DST : NONE (Physical Checked)"));
  EXPECT_TRUE(sink.has_line("==== BACKUP COMPLETED ===="));
  EXPECT_TRUE(sink.has_line(" -> Successfully Copy: 3 files"));
  EXPECT_TRUE(sink.has_line(std::string(27, '=')));
  // One folder line per folder of depth 3 or less; root files heading the queue get none.
  int folder_lines = 0;
  for (const auto& line : sink.lines)
    if (line.find("] Copying changes in: ") != std::string::npos) ++folder_lines;
  EXPECT_GE(folder_lines, 2);
  // The place of A/B in the queue is not fixed by this test, so any of the three positions will
  // do.
  EXPECT_TRUE(sink.has_line("[1/3] Copying changes in: A/B") ||
              sink.has_line("[2/3] Copying changes in: A/B") ||
              sink.has_line("[3/3] Copying changes in: A/B"));
  const std::string log = central_log();
  EXPECT_NE(log.find("SUCCESS (New File): Photos/2023/Jan/a.jpg"), std::string::npos);
  EXPECT_EQ(sink.checkpoints.front(), "discover folders");
  EXPECT_EQ(sink.checkpoints.back(), "copy files");
  // A run that copied something reports 96 last, at the saving of the index. A run with nothing to
  // copy ends with 100 and "Completed" instead.
  EXPECT_EQ(sink.progress.back(), (std::pair<double, std::string>{96, "Saving index"}));
}

TEST_F(BackupTaskTest, ChangeOverviewGroupsUpdatedNewAndMixedFolders) {
  write("r.txt", "root");
  write("A/B/x.txt", "x");
  write("A/B/y.txt", "y");
  write("Photos/2023/b.jpg", "b");
  write("Photos/2023/Jan/a.jpg", "a");
  age_tree(src_);
  // The edits below are made against a settled state, so that each group in the overview can be
  // traced to one of them.
  settle();
  fs::remove(src_ / "A/B/y.txt");           // A/B: UPDATED with nothing to copy
  write("Photos/2023/Jan/new.jpg", "new");  // deep UPDATED folder ...
  write("Photos/2023/Feb/f.jpg", "f");      // ... and a deep NEW one: MIXED
  write("r.txt", "root, longer");           // root files: group "."
  RecordingSink sink;
  auto stats = run(sink);
  ASSERT_TRUE(stats.ok()) << stats.error();
  // The three copies are new.jpg, f.jpg and r.txt. Only r.txt existed before, hence one changed
  // file; the removal of y.txt makes a group but no copy.
  EXPECT_EQ(stats->success_count, 3u);
  EXPECT_EQ(stats->changed_file_count, 1u);
  auto overview = sink.lines_from("ROOT FOLDERS TO BACKUP:");
  // Six heading lines are followed by three lines for each of four groups, 6 + 4 * 3 = 18. The
  // titles therefore stand at 6, 9, 12 and 15, and the DST line of A/B at 9 + 2 = 11.
  ASSERT_GE(overview.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(overview.begin(), overview.begin() + 6),
            (std::vector<std::string>{"ROOT FOLDERS TO BACKUP:", "  .", "  A/B", "  Photos/2023",
                                      "  Photos/2023 / [...]", "CHANGED FOLDER DETAIL"}));
  EXPECT_EQ(overview[6], ". (UPDATED)");
  EXPECT_EQ(overview[9], "A/B (UPDATED)");
  EXPECT_EQ(overview[11], "  DST : 0.00 MB");
  // The file b.jpg in this folder is untouched. What changed directly below it is the new child
  // folder Feb.
  EXPECT_EQ(overview[12], "Photos/2023 (UPDATED)");
  EXPECT_EQ(overview[15], "Photos/2023 / [...] (MIXED)");
  EXPECT_TRUE(sink.has_line("Update groups : 4"));
  EXPECT_TRUE(fs::exists(dst_ / "A/B/y.txt"));  // never deleted from the destination
}

// Every row of a root's index (files only), as the sqlite3 tool reads it: "rel|size|minute".
std::vector<std::string> index_rows(const fs::path& root) {
  // Reads the database through the command line tool, independently of the index code under test.
  // The path is put between single quotes, so it must not contain one. If the tool cannot be
  // started, the result is empty.
  const fs::path db = index_store::index_database_path(root.string());
  std::string out;
  FILE* pipe = popen(("sqlite3 '" + db.string() +
                      "' 'SELECT rel_path, size, modified_minute FROM files ORDER BY rel_path'")
                         .c_str(),
                     "r");
  if (pipe) {
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
    pclose(pipe);
  }
  std::vector<std::string> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  return rows;
}

// The same rows made from the disk: every regular file below `root` but the index files.
std::vector<std::string> disk_rows(const fs::path& root) {
  std::vector<std::string> rows;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // The index files lie inside the root but are not part of the backed-up content, so they would
    // show up here without a counterpart in the index.
    if (!e.is_regular_file() || e.path().filename().string().starts_with(".backup_index"))
      continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    rows.push_back(fs::relative(e.path(), root).string() + "|" + std::to_string(st.st_size) + "|" +
                   std::to_string(st.st_mtime / 60));
  }
  // Sorted to line up with the query's ORDER BY. Whole rows are compared here but only paths
  // there; the two orders agree as long as no path is the beginning of another.
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_F(BackupTaskTest, EveryRunReadsEveryFileSoInPlaceEditsReachCopyAndIndex) {
  write("r.txt", "root");
  write("A/a.txt", "a");
  write("A/B/b.txt", "b");
  age_tree(src_);
  settle();
  RecordingSink sink;
  int listings = 0;
  EXPECT_TRUE(queued_rel_paths(sink, &listings).empty());
  EXPECT_EQ(listings, 3);  // A, A/B and the root: no stored listing stands in for a folder

  // Files edited in place, their folders' times put back: only a fresh listing sees them.
  const auto folder_time = fs::last_write_time(src_ / "A/B");
  const auto root_time = fs::last_write_time(src_);
  write("A/B/b.txt", "a longer b");
  write("r.txt", "ROOT");  // same size, new time
  fs::last_write_time(src_ / "A/B", folder_time);
  fs::last_write_time(src_, root_time);
  RecordingSink again;
  auto stats = run(again);
  ASSERT_TRUE(stats.ok()) << stats.error();
  // b.txt is found by its size, r.txt only by its time, as "root" and "ROOT" are both 4 bytes
  // long.
  EXPECT_EQ(stats->success_count, 2u);
  EXPECT_EQ(kel::testing::read_file(dst_ / "A/B/b.txt"), "a longer b");
  EXPECT_EQ(kel::testing::read_file(dst_ / "r.txt"), "ROOT");

  // A second run finds nothing, and both indexes hold the files as they are on disk.
  RecordingSink quiet;
  stats = run(quiet);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->success_count, 0u);
  EXPECT_TRUE(quiet.has_line("No files changed. Everything is up to date."));
  EXPECT_EQ(quiet.progress.back(), (std::pair<double, std::string>{100, "Completed"}));
  EXPECT_EQ(index_rows(src_), disk_rows(src_));
  std::vector<std::string> copied;
  // This run kept versions, so old copies lie beside the replaced files. Their names carry a
  // timestamp, and "_20" filters them out before the comparison with the index.
  for (const auto& row : disk_rows(dst_))
    if (row.find("_20") == std::string::npos) copied.push_back(row);  // versions are not indexed
  EXPECT_EQ(index_rows(dst_), copied);
  // Paths, sizes and minutes agree between the two roots, which holds because copies keep the
  // source's modification time.
  EXPECT_EQ(index_rows(dst_), disk_rows(src_));
}

TEST_F(BackupTaskTest, DestinationFileDeletedOrTruncatedElsewhereIsCopiedAgain) {
  write("A/gone.txt", "gone");
  write("A/cut.txt", "cut short");
  write("A/kept.txt", "kept");
  age_tree(src_);
  settle();
  fs::remove(dst_ / "A/gone.txt");
  {
    // The old time is put back after the cut, so the size, 3 instead of 9 bytes, is the only sign
    // that the file is damaged.
    const auto t = fs::last_write_time(dst_ / "A/cut.txt");
    fs::resize_file(dst_ / "A/cut.txt", 3);
    fs::last_write_time(dst_ / "A/cut.txt", t);
  }
  RecordingSink sink;
  // With one version kept, no old copy is left beside cut.txt, and the destination's index can be
  // compared with the disk without filtering.
  auto stats = run(sink, {}, 1);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->success_count, 2u);
  EXPECT_EQ(kel::testing::read_file(dst_ / "A/gone.txt"), "gone");
  EXPECT_EQ(kel::testing::read_file(dst_ / "A/cut.txt"), "cut short");
  EXPECT_EQ(index_rows(dst_), disk_rows(dst_));
}

TEST_F(BackupTaskTest, IndexSaveWaitGivesUpOrFallsBack) {
  write("a.txt", "a");
  {
    // A save that outlasts the limit: the task stops waiting and completes without the full save.
    auto release = std::make_shared<std::promise<void>>();
    // The save blocks on this future until the test releases it. The lambda holds its own copy of
    // the shared future, so it stays valid however long the worker runs on after the task has
    // returned.
    auto released = release->get_future().share();
    TaskEnvironment env;
    env.save_wait_slice = std::chrono::milliseconds(50);
    // With a limit of zero the task gives up at the first chance, and the short slice keeps the
    // test fast.
    env.save_wait_limit = std::chrono::seconds(0);
    env.incremental_save = [released](const index_store::IndexSaveContext&) {
      released.wait();
      return ok_status();
    };
    RecordingSink sink;
    auto stats = run(sink, env);
    // Released only after run() has returned, which proves that the task did not wait for the
    // save. It also lets the background worker finish.
    release->set_value();
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_TRUE(sink.has_line("Saving index: still working (0s elapsed)..."));
    EXPECT_TRUE(sink.has_line("==== BACKUP COMPLETED ===="));
    EXPECT_NE(central_log().find("Saving index: still not done after 1s, continuing without "
                                 "waiting further. The index write keeps running in the "
                                 "background and may still complete on its own."),
              std::string::npos);
    // Giving up is not a failure of the save: the worker may still be writing, so no full save is
    // started beside it.
    EXPECT_EQ(central_log().find("Falling back to full save"), std::string::npos);
  }
  write("b.txt", "b");
  {
    // A worker that dies without a report: the full save writes both indexes.
    TaskEnvironment env;
    env.incremental_save = [](const index_store::IndexSaveContext&) -> Status {
      throw std::runtime_error("boom");
    };
    RecordingSink sink;
    ASSERT_TRUE(run(sink, env).ok());
    EXPECT_NE(central_log().find("Incremental index save failed: Index save worker thread ended "
                                 "unexpectedly. Falling back to full save."),
              std::string::npos);
    auto dest_index = index_store::load_volume_snapshot(dst_.string(), dst_ / ".backup_index.json");
    ASSERT_TRUE(dest_index.ok());
    // The stub wrote nothing, so b.txt can only have come into the destination's index through the
    // full save.
    EXPECT_EQ(dest_index->folders.at("__ROOT_FILES__").fileMap.count("b.txt"), 1u);
  }
  {
    write("c.txt", "c");
    TaskEnvironment env;
    env.incremental_save = [](const index_store::IndexSaveContext&) -> Status {
      // A save that returns an error takes the same way as one that throws, but the log carries
      // its own reason.
      return make_error("disk on fire");
    };
    RecordingSink sink;
    ASSERT_TRUE(run(sink, env).ok());
    EXPECT_NE(central_log().find(
                  "Incremental index save failed: disk on fire. Falling back to full save."),
              std::string::npos);
  }
}

// A/B/C has three levels and gets the only line. The two files in A/B/C/D are copied without one
// of their own.
TEST_F(BackupTaskTest, FolderLinesStopBelowDepthThree) {
  write("A/B/C/D/x.txt", "x");
  write("A/B/C/D/z.txt", "z");
  write("A/B/C/y.txt", "y");
  RecordingSink sink;
  ASSERT_TRUE(run(sink).ok());
  std::vector<std::string> folder_lines;
  for (const auto& line : sink.lines)
    if (line.find("] Copying changes in: ") != std::string::npos) folder_lines.push_back(line);
  ASSERT_EQ(folder_lines.size(), 1u);
  EXPECT_NE(folder_lines[0].find("] Copying changes in: A/B/C"), std::string::npos);
  EXPECT_EQ(folder_lines[0].find("A/B/C/D"), std::string::npos);
}

TEST_F(BackupTaskTest, SymlinkLoopsAndLinksOutOfTheTreeAreNotFollowed) {
  write("in/a.txt", "a");
  fs::path outside = tmp_.mkdir("outside");
  tmp_.write("outside/secret.txt", "s");
  // The link leads back to the source root, so following it would descend into the same tree again
  // and again.
  fs::create_directory_symlink(src_, src_ / "in" / "loop");
  fs::create_directory_symlink(outside, src_ / "out");
  fs::create_symlink(outside / "secret.txt", src_ / "link.txt");
  RecordingSink sink;
  auto stats = run(sink);
  ASSERT_TRUE(stats.ok()) << stats.error();
  // Only in/a.txt counts. The links are neither copied nor reported as failures.
  EXPECT_EQ(stats->success_count, 1u);
  EXPECT_TRUE(fs::exists(dst_ / "in/a.txt"));
  EXPECT_FALSE(fs::exists(dst_ / "in/loop"));
  EXPECT_FALSE(fs::exists(dst_ / "out"));
  EXPECT_FALSE(fs::exists(dst_ / "link.txt"));
}

TEST_F(BackupTaskTest, RootErrors) {
  RecordingSink sink;
  BackupTaskSpec missing{(tmp_ / "nope").string(), dst_.string(), exclusions_, 0, 3, sink};
  auto r = run_backup_task(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Source directory does not exist: " + (tmp_ / "nope").string());

  tmp_.write("file", "x");
  // The parent of the wanted folder is a regular file, so it cannot be created. Only the start of
  // the message and the presence of a system error number are checked, not the number itself.
  BackupTaskSpec blocked{src_.string(), (tmp_ / "file" / "d").string(), exclusions_, 0, 3, sink};
  auto b = run_backup_task(blocked);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(
      b.error().rfind("Failed to create destination " + (tmp_ / "file" / "d").string() + ": ", 0),
      0u)
      << b.error();
  EXPECT_NE(b.error().find("(os error "), std::string::npos);
}

TEST_F(BackupTaskTest, ExcludedFoldersAndSkippedFilesStayOut) {
  // Folder patterns match the whole name: "Blogs" contains "logs" but stays in.
  exclusions_ = build_exclusion_list({"Logs"});
  write("Logs/l.txt", "l");
  write("Blogs/b.txt", "b");
  write("keep.tmp", "t");
  write("._meta", "m");
  write("v_2024.01.02_03.04.05.txt", "v");
  RecordingSink sink;
  auto stats = run(sink);
  ASSERT_TRUE(stats.ok());
  // Of the five files only Blogs/b.txt is copied. The .tmp file, the "._" file and the name with a
  // timestamp, which looks like a kept version, are skipped without any pattern from the test.
  EXPECT_EQ(stats->success_count, 1u);
  EXPECT_TRUE(fs::exists(dst_ / "Blogs/b.txt"));
  EXPECT_FALSE(fs::exists(dst_ / "Logs"));
  EXPECT_NE(central_log().find("SKIP (Excluded Directory): " + (src_ / "Logs").string()),
            std::string::npos);
}

TEST_F(BackupTaskTest, ChangedFileLeavesOneVersionBesideIt) {
  write("doc.txt", "one");
  age_tree(src_);
  RecordingSink first;
  ASSERT_TRUE(run(first).ok());
  write("doc.txt", "two!");
  RecordingSink sink;
  auto stats = run(sink);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->changed_file_count, 1u);
  EXPECT_EQ(stats->version_created_count, 1u);
  // The current name always holds the new content; the old one moves to a name beside it that
  // starts with "doc_", which doc.txt itself does not match.
  EXPECT_EQ(kel::testing::read_file(dst_ / "doc.txt"), "two!");
  int versions = 0;
  for (auto& e : fs::directory_iterator(dst_))
    if (e.path().filename().string().rfind("doc_", 0) == 0) ++versions;
  EXPECT_EQ(versions, 1);
  EXPECT_NE(central_log().find("OVERWRITE (Versioned/Replaced): doc.txt"), std::string::npos);
}

// An index written folder by folder (as SEEK's passes write it) is not whole: searches walk the
// tree. A run that finds nothing to copy saves it whole all the same.
TEST_F(BackupTaskTest, ARunWithoutChangesMakesAnIndexWrittenFolderByFolderWhole) {
  write("a.txt", "a");
  age_tree(src_);
  RecordingSink first;
  ASSERT_TRUE(run(first).ok());
  for (const fs::path& root : {src_, dst_}) {
    const std::string db = index_store::index_database_path(root.string()).string();
    // Deleting the mark from outside leaves the files in the index but takes away its claim to be
    // complete. The program cannot notice this by itself, so the cached state is evicted before
    // the next check.
    ASSERT_EQ(std::system(("sqlite3 '" + db + "' 'DELETE FROM built_volumes'").c_str()), 0);
    index_store::evict_index_query_cache(root.string());
    // Confirms the starting point. Without it the test could pass on an index that had been whole
    // all along.
    ASSERT_FALSE(*index_store::is_volume_built(root.string()));
  }
  RecordingSink second;
  ASSERT_TRUE(run(second).ok());
  // The run copied nothing, so the mark found below comes from the save at its end and not from
  // any copying.
  EXPECT_TRUE(second.has_line("No files changed. Everything is up to date."));
  for (const fs::path& root : {src_, dst_}) {
    auto built = index_store::is_volume_built(root.string());
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_TRUE(*built) << root;
  }
}

// With one version kept nothing of the old content stays, and the log must not claim otherwise.
TEST_F(BackupTaskTest, ReplacementWithoutVersionsIsNotCalledVersioned) {
  write("doc.txt", "one");
  age_tree(src_);
  RecordingSink first;
  // The last argument is the number of versions, counting the current file: 1 leaves no room for
  // an old copy, while the default of 3 keeps some.
  ASSERT_TRUE(run(first, {}, 1).ok());
  write("doc.txt", "two!");
  RecordingSink sink;
  auto stats = run(sink, {}, 1);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->changed_file_count, 1u);
  EXPECT_EQ(stats->version_created_count, 0u);
  EXPECT_NE(central_log().find("OVERWRITE (Replaced): doc.txt"), std::string::npos);
  EXPECT_EQ(central_log().find("Versioned"), std::string::npos);
}

TEST_F(BackupTaskTest, CapacityQuestionRechecksCancelsOrGoesOn) {
  write("big.bin", std::string(4096, 'x'));
  {
    RecordingSink sink;
    // Each recheck asks the query again, gets the same 10 bytes and leads to a new question. Three
    // rechecks and the final answer make four questions and four warnings.
    sink.answers = {"recheck", "recheck", "recheck", "continue"};
    TaskEnvironment env;
    env.free_space = [](const fs::path&) { return std::uint64_t(10); };
    auto stats = run(sink, env);
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(sink.questions.size(), 4u);
    EXPECT_EQ(std::count(sink.lines.begin(), sink.lines.end(), "Capacity after Compare... WARNING"),
              4);
    // 4096 bytes are about 0.004 MB and print as 0.00, so the exact numbers are checked on the
    // question itself.
    EXPECT_TRUE(sink.has_line("Capacity after Compare: 0.00 MB required / 0.00 MB available"));
    EXPECT_EQ(sink.questions[0].required_bytes, 4096u);
    EXPECT_EQ(sink.questions[0].available_bytes, 10u);
    // "continue" goes on despite the warning. The shortage exists only in the stub, so the copy
    // succeeds.
    EXPECT_TRUE(fs::exists(dst_ / "big.bin"));
  }
  write("big2.bin", std::string(4096, 'y'));
  RecordingSink sink;
  sink.answers = {"cancel"};
  TaskEnvironment env;
  env.free_space = [](const fs::path&) { return std::uint64_t(0); };
  auto r = run(sink, env);
  // Cancelling turns the whole run into an error, and it takes effect before the first file is
  // copied.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Backup cancelled because destination capacity is insufficient.");
  EXPECT_FALSE(fs::exists(dst_ / "big2.bin"));
}

TEST_F(BackupTaskTest, FailedCopyIsCountedAndLeftOutOfTheDestinationIndex) {
  write("ok.txt", "ok");
  write("sub/bad.txt", "bad");
  // The folder is not empty, so it cannot simply be replaced by a file, and the copy of
  // sub/bad.txt has to fail.
  fs::create_directories(dst_ / "sub" / "bad.txt" / "inside");  // a folder where the file goes
  RecordingSink sink;
  auto stats = run(sink);
  // One failed file does not fail the task. It is counted and listed, and the other file still
  // arrives.
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->success_count, 1u);
  EXPECT_EQ(stats->fail_count, 1u);
  ASSERT_EQ(stats->failed_items.size(), 1u);
  EXPECT_EQ(stats->failed_items[0].source, (src_ / "sub/bad.txt").string());
  EXPECT_NE(central_log().find("FAIL (Copy Error): sub/bad.txt | Reason: "), std::string::npos);

  auto dest_index = index_store::load_volume_snapshot(dst_.string(), dst_ / ".backup_index.json");
  ASSERT_TRUE(dest_index.ok()) << dest_index.error();
  ASSERT_TRUE(dest_index->folders.count("sub"));
  // The two indexes differ on purpose here. The destination's must not claim a file that never
  // arrived, while the source's describes the source, where the file does exist.
  EXPECT_EQ(dest_index->folders.at("sub").fileMap.count("sub/bad.txt"), 0u);
  auto source_index = index_store::load_volume_snapshot(src_.string(), src_ / ".backup_index.json");
  ASSERT_TRUE(source_index.ok());
  EXPECT_EQ(source_index->folders.at("sub").fileMap.count("sub/bad.txt"), 1u);
}

TEST_F(BackupTaskTest, OneWorkerAndEightTellTheSameStory) {
  for (int f = 0; f < 12; ++f)
    for (int i = 0; i < 25; ++i)
      write("top" + std::to_string(f % 3) + "/f" + std::to_string(f) + "/n" + std::to_string(i) +
                ".txt",
            std::string(i + 1, 'a'));
  write("r.txt", "root");
  age_tree(src_);
  struct Story {
    std::vector<std::string> lines;
    std::vector<std::pair<double, std::string>> progress;
    std::uint64_t success = 0, bytes = 0;
  };
  // Each telling starts from nothing: the destination and the stored application data are removed,
  // so the second does not profit from the index of the first.
  auto tell = [&](unsigned workers) {
    fs::remove_all(dst_);
    fs::remove_all(tmp_ / "appdata");
    fs::remove_all(tmp_ / "localappdata");
    RecordingSink sink;
    TaskEnvironment env;
    env.workers = workers;
    auto stats = run(sink, env);
    EXPECT_TRUE(stats.ok());
    Story story{sink.lines, sink.progress};
    if (stats.ok()) {
      story.success = stats->success_count;
      story.bytes = stats->copied_bytes;
    }
    return story;
  };
  const Story one = tell(1);
  const Story eight = tell(8);
  // 12 folders with 25 files each and r.txt: 12 * 25 + 1 = 301.
  EXPECT_EQ(one.success, 301u);
  // Lines and progress are compared in order, so the reports must not depend on which worker
  // finishes first.
  EXPECT_EQ(one.lines, eight.lines);
  EXPECT_EQ(one.progress, eight.progress);
  EXPECT_EQ(one.success, eight.success);
  EXPECT_EQ(one.bytes, eight.bytes);
}

// The same with replacements, which several workers put in place in batches: the second run
// over a destination whose every third file differs.
TEST_F(BackupTaskTest, OneWorkerAndEightTellTheSameStoryOfReplacements) {
  std::vector<std::string> files;
  for (int f = 0; f < 12; ++f)
    for (int i = 0; i < 25; ++i)
      files.push_back("top" + std::to_string(f % 3) + "/f" + std::to_string(f) + "/n" +
                      std::to_string(i) + ".txt");
  // The sizes run from 1 to 40 bytes and start again, so the check at the end can work out the
  // right content from the index alone.
  for (std::size_t k = 0; k < files.size(); ++k) write(files[k], std::string(k % 40 + 1, 'a'));
  age_tree(src_);
  struct Story {
    std::vector<std::string> lines;
    std::vector<std::pair<double, std::string>> progress;
    std::uint64_t success = 0, changed = 0, versions = 0, bytes = 0;
  };
  auto tell = [&](unsigned workers) {
    fs::remove_all(dst_);
    fs::remove_all(tmp_ / "appdata");
    fs::remove_all(tmp_ / "localappdata");
    TaskEnvironment env;
    env.workers = workers;
    {
      RecordingSink first;
      EXPECT_TRUE(run(first, env).ok());
    }
    // Files 0, 3, 6 up to 297 are overwritten, 100 in all. "differs" has 7 bytes, the same as the
    // source file for k = 6, so there only the newer time gives it away.
    for (std::size_t k = 0; k < files.size(); k += 3)
      std::ofstream(dst_ / files[k], std::ios::binary | std::ios::trunc) << "differs";
    RecordingSink sink;
    auto stats = run(sink, env);
    EXPECT_TRUE(stats.ok());
    Story story{sink.lines, sink.progress};
    if (stats.ok()) {
      story.success = stats->success_count;
      story.changed = stats->changed_file_count;
      story.versions = stats->version_created_count;
      story.bytes = stats->copied_bytes;
    }
    // Looks at all 300 files, not only the replaced ones, to catch a batch that puts content under
    // the wrong name.
    for (std::size_t k = 0; k < files.size(); ++k)
      EXPECT_EQ(kel::testing::read_file(dst_ / files[k]), std::string(k % 40 + 1, 'a')) << files[k];
    return story;
  };
  const Story one = tell(1);
  const Story eight = tell(8);
  EXPECT_EQ(one.changed, 100u);
  EXPECT_EQ(one.lines, eight.lines);
  EXPECT_EQ(one.progress, eight.progress);
  EXPECT_EQ(one.success, eight.success);
  EXPECT_EQ(one.changed, eight.changed);
  EXPECT_EQ(one.versions, eight.versions);
  EXPECT_EQ(one.bytes, eight.bytes);
}

namespace hostile {

// Every file below `root` (links not followed), relative, with its content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // A link is recorded as an arrow and its target instead of its content, and linked folders are
  // not entered. Empty folders leave no entry, and a root that does not exist gives an empty map.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Asked first, because is_regular_file() looks through a link and would report the target's
    // content as if it were a file of this tree.
    if (it->is_symlink()) {
      out[fs::relative(it->path(), root).string()] = "->" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[fs::relative(it->path(), root).string()] = kel::testing::read_file(it->path());
    }
  }
  return out;
}

}  // namespace hostile

// Names are bytes: "\" and ":" are ordinary characters, so a folder named "..\..\evil" is one
// folder inside the source and its files land inside the destination, and so on for the rest.
TEST_F(BackupTaskTest, HostileNamesStayInsideTheDestination) {
  // Read as Windows paths, these names would climb out of the root, open a subfolder or name a
  // drive. The fourth file has bytes in its name that are not valid UTF-8 and must arrive
  // unchanged.
  write("..\\..\\evil/payload.txt", "p");
  write("a\\b/inside.txt", "i");
  write("c:\\d.txt", "c");
  write(std::string("bad\xff/na\xfeme.txt"), "n");
  const auto outside_before = hostile::tree_of(tmp_.path() / "outside");
  RecordingSink sink;
  auto stats = run(sink);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->success_count, 4u);
  EXPECT_EQ(stats->fail_count, 0u);
  EXPECT_EQ(kel::testing::read_file(dst_ / "..\\..\\evil" / "payload.txt"), "p");
  EXPECT_EQ(kel::testing::read_file(dst_ / "a\\b" / "inside.txt"), "i");
  EXPECT_EQ(kel::testing::read_file(dst_ / "c:\\d.txt"), "c");
  EXPECT_EQ(kel::testing::read_file(dst_ / "bad\xff" / "na\xfeme.txt"), "n");
  // Nothing beside the two roots appeared.
  const std::set<std::string> expected_top = {"appdata", "localappdata", "logs", "src", "dst"};
  for (auto& e : fs::directory_iterator(tmp_.path()))
    EXPECT_EQ(expected_top.count(e.path().filename().string()), 1u) << e.path();
  // A second run finds everything up to date.
  RecordingSink again;
  auto second = run(again);
  ASSERT_TRUE(second.ok());
  // The odd names must also survive the way through the index and the destination's listing; a
  // name changed on the way would be copied again.
  EXPECT_EQ(second->success_count, 0u);
}

// A link inside the destination, where a folder or a file of the source should go, is never
// followed: that item fails and nothing outside the destination changes.
TEST_F(BackupTaskTest, LinksInsideTheDestinationAreNeverFollowed) {
  write("sub/a.txt", "new-a");
  write("f.txt", "new-f");
  write("ok.txt", "ok");
  const fs::path outside = tmp_.mkdir("outside");
  tmp_.write("outside/f.txt", "outside-f");
  fs::create_directories(dst_);
  // Without the refusal a.txt would be written into the outside folder through this link, and the
  // new f.txt would overwrite the outside file through the next one.
  fs::create_directory_symlink(outside, dst_ / "sub");
  fs::create_symlink(outside / "f.txt", dst_ / "f.txt");
  RecordingSink sink;
  auto stats = run(sink);
  ASSERT_TRUE(stats.ok()) << stats.error();
  // Holds only if nothing was added outside and the old content is still there, which covers both
  // links with one comparison.
  EXPECT_EQ(hostile::tree_of(outside), (std::map<std::string, std::string>{{"f.txt", "outside-f"}}));
  EXPECT_EQ(stats->success_count, 1u);
  EXPECT_EQ(stats->fail_count, 2u);
  // The links stay as they were: the failed items do not replace them with a real folder or file.
  EXPECT_TRUE(fs::is_symlink(dst_ / "sub"));
  EXPECT_TRUE(fs::is_symlink(dst_ / "f.txt"));
  EXPECT_EQ(kel::testing::read_file(dst_ / "ok.txt"), "ok");
  for (const auto& item : stats->failed_items) EXPECT_FALSE(item.error.empty());
}

// The comparison reads the destination root's names once and takes a folder under a name the
// root lacks as missing without a look. A name present in any form is still looked at: a file
// in a folder's place fails that folder's files and stays as it is; a folder already there keeps
// what is up to date.
TEST_F(BackupTaskTest, FoldersMissingFromTheDestinationRootAreMadeAndTheRestLookedAt) {
  write("fresh/deep/er/a.txt", "a");
  write("fresh/b.txt", "b");
  write("kept/same.txt", "same");
  write("kept/new/c.txt", "c");
  write("blocked/d.txt", "d");
  write("root.txt", "r");
  fs::create_directories(dst_ / "kept");
  fs::copy_file(src_ / "kept/same.txt", dst_ / "kept/same.txt");
  // copy_file() gives the copy a new time. Setting the source's time makes the file count as up to
  // date, so it is missing from the four expected copies.
  fs::last_write_time(dst_ / "kept/same.txt", fs::last_write_time(src_ / "kept/same.txt"));
  std::ofstream(dst_ / "blocked") << "a file";
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    // Takes away what the previous round copied, so that both rounds have the same four files to
    // make. The index saved by the first round remains and still lists them, and they must be
    // copied all the same.
    fs::remove_all(dst_ / "fresh");
    fs::remove_all(dst_ / "kept/new");
    fs::remove(dst_ / "root.txt");
    RecordingSink sink;
    TaskEnvironment env;
    env.workers = workers;
    auto stats = run(sink, env);
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_EQ(stats->success_count, 4u);
    // The failure is blocked/d.txt, whose folder cannot be made because a file holds that name.
    ASSERT_EQ(stats->fail_count, 1u);
    EXPECT_NE(stats->failed_items[0].source.find("blocked"), std::string::npos);
    EXPECT_EQ(kel::testing::read_file(dst_ / "fresh/deep/er/a.txt"), "a");
    EXPECT_EQ(kel::testing::read_file(dst_ / "fresh/b.txt"), "b");
    EXPECT_EQ(kel::testing::read_file(dst_ / "kept/new/c.txt"), "c");
    EXPECT_EQ(kel::testing::read_file(dst_ / "root.txt"), "r");
    EXPECT_EQ(kel::testing::read_file(dst_ / "blocked"), "a file");
  }
}

TEST_F(BackupTaskTest, DestinationInsideItsSourceIsNotCopiedIntoItself) {
  write("a.txt", "a");
  write("docs/b.txt", "b");
  const fs::path inside = src_ / "backup";
  RecordingSink sink;
  BackupTaskSpec spec{src_.string(), inside.string(), exclusions_, 0, 3, sink};
  TaskEnvironment env;
  env.free_space = [](const fs::path&) { return std::uint64_t(1) << 50; };
  // From the second run on the destination already holds copies inside the source. Were it scanned
  // along, a run would nest them one level deeper in backup/backup.
  for (int run_number = 0; run_number < 3; ++run_number) {
    auto stats = run_backup_task(spec, env);
    ASSERT_TRUE(stats.ok()) << stats.error();
  }
  EXPECT_TRUE(fs::exists(inside / "a.txt"));
  EXPECT_TRUE(fs::exists(inside / "docs/b.txt"));
  EXPECT_FALSE(fs::exists(inside / "backup"));
}

TEST_F(BackupTaskTest, SameFolderTwiceIsRefused) {
  write("a.txt", "a");
  fs::create_directory_symlink(src_, tmp_.path() / "alias");
  // The same folder by its own name, through a link and with a trailing dot. Comparing the texts
  // would catch only the first.
  for (const fs::path& destination : {src_, tmp_.path() / "alias", src_ / "."}) {
    RecordingSink sink;
    BackupTaskSpec spec{src_.string(), destination.string(), exclusions_, 0, 3, sink};
    auto r = run_backup_task(spec);
    ASSERT_FALSE(r.ok()) << destination;
    EXPECT_EQ(r.error(), "Source and destination are the same folder");
  }
  // The refusal comes before anything is written; even an index file in the source would appear in
  // this map.
  EXPECT_EQ(hostile::tree_of(src_), (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

// A source root that cannot be read fails the task with the system's reason; a sub-folder that
// cannot be read is a failed item with its own reason.
TEST_F(BackupTaskTest, UnreadableFoldersAreReportedWithTheirReason) {
  write("ok.txt", "ok");
  write("locked/secret.txt", "s");
  // The task runs as another user below, so the folders on the way are opened to everyone and only
  // "locked" is closed.
  fs::permissions(tmp_.path(), fs::perms::all);
  fs::permissions(src_, fs::perms::all);
  fs::permissions(src_ / "locked", fs::perms::none);
  // Made beforehand, because the unprivileged user is to write into them and the test's own user
  // would otherwise remain the owner of closed folders.
  for (const fs::path& p : {dst_, tmp_ / "appdata", tmp_ / "localappdata", tmp_ / "logs"}) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms::all);
  }
  // The result comes back as text, so the lambda folds the count, category and reason of the
  // failures into one string.
  const auto outcome = kel::testing::run_unprivileged([&] {
    RecordingSink sink;
    BackupTaskSpec spec{src_.string(), dst_.string(), exclusions_, 0, 3, sink};
    TaskEnvironment env;
    env.free_space = [](const fs::path&) { return std::uint64_t(1) << 50; };
    auto stats = run_backup_task(spec, env);
    if (!stats.ok()) return "error: " + stats.error();
    std::string text = std::to_string(stats->fail_count) + " failed";
    for (auto& item : stats->failed_items) text += " | " + item.category + " " + item.error;
    return text;
  });
  // Opened again before the skip, so that the temporary directory can be removed on either way
  // out.
  fs::permissions(src_ / "locked", fs::perms::all);
  if (!outcome) GTEST_SKIP() << "no unprivileged user to run as";
  EXPECT_EQ(*outcome, "1 failed | permission_denied Permission denied (os error 13)");

  // Now the root itself is closed. With nothing to scan, this ends the task with an error instead
  // of a failed item.
  fs::permissions(src_, fs::perms::none);
  const auto root = kel::testing::run_unprivileged([&] {
    RecordingSink sink;
    BackupTaskSpec spec{src_.string(), dst_.string(), exclusions_, 0, 3, sink};
    auto stats = run_backup_task(spec);
    return stats.ok() ? std::string("ok") : stats.error();
  });
  fs::permissions(src_, fs::perms::all);
  // The first call has shown that an unprivileged user is available, so an empty result is a
  // failure here and no longer a reason to skip.
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, "Cannot read source folder " + src_.string() +
                       ": Permission denied (os error 13)");
}

// Check-disk folders are left out, folders that merely begin with "Found" are not.
TEST_F(BackupTaskTest, OnlyCheckDiskFoldersAreLeftOut) {
  // The exclusion asks for more than the beginning of the name: Foundation is copied, FOUND.000 is
  // not.
  write("Foundation/a.txt", "a");
  write("FOUND.000/file0000.chk", "c");
  write("lost+found/x.txt", "x");  // not a volume root here: an ordinary folder
  RecordingSink sink;
  auto stats = run(sink);
  ASSERT_TRUE(stats.ok());
  EXPECT_TRUE(fs::exists(dst_ / "Foundation/a.txt"));
  EXPECT_FALSE(fs::exists(dst_ / "FOUND.000"));
  EXPECT_TRUE(fs::exists(dst_ / "lost+found/x.txt"));
}

TEST_F(BackupTaskTest, PreEpochFileChangeIsBackedUp) {
  const fs::path file = write("old.txt", "v1");
  // A write sets the file's time to the present, so this has to be called again after each one.
  auto set_time = [&](std::int64_t seconds) {
    fs::last_write_time(file, std::chrono::file_clock::from_sys(
                                  std::chrono::sys_seconds(std::chrono::seconds(seconds))));
  };
  set_time(-86400 * 365);
  RecordingSink first;
  ASSERT_TRUE(run(first).ok());
  tmp_.write("src/old.txt", "v2");
  // -31536000 seconds is exactly minute -525600, and 30 seconds later is still that minute when
  // rounded down. The time therefore looks unchanged, and the size, 3 bytes instead of 2, must
  // reveal the change.
  set_time(-86400 * 365 + 30);  // the same minute of 1969, another size
  tmp_.write("src/old.txt", "v2!");
  set_time(-86400 * 365 + 30);
  RecordingSink second;
  auto stats = run(second);
  ASSERT_TRUE(stats.ok());
  // The intermediate "v2" was never seen by a run, so there is one change to copy and the last
  // content arrives.
  EXPECT_EQ(stats->success_count, 1u);
  EXPECT_EQ(kel::testing::read_file(dst_ / "old.txt"), "v2!");
}

}  // namespace
}  // namespace kel::backup
