/*
 * Gives kind, size and modification time for a path or for a name inside a folder held open by
 * descriptor; when a system call fails the result is empty.
 */
#include "platform/folder_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel::platform {
namespace {

FileStat to_file_stat(const struct stat& st) {
  FileStat out;
  out.regular = S_ISREG(st.st_mode);
  out.folder = S_ISDIR(st.st_mode);
  // Only a regular file reports its size; a folder or device gives 0, whatever st_size holds.
  out.size = out.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.modified_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return out;
}

}  // namespace

std::optional<FileStat> stat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return to_file_stat(st);
}

FolderHandle::FolderHandle(const std::filesystem::path& dir)
    : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileStat> FolderHandle::stat_child(std::string_view name) const {
  if (fd_ < 0) return std::nullopt;
  // fstatat needs a terminated string, which a string_view does not promise. The name is resolved
  // against the open descriptor, so renaming the folder does not redirect it; flag 0 follows
  // symbolic links.
  std::string n(name);
  struct stat st {};
  if (::fstatat(fd_, n.c_str(), &st, 0) != 0) return std::nullopt;
  return to_file_stat(st);
}

}  // namespace kel::platform
