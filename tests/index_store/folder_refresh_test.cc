#include "index_store/folder_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "index_store/dirty_queue.h"
#include "index_store/folder_scan.h"
#include "index_store/index_connection.h"
#include "index_test_support.h"

namespace kel::index_store {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_cli;

class FolderRefreshTest : public testing::IndexTest {
 protected:
  void write(const std::string& rel, size_t bytes) {
    tmp_.write("root/" + rel, std::string(bytes, 'x'));
  }

  Result<FolderRefreshChanges> refresh(const std::string& rel) {
    auto listing = list_folder_for_index(root_, rel);
    if (!listing.ok()) return make_error(listing.error());
    return refresh_indexed_folder(root_, rel, *listing);
  }
  // Refreshes every folder on disk, deepest first.
  void refresh_all() {
    std::vector<std::string> rels{""};
    for (auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_directory()) rels.push_back(fs::relative(e.path(), root_).generic_string());
    std::sort(rels.begin(), rels.end(), std::greater<>());
    for (auto& r : rels) ASSERT_TRUE(refresh(r).ok()) << r;
  }
  std::string folders() {
    return sqlite_cli(db_path(),
                      "SELECT rel_path, direct_size, aggregate_size, files_count FROM folders "
                      "ORDER BY rel_path");
  }
  std::string files() {
    return sqlite_cli(db_path(),
                      "SELECT f.rel_path, f.size, d.rel_path FROM files f "
                      "JOIN folders d ON d.id=f.folder_id ORDER BY f.rel_path");
  }
};

TEST_F(FolderRefreshTest, IndexesChangesAndCarriesSizesUp) {
  write("a.txt", 3);
  write("Photos/x.jpg", 10);
  write("Photos/2024/y.jpg", 20);
  write("Docs/d.txt", 5);
  write("Old/Sub/z.bin", 7);
  refresh_all();
  EXPECT_EQ(folders(),
            "|3|45|1\nDocs|5|5|1\nOld|0|7|0\nOld/Sub|7|7|1\nPhotos|10|30|1\nPhotos/2024|20|20|1\n");

  write("Photos/new.txt", 4);
  write("a.txt", 6);
  fs::remove_all(tmp_ / "root/Old");
  fs::rename(tmp_ / "root/Docs", tmp_ / "root/Documents");

  auto top = refresh("");
  ASSERT_TRUE(top.ok()) << top.error();
  std::vector<std::string> prefixes = top->deleted_prefixes;
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"Docs", "Old"}));
  std::vector<std::string> upserted;
  for (auto& i : top->upserted) upserted.push_back(i.itemType + ":" + i.relPath);
  std::sort(upserted.begin(), upserted.end());
  EXPECT_EQ(upserted, (std::vector<std::string>{"DIR:Documents", "DIR:Photos", "FILE:a.txt"}));
  EXPECT_TRUE(top->deleted_paths.empty());

  auto photos = refresh("Photos");
  ASSERT_TRUE(photos.ok());
  ASSERT_EQ(photos->upserted.size(), 2u);  // the sub-folder, then the new file
  EXPECT_EQ(photos->upserted[1].relPath, "Photos/new.txt");
  EXPECT_EQ(photos->upserted[1].size, 4u);
  ASSERT_TRUE(refresh("Documents").ok());

  EXPECT_EQ(folders(), "|6|45|1\nDocuments|5|5|1\nPhotos|14|34|2\nPhotos/2024|20|20|1\n");
  EXPECT_EQ(files(),
            "Documents/d.txt|5|Documents\nPhotos/2024/y.jpg|20|Photos/2024\n"
            "Photos/new.txt|4|Photos\nPhotos/x.jpg|10|Photos\na.txt|6|\n");

  fs::remove(tmp_ / "root/Photos/x.jpg");
  auto again = refresh("Photos");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->deleted_paths, std::vector<std::string>{"Photos/x.jpg"});
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT aggregate_size FROM folders WHERE rel_path=''"), "35\n");
}

TEST_F(FolderRefreshTest, DeepFirstRefreshCreatesTheChain) {
  FolderIndexMeta listing;
  listing.time = 99;
  listing.childFolders = {"a/b/c/d"};
  listing.fileMap["a/b/c/f1"] = {100, 1, {}};
  listing.fileMap["a/b/c/f2"] = {11, 2, std::string("h")};
  auto r = refresh_indexed_folder(root_, "\\a\\b\\c\\", listing);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->upserted.size(), 3u);
  EXPECT_EQ(folders(), "|0|111|0\na|0|111|0\na/b|0|111|0\na/b/c|111|111|2\na/b/c/d|0|0|0\n");

  // the same listing again writes nothing but leaves the queue
  ASSERT_TRUE(queue_dirty_folder(root_, "a/b/c", 100).ok());
  std::string before = sqlite_cli(db_path(), "SELECT * FROM folders; SELECT * FROM files");
  auto same = refresh_indexed_folder(root_, "a/b/c", listing);
  ASSERT_TRUE(same.ok());
  ASSERT_EQ(same->upserted.size(), 1u);
  EXPECT_EQ(same->upserted[0].itemType, "DIR");
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT * FROM folders; SELECT * FROM files"), before);
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT COUNT(*) FROM dirty_folders"), "0\n");

  // a listing without the hash clears the stored one
  listing.fileMap["a/b/c/f2"].quick_hash.reset();
  auto cleared = refresh_indexed_folder(root_, "a/b/c", listing);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->upserted.size(), 2u);
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT quick_hash IS NULL FROM files WHERE name='f2'"), "1\n");
}

// A batch of refreshes in one transaction that leaves the ancestors' sizes owed until its end
// gives every folder the sizes that refreshes writing them at once give, also when a folder whose
// sub-folder owes a size is dropped before the end.
TEST_F(FolderRefreshTest, OwedAncestorSizesEndAsWrittenAtOnce) {
  write("a.txt", 3);
  write("Photos/x.jpg", 10);
  write("Photos/2024/y.jpg", 20);
  write("Old/Sub/z.bin", 7);
  refresh_all();
  ASSERT_EQ(folders(), "|3|40|1\nOld|0|7|0\nOld/Sub|7|7|1\nPhotos|10|30|1\nPhotos/2024|20|20|1\n");

  write("Photos/2024/y2.jpg", 5);
  write("Old/Sub/z2.bin", 9);
  auto conn = open_index_database(root_);
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE(conn->db.exec("BEGIN IMMEDIATE").ok());
  PendingAggregates pending;
  auto refresh_owing = [&](const std::string& rel) {
    auto listing = list_folder_for_index(root_, rel);
    ASSERT_TRUE(listing.ok()) << listing.error();
    auto r = refresh_indexed_folder_on(*conn, rel, *listing, &pending);
    ASSERT_TRUE(r.ok()) << rel << ": " << r.error();
  };
  refresh_owing("Photos/2024");
  refresh_owing("Old/Sub");
  EXPECT_EQ(pending.by_parent.size(), 2u);
  fs::remove_all(tmp_ / "root/Old");
  refresh_owing("Photos");  // owed a size, drops nothing: its own size is completed at the end
  refresh_owing("");        // drops Old, which is owed a size: what is owed is written first
  ASSERT_TRUE(apply_pending_aggregates(conn->db, pending).ok());
  ASSERT_TRUE(conn->db.exec("COMMIT").ok());
  conn->db.close();
  EXPECT_EQ(folders(), "|3|38|1\nPhotos|10|35|1\nPhotos/2024|25|25|2\n");
}

// A path that another folder's row holds (names that read alike once "\\" is read as "/") moves
// that row to the folder refreshed last, whether the path is written new or over the old row.
TEST_F(FolderRefreshTest, PathHeldByAnotherFolderMovesItsRow) {
  FolderIndexMeta top;
  top.childFolders = {"a"};
  top.fileMap["a\\f"] = {5, 1, {}};
  ASSERT_TRUE(refresh_indexed_folder(root_, "", top).ok());
  EXPECT_EQ(files(), "a/f|5|\n");
  FolderIndexMeta a;
  a.fileMap["a/f"] = {9, 2, {}};
  auto moved = refresh_indexed_folder(root_, "a", a);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(files(), "a/f|9|a\n");
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT COUNT(*) FROM files"), "1\n");
}

TEST_F(FolderRefreshTest, FoldersDifferingOnlyInCaseAreTwoRows) {
  write("Photos/a.jpg", 1);
  write("photos/b.jpg", 2);
  refresh_all();
  EXPECT_EQ(folders(), "|0|3|0\nPhotos|1|1|1\nphotos|2|2|1\n");
  // a case change of a sub-folder replaces its row
  fs::rename(tmp_ / "root/Photos", tmp_ / "root/PHOTOS");
  auto r = refresh("");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->deleted_prefixes, std::vector<std::string>{"Photos"});
  EXPECT_EQ(folders(), "|0|2|0\nPHOTOS|0|0|0\nphotos|2|2|1\n");
}

TEST_F(FolderRefreshTest, AggregateNeverBelowZeroAndHugeSizesCap) {
  FolderIndexMeta listing;
  listing.fileMap["big1"] = {UINT64_MAX, 0, {}};
  listing.fileMap["big2"] = {5, 0, {}};
  ASSERT_TRUE(refresh_indexed_folder(root_, "", listing).ok());
  EXPECT_EQ(folders(), "|9223372036854775807|9223372036854775807|2\n");
  sqlite_cli(db_path(), "UPDATE folders SET aggregate_size=1");
  ASSERT_TRUE(refresh_indexed_folder(root_, "", FolderIndexMeta{}).ok());
  EXPECT_EQ(folders(), "|0|0|0\n");
}

}  // namespace
}  // namespace kel::index_store
