/*
 * Tunes the glibc heap: one call raises how much freed memory stays at its top, the other hands
 * free memory back at once.
 */
#include "platform/heap_trim.h"

#include <malloc.h>

#include <climits>
#include <mutex>

namespace kel::platform {

void keep_freed_heap_top(std::size_t bytes) {
  static std::mutex mu;
  static std::size_t current = 0;
  std::lock_guard<std::mutex> lock(mu);
  // The threshold only grows, so a smaller later request cannot undo a larger one.
  if (bytes <= current) return;
  if (::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes > INT_MAX ? INT_MAX : bytes)) == 1)
    current = bytes;
}

void release_freed_memory() { ::malloc_trim(0); }

}  // namespace kel::platform
