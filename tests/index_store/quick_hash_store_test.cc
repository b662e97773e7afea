/*
 * Checks that quick hashes are written only to file rows whose size and minute still match, and
 * can be read back. The test first stores into a root with no database, then scans and persists
 * two files, offers one matching and three unsuitable updates, and compares the change count, the
 * rows and the read-back. A hash computed from an older state of a file therefore cannot attach to
 * its newer row.
 */
#include "index_store/quick_hash_store.h"

#include <gtest/gtest.h>

#include "index_store/folder_scan.h"
#include "index_store/snapshot_persist.h"
#include "index_test_support.h"

namespace kel::index_store {
namespace {

using testing::IndexTest;
using testing::sqlite_cli;

class QuickHashStoreTest : public IndexTest {};

TEST_F(QuickHashStoreTest, SetsOnlyRowsThatStillMatchAndCreatesNoDatabase) {
  // An update carries path, size, modified minute and hash. With no database it succeeds with 0
  // changes.
  std::vector<QuickHashUpdate> updates = {{"a.txt", 3, 0, "quick:a"}};
  auto none = store_quick_hashes(root_, updates);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(std::filesystem::exists(db_path()));

  tmp_.write("root/a.txt", "abc");
  tmp_.write("root/d/b.txt", "abcd");
  auto snap = scan_tree_snapshot(root_);
  ASSERT_TRUE(snap.ok()) << snap.error();
  ASSERT_TRUE(persist_volume_snapshot(root_, *snap).ok());
  // Taken from the scan because it depends on when the file was written.
  const int64_t minute = snap->folders.at("__ROOT_FILES__").fileMap.at("a.txt").modifiedMinute;

  // Only the first update fits. The second gives 5 bytes for a file of 4, the third is a minute
  // off, and the fourth has no row and must not create one.
  updates = {
      {"a.txt", 3, minute, "quick:a"},
      {"d/b.txt", 5, minute, "quick:stale-size"},
      {"d/b.txt", 4, minute + 1, "quick:stale-minute"},
      {"missing.txt", 3, minute, "quick:nobody"},
  };
  auto changed = store_quick_hashes(root_, updates);
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(*changed, 1u);
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT rel_path, quick_hash FROM files ORDER BY rel_path"),
            "a.txt|quick:a\nd/b.txt|\n");
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT count(*) FROM files"), "2\n");

  std::vector<std::string> seen;
  ASSERT_TRUE(for_each_stored_quick_hash(root_, [&](const StoredQuickHash& h) {
                seen.push_back(std::string(h.rel_path) + "=" + std::string(h.quick_hash) + "@" +
                               std::to_string(h.size));
              }).ok());
  // Rows without a hash are not visited, so "d/b.txt" is absent.
  EXPECT_EQ(seen, std::vector<std::string>{"a.txt=quick:a@3"});
}

}  // namespace
}  // namespace kel::index_store
