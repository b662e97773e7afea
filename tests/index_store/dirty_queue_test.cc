/*
 * Checks the queue of dirty folders through its stored rows and through the order in which they
 * are loaded. It also covers the question whether a root has a usable folder index, which depends
 * on that queue as well as on a persisted snapshot.
 */
#include "index_store/dirty_queue.h"

#include <gtest/gtest.h>

#include "index_store/snapshot_persist.h"
#include "index_test_support.h"

namespace kel::index_store {
namespace {

using testing::sqlite_cli;

class DirtyQueueTest : public testing::IndexTest {};

TEST_F(DirtyQueueTest, PriorityAndTimeOrder) {
  // Queuing a path twice keeps one row with the higher priority, whichever came first. The last
  // two spellings meet in a/b.
  ASSERT_TRUE(queue_dirty_folder(root_, "up", 100).ok());
  ASSERT_TRUE(queue_dirty_folder(root_, "up", 80).ok());
  ASSERT_TRUE(queue_dirty_folder(root_, "raised", 80).ok());
  ASSERT_TRUE(queue_dirty_folder(root_, "raised", 100).ok());
  ASSERT_TRUE(queue_dirty_folder(root_, "\\a\\b\\", 100).ok());
  ASSERT_TRUE(queue_dirty_folder(root_, "a/b", 100).ok());
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT rel_path, priority FROM dirty_folders ORDER BY rel_path"),
            "a/b|100\nraised|100\nup|100\n");

  // Rows are inserted directly to fix queued_at. Priority decides before age, so low comes last
  // although its time, 1, is the oldest.
  sqlite_cli(db_path(),
             "DELETE FROM dirty_folders;"
             "INSERT INTO dirty_folders(volume_id, rel_path, priority, queued_at) "
             "SELECT id, 'five', 100, 5 FROM volumes;"
             "INSERT INTO dirty_folders(volume_id, rel_path, priority, queued_at) "
             "SELECT id, 'three', 100, 3 FROM volumes;"
             "INSERT INTO dirty_folders(volume_id, rel_path, priority, queued_at) "
             "SELECT id, 'low', 80, 1 FROM volumes;");
  auto all = load_dirty_folders(root_, 8);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, (std::vector<std::string>{"three", "five", "low"}));
  EXPECT_TRUE(load_dirty_folders(root_, 0)->empty());
}

TEST_F(DirtyQueueTest, IndexHasFolders) {
  auto missing = index_has_folders((tmp_ / "nowhere").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Index root is unavailable: " + (tmp_ / "nowhere").string());

  auto never = index_has_folders(root_);
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(*never);
  // Asking about a root that was never indexed must not create its database.
  EXPECT_FALSE(std::filesystem::exists(db_path()));

  BackupIndexDatabase snap;
  snap.folders["a"] = FolderIndexMeta{};
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  EXPECT_TRUE(*index_has_folders(root_));
  ASSERT_TRUE(queue_dirty_folder(root_, "a", 100).ok());
  // One queued folder is enough to turn the answer to false, although the snapshot was persisted.
  EXPECT_FALSE(*index_has_folders(root_));
}

}  // namespace
}  // namespace kel::index_store
