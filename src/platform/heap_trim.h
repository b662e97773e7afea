#pragma once
// How much freed memory the allocator keeps at the top of a heap before handing it back.

#include <cstddef>

namespace kel::platform {

// Lets every heap keep up to `bytes` of freed memory at its top (process-wide). Work that
// allocates and frees a few hundred KiB per item (a deflate state per archive entry) otherwise
// returns the pages after every item and faults them in again, which with many threads costs a
// cross-CPU flush each time. Raising it never lowers an earlier, larger setting of this process.
void keep_freed_heap_top(std::size_t bytes);

// Hands the memory freed so far in every heap of the process back to the system. For the end of
// a phase that freed much (a whole tree's listing) before one that allocates anew in other
// threads' heaps, where the freed pages would otherwise stay resident.
void release_freed_memory();

}  // namespace kel::platform
