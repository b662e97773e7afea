/*
 * Checks how a task's folder snapshot reaches the index databases of a source and a destination
 * root, and how it reads back. The tests build a FolderMap with folder(), wrap it with
 * make_task_snapshot() and hand it to a full save, an incremental refresh or a single-volume
 * persist; then they load each root's volume again or query its SQLite file directly. Expected
 * content is either literal or taken from a reference root written by its own save. Other tests
 * cover the change comparison, the queue of folders waiting to be listed again, the setting aside
 * of a corrupt database and the parsing of legacy JSON items.
 */
#include "index_store/task_index_save.h"

#include <gtest/gtest.h>

#include <fstream>

#include "index_store/dirty_queue.h"
#include "index_store/index_connection.h"
#include "index_store/legacy_index.h"
#include "index_store/snapshot_load.h"
#include "index_store/snapshot_persist.h"
#include "index_test_support.h"

namespace kel::index_store {
namespace {

namespace fs = std::filesystem;
using testing::IndexTest;
using testing::sqlite_cli;

// Sums size and filesCount from the files given, so the totals agree with fileMap: entries {"k/x",
// {3, 7, {}}} and {"k/y", {0, 7, {}}} give size 3 and filesCount 2. Only direct files count;
// children add nothing to either total.
FolderIndexMeta folder(int64_t time, std::map<std::string, FileIndexEntry> files = {},
                       std::vector<std::string> children = {}) {
  FolderIndexMeta m;
  m.time = time;
  for (auto& [k, e] : files) {
    m.size += e.size;
    ++m.filesCount;
  }
  // The move has to follow the loop, which still reads the entries.
  m.fileMap = std::move(files);
  m.childFolders = std::move(children);
  return m;
}

// Adds a destination directory next to the source root that the base class supplies as root_, so
// that a save has two separate roots to write.
class TaskIndexSaveTest : public IndexTest {
 protected:
  TaskIndexSaveTest() { dest_ = tmp_.mkdir("dest").string(); }
  std::string dest_;
};

TEST_F(TaskIndexSaveTest, ChangedKeysCompareTheWholeFolderState) {
  // A file edited in place leaves its folder's minute alone: the folder is changed all the same.
  const FolderIndexMeta base = folder(5, {{"k/x", {3, 7, {}}}}, {"k/sub"});
  // Each case compares base with one stored state under the same key "k", so a non-empty result
  // means that the difference named by the case was noticed.
  struct Case {
    const char* what;
    FolderIndexMeta stored;
    bool changed;
  };
  // In an entry the first number is the file's size and the second its minute. The file count case
  // adds an empty file, so the folder's total size stays 3 and only the count and the file map
  // differ. The last case lists "k" among its own children, which must not count as a change.
  std::vector<Case> cases = {
      {"same", base, false},
      {"minute", folder(4, {{"k/x", {3, 7, {}}}}, {"k/sub"}), true},
      {"file size", folder(5, {{"k/x", {9, 7, {}}}}, {"k/sub"}), true},
      {"file minute", folder(5, {{"k/x", {3, 8, {}}}}, {"k/sub"}), true},
      {"file count", folder(5, {{"k/x", {3, 7, {}}}, {"k/y", {0, 7, {}}}}, {"k/sub"}), true},
      {"sub-folders", folder(5, {{"k/x", {3, 7, {}}}}, {}), true},
      {"sub-folders listed itself", folder(5, {{"k/x", {3, 7, {}}}}, {"k/sub", "k"}), false},
  };
  for (const auto& c : cases) {
    auto keys = find_changed_entry_keys(FolderMap{{"k", base}}, FolderMap{{"k", c.stored}});
    EXPECT_EQ(!keys.empty(), c.changed) << c.what;
  }
  // One comparison holds three kinds of key: "a" is equal on both sides, "c" exists only now and
  // is reported, "b" exists only in the older map and is not reported.
  FolderMap now{{"a", folder(5)}, {"c", folder(7)}};
  FolderMap before{{"a", folder(5)}, {"b", folder(1)}};
  EXPECT_EQ(find_changed_entry_keys(now, before), std::vector<std::string>{"c"});
}

TEST_F(TaskIndexSaveTest, FullSaveWritesBothRoots) {
  // __ROOT_FILES__ is the key for files lying directly in the root. Here it also names itself as a
  // child, and the save has to cope with that.
  FolderMap map{{"__ROOT_FILES__", folder(1, {{"r.txt", {4, 1, {}}}}, {"A", "__ROOT_FILES__"})},
                {"A", folder(2, {{"A/x", {10, 2, {}}}})}};
  auto snap = make_task_snapshot(map);
  ASSERT_TRUE(save_task_index(snap, snap, fs::path(root_) / ".backup_index.json",
                              fs::path(dest_) / ".backup_index.json")
                  .ok());
  for (const auto& root : {root_, dest_}) {
    auto loaded = load_volume_snapshot(root, fs::path(root) / ".backup_index.json");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->folders.at("A").fileMap.count("A/x"), 1u) << root;
    EXPECT_EQ(loaded->folders.at("__ROOT_FILES__").fileMap.count("r.txt"), 1u) << root;
  }
  // The first path has no folder part, unlike the other index paths used here. The save must fail,
  // and its message repeats the path as given.
  auto bad = save_task_index(snap, snap, fs::path("relative.json"), fs::path(dest_) / "x.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid index path: relative.json");
}

// What a root's database says about its own volume, by paths rather than row ids: a database
// filled from another's rows must read exactly as one written by its own save.
std::string index_content(const std::string& root) {
  // The volume is found by its identity because its id may differ from one database to another, as
  // in the case below that numbers it apart.
  const std::string volume =
      "(SELECT id FROM volumes WHERE identity='" + volume_identity_for_root(root) + "')";
  // Rows are ordered and joined by path, so differing ids leave the text unchanged; "-" stands for
  // a missing parent or hash. After the rows come the signs of an incomplete copy: rows of other
  // volumes, the built mark, the queue length, the progress of the search build, the indexes and
  // triggers present, and SQLite's foreign key and integrity checks.
  return sqlite_cli(
      index_database_path(root),
      "SELECT d.rel_path, coalesce(p.rel_path, '-'), d.name, d.name_normalized, "
      "d.rel_path_normalized, d.modified_minute, d.direct_size, d.aggregate_size, d.files_count, "
      "d.id IN (SELECT folder_id FROM listed_folders) FROM folders d LEFT JOIN folders p ON "
      "p.id=d.parent_id WHERE d.volume_id=" + volume + " ORDER BY d.rel_path;"
      "SELECT f.rel_path, d.rel_path, f.name, f.name_normalized, f.extension, "
      "f.rel_path_normalized, f.size, f.modified_minute, coalesce(f.quick_hash, '-') FROM files f "
      "JOIN folders d ON d.id=f.folder_id WHERE f.volume_id=" + volume + " ORDER BY f.rel_path;"
      "SELECT 'rows of other volumes', (SELECT COUNT(*) FROM files WHERE volume_id<>" + volume +
      ") + (SELECT COUNT(*) FROM folders WHERE volume_id<>" + volume + ");"
      "SELECT 'built', COUNT(*) FROM built_volumes WHERE volume_id=" + volume + ";"
      "SELECT 'queued', COUNT(*) FROM dirty_folders;"
      "SELECT name, built_upto FROM search_build ORDER BY name;"
      "SELECT type, name FROM sqlite_master WHERE type IN ('index', 'trigger') ORDER BY name;"
      "PRAGMA foreign_key_check; PRAGMA integrity_check;");
}

// The destination of a save of one snapshot into both roots may be filled with a copy of the
// source's rows; whichever way it goes, both read as a database written by its own save.
TEST_F(TaskIndexSaveTest, BothRootsOfOneSnapshotReadAsTheirOwnSave) {
  // The older state holds gone.txt and folder Z, which the new one lacks, and a smaller A/x. A
  // root seeded with it shows whether the save also removes and updates rows instead of only
  // adding them.
  FolderMap older{{"__ROOT_FILES__", folder(1, {{"gone.txt", {1, 1, {}}}}, {"A", "Z"})},
                  {"A", folder(2, {{"A/x", {3, 2, {}}}})},
                  {"Z", folder(2, {{"Z/z", {3, 2, {}}}})}};
  FolderMap map{{"__ROOT_FILES__", folder(1, {{"r.txt", {4, 1, {}}}}, {"A", "A/B", "Ảnh"})},
                {"A", folder(2, {{"A/x", {10, 2, {}}}, {"A/Résumé.PDF", {7, 3, {"ab12"}}}},
                                {"A/B"})},
                {"A/B", folder(3, {{"A/B/y", {1, 3, {}}}})},
                {"Ảnh", folder(4, {{"Ảnh/ảnh 1.jpg", {2, 4, {}}}})}};
  // One folder of each holds no real listing, so neither marks its volume built whole.
  for (auto& [key, meta] : map) meta.listed = key != "A/B";
  older.at("Z").listed = false;
  auto snap = make_task_snapshot(map);
  auto old_snap = make_task_snapshot(older);
  // The flags describe the roots before the save: which of them already holds the older snapshot,
  // and whether the destination's volumes table is numbered differently.
  struct Case {
    const char* what;
    bool source_has_rows, destination_has_rows, volumes_apart;
  };
  const Case cases[] = {
      {"both empty", false, false, false},
      {"the destination holds rows", false, true, false},
      {"the source holds rows", true, false, false},
      {"the destination numbers its volume apart", false, false, true},
  };
  // Numbered directories give each case fresh roots, so rows left by one case cannot reach the
  // next.
  int n = 0;
  for (const auto& c : cases) {
    const std::string tag = std::to_string(n++);
    const std::string source = tmp_.mkdir("source" + tag).string();
    const std::string destination = tmp_.mkdir("destination" + tag).string();
    const std::string reference = tmp_.mkdir("reference" + tag).string();
    if (c.source_has_rows) ASSERT_TRUE(persist_volume_snapshot(source, *old_snap).ok());
    if (c.destination_has_rows) ASSERT_TRUE(persist_volume_snapshot(destination, *old_snap).ok());
    if (c.volumes_apart) {
      // Opening creates the database, and afterwards the only volumes row is a foreign one with id
      // 7. The destination's own volume must then take some other id, so copied rows cannot count
      // on the source's volume id being right here.
      ASSERT_TRUE(open_index_database(destination).ok());
      sqlite_cli(index_database_path(destination),
                 "DELETE FROM volumes; "
                 "INSERT INTO volumes(id, root, identity) VALUES(7, 'x', 'y')");
    }
    // A folder queued on the source stays the source's own.
    ASSERT_TRUE(queue_dirty_folder(source, "A", 100).ok());
    ASSERT_TRUE(save_task_index(snap, snap, fs::path(source) / ".backup_index.json",
                                fs::path(destination) / ".backup_index.json")
                    .ok())
        << c.what;
    // The reference root gets the same snapshot through the single-volume path with nothing stored
    // before, and its text is the standard for both other roots.
    ASSERT_TRUE(persist_volume_snapshot(reference, *snap).ok());
    const std::string expected = index_content(reference);
    // Guards against comparing texts that are equal only because both lack the rows. The fields
    // follow the query: path, folder, name, normalized name, extension; "ảnh 1.jpg" is normalized
    // to "anh 1.jpg".
    ASSERT_NE(expected.find("Ảnh/ảnh 1.jpg|Ảnh|ảnh 1.jpg|anh 1.jpg|jpg"), std::string::npos)
        << expected;
    EXPECT_EQ(index_content(destination), expected) << c.what;
    // The source may differ from the reference in one place only: folder A, queued before the
    // save, is still waiting. The 8 characters replaced are "queued|0".
    std::string source_expected = expected;
    source_expected.replace(source_expected.find("queued|0"), 8, "queued|1");
    EXPECT_EQ(index_content(source), source_expected) << c.what;
    // Equal text does not show that the loader understands the rows, so an entry with a non-ASCII
    // name and a hash is read back as well.
    auto loaded = load_volume_snapshot(destination, fs::path(destination) / ".backup_index.json");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->folders.at("A").fileMap.at("A/Résumé.PDF"),
              (FileIndexEntry{7, 3, {"ab12"}}))
        << c.what;
  }
}

TEST_F(TaskIndexSaveTest, IncrementalSaveWritesChangedFoldersAndDrainsOthersQueue) {
  // 40 changed folders: all written on both roots from the task's snapshot, none queued for a
  // second listing; a folder queued by someone else is still refreshed from disk.
  FolderMap map;
  map["__ROOT_FILES__"] = folder(1);
  for (int i = 0; i < 40; ++i) {
    std::string key = "f" + std::to_string(i);
    // The file has the 3 bytes that the snapshot states, but it was written just now. The entry
    // {3, 3} expected for f7 below carries the snapshot's minute 3, which a fresh listing of the
    // disk would not give.
    tmp_.write("root/" + key + "/a.txt", "abc");
    map[key] = folder(3, {{key + "/a.txt", {3, 3, {}}}});
    map["__ROOT_FILES__"].childFolders.push_back(key);
  }
  tmp_.write("root/other/o.txt", "o");
  // "other" is on disk and in the queue but not in the snapshot, so its rows can come only from
  // listing the folder.
  ASSERT_TRUE(queue_dirty_folder(root_, "other", 100).ok());
  auto snap = make_task_snapshot(map);
  // Against an empty previous map all 41 folders of the snapshot, the 40 numbered ones and
  // __ROOT_FILES__, count as changed.
  IndexSaveContext ctx{root_, dest_, snap, snap, std::make_shared<FolderMap>()};
  ASSERT_TRUE(refresh_pending_change_queue(ctx).ok());
  for (const auto& root : {root_, dest_}) {
    auto left = load_dirty_folders(root, 100);
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->empty()) << root;
    auto loaded = load_volume_snapshot(root, fs::path(root) / ".backup_index.json");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->folders.at("f7").fileMap.at("f7/a.txt"), (FileIndexEntry{3, 3, {}}));
  }
  auto loaded = load_volume_snapshot(root_, fs::path(root_) / ".backup_index.json");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->folders.at("other").fileMap.count("other/o.txt"), 1u);

  // A later save with one edited file writes that folder only, on both roots.
  FolderMap edited = map;
  // Only the file's size goes from 3 to 5; the folder's minute stays 3. The file on disk keeps its
  // 3 bytes, so the 5 read back below must come from the snapshot.
  edited["f3"] = folder(3, {{"f3/a.txt", {5, 3, {}}}});
  auto previous = std::make_shared<FolderMap>(loaded->folders);
  auto edited_snap = make_task_snapshot(edited);
  ASSERT_TRUE(
      refresh_pending_change_queue({root_, dest_, edited_snap, edited_snap, previous}).ok());
  for (const auto& root : {root_, dest_}) {
    auto again = load_volume_snapshot(root, fs::path(root) / ".backup_index.json");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->folders.at("f3").fileMap.at("f3/a.txt").size, 5u) << root;
    EXPECT_EQ(again->folders.at("f3").size, 5u) << root;
  }
}

TEST_F(TaskIndexSaveTest, DirtyFolderThatVanishedStaysQueuedAndSubfoldersKeepTheirRows) {
  tmp_.write("root/P/x.txt", "x");
  tmp_.write("root/P/Q/y.txt", "y");
  ASSERT_TRUE(queue_dirty_folder(root_, "gone", 100).ok());
  ASSERT_TRUE(queue_dirty_folder(root_, "P", 100).ok());
  // Processing succeeds although one queued folder cannot be listed: "gone" was never created and
  // stays in the queue, while "P" is read from disk and leaves it.
  ASSERT_TRUE(process_dirty_folders(root_).ok());
  auto left = load_dirty_folders(root_, 10);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, std::vector<std::string>{"gone"});
  auto loaded = load_volume_snapshot(root_, fs::path(root_) / ".backup_index.json");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->folders.at("P").fileMap.count("P/x.txt"), 1u);
  // P/Q was not queued itself, yet after P is refreshed it must have an entry of its own.
  EXPECT_EQ(loaded->folders.count("P/Q"), 1u);
}

// Legacy search items are read strictly: camelCase keys only, required keys named.
// Corruption SQLite finds only while the save writes is reported, and the database is set aside
// so that the next save builds it anew.
TEST_F(TaskIndexSaveTest, CorruptionFoundWhileSavingSetsTheDatabaseAside) {
  FolderMap map{{"__ROOT_FILES__", folder(1)}, {"A", folder(2, {{"A/x", {10, 2, {}}}})}};
  auto snap = make_task_snapshot(map);
  ASSERT_TRUE(save_task_index(snap, snap, fs::path(root_) / ".backup_index.json",
                              fs::path(dest_) / ".backup_index.json")
                  .ok());
  // The files table's pages are only read once folders are written: opening still works.
  const std::string page = sqlite_cli(db_path(), "SELECT rootpage FROM sqlite_master WHERE "
                                                 "name='files'");
  const std::string page_size = sqlite_cli(db_path(), "PRAGMA page_size");
  // Moves the content of the write-ahead log into the main file and empties the log. SQLite
  // prefers a page found in the log, so without this the damage written below could go unread.
  sqlite_cli(db_path(), "PRAGMA wal_checkpoint(TRUNCATE)");
  {
    // Opening for both reading and writing keeps the existing content; output mode alone would
    // truncate the file.
    std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so page 5 of a file with 4096-byte pages starts at (5 - 1) *
    // 4096 = 16384.
    f.seekp((std::stoll(page) - 1) * std::stoll(page_size));
    // The garbage fills exactly one page, so the neighbouring pages and the schema stay readable.
    const std::string garbage(std::stoll(page_size), '\xff');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // The save needs a real change in A; with nothing to write it would have no reason to touch the
  // damaged table.
  FolderMap changed = map;
  changed["A"].time = 9;
  changed["A"].fileMap["A/y"] = {5, 9, {}};
  auto next = make_task_snapshot(changed);
  IndexSaveContext ctx{root_, dest_, next, next, std::make_shared<FolderMap>(map)};
  Status st = refresh_pending_change_queue(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("malformed"), std::string::npos) << st.error();
  // The file set aside stays in the database's own folder, recognised by ".corrupt-" in its name.
  bool set_aside = false;
  for (auto& e : fs::directory_iterator(db_path().parent_path()))
    set_aside |= e.path().filename().string().find(".corrupt-") != std::string::npos;
  EXPECT_TRUE(set_aside);
  // The full save that follows a failed incremental one builds a sound database.
  ASSERT_TRUE(save_task_index(next, next, fs::path(root_) / ".backup_index.json",
                              fs::path(dest_) / ".backup_index.json")
                  .ok());
  auto loaded = load_volume_snapshot(root_, fs::path(root_) / ".backup_index.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->folders.at("A").fileMap.count("A/y"), 1u);
}

// Setting a database aside gives up its content, so only errors that speak of an unusable file may
// lead to it. A lock, a full disk, lack of memory or a newer schema can leave a good file behind,
// and an unknown message counts as one of these.
TEST(IndexRecovery, OnlyAnUnusableFileIsSetAside) {
  for (const char* error : {"database disk image is malformed", "file is not a database",
                            "invalid digit found in string", "no such column: rel_path"})
    EXPECT_TRUE(is_unusable_database_error(error)) << error;
  for (const char* error : {"database is locked", "database or disk is full", "disk I/O error",
                            "attempt to write a readonly database", "unable to open database file",
                            "SQLite index schema 7 is newer than supported schema 4",
                            "out of memory", "something else"})
    EXPECT_FALSE(is_unusable_database_error(error)) << error;
}

TEST(LegacySearchItems, Reader) {
  // Wraps the item in an otherwise complete index, so that the outcome depends on the item alone.
  auto parse = [](const std::string& item) {
    return parse_legacy_json_index(
        R"({"indexVersion": 3, "createdAt": 0, "folders": {}, "searchItems": [)" + item + "]}");
  };
  // Holds the four required text keys without the closing brace; modifiedMinute is left out so
  // that each case can omit, repeat or vary it.
  const std::string base =
      R"("name": "a.TXT", "nameLower": "a.txt", "relPath": "d/a.TXT", "parentRelPath": "d")";
  auto minimal = parse("{" + base + R"(, "modifiedMinute": 7})");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  const SearchIndexItem& item = minimal->searchItems.at(0);
  EXPECT_EQ(item.itemType, "FILE");
  EXPECT_EQ(item.size, 0u);
  // With their keys absent, the extension and the normalized name are not worked out from "a.TXT"
  // but stay empty.
  EXPECT_EQ(item.ext, "");
  EXPECT_EQ(item.nameNormalized, "");
  EXPECT_EQ(item.modifiedMinute, 7);

  struct Case {
    std::string body;
    bool ok;
  };
  // A minute may be negative but a size may not. The last value is 2^63, one more than int64_t
  // holds; it must be refused and not wrap round to a negative minute, which would pass.
  const std::vector<Case> cases = {
      {"{" + base + "}", false},                                               // no modifiedMinute
      {"{" + base + R"(, "modifiedMinute": -1})", true},                       // negative minute
      {"{" + base + R"(, "modifiedMinute": 1, "size": -1})", false},           // negative size
      {"{" + base + R"(, "modifiedMinute": 1, "hash": {"x": [1]}})", true},    // extra key skipped
      {"{" + base + R"(, "modifiedMinute": 1, "modifiedMinute": 2})", false},  // key twice
      {R"({"name": "a", "nameLower": "a", "rel_path": "a", "parentRelPath": "",
           "modifiedMinute": 1})",
       false},  // snake_case is not the key
      {"{" + base + R"(, "modifiedMinute": 9223372036854775808})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.body).ok(), c.ok) << c.body;
}

}  // namespace
}  // namespace kel::index_store
