#pragma once
// Copying one file's bytes into a fresh file, and the renames that put such a file in place.
// Errors are the system's error numbers (generic category), so callers can both show and
// classify them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "platform/folder_beneath.h"

namespace kel::platform {

// The file system's limits on this platform: a name (one path component) may hold at most
// kMaxNameBytes bytes, and a whole path must stay below kMaxPathBytes bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 4096;

// Called after every chunk with the bytes copied so far. Returning false abandons the copy,
// which then fails with std::errc::operation_canceled.
using CopyChunkCallback = std::function<bool(std::uint64_t copied_so_far)>;

// A source file as a listing read it.
struct ListedSource {
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;
  std::uint32_t modified_nsec = 0;
  std::uint32_t mode = 0;  // permission bits
  bool sparse = false;
};

struct FileCopyOptions {
  // Flush the new file's data to the device before returning. Worth its cost when the copy is
  // about to take the place of a file whose content must not be lost.
  bool sync = false;
  CopyChunkCallback on_chunk;
  // A time the target refuses fails the copy (CopyProblem::times_not_set). Without it the time is
  // a courtesy like the permission bits.
  bool require_times = false;
};

// Failures that are about the source rather than the system call that met them.
enum class CopyProblem {
  none,
  source_not_regular,  // a link, folder, FIFO, socket or device: never opened for copying
  source_changed,      // its size, time or change time moved while it was copied: discarded
  times_not_set,       // the new file's file system refused its modification time: discarded
};

struct FileCopyOutcome {
  std::error_code error;           // empty when the copy succeeded
  CopyProblem problem = CopyProblem::none;  // set together with `error`
  std::uint64_t bytes_copied = 0;           // bytes moved into the new file
  std::uint64_t source_size = 0;            // the source's size when the copy ended
  std::uint64_t target_size = 0;            // the new file's size as the file system reports it
  // copy_to_named_new_file_at only: the target's file system has no unnamed files; nothing was
  // copied and a named temporary file is the way.
  bool unnamed_unsupported = false;
};

// Copies the bytes of the regular file `source` into a new file `target`, which is created and
// must not exist yet: nothing is ever overwritten. The source is opened without following a
// link and used only when the open descriptor is a regular file (a link, FIFO, socket or device
// is CopyProblem::source_not_regular). Its size, modification time and change time are read on
// the open descriptor before and after the copy: when they differ the copy is discarded
// (CopyProblem::source_changed). Moves the data in the kernel where the file systems allow it
// (copy_file_range), else by reads and writes; the holes of a sparse file stay holes. The new
// file gets the source's permission bits and last-write time (see require_times). On any
// failure the new file is removed.
FileCopyOutcome copy_to_new_file(const std::filesystem::path& source,
                                 const std::filesystem::path& target,
                                 const FileCopyOptions& options = {});

// The same between open folders: `source_name` in `source_folder` into the new file
// `target_name` in `target_folder`.
FileCopyOutcome copy_to_new_file_at(const OpenFolder& source_folder, std::string_view source_name,
                                    const OpenFolder& target_folder, std::string_view target_name,
                                    const FileCopyOptions& options = {});

// The same, but the file gets its name only once complete: the bytes go to an unnamed file of
// `target_folder` (O_TMPFILE), which is then linked in as `target_name`, never over an existing
// entry (std::errc::file_exists). A crash leaves nothing behind, and the new file needs neither
// a temporary name nor a rename. Where the file system refuses unnamed files the outcome has
// `unnamed_unsupported` set.
FileCopyOutcome copy_to_named_new_file_at(const OpenFolder& source_folder,
                                          std::string_view source_name,
                                          const OpenFolder& target_folder,
                                          std::string_view target_name,
                                          const FileCopyOptions& options = {});

// Renames `from` to `to` only when nothing exists at `to`; std::errc::file_exists otherwise.
// Atomic where the file system supports it; never replaces an existing entry.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Flushes a folder's entries (names created, renamed or removed) to the device.
std::error_code sync_directory(const std::filesystem::path& folder);

}  // namespace kel::platform
