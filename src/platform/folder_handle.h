#pragma once
// Metadata lookups that cost one call each: a path, or a child of a folder kept open. Folder
// listings are in platform/dir_list.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_list.h"

namespace kel::platform {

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
