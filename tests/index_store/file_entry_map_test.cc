/*
 * Compares FileEntryMap with a std::map that receives the same data, so the tree defines the right
 * order and the right winner among duplicates. Bulk loading, a long random run of single changes
 * and removal by predicate are each checked through the sequence of keys and sizes that iteration
 * yields.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "index_store/records.h"

namespace kel::index_store {
namespace {

using Reference = std::map<std::string, FileIndexEntry>;

// Pairs are listed in iteration order, so comparing two lists checks the ordering as well as the
// values.
std::vector<std::pair<std::string, uint64_t>> contents(const FileEntryMap& map) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [key, entry] : map) out.emplace_back(key, entry.size);
  return out;
}

std::vector<std::pair<std::string, uint64_t>> contents(const Reference& map) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [key, entry] : map) out.emplace_back(key, entry.size);
  return out;
}

TEST(FileEntryMapTest, BulkContentsComeOutInTheOrderAndChoiceOfTheTree) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, uint64_t>> given;  // in this order
    // Says which entry survives when a path is given more than once.
    FileEntryMap::Keep keep;
  };
  // Keys order by unsigned bytes: a/B, a/a0, a/b, a/z, and 0xff after 0xc3 after z. For b given as
  // 1, 3, 4, keeping the last leaves 4 and keeping the first leaves 1.
  const std::vector<Case> cases = {
      {"listing order", {{"a/z", 1}, {"a/B", 2}, {"a/b", 3}, {"a/a0", 4}}, FileEntryMap::Keep::last},
      {"bytes past ASCII after it", {{"\xff", 1}, {"z", 2}, {"\xc3\xa9", 3}, {"A", 4}},
       FileEntryMap::Keep::last},
      {"already sorted", {{"a", 1}, {"b", 2}, {"c", 3}}, FileEntryMap::Keep::first},
      {"one path twice, last stays", {{"b", 1}, {"a", 2}, {"b", 3}, {"b", 4}}, FileEntryMap::Keep::last},
      {"one path twice, first stays", {{"b", 1}, {"a", 2}, {"b", 3}, {"b", 4}},
       FileEntryMap::Keep::first},
      {"nothing", {}, FileEntryMap::Keep::last},
  };
  for (const auto& c : cases) {
    FileEntryMap::container items;
    Reference reference;
    for (const auto& [key, size] : c.given) {
      items.emplace_back(key, FileIndexEntry{size, 0, {}});
      // The tree needs a different call for each choice: insert_or_assign overwrites an earlier
      // entry, while emplace leaves it in place.
      if (c.keep == FileEntryMap::Keep::last) {
        reference.insert_or_assign(key, FileIndexEntry{size, 0, {}});
      } else {
        reference.emplace(key, FileIndexEntry{size, 0, {}});
      }
    }
    FileEntryMap map;
    map.assign_unsorted(std::move(items), c.keep);
    EXPECT_EQ(contents(map), contents(reference)) << c.label;
    EXPECT_EQ(map, FileEntryMap(reference)) << c.label;
  }
}

// Inserting, replacing and removing one file at a time, in any order, leaves what the tree would.
TEST(FileEntryMapTest, SingleChangesMatchTheTree) {
  // The fixed seed makes a failing run repeatable. With 4000 steps over only 300 keys, changes
  // often hit a key that is already present, so both outcomes of each call get exercised.
  std::mt19937 rng(11);
  FileEntryMap map;
  Reference reference;
  for (int step = 0; step < 4000; ++step) {
    const std::string key = "f/" + std::to_string(rng() % 300);
    const uint64_t size = rng() % 1000;
    switch (rng() % 5) {
      case 0:
        EXPECT_EQ(map.emplace(key, {size, 0, {}}).second,
                  reference.emplace(key, FileIndexEntry{size, 0, {}}).second);
        break;
      case 1:
        EXPECT_EQ(map.insert_or_assign(key, {size, 0, {}}).second,
                  reference.insert_or_assign(key, FileIndexEntry{size, 0, {}}).second);
        break;
      case 2:
        // Indexing creates an absent entry, so this step may insert as well as change a size.
        map[key].size = size;
        reference[key].size = size;
        break;
      case 3:
        EXPECT_EQ(map.erase(key), reference.erase(key));
        break;
      default:
        EXPECT_EQ(map.count(key), reference.count(key));
        if (reference.count(key)) EXPECT_EQ(map.at(key).size, reference.at(key).size);
        break;
    }
  }
  EXPECT_EQ(contents(map), contents(reference));
  EXPECT_THROW(map.at("absent"), std::out_of_range);
  EXPECT_EQ(map.find("absent"), map.end());
}

TEST(FileEntryMapTest, RemovingSeveralFilesInOnePassKeepsTheRestInOrder) {
  FileEntryMap map = {{"d/c", {3, 0, {}}}, {"d/a", {1, 0, {}}}, {"d/b", {2, 0, {}}},
                      {"d/d", {4, 0, {}}}};
  // Sizes 3 and 1 are odd, so c and a go and the returned count is 2. The list is given out of
  // order on purpose: b must still precede d afterwards.
  EXPECT_EQ(map.erase_if([](const auto& file) { return file.second.size % 2 == 1; }), 2u);
  EXPECT_EQ(contents(map), (std::vector<std::pair<std::string, uint64_t>>{{"d/b", 2}, {"d/d", 4}}));
}

}  // namespace
}  // namespace kel::index_store
