/*
 * Persists a folder scan under a temporary data folder and checks that the same root loads back as
 * a snapshot, then that an unusable data folder gives no snapshot.
 */
#include "analyzer/root_index_snapshot.h"

#include <gtest/gtest.h>

#include "index_store/folder_scan.h"
#include "index_store/snapshot_persist.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::analyzer {
namespace {

TEST(LoadRootIndexSnapshot, GivesTheStoredIndexOrNothing) {
  kel::testing::TempDir tmp;
  kel::testing::EnvGuard env;
  // Set before persisting, because both the save and the later load find the store through this
  // variable.
  env.set("APPDATA", (tmp / "appdata").string());
  auto root = tmp.mkdir("root").string();
  tmp.write("root/a/b.txt", "12345");
  auto scanned = index_store::scan_tree_snapshot(root);
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  ASSERT_TRUE(index_store::persist_volume_snapshot(root, *scanned).ok());

  auto snap = load_root_index_snapshot(root);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->indexVersion, 3u);
  ASSERT_TRUE(snap->folders.count("a"));
  // Files are keyed by their path from the root, not by their name within folder a.
  EXPECT_EQ(snap->folders.at("a").fileMap.at("a/b.txt").size, 5u);

  // A data folder that cannot hold a database, and no legacy file: nothing, and no error text.
  tmp.write("blocked", "a file where the data folder should be");
  env.set("APPDATA", (tmp / "blocked").string());
  EXPECT_FALSE(load_root_index_snapshot(root));
}

}  // namespace
}  // namespace kel::analyzer
