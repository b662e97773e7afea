/*
 * Checks folder listings and searches over small persisted snapshots. Each fixture writes its tree
 * in SetUp, reads it through the public queries and flattens the results to strings, so that
 * order, type and size are compared together. Answers are cached per root, so a test that edits
 * the database from outside has to evict before it can expect to see the change.
 */
#include <gtest/gtest.h>

#include "index_store/folder_listing.h"
#include "index_store/index_search.h"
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
    // Creates the folder with neither files nor a size. Its listed size of 5 comes from the 2024
    // folder below it.
    snap.folders["Photos"];
    snap.folders["Photos/2024"].fileMap["Photos/2024/b.jpg"] = {5, 6, {}};
    snap.folders["Photos/2024"].size = 5;
    snap.folders["Photos/2024/Empty"];
    ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  }
  void TearDown() override { evict_index_query_cache(root_); }
  // Flattens a listing to "D:path:size" or "F:path:size". An error and a missing listing both give
  // an empty vector, so tests that need the difference look at the result itself.
  std::vector<std::string> names(const Result<ListingResult>& r) {
    std::vector<std::string> out;
    if (r.ok() && r->has_value())
      for (auto& c : **r)
        out.push_back((c.is_folder ? "D:" : "F:") + c.rel_path + ":" + std::to_string(c.size));
    return out;
  }
};

TEST_F(ListingTest, RootFormsAndOrder) {
  // Folders come before files, and names sort without regard to case: plain byte order would put
  // "Zeta.txt" before "a.txt".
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
  // An unknown path, a file and a folder in the wrong case all give "no listing" without an error.
  // Listing paths are case-sensitive, unlike search terms.
  for (const char* none : {"nope", "a.txt", "photos", "z/inner.bin"}) {
    auto r = list_indexed_children(root_, none);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << none;
  }
  // a cached answer stands until a write to the root evicts it
  ASSERT_EQ(names(list_indexed_children(root_, "")).at(1), "D:z:10");
  // The changed size must not show yet, which proves that the next answer comes from the cache.
  sqlite_cli(db_path(), "UPDATE folders SET aggregate_size=-4 WHERE rel_path='z'");
  EXPECT_EQ(names(list_indexed_children(root_, "")).at(1), "D:z:10");
  BackupIndexDatabase snap;
  snap.folders["z"];
  // The persist replaces the whole tree, so the folders and files absent from this snapshot
  // disappear, and it evicts the cached listing by itself.
  ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  auto after = list_indexed_children(root_, "");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(names(after), std::vector<std::string>{"D:z:0"});
  sqlite_cli(db_path(), "UPDATE folders SET aggregate_size=-4 WHERE rel_path='z'");
  evict_index_query_cache(root_);
  // Read afresh, the stored -4 is reported as 0: a negative size never reaches the caller.
  EXPECT_EQ(names(list_indexed_children(root_, "")), std::vector<std::string>{"D:z:0"});
}

class SearchTest : public testing::IndexTest {
 protected:
  void SetUp() override {
    BackupIndexDatabase snap;
    auto& root = snap.folders["__ROOT_FILES__"];
    // The names differ in case, accents, blanks and LIKE characters, so each rule in check_all has
    // both a match and a near miss.
    for (const char* f : {"anh.jpg", "ẢNH.JPG", "Anh.jpg", "Résumé.pdf", "über.txt", "500.txt",
                          "50%.txt", "a b.txt", "ab.txt", "b_a.txt"})
      root.fileMap[f] = {1, 1, {}};
    snap.folders["Photos"].fileMap["Photos/x.jpg"] = {2, 2, {}};
    snap.folders["Photos/2024"].fileMap["Photos/2024/y.jpg"] = {3, 3, {}};
    snap.folders["Photos2"].fileMap["Photos2/z.jpg"] = {4, 4, {}};
    snap.folders["A"];
    snap.folders["A/B"].fileMap["A/B/c.TXT"] = {5, 5, {}};
    snap.folders["A/B"].size = 5;
    ASSERT_TRUE(persist_volume_snapshot(root_, snap).ok());
  }
  void TearDown() override { evict_index_query_cache(root_); }
  std::vector<std::string> find(std::vector<std::string> items, const char* scope = "",
                                uint64_t limit = 100) {
    auto r = search_index(root_, items, scope, limit);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> out;
    if (r.ok())
      for (auto& h : *r) out.push_back(h.relPath);
    return out;
  }
  // Holds the expected answers in one place, so that both ways of getting paths can be held to the
  // same list.
  void check_all() {
    using V = std::vector<std::string>;
    // The term folds to "anh" and finds all three spellings. Hits come in byte order of their
    // paths: upper case, then lower case, then non-ASCII.
    EXPECT_EQ(find({"Ảnh"}), (V{"Anh.jpg", "anh.jpg", "ẢNH.JPG"}));
    EXPECT_EQ(find({"resume"}), V{"Résumé.pdf"});
    // The ü is not folded to u, so "über.txt" is no match.
    EXPECT_EQ(find({"uber"}), V{});
    EXPECT_EQ(find({"50%"}), V{"50%.txt"});
    EXPECT_EQ(find({"_a"}), V{"b_a.txt"});
    // Every term has to match, in the name or the path. "A/B" qualifies through its path "a/b",
    // while folder "A" lacks a b.
    EXPECT_EQ(find({"a", "b"}), (V{"A/B", "A/B/c.TXT", "a b.txt", "ab.txt", "b_a.txt"}));
    EXPECT_EQ(find({"a b"}), V{"a b.txt"});
    // A leading star matches any beginning, and a term made of wildcards alone adds no condition.
    // When no other term is left, as in the "*", "?" query below, the answer is empty, not
    // everything.
    EXPECT_EQ(find({"*.jpg", "?"}), (V{"Anh.jpg", "Photos/2024/y.jpg", "Photos/x.jpg",
                                       "Photos2/z.jpg", "anh.jpg", "ẢNH.JPG"}));
    // The scope stops at a path separator, so "Photos2/z.jpg" is outside "Photos".
    EXPECT_EQ(find({"jpg"}, "Photos"), (V{"Photos/2024/y.jpg", "Photos/x.jpg"}));
    EXPECT_EQ(find({"photos"}), (V{"Photos", "Photos/2024", "Photos/2024/y.jpg", "Photos/x.jpg",
                                   "Photos2", "Photos2/z.jpg"}));
    EXPECT_EQ(find({"jpg"}, "", 0), V{});
    EXPECT_EQ(find({"*", "?"}), V{});
    // The limit cuts the ordered list, so these are the first two of the six jpg hits.
    EXPECT_EQ(find({"jpg"}, "", 2), (V{"Anh.jpg", "Photos/2024/y.jpg"}));
  }
};

TEST_F(SearchTest, MatchesKeysTermsScopeAndLimit) {
  check_all();
  auto hits = search_index(root_, {"c.txt"}, "", 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  const auto& h = (*hits)[0];
  EXPECT_EQ(h.relPath, "A/B/c.TXT");
  EXPECT_EQ(h.ext, "txt");
  EXPECT_EQ(h.parentRelPath, "A/B");
  EXPECT_EQ(h.parentRelPathNormalized, "a/b");
  EXPECT_EQ(h.nameLower, "c.txt");
  EXPECT_EQ(h.size, 5u);
  // Both the folder "A/B" and the file in it match through their paths, and path order puts the
  // folder first.
  auto folder = search_index(root_, {"B"}, "A", 10);
  ASSERT_TRUE(folder.ok());
  ASSERT_EQ(folder->size(), 2u);
  EXPECT_EQ((*folder)[0].itemType, "DIR");
  EXPECT_EQ((*folder)[0].size, 5u);
}

TEST_F(SearchTest, PathsRebuiltFromParentLinksGiveTheSameHits) {
  // Only the volume row changes and the stored paths stay as they are, yet check_all has to give
  // identical answers.
  sqlite_cli(db_path(), "UPDATE volumes SET path_generation=1");
  evict_index_query_cache(root_);
  check_all();
}

}  // namespace
}  // namespace kel::index_store
