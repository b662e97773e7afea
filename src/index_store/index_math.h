#pragma once
// Saturating arithmetic for sizes and counts stored in the index (never above 2^63 - 1).

#include <cstdint>
#include <limits>

namespace kel::index_store {

inline constexpr int64_t kMaxStored = std::numeric_limits<int64_t>::max();

inline int64_t cap_to_stored(uint64_t v) {
  return v > static_cast<uint64_t>(kMaxStored) ? kMaxStored : static_cast<int64_t>(v);
}

inline uint64_t saturating_add_u64(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline int64_t saturating_add_i64(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t saturating_sub_i64(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Whole minutes since 1970 of a time in seconds; 0 for times before 1970.
inline int64_t minute_of(int64_t seconds) { return seconds < 0 ? 0 : seconds / 60; }

}  // namespace kel::index_store
