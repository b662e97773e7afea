#pragma once
// Copying one file's bytes into a fresh file, and the renames that put such a file in place.
// Errors are the system's error numbers (generic category), so callers can both show and
// classify them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

namespace kel::platform {

// The file system's limits on this platform: a name (one path component) may hold at most
// kMaxNameBytes bytes, and a whole path must stay below kMaxPathBytes bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 4096;

// Called after every chunk with the bytes copied so far. Returning false abandons the copy,
// which then fails with std::errc::operation_canceled.
using CopyChunkCallback = std::function<bool(std::uint64_t copied_so_far)>;

struct FileCopyOptions {
  // Flush the new file's data to the device before returning. Worth its cost when the copy is
  // about to take the place of a file whose content must not be lost.
  bool sync = false;
  CopyChunkCallback on_chunk;
};

struct FileCopyOutcome {
  std::error_code error;           // empty when the copy succeeded
  std::uint64_t bytes_copied = 0;  // bytes moved into the new file
  std::uint64_t source_size = 0;   // the source's size when the copy ended
  std::uint64_t target_size = 0;   // the new file's size as the file system reports it
};

// Copies the bytes of `source` (links followed) into a new file `target`, which is created and
// must not exist yet: nothing is ever overwritten. Moves the data in the kernel where the file
// systems allow it (copy_file_range), else by reads and writes. The new file gets the source's
// permission bits and last-write time; failing to set the time does not fail the copy. On any
// failure the new file is removed again.
FileCopyOutcome copy_to_new_file(const std::filesystem::path& source,
                                 const std::filesystem::path& target,
                                 const FileCopyOptions& options = {});

// Renames `from` to `to` only when nothing exists at `to`; std::errc::file_exists otherwise.
// Atomic where the file system supports it; never replaces an existing entry.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Flushes a folder's entries (names created, renamed or removed) to the device.
std::error_code sync_directory(const std::filesystem::path& folder);

}  // namespace kel::platform
