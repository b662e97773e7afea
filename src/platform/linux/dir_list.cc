#include "platform/dir_list.h"
#include "platform/folder_beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kel::platform {
namespace {

std::string os_text(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

// One entry as the kernel hands it out; getdents64 writes these back to back.
struct KernelDirent {
  std::uint64_t inode;
  std::int64_t next_offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Lists the folder open as `fd`, which it takes over and closes. Read straight with getdents64:
// a directory stream would first check the descriptor with three calls of its own per folder.
std::optional<std::string> list_descriptor(int fd, std::vector<DirEntry>& out,
                                           bool file_metadata) {
  alignas(8) static thread_local char buffer[32768];
  int error = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const auto* de = reinterpret_cast<const KernelDirent*>(buffer + at);
      at += de->length;
      const char* name = de->name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = de->type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN || (type == DT_REG && file_metadata)) {
        have_stat = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (type == DT_UNKNOWN && have_stat) {
          if (S_ISDIR(st.st_mode))
            type = DT_DIR;
          else if (S_ISREG(st.st_mode))
            type = DT_REG;
          else if (S_ISLNK(st.st_mode))
            type = DT_LNK;
        }
      }
      DirEntry entry;
      entry.name = name;
      switch (type) {
        case DT_DIR:
          entry.kind = EntryKind::folder;
          break;
        case DT_REG:
          entry.kind = EntryKind::file;
          entry.stat_ok = have_stat;
          if (have_stat) {
            entry.size = static_cast<std::uint64_t>(st.st_size);
            entry.modified_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
            entry.device = static_cast<std::uint64_t>(st.st_dev);
            entry.inode = static_cast<std::uint64_t>(st.st_ino);
            entry.modified_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
            entry.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
            entry.sparse = st.st_blocks * 512 < st.st_size;
          }
          break;
        case DT_LNK:
          entry.kind = EntryKind::symlink;
          break;
        default:
          entry.kind = EntryKind::other;
          break;
      }
      out.push_back(std::move(entry));
    }
  }
  ::close(fd);
  if (error != 0) return os_text(error);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> list_folder(const std::filesystem::path& dir, std::vector<DirEntry>& out,
                                       bool file_metadata) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_text(errno);
  return list_descriptor(fd, out, file_metadata);
}

std::optional<std::string> list_open_folder(const OpenFolder& folder, std::vector<DirEntry>& out,
                                            bool file_metadata) {
  // A fresh descriptor of its own: the listing's offset must not be shared with the caller's.
  int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_text(errno);
  return list_descriptor(fd, out, file_metadata);
}

std::optional<int64_t> modified_seconds(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

bool is_real_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kel::platform
