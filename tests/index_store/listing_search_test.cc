#include <gtest/gtest.h>

#include "index_store/folder_listing.h"
#include "index_store/snapshot_persist.h"
#include "index_test_support.h"

namespace kel::index_store {
namespace {

using testing::sqlite_cli;

class ListingTest : public testing::IndexTest {
 protected:
  void SetUp() override {
    BackupIndexDatabase snap;
    auto& root = snap.folders["__ROOT_FILES__"];
    root.fileMap["a.txt"] = {3, 1, {}};
    root.fileMap["Zeta.txt"] = {2, 1, {}};
    snap.folders["z"].size = 10;
    snap.folders["z"].fileMap["z/inner.bin"] = {10, 4, {}};
    snap.folders["Photos"];
    snap.folders["Photos/2024"].fileMap["Photos/2024/b.jpg"] = {5, 6, {}};
    snap.folders["Photos/2024"].size = 5;
    snap.folders["Photos/2024/Empty"];
    ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  }
  void TearDown() override { evict_index_query_cache(root_); }
  std::vector<std::string> names(const Result<ListingResult>& r) {
    std::vector<std::string> out;
    if (r.ok() && r->has_value())
      for (auto& c : **r) out.push_back((c.is_folder ? "D:" : "F:") + c.rel_path + ":" +
                                        std::to_string(c.size));
    return out;
  }
};

TEST_F(ListingTest, RootFormsAndOrder) {
  const std::vector<std::string> want{"D:Photos:5", "D:z:10", "F:a.txt:3", "F:Zeta.txt:2"};
  for (const char* root_form : {"", "__ROOT_FILES__", "/", "\\"})
    EXPECT_EQ(names(list_indexed_children(root_, root_form)), want) << root_form;
  EXPECT_EQ(names(list_indexed_children(root_, "\\Photos\\2024\\")),
            (std::vector<std::string>{"D:Photos/2024/Empty:0", "F:Photos/2024/b.jpg:5"}));
}

TEST_F(ListingTest, MissingEmptyAndCached) {
  auto empty = list_indexed_children(root_, "Photos/2024/Empty");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  for (const char* none : {"nope", "a.txt", "photos", "z/inner.bin"}) {
    auto r = list_indexed_children(root_, none);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << none;
  }
  // a cached answer stands until a write to the root evicts it
  ASSERT_EQ(names(list_indexed_children(root_, "")).at(1), "D:z:10");
  sqlite_cli(db_path(), "UPDATE folders SET aggregate_size=-4 WHERE rel_path='z'");
  EXPECT_EQ(names(list_indexed_children(root_, "")).at(1), "D:z:10");
  BackupIndexDatabase snap;
  snap.folders["z"];
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  auto after = list_indexed_children(root_, "");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(names(after), std::vector<std::string>{"D:z:0"});
  sqlite_cli(db_path(), "UPDATE folders SET aggregate_size=-4 WHERE rel_path='z'");
  evict_index_query_cache(root_);
  EXPECT_EQ(names(list_indexed_children(root_, "")), std::vector<std::string>{"D:z:0"});
}

}  // namespace
}  // namespace kel::index_store
