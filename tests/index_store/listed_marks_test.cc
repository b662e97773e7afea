/*
 * Checks the marks that tell a folder whose contents were listed from one that merely has a row,
 * and a volume that was fully built from one that was not. The tests write data by folder refresh,
 * snapshot persist, legacy import or schema upgrade, then read it back as child counts and the
 * built flag. A missing listing has to stay distinct from an empty one, because only the latter
 * says that the folder has no children.
 */
#include "index_store/listed_marks.h"

#include <gtest/gtest.h>

#include "index_store/folder_listing.h"
#include "index_store/folder_refresh.h"
#include "index_store/folder_scan.h"
#include "index_store/index_connection.h"
#include "index_store/snapshot_load.h"
#include "index_store/snapshot_persist.h"
#include "index_test_support.h"

namespace kel::index_store {
namespace {

namespace fs = std::filesystem;
using testing::IndexTest;
using testing::sqlite_cli;

class ListedMarksTest : public IndexTest {
 protected:
  // Returns the number of children, or nullopt when the folder has no listing. A failed read also
  // gives nullopt but fails the test, so the two cannot be confused.
  std::optional<size_t> children(std::string_view rel) {
    auto listing = list_indexed_children(root_, rel);
    EXPECT_TRUE(listing.ok()) << listing.error();
    if (!listing.ok() || !listing->has_value()) return std::nullopt;
    return (*listing)->size();
  }
  fs::path root_path() const { return fs::path(root_); }
};

TEST_F(ListedMarksTest, ReadsNeverCreateADatabase) {
  EXPECT_EQ(children(""), std::nullopt);
  EXPECT_FALSE(fs::exists(db_path()));
  // The built flag is a read as well: it answers false without opening a new database.
  EXPECT_FALSE(*is_volume_built(root_));
  EXPECT_FALSE(fs::exists(db_path()));
}

TEST_F(ListedMarksTest, RefreshListsOnlyTheRefreshedFolder) {
  tmp_.write("root/deep/one.txt", "1");
  tmp_.write("root/deep/two.txt", "2");
  tmp_.write("root/top.txt", "3");
  auto listing = list_folder_for_index(root_, "");
  ASSERT_TRUE(listing.ok());
  // Refreshing the root stores its two children, "deep" and "top.txt", and does not descend.
  ASSERT_TRUE(refresh_indexed_folder(root_, "", *listing).ok());
  EXPECT_EQ(children(""), 2u);
  // "deep" has a row (made for the root's listing) but no listing of its own.
  EXPECT_EQ(children("deep"), std::nullopt);

  auto deep = list_folder_for_index(root_, "deep");
  ASSERT_TRUE(refresh_indexed_folder(root_, "deep", *deep).ok());
  EXPECT_EQ(children("deep"), 2u);
  // Listing every folder one by one still does not make the volume built; in these tests that
  // takes a persist or an import that covers the root.
  EXPECT_FALSE(*is_volume_built(root_));
}

TEST_F(ListedMarksTest, PersistMarksReadFoldersAndBuildsTheVolume) {
  tmp_.write("root/a/x.txt", "1");
  tmp_.write("root/b/y.txt", "1");
  auto snapshot = scan_tree_snapshot(root_);
  ASSERT_TRUE(snapshot.ok());
  ASSERT_TRUE(persist_volume_snapshot(root_, *snapshot).ok());
  EXPECT_EQ(children("a"), 1u);
  EXPECT_TRUE(*is_volume_built(root_));

  // A folder the scan could not read keeps its row but loses its mark, and the load carries the
  // missing mark through a write-back.
  snapshot->folders["b"].fileMap.clear();
  // An emptied file map alone would read as an empty folder with 0 children. The flag is what
  // turns the answer into nullopt.
  snapshot->folders["b"].listed = false;
  ASSERT_TRUE(persist_volume_snapshot(root_, *snapshot).ok());
  EXPECT_EQ(children("b"), std::nullopt);
  // The JSON path is where a legacy index would lie. None was written here, so the snapshot comes
  // from the database.
  auto loaded = load_volume_snapshot(root_, root_path() / ".backup_index.json");
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->folders.at("b").listed);
  EXPECT_TRUE(loaded->folders.at("a").listed);
  // If the load had dropped the flag, this write-back would mark "b" as listed and empty.
  ASSERT_TRUE(persist_volume_snapshot(root_, *loaded).ok());
  EXPECT_EQ(children("b"), std::nullopt);
  EXPECT_EQ(children("a"), 1u);
}

// Without the "__ROOT_FILES__" entry nothing is known about the root's own files. The root stays
// unlisted and the volume unbuilt, although "a" is listed as usual.
TEST_F(ListedMarksTest, SnapshotWithoutRootEntryLeavesTheRootUnlisted) {
  BackupIndexDatabase snap;
  snap.folders["a"].fileMap["a/x"] = {1, 1, {}};
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  EXPECT_EQ(children(""), std::nullopt);
  EXPECT_EQ(children("a"), 1u);
  EXPECT_FALSE(*is_volume_built(root_));
}

TEST_F(ListedMarksTest, LegacyImportCountsAsListed) {
  tmp_.write("root/.backup_index.json",
             R"({"indexVersion":2,"createdAt":1,"folders":{)"
             R"("__ROOT_FILES__":{"time":1,"size":3,"filesCount":1,"fileMap":{)"
             R"("r.txt":{"size":3,"modifiedMinute":9}}},)"
             R"("P":{"time":2,"size":0,"filesCount":0,"fileMap":{}}}})");
  // The load also stores the import in the database, so the reads below work without a persist.
  // The root counts "r.txt" and "P" as 2, and the empty "P" gives 0, not nullopt.
  auto loaded = load_volume_snapshot(root_, root_path() / ".backup_index.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(children(""), 2u);
  EXPECT_EQ(children("P"), 0u);
  EXPECT_TRUE(*is_volume_built(root_));
}

TEST_F(ListedMarksTest, SchemaFourGainsTheSideTablesAndKeepsItsRows) {
  // Creates a database with the current schema, which the SQL below then turns back to version 4
  // with one root folder row.
  ASSERT_TRUE(open_index_database(root_).ok());
  sqlite_cli(db_path(),
             "DROP TABLE listed_folders; DROP TABLE built_volumes;"
             "UPDATE schema_meta SET value='4';"
             "INSERT INTO folders(volume_id, parent_id, name, name_normalized, rel_path,"
             " rel_path_normalized) SELECT id, NULL, '', '', '', '' FROM volumes;");
  auto conn = open_index_database(root_);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Closed before the command-line tool reads the same file.
  conn->db.close();
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT value FROM schema_meta"), "6\n");
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT COUNT(*) FROM folders"), "1\n");
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT COUNT(*) FROM listed_folders"), "0\n");
  // Rows of the old schema are not known to be listings.
  EXPECT_EQ(children(""), std::nullopt);
}

}  // namespace
}  // namespace kel::index_store
