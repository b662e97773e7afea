#pragma once
// How the scan opens the files whose content it hashes. An interface, so tests can count and
// refuse opens; the system reader opens each file only when it is still the regular file of the
// size the walk saw. Implementations are called from several reader threads at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "platform/scan_files.h"
#include "shared/result.h"

namespace kel::duplicates {

// Why a file is opened: for its samples (the quick key; files up to 128 KiB are then read whole
// for both keys) or for its whole content (the full key).
enum class ReadPurpose { sample, whole };

class ScanFileReader {
 public:
  virtual ~ScanFileReader() = default;
  virtual std::error_code open(const std::filesystem::path& path, std::uint64_t expected_size,
                               ReadPurpose purpose, platform::ReadOnlyFile& out) = 0;
};

// The reader of the real files.
ScanFileReader& system_scan_file_reader();

// Reads at most `buffer.size()` bytes from `offset`; the bytes read (fewer at the end of the
// file, none at or past it), or the system's message. With `cached_only`, only from the page
// cache: `would_wait` is set, and an error returned, where the device would have to be read.
Result<std::span<const std::uint8_t>> read_file_range(platform::ReadOnlyFile& file,
                                                      std::uint64_t offset,
                                                      std::span<std::uint8_t> buffer,
                                                      bool cached_only = false,
                                                      bool* would_wait = nullptr);

}  // namespace kel::duplicates
