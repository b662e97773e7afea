#pragma once
// Timing a read of a file's first bytes from the device rather than from the page cache.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kel::platform {

struct TimedRead {
  std::uint64_t bytes = 0;
  double seconds = 0;  // the read alone: not the open, the size query or the allocation
};

// Opens `file` without following a link (anything but a regular file is refused), takes
// n = min(size, max_bytes), drops the file's cached pages and times reading exactly n bytes from
// offset 0. None when the file cannot be opened or sized, is empty, or ends or fails before n.
std::optional<TimedRead> timed_cold_read(const std::filesystem::path& file,
                                         std::uint64_t max_bytes);

}  // namespace kel::platform
