/*
 * Checks the in-memory cache of query answers: which entry leaves when it is full, and what makes
 * an entry invalid. Entries are stored under a root and a key and belong to a stamp of the root's
 * database file, so a lookup finds nothing once that file has changed. The cache is shared by the
 * whole process, so the fixture evicts both of its roots after each test.
 */
#include "index_store/query_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "index_store/index_connection.h"
#include "index_store/index_settings.h"
#include "index_test_support.h"

namespace kel::index_store {
namespace {

class QueryCacheTest : public testing::IndexTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(db_path().parent_path());
    // The cache looks at the file's stamp and not its contents, so one byte is enough for most of
    // these tests.
    std::ofstream(db_path()) << "x";
    other_ = tmp_.mkdir("other").string();
  }
  void TearDown() override {
    evict_index_query_cache(root_);
    evict_index_query_cache(other_);
  }
  static CachedQueryValue hits(const std::string& name) {
    return SearchHits{make_search_item(name, name, false, 1, 1)};
  }
  // A lookup counts as a use, so calling this also moves the entry to the recent end.
  bool has(const std::string& root, const std::string& key) {
    return cached_query_lookup(root, key) != nullptr;
  }
  std::string other_;
};

TEST_F(QueryCacheTest, LeastRecentlyUsedLeavesFirst) {
  IndexSettings s;
  s.memory_cache_entries = 8;
  ScopedIndexSettings scoped(s);
  for (int i = 0; i < 8; ++i) cached_query_store(root_, "q" + std::to_string(i), hits("a"));
  ASSERT_TRUE(has(root_, "q0"));  // a hit protects the oldest entry
  // With q0 just used, q1 is the oldest of the eight and makes room for the ninth.
  cached_query_store(root_, "q8", hits("a"));
  EXPECT_TRUE(has(root_, "q0"));
  EXPECT_FALSE(has(root_, "q1"));
  EXPECT_TRUE(has(root_, "q8"));
  auto v = cached_query_lookup(root_, "q8");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<SearchHits>(*v)[0].name, "a");
}

// A limit of 0 acts as 1, so the newest answer is still held and each store pushes out the one
// before.
TEST_F(QueryCacheTest, ZeroLimitHoldsOne) {
  IndexSettings s;
  s.memory_cache_entries = 0;
  ScopedIndexSettings scoped(s);
  cached_query_store(root_, "a", hits("a"));
  cached_query_store(root_, "b", hits("b"));
  EXPECT_FALSE(has(root_, "a"));
  EXPECT_TRUE(has(root_, "b"));
}

TEST_F(QueryCacheTest, EvictionIsPerRootAndStampChangesDrop) {
  // An empty ListingResult means "no listing", and that answer is cached like any other.
  cached_query_store(root_, "children:", ListingResult{});
  cached_query_store(other_, "children:", ListingResult{});
  evict_index_query_cache(root_);
  EXPECT_FALSE(has(root_, "children:"));
  EXPECT_TRUE(has(other_, "children:"));

  cached_query_store(root_, "children:", ListingResult{std::vector<IndexedChild>{}});
  ASSERT_TRUE(has(root_, "children:"));
  // The temporary stream closes at the end of the statement, so the file has grown before the
  // lookup compares stamps.
  std::ofstream(db_path(), std::ios::app) << "grown by another process";
  EXPECT_FALSE(has(root_, "children:"));
}

TEST_F(QueryCacheTest, DeletingTheDatabaseEvicts) {
  ASSERT_TRUE(open_index_database(root_).ok());
  cached_query_store(root_, "children:", ListingResult{});
  ASSERT_TRUE(delete_index_database(root_).ok());
  EXPECT_FALSE(has(root_, "children:"));
}

TEST_F(QueryCacheTest, StampOfMissingFileIsZero) {
  // Zero is the stamp of a missing file, so an existing file has to give something else.
  EXPECT_EQ(index_file_stamp_of((tmp_ / "missing").string()), 0u);
  EXPECT_NE(index_file_stamp(root_), 0u);
}

}  // namespace
}  // namespace kel::index_store
