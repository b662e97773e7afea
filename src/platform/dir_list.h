#pragma once
// Reading one folder quickly: names with their kind from the directory entry, and for regular files
// size and modification time from fstatat relative to the open folder when asked for. Never follows
// symbolic links: a link is reported as a link, whatever it points at.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kel::platform {

enum class EntryKind { folder, file, symlink, other };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::other;
  uint64_t size = 0;         // regular files only
  int64_t modified_sec = 0;  // regular files only (seconds since 1970, may be negative)
  bool stat_ok = false;      // false when a regular file's metadata could not be read
  uint64_t device = 0;       // st_dev and st_ino, where the metadata was read
  uint64_t inode = 0;
  uint32_t modified_nsec = 0;  // regular files only: the time's nanoseconds
  uint32_t mode = 0;           // regular files only: the permission bits
  bool sparse = false;         // regular files only: fewer blocks than its size takes
};

// Appends the entries of `dir` (without "." and "..") in directory order, their kinds taken from
// the directory entries. With `file_metadata`, each regular file's size and time are read with
// one call relative to the open folder; without it, metadata is read only for entries whose kind
// the directory does not report. Never follows links. Returns the system's error text in the
// form "message (os error N)" when the folder cannot be opened or read.
std::optional<std::string> list_folder(const std::filesystem::path& dir, std::vector<DirEntry>& out,
                                       bool file_metadata);

// list_folder with `file_metadata`, the files' metadata read by up to `threads` threads at once
// (for a large folder on a device that answers several readers at a time).
std::optional<std::string> list_folder_with_metadata(const std::filesystem::path& dir,
                                                     std::vector<DirEntry>& out,
                                                     unsigned threads);

// Last modification time of a path itself (links not followed), seconds since 1970.
std::optional<int64_t> modified_seconds(const std::filesystem::path& path);

// Whether the path is a folder itself (links not followed).
bool is_real_directory(const std::filesystem::path& path);

}  // namespace kel::platform
