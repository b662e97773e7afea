#pragma once
// Reading and setting the quick fingerprints of a root's file rows one by one, without loading or
// saving a whole snapshot: a save of a snapshot loaded earlier would undo what others wrote since.
// Neither call creates a database for a root that has none.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shared/result.h"

namespace kel::index_store {

struct StoredQuickHash {
  std::string_view rel_path;  // the file's key: its path below the root, "/"-joined
  std::uint64_t size = 0;
  std::int64_t modified_minute = 0;
  std::string_view quick_hash;
};

// Calls `visit` for every file row of the root's index that holds a quick hash, in row order.
// The views live only during the call. Does nothing when the root has no index database.
Status for_each_stored_quick_hash(std::string_view root,
                                  const std::function<void(const StoredQuickHash&)>& visit);

struct QuickHashUpdate {
  std::string rel_path;
  std::uint64_t size = 0;
  std::int64_t modified_minute = 0;
  std::string quick_hash;
};

// Sets `quick_hash` on each row whose key, size and modification minute still equal the update's
// (a row changed or removed since is left alone; no row is added), in one transaction, retried
// while the database is busy. Returns the number of rows changed; 0 without a database.
Result<std::uint64_t> store_quick_hashes(std::string_view root,
                                         std::span<const QuickHashUpdate> updates);

}  // namespace kel::index_store
