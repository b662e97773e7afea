#pragma once
// The found groups of a duplicate scan: every full key that two distinct files of one size
// bucket share becomes a group, its files in keeper order (the file to keep first).

#include <cstdint>
#include <vector>

#include "duplicates/duplicate_records.h"
#include "duplicates/scan_hashing.h"
#include "duplicates/scan_walk.h"

namespace kel::duplicates {

// The candidates of each full key held by two files or more, bucket after bucket, each group
// in walk order.
std::vector<std::vector<std::uint32_t>> full_key_groups(const KeyHashing& keys);

// The group of the candidates `members` (a group of full_key_groups).
DuplicateGroup build_duplicate_group(const ScanTree& tree, const KeyHashing& keys,
                                     const std::vector<std::uint32_t>& members);

}  // namespace kel::duplicates
