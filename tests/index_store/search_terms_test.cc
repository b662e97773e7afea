/*
 * Tests two parts of searching an index: splitting raw search words into cleaned terms, and
 * estimating how costly a root is to probe. The term tests step a caller-held position through the
 * raw list until no term is left. The cost test builds roots in different states inside a
 * temporary directory and checks the band each falls in: under one million, one to ten million, or
 * above.
 */
#include "index_store/search_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index_store/folder_refresh.h"
#include "index_store/folder_scan.h"
#include "index_store/index_paths.h"
#include "index_store/snapshot_persist.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::index_store {
namespace {

// The position must end at raw.size(), so trailing entries that yield no term are consumed too.
std::vector<std::string> all_terms(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (auto t = next_search_term(raw, pos)) out.push_back(*t);
  EXPECT_EQ(pos, raw.size());
  return out;
}

TEST(SearchTermsTest, TrimsWildcardsNormalisesAndSkipsEmpty) {
  struct Case {
    std::vector<std::string> raw;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"**", "?*?", "x"}, {"x"}},
      {{"**a?b*?"}, {"a?b"}},
      {{"*Résumé"}, {"resume"}},
      {{"Two Words"}, {"two words"}},
      {{"A\\B", "", "c"}, {"a/b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(all_terms(c.raw), c.terms);
}

TEST(SearchTermsTest, EachCallConsumesUpToItsTerm) {
  const std::vector<std::string> raw = {"*", "one", "?", "two"};
  size_t pos = 0;
  EXPECT_EQ(next_search_term(raw, pos), "one");
  // "*" trims to nothing, so the first call passes index 0, takes "one" at index 1 and leaves the
  // position at 2.
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(next_search_term(raw, pos), "two");
  EXPECT_EQ(next_search_term(raw, pos), std::nullopt);
  EXPECT_EQ(pos, 4u);
}

// The penalties are what rank the sides; the probe itself takes far below a second here.
TEST(SearchTermsTest, RootProbeCostPenalties) {
  testing::TempDir dir;
  testing::EnvGuard env;
  // Must be set before any database is made: gone_db is later written as a path relative to dir,
  // which needs it to lie beneath dir.
  env.set("APPDATA", (dir / "appdata").string());

  const auto bare = dir.mkdir("bare");
  const auto legacy = dir.mkdir("legacy");
  dir.write("legacy/.backup_index.json", "{}");
  const auto indexed = dir.mkdir("indexed");
  dir.write("indexed/a.txt", "a");
  auto snapshot = scan_tree_snapshot(indexed.string());
  ASSERT_TRUE(snapshot.ok());
  ASSERT_TRUE(persist_volume_snapshot(indexed.string(), *snapshot).ok());
  // One folder listed into a fresh database is no index of the whole side.
  const auto partial = dir.mkdir("partial");
  dir.write("partial/report.txt", "r");
  auto listing = list_folder_for_index(partial.string(), "");
  ASSERT_TRUE(listing.ok());
  ASSERT_TRUE(refresh_indexed_folder(partial.string(), "", *listing).ok());
  const auto gone = dir / "gone";
  // A root that is gone costs the unreadable penalty even though its database is still there.
  const auto gone_db = index_database_path(gone.string());
  dir.write(gone_db.lexically_relative(dir.path()).string(), "");

  EXPECT_LT(root_probe_cost(indexed.string()), 1'000'000u);
  EXPECT_LT(root_probe_cost(legacy.string()), 1'000'000u);
  EXPECT_GE(root_probe_cost(bare.string()), 1'000'000u);
  EXPECT_GE(root_probe_cost(partial.string()), 1'000'000u);
  EXPECT_LT(root_probe_cost(bare.string()), 10'000'000u);
  EXPECT_GE(root_probe_cost(gone.string()), 10'000'000u);
}

}  // namespace
}  // namespace kel::index_store
