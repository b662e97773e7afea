/*
 * Tests how a volume's folder snapshot is saved to its SQLite index, read back, and first imported
 * from an older JSON record. Most tests build a snapshot in memory, persist it, and then check the
 * tables through the sqlite command line or load the snapshot again. The root folder is keyed
 * "__ROOT_FILES__" in a loaded snapshot but is stored with an empty path. Later tests cover when
 * the JSON record is imported, returned as it stands or ignored, and which texts its parser
 * refuses.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "index_store/folder_scan.h"
#include "index_store/index_connection.h"
#include "index_store/index_settings.h"
#include "index_store/legacy_index.h"
#include "index_store/snapshot_load.h"
#include "index_store/search_key.h"
#include "index_store/snapshot_persist.h"
#include "index_test_support.h"

namespace kel::index_store {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_cli;

// rows() includes the ids, so comparing its output before and after a save also shows rows that
// were deleted and inserted again with equal contents. folders() leaves ids out and reduces the
// parent to 1 or 0, which lets tests spell out the expected text. Its columns are path, has a
// parent, direct size, aggregate size and file count.
class SnapshotTest : public testing::IndexTest {
 protected:
  fs::path legacy() const { return fs::path(root_) / ".backup_index.json"; }
  std::string rows() {
    return sqlite_cli(db_path(),
                      "SELECT id, parent_id, rel_path, modified_minute, direct_size, "
                      "aggregate_size, files_count FROM folders ORDER BY rel_path; "
                      "SELECT id, folder_id, rel_path, size, modified_minute, "
                      "quick_hash FROM files ORDER BY rel_path");
  }
  std::string folders() {
    return sqlite_cli(db_path(),
                      "SELECT rel_path, IFNULL(parent_id, '-') <> '-', direct_size, "
                      "aggregate_size, files_count FROM folders ORDER BY rel_path");
  }
};

// Keeps size and filesCount in step with the listed files, and gives each file the modified minute
// 7 and no hash. Code that changes fileMap afterwards has to adjust the totals itself. The sum is
// unsigned and wraps on overflow.
FolderIndexMeta folder(int64_t time,
                       std::initializer_list<std::pair<const char*, uint64_t>> files) {
  FolderIndexMeta m;
  m.time = time;
  for (auto& [k, size] : files) {
    m.fileMap[k] = FileIndexEntry{size, 7, {}};
    m.size += size;
    ++m.filesCount;
  }
  return m;
}

TEST_F(SnapshotTest, ScanPersistLoadRoundTrip) {
  tmp_.write("root/a.txt", "123");
  tmp_.write("root/Photos/x.jpg", "1234567890");
  tmp_.write("root/Photos/2024/y.jpg", "12");
  tmp_.mkdir("root/Empty");
  auto scanned = scan_tree_snapshot(root_);
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  ASSERT_TRUE(persist_volume_snapshot(root_, *scanned).ok());
  // Photos holds 10 bytes itself and 2 in 2024, so its aggregate is 12; the root adds its own 3
  // and reaches 15. Empty still gets a row, with zeros.
  EXPECT_EQ(folders(), "|0|3|15|1\nEmpty|1|0|0|0\nPhotos|1|10|12|1\nPhotos/2024|1|2|2|1\n");

  auto loaded = load_volume_snapshot(root_, legacy());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->indexVersion, 3u);
  EXPECT_TRUE(loaded->searchItems.empty());
  ASSERT_EQ(loaded->folders.size(), scanned->folders.size());
  for (auto& [key, meta] : scanned->folders) {
    auto it = loaded->folders.find(key);
    ASSERT_NE(it, loaded->folders.end()) << key;
    EXPECT_EQ(it->second.time, meta.time) << key;
    EXPECT_EQ(it->second.size, meta.size) << key;
    EXPECT_EQ(it->second.filesCount, meta.filesCount) << key;
    EXPECT_EQ(it->second.fileMap, meta.fileMap) << key;
  }
  // Child folders are listed one level deep and by full path, so Photos/2024 appears under Photos
  // and not under the root.
  EXPECT_EQ(loaded->folders.at("__ROOT_FILES__").childFolders,
            (std::vector<std::string>{"Empty", "Photos"}));
  EXPECT_EQ(loaded->folders.at("Photos").childFolders, std::vector<std::string>{"Photos/2024"});
  EXPECT_EQ(loaded->folders.at("Photos").fileMap.begin()->first, "Photos/x.jpg");
}

// Rows are read in the order they were written; a folder's files come out in path order however
// its rows lie, also when they are interleaved with another folder's.
TEST_F(SnapshotTest, LoadedFilesAreInPathOrderWhateverOrderTheRowsLieIn) {
  BackupIndexDatabase snap;
  snap.folders["__ROOT_FILES__"] = folder(1, {});
  snap.folders["A"] = folder(2, {{"A/c", 1}, {"A/a", 2}, {"A/b", 3}, {"A/d", 4}});
  snap.folders["B"] = folder(3, {{"B/z", 5}, {"B/y", 6}, {"B/x", 7}});
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  // The updates build on each other because all rounds use one database. After the reversal ids
  // are negative, and SQLite's remainder keeps the sign: -1 becomes -1000001 while -2 stays -2.
  // Odd ids therefore move ahead of the even ones, which mixes the rows of A and B.
  const std::vector<std::pair<const char*, const char*>> orders = {
      {"as written", ""},
      {"reversed", "UPDATE files SET id = -id"},
      {"interleaved", "UPDATE files SET id = (id % 2) * 1000000 + id"},
  };
  for (const auto& [label, update] : orders) {
    if (*update) sqlite_cli(db_path(), update);
    auto loaded = load_volume_snapshot(root_, legacy());
    ASSERT_TRUE(loaded.ok()) << label << ": " << loaded.error();
    for (const char* key : {"A", "B"})
      EXPECT_EQ(loaded->folders.at(key).fileMap, snap.folders.at(key).fileMap) << label << " " << key;
  }
}

TEST_F(SnapshotTest, SecondPersistOfSameSnapshotWritesOnlyTheStamp) {
  BackupIndexDatabase snap;
  snap.folders["__ROOT_FILES__"] = folder(1, {{"r.txt", 1}});
  snap.folders["A"] = folder(2, {{"A/x", 10}, {"A/y", 20}});
  snap.folders["A/B"] = folder(3, {{"A/B/z", 5}});
  snap.folders["A/B"].fileMap["A/B/z"].quick_hash = "q";
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  std::string before = rows();
  // Plants values that a save has to replace. Both columns sit in volumes, which rows() does not
  // read, so the row comparison below is unaffected by them.
  sqlite_cli(db_path(), "UPDATE volumes SET updated_at=1, path_generation=5");
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  EXPECT_EQ(rows(), before);
  // Even a save without changes renews updated_at and sets path_generation back to 0.
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT updated_at > 1, path_generation FROM volumes"), "1|0\n");

  // a new hash alone rewrites the file; an absent hash clears it
  snap.folders["A"].fileMap["A/x"].quick_hash = "new";
  // Without a hash in the snapshot the stored "q" must become NULL; keeping the old value would
  // leave a hash that the snapshot no longer vouches for.
  snap.folders["A/B"].fileMap["A/B/z"].quick_hash.reset();
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  EXPECT_EQ(sqlite_cli(db_path(),
                       "SELECT rel_path, IFNULL(quick_hash, 'NULL') FROM files "
                       "ORDER BY rel_path"),
            "A/B/z|NULL\nA/x|new\nA/y|NULL\nr.txt|NULL\n");
}

TEST_F(SnapshotTest, DiffDeletesVanishedRowsAndKeepsReparentedFolders) {
  BackupIndexDatabase snap;
  snap.folders[""] = folder(1, {});
  snap.folders["a"] = folder(1, {{"a/f", 1}});
  snap.folders["a/b"] = folder(1, {{"a/b/g", 2}});
  snap.folders["a/b/c"] = folder(1, {{"a/b/c/h", 4}});
  snap.folders["z"] = folder(1, {{"z/k", 8}});
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  // Aggregates add up from the leaves: a/b/c has 4, a/b has 2 + 4 = 6, a has 1 + 6 = 7, and the
  // root has 7 + 8 from z = 15.
  EXPECT_EQ(folders(), "|0|0|15|0\na|1|1|7|1\na/b|1|2|6|1\na/b/c|1|4|4|1\nz|1|8|8|1\n");

  // "a" leaves while "a/b" stays: the written folder and its files must survive the cascade
  snap.folders.erase("a");
  snap.folders.erase("z");
  snap.folders["a/b"].fileMap["a/b/new"] = {16, 1, {}};
  snap.folders["a/b"].size += 16;
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  // With "a" gone, a/b has no parent row and its flag turns 0. Its direct size is 2 + 16 = 18 and
  // its aggregate 18 + 4 = 22, but none of that reaches the root, because sizes climb only through
  // parents that are in the snapshot.
  EXPECT_EQ(folders(), "|0|0|0|0\na/b|0|18|22|2\na/b/c|1|4|4|1\n");
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT rel_path FROM files ORDER BY rel_path"),
            "a/b/c/h\na/b/g\na/b/new\n");
}

TEST_F(SnapshotTest, EmptySnapshotLeavesOnlyAnEmptyRoot) {
  BackupIndexDatabase snap;
  snap.folders["__ROOT_FILES__"] = folder(5, {{"r", 1}});
  snap.folders["x"] = folder(5, {{"x/y", 1}});
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  // This snapshot has no folders at all, not even a root entry. The save must still leave a root
  // row, with its time back at 0 instead of the 5 stored before.
  ASSERT_TRUE(persist_volume_snapshot(root_, BackupIndexDatabase{}).ok());
  EXPECT_EQ(sqlite_cli(db_path(),
                       "SELECT rel_path, modified_minute, direct_size, files_count "
                       "FROM folders; SELECT COUNT(*) FROM files"),
            "|0|0|0\n0\n");
}

// A first save writes its file rows many to a statement; each row must hold what a single insert
// would have written, also in folders whose paths fold, and a path that two folders list (a
// damaged snapshot) still ends in the later folder, as a single insert moves it.
TEST_F(SnapshotTest, FirstFillStoresEveryRowAsASingleInsertWould) {
  struct Case {
    const char* folder;
    const char* name;
  };
  // The names cover a missing extension, a leading dot, letters outside ASCII, a capital whose
  // lower case is special, and bytes that are not valid UTF-8. "a" and "a b" are sibling folders
  // where one name is the start of the other.
  const Case odd[] = {
      {"", "Root.TXT"},          {"Ảnh", "Ảnh_Đẹp.JPG"},       {"Ảnh", "noext"},
      {"Ảnh/Sub", ".hidden"},    {"Ảnh/Sub", "İstanbul.Pdf"},  {"Ảnh/Sub", "bad\xff\xfe.tar.GZ"},
      {"a b", "x.txt"},          {"a", "Résumé.docx"},
  };
  BackupIndexDatabase snap;
  snap.folders["__ROOT_FILES__"] = folder(1, {});
  // Files are keyed by their full path, while a file in the root has its bare name as key. The
  // folder's size and filesCount are left alone, since the checks below read file rows and not
  // folder totals.
  auto add = [&](const std::string& folder_key, const std::string& name, uint64_t size) {
    const std::string key = folder_key.empty() ? name : folder_key + "/" + name;
    auto& meta = snap.folders[folder_key.empty() ? "__ROOT_FILES__" : folder_key];
    meta.fileMap[key] = FileIndexEntry{size, 9, {}};
  };
  for (const auto& c : odd) add(c.folder, c.name, 3);
  // More rows than one statement takes, in more than one folder.
  for (int i = 0; i < 150; ++i) add(i % 2 ? "Ảnh/Sub" : "a", "F" + std::to_string(i) + ".Bin", i);
  // Listed by "a" and by "b"; "b" comes later in path order.
  snap.folders["a"].fileMap["b/dup"] = FileIndexEntry{1, 1, {}};
  // Differs from the entry in "a" in size, minute and hash, so the checks on size and hash below
  // can tell which of the two was stored.
  snap.folders["b"].fileMap["b/dup"] = FileIndexEntry{2, 2, std::string("h")};
  snap.folders["a"].fileMap["a/hashed"] = FileIndexEntry{4, 4, std::string("q")};
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());

  auto conn = open_index_database(root_);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Joins each file to its folder row, so a file attached to the wrong folder shows up as a wrong
  // path in the last column.
  auto q = conn->db.prepare(
      "SELECT f.rel_path, f.name, f.name_normalized, f.extension, f.rel_path_normalized, f.size, "
      "f.modified_minute, IFNULL(f.quick_hash, '-'), d.rel_path FROM files f "
      "JOIN folders d ON d.id = f.folder_id");
  ASSERT_TRUE(q.ok()) << q.error();
  size_t rows = 0;
  // step() gives an error, true for a row, or false once the rows are used up, so the error has to
  // be ruled out before the value is read.
  while (true) {
    auto row = q->step();
    ASSERT_TRUE(row.ok()) << row.error();
    if (!*row) break;
    ++rows;
    const std::string rel(q->text(0));
    const std::string name(rel_path_name(rel));
    // The expected columns are worked out again from the stored path with the shared helpers,
    // which makes this a check of the bulk insert's columns and not of the folding rules
    // themselves.
    EXPECT_EQ(q->text(1), name) << rel;
    EXPECT_EQ(q->text(2), normalize_search_key(name)) << rel;
    EXPECT_EQ(q->text(3), name_extension(name)) << rel;
    EXPECT_EQ(q->text(4), normalize_search_key(rel)) << rel;
    if (rel == "b/dup") {
      EXPECT_EQ(q->text(8), "b");
      EXPECT_EQ(q->int64(5), 2);
      EXPECT_EQ(q->text(7), "h");
    } else if (rel == "a/hashed") {
      // This file has minute 4, not the 9 that add() gives, so it must stay out of the general
      // branch.
      EXPECT_EQ(q->text(7), "q");
    } else {
      EXPECT_EQ(q->text(8), parent_rel_path(rel)) << rel;
      EXPECT_EQ(q->int64(6), 9) << rel;
    }
  }
  // 8 odd names, 150 generated ones, and b/dup and a/hashed make 160. b/dup counts once although
  // two folders list it.
  EXPECT_EQ(rows, std::size(odd) + 150 + 2);
  // The search structure's triggers are back, and the next save's deletes reach the files.
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'"),
            "6\n");
  snap.folders.erase("a");
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT COUNT(*) FROM files WHERE rel_path LIKE 'a/%'"), "0\n");
}

// A first save into a database made before drops the indexes no query reads any more, keeps the
// current ones, and leaves them whole.
TEST_F(SnapshotTest, FirstFillKeepsTheReadIndexesWholeAndDropsOldOnes) {
  // Opening creates the schema but no rows, so the save below is still a first fill, now into a
  // database that already exists.
  ASSERT_TRUE(open_index_database(root_).ok());
  sqlite_cli(db_path(), "CREATE INDEX idx_files_name ON files(volume_id, name_normalized)");
  BackupIndexDatabase snap;
  snap.folders["__ROOT_FILES__"] = folder(1, {{"r", 1}});
  for (int i = 0; i < 40; ++i) {
    // The 40 folders spread over seven parents, d0 to d6, which have no entries of their own. The
    // two files in each folder sort differently by bytes and by folded name: Z3 comes before a3 in
    // the first order and after it in the second.
    const std::string key = "d" + std::to_string(i % 7) + "/sub" + std::to_string(i);
    snap.folders[key] = folder(1, {});
    snap.folders[key].fileMap[key + "/Z" + std::to_string(i)] = FileIndexEntry{1, 1, {}};
    snap.folders[key].fileMap[key + "/a" + std::to_string(i)] = FileIndexEntry{2, 1, {}};
  }
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  // integrity_check compares the indexes with their tables, so an index that missed rows during
  // the bulk fill would give something other than "ok".
  EXPECT_EQ(sqlite_cli(db_path(),
                       "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' "
                       "ORDER BY name; PRAGMA integrity_check"),
            "idx_dirty_folders_queue\nidx_files_parent_read\nidx_folders_parent_read\nok\n");
}

TEST_F(SnapshotTest, AggregatesAndCaps) {
  BackupIndexDatabase snap;
  snap.folders["__ROOT_FILES__"] = folder(0, {});
  snap.folders["a"].size = 5;
  // The backslash key counts as a/b, so its 7 goes to "a" (5 + 7 = 12) and on to the root (0 +
  // 12). orphan/c has no "orphan" entry above it, so its 11 stays out of the root's sum.
  snap.folders["a\\b"].size = 7;
  snap.folders["orphan/c"].size = 11;
  auto agg = compute_aggregate_sizes(snap);
  EXPECT_EQ(agg.at(""), 12u);
  EXPECT_EQ(agg.at("a"), 12u);
  EXPECT_EQ(agg.at("orphan/c"), 11u);

  BackupIndexDatabase big;
  big.folders["__ROOT_FILES__"] = folder(0, {{"a", UINT64_MAX}, {"b", 1}});
  // folder() has wrapped the sum to 0 here, since UINT64_MAX + 1 overflows, so the size is set by
  // hand. SQLite integers are signed 64-bit, and the stored values must stop at 2^63 - 1 instead
  // of turning negative.
  big.folders["__ROOT_FILES__"].size = UINT64_MAX;
  ASSERT_TRUE(persist_volume_snapshot(root_, big).ok());
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT direct_size, aggregate_size FROM folders"),
            "9223372036854775807|9223372036854775807\n");
}

TEST_F(SnapshotTest, LoadOrdersChildrenAndReadsNegativeSizesAsZero) {
  BackupIndexDatabase snap;
  snap.folders[""] = folder(0, {});
  for (const char* n : {"b", "A", "c"}) snap.folders[n] = folder(-3, {{"x", 1}});
  // Replaces the shared "x" entry with a path that belongs to b alone, and gives it a negative
  // minute that has to survive the round trip.
  snap.folders["b"].fileMap = {{"b/f", {1, -9, {}}}};
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  // Sizes are unsigned in the snapshot, so negative ones have to be planted straight in the
  // tables. On load they become 0, while negative times are kept because they are valid values.
  sqlite_cli(db_path(),
             "UPDATE folders SET direct_size=-5 WHERE rel_path='b';"
             "UPDATE files SET size=-1");
  auto loaded = load_volume_snapshot(root_, legacy());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->folders.at("__ROOT_FILES__").childFolders,
            (std::vector<std::string>{"A", "b", "c"}));
  EXPECT_EQ(loaded->folders.at("b").size, 0u);
  EXPECT_EQ(loaded->folders.at("b").time, -3);
  EXPECT_EQ(loaded->folders.at("b").fileMap.at("b/f").size, 0u);
  EXPECT_EQ(loaded->folders.at("b").fileMap.at("b/f").modifiedMinute, -9);
}

TEST_F(SnapshotTest, NewRootWithoutLegacyLoadsEmpty) {
  auto loaded = load_volume_snapshot(root_, legacy());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_TRUE(loaded->folders.empty());
  // Loading is not read-only: it leaves a new database behind even when there was nothing to
  // import.
  EXPECT_TRUE(fs::exists(db_path()));
}

// Holds irregular input on purpose: a backslash folder key, a file x/y.txt listed under the root,
// a root size of 3 where its entries sum to 4, a null hash, a folder with no parent entry and a
// count of 9 but no files, and an unknown nested field. Inside the raw string, a double backslash
// is JSON's escape for one.
constexpr const char* kLegacy = R"json({
  "indexVersion": 2, "createdAt": 1700000000,
  "folders": {
    "__ROOT_FILES__": {"time": 10, "size": 3, "filesCount": 1, "fileMap": {
        "r.txt": {"size": 3, "modifiedMinute": 9},
        "x/y.txt": {"size": 1, "modifiedMinute": 9}}},
    "Photos": {"time": 11, "size": 10, "filesCount": 1, "childFolders": ["Photos\\2024"],
      "fileMap": {"Photos/a.JPG": {"size": 10, "modifiedMinute": 8, "quick_hash": "qh"}}},
    "Photos\\2024": {"time": 12, "size": 20, "filesCount": 1,
      "fileMap": {"Photos/2024/b.jpg": {"size": 20, "modifiedMinute": 7, "quick_hash": null}}},
    "lone/deep": {"time": 1, "size": 4, "filesCount": 9, "fileMap": {}}
  },
  "searchItems": [{"name": "r.txt", "nameLower": "r.txt", "relPath": "r.txt",
                   "parentRelPath": "", "modifiedMinute": 9, "unknown": {"nested": [1, 2]}}]
})json";

// The first load imports the record into a new database, renames the file and returns the imported
// data, now as version 3 and without search items.
TEST_F(SnapshotTest, LegacyFileIsImportedOnceAndMovedAside) {
  tmp_.write("root/.backup_index.json", kLegacy);
  auto loaded = load_volume_snapshot(root_, legacy());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_TRUE(fs::exists(fs::path(root_) / ".backup_index.json.migrated"));
  EXPECT_EQ(loaded->indexVersion, 3u);
  EXPECT_TRUE(loaded->searchItems.empty());
  // The direct size sums the listed files, while the aggregate sums the recorded folder sizes. The
  // root therefore has 3 + 1 = 4 direct but 3 + 10 + 20 = 33 in total. lone/deep lists no files,
  // so it has 0 direct and 4 in total, and without a parent entry it adds nothing to the root.
  EXPECT_EQ(folders(), "|0|4|33|1\nPhotos|1|10|30|1\nPhotos/2024|1|20|20|1\nlone/deep|0|0|4|9\n");
  EXPECT_EQ(sqlite_cli(db_path(),
                       "SELECT f.rel_path, d.rel_path, IFNULL(f.quick_hash,'-') "
                       "FROM files f JOIN folders d ON d.id=f.folder_id "
                       "ORDER BY f.rel_path"),
            "Photos/2024/b.jpg|Photos/2024|-\nPhotos/a.JPG|Photos|qh\nr.txt||-\nx/y.txt||-\n");
  EXPECT_EQ(loaded->folders.at("Photos").fileMap.at("Photos/a.JPG").quick_hash, "qh");

  // a legacy file put back is not imported again
  fs::rename(fs::path(root_) / ".backup_index.json.migrated", legacy());
  // Removing one row makes a second import visible: r.txt would come back if the file were read
  // again.
  sqlite_cli(db_path(), "DELETE FROM files WHERE rel_path='r.txt'");
  auto again = load_volume_snapshot(root_, legacy());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->folders.at("__ROOT_FILES__").fileMap.count("r.txt"), 0u);
  EXPECT_TRUE(fs::exists(legacy()));
}

TEST_F(SnapshotTest, LegacySettingsAreHonoured) {
  tmp_.write("root/.backup_index.json", kLegacy);
  IndexSettings s;
  // With this off, a successful import leaves the record under its own name instead of renaming
  // it.
  s.keep_legacy_json_backup = false;
  {
    ScopedIndexSettings scoped(s);
    ASSERT_TRUE(load_volume_snapshot(root_, legacy()).ok());
  }
  EXPECT_TRUE(fs::exists(legacy()));
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT COUNT(*) FROM files"), "4\n");

  // Without this the database filled above would be loaded, and the result would say nothing about
  // the setting. The record is still on disk, so an empty result shows that it was passed over.
  ASSERT_TRUE(delete_index_database(root_).ok());
  s.migrate_legacy_json = false;
  ScopedIndexSettings scoped(s);
  auto loaded = load_volume_snapshot(root_, legacy());
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->folders.empty());
}

TEST_F(SnapshotTest, FailedImportGivesTheLegacyRecordAndNoDatabase) {
  // The two keys differ as text but name the same folder once backslashes are turned into slashes,
  // so the import cannot store both.
  tmp_.write("root/.backup_index.json", R"({"indexVersion": 1, "createdAt": 5, "folders": {
      "a\\b": {"time": 0, "size": 0, "filesCount": 0, "fileMap": {}},
      "a/b": {"time": 0, "size": 0, "filesCount": 0, "fileMap": {}}}})");
  auto loaded = load_volume_snapshot(root_, legacy());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // Version, creation time and the backslash key come back just as the file has them, so the
  // caller gets the record itself and not a half-imported index. No database remains, and the file
  // keeps its name.
  EXPECT_EQ(loaded->indexVersion, 1u);
  EXPECT_EQ(loaded->createdAt, 5);
  EXPECT_EQ(loaded->folders.count("a\\b"), 1u);
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_TRUE(fs::exists(legacy()));
}

TEST_F(SnapshotTest, UnusableDatabaseFallsBackToTheLegacyFile) {
  { ASSERT_TRUE(open_index_database(root_).ok()); }
  // The braces above close the connection before the command line tool edits the file. Schema 9 is
  // above the supported 6, so later opens are refused.
  sqlite_cli(db_path(), "UPDATE schema_meta SET value='9'");
  auto missing = load_volume_snapshot(root_, legacy());
  ASSERT_FALSE(missing.ok());
  // rfind with start position 0 tests for a prefix. The rest of the message tells why the JSON
  // file could not be read and is left unchecked.
  EXPECT_EQ(missing.error().rfind("Cannot load SQLite index (SQLite index schema 9 is newer than "
                                  "supported schema 6) or legacy JSON index (",
                                  0),
            0u)
      << missing.error();

  tmp_.write("root/.backup_index.json", kLegacy);
  IndexSettings s;
  // Turning migration off stops the import into a working database, but not this fallback, where
  // the record is the only readable source.
  s.migrate_legacy_json = false;
  ScopedIndexSettings scoped(s);
  auto loaded = load_volume_snapshot(root_, legacy());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->indexVersion, 2u);
  // The fallback returns the parsed record unchanged: version 2, the backslash key and the search
  // items are all kept, unlike after an import.
  EXPECT_EQ(loaded->folders.count("Photos\\2024"), 1u);
  EXPECT_EQ(loaded->searchItems.size(), 1u);
  // The JSON item has no type field, so this value is the parser's default.
  EXPECT_EQ(loaded->searchItems[0].itemType, "FILE");
}

TEST_F(SnapshotTest, LegacyFileBehindALinkIsNotRead) {
  auto target = tmp_.write("elsewhere.json", kLegacy);
  // The target holds a record that imports without trouble elsewhere, so the link alone accounts
  // for the empty result. The link is not renamed either, and reading it directly fails.
  fs::create_symlink(target, legacy());
  auto loaded = load_volume_snapshot(root_, legacy());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_TRUE(loaded->folders.empty());
  EXPECT_TRUE(fs::is_symlink(legacy()));
  EXPECT_FALSE(read_legacy_json_index(legacy()).ok());
}

TEST(LegacyIndex, UnreadableFiles) {
  auto wrap = [](const std::string& folder_body) {
    return R"({"indexVersion": 1, "createdAt": 0, "folders": {)" + folder_body + "}}";
  };
  // The braces are left out so that callers can put the fields behind a folder key of their own.
  const std::string ok_folder = R"("time": 0, "size": 0, "filesCount": 0, "fileMap": {})";
  struct Case {
    std::string text;
    const char* why;
  };
  // The brackets are balanced and sit under a field the format does not know, so the depth limit
  // has to hold for skipped values as well.
  std::string deep = R"({"indexVersion": 1, "createdAt": 0, "folders": {}, "x": )";
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  deep += "}";
  const Case cases[] = {
      {wrap(R"("a": {"time": 0, "size": -1, "filesCount": 0, "fileMap": {}})"), "negative size"},
      {wrap(R"("a": {"time": 0, "size": 1.5, "filesCount": 0, "fileMap": {}})"), "fraction"},
      {wrap(R"("a": {"time": 0, "time": 1, "size": 0, "filesCount": 0, "fileMap": {}})"),
       "repeated field"},
      {wrap(R"("a": {"size": 0, "filesCount": 0, "fileMap": {}})"), "missing time"},
      {wrap(R"("../x": {)" + ok_folder + "}"), "climbs out"},
      {wrap(R"("a\\..\\..\\x": {)" + ok_folder + "}"), "climbs out with backslashes"},
      {wrap(R"("/etc": {)" + ok_folder + "}"), "absolute"},
      {wrap(R"("C:\\x": {)" + ok_folder + "}"), "drive"},
      {wrap(R"("a\u0000b": {)" + ok_folder + "}"), "NUL"},
      {wrap(
           R"("a": {"time": 0, "size": 0, "filesCount": 0, "fileMap": {"../f": {"size": 1, "modifiedMinute": 0}}})"),
       "file climbs out"},
      {R"({"indexVersion": 4294967296, "createdAt": 0, "folders": {}})", "version range"},
      {R"({"indexVersion": 1, "createdAt": 0})", "no folders"},
      {R"({"indexVersion": 1, "createdAt": 0, "folders": {}} x)", "trailing text"},
      {deep, "nesting"},
      {"{\"indexVersion\": 1, \"createdAt\": 0, \"folders\": {\"\xff\": {}}}", "not UTF-8"},
  };
  // Only the refusal is checked, not its message; why just labels a failing case. The version
  // 4294967296 is 2^32, one above what 32 unsigned bits can hold.
  for (const auto& c : cases) EXPECT_FALSE(parse_legacy_json_index(c.text).ok()) << c.why;

  auto dup = parse_legacy_json_index(wrap(
      R"("a": {"time": 0, "size": 0, "filesCount": 0, "fileMap": {}}, "a": {)" + ok_folder + "}"));
  ASSERT_TRUE(dup.ok()) << dup.error();  // a repeated folder key keeps its last value
  // The text also lacks the required fields, so this exact message shows that the encoding is
  // checked before the contents.
  auto utf8 = parse_legacy_json_index("{\"a\": \"\xff\"}");
  ASSERT_FALSE(utf8.ok());
  EXPECT_EQ(utf8.error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace kel::index_store
