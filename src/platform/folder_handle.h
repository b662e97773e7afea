#pragma once
// Folder walks that cost as few metadata calls as the file system allows: entry kinds straight
// from the directory entries, and metadata of a folder's children read relative to the open
// folder. Listings never follow symbolic links; a link is reported as a link.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_list.h"

namespace kel::platform {

// Appends the entries of `dir` (without "." and "..") in directory order, their kinds taken from
// the directory entries. With `file_metadata`, each regular file's size and time are read with
// one call relative to the open folder; without it, metadata is read only for entries whose kind
// the directory does not report. Never follows links. Returns the system's error text in the
// form "message (os error N)" when the folder cannot be opened or read.
std::optional<std::string> list_folder(const std::filesystem::path& dir, std::vector<DirEntry>& out,
                                       bool file_metadata);

struct FileStat {
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;  // seconds since 1970, rounded down
  bool regular = false;
  bool folder = false;
};

// Metadata of `path`, following links. Nothing when it cannot be read.
std::optional<FileStat> stat_path(const std::filesystem::path& path);

// An open folder whose children can be looked up by name with one call each. Closed on
// destruction. A handle that failed to open answers nothing.
class FolderHandle {
 public:
  explicit FolderHandle(const std::filesystem::path& dir);
  ~FolderHandle();
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Metadata of the child `name`, following links; nothing when missing or unreadable.
  std::optional<FileStat> stat_child(std::string_view name) const;

 private:
  int fd_ = -1;
};

}  // namespace kel::platform
