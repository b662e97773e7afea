/*
 * Lists folders by reading the kernel's directory records directly, with file metadata read only
 * on request. The listing functions all go through read_entries, which appends to `out` without
 * clearing it; list_folder_with_metadata collects the entries first and then spreads the metadata
 * calls over threads. Links are reported as links and not followed. Failures come back as text,
 * and no value means success.
 */
#include "platform/dir_list.h"
#include "platform/folder_beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace kel::platform {
namespace {

// For error 2 this gives "No such file or directory (os error 2)".
std::string os_text(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

// One entry as the kernel hands it out; getdents64 writes these back to back.
struct KernelDirent {
  // Order and widths must match the kernel's record: the name starts at byte 19, after 8 + 8 + 2 +
  // 1, and runs past the declared array to its zero byte.
  std::uint64_t inode;
  std::int64_t next_offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

void take_file_metadata(DirEntry& entry, const struct stat& st) {
  entry.stat_ok = true;
  entry.size = static_cast<std::uint64_t>(st.st_size);
  entry.modified_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  entry.device = static_cast<std::uint64_t>(st.st_dev);
  entry.inode = static_cast<std::uint64_t>(st.st_ino);
  entry.modified_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  entry.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  // st_blocks counts units of 512 bytes whatever the filesystem's block size. A 1048576-byte file
  // with 8 blocks occupies 4096 bytes and is marked sparse.
  entry.sparse = st.st_blocks * 512 < st.st_size;
}

// Reads the entries of the folder open as `fd` (which stays open). Read straight with
// getdents64: a directory stream would first check the descriptor with three calls of its own
// per folder.
int read_entries(int fd, std::vector<DirEntry>& out, bool file_metadata) {
  // One buffer per thread avoids 32 KiB of stack per call. The alignment is needed because records
  // are read in place through a KernelDirent pointer.
  alignas(8) static thread_local char buffer[32768];
  int error = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Entries read before the error stay in `out`.
      error = errno;
      break;
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const auto* de = reinterpret_cast<const KernelDirent*>(buffer + at);
      // The position moves on before the skip below; otherwise "." would be read again forever.
      // `length` includes the padding after the name.
      at += de->length;
      const char* name = de->name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = de->type;
      struct stat st {};
      bool have_stat = false;
      // Some filesystems leave the type unknown, and then only a stat can tell it. If that fails
      // the entry is still listed, as `other`.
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
      // The name must be copied, since the next read overwrites the buffer.
      entry.name = name;
      switch (type) {
        case DT_DIR:
          entry.kind = EntryKind::folder;
          break;
        case DT_REG:
          entry.kind = EntryKind::file;
          if (have_stat) take_file_metadata(entry, st);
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
  return error;
}

// Lists the folder open as `fd`, which it takes over and closes.
std::optional<std::string> list_descriptor(int fd, std::vector<DirEntry>& out,
                                           bool file_metadata) {
  const int error = read_entries(fd, out, file_metadata);
  ::close(fd);
  if (error != 0) return os_text(error);
  return std::nullopt;
}

// Below this many files one thread reads the metadata: starting others would cost more.
constexpr std::size_t kFilesPerExtraThread = 4096;

}  // namespace

// O_NOFOLLOW refuses a link only as the last part of `dir`; links earlier in the path are
// followed.
std::optional<std::string> list_folder(const std::filesystem::path& dir, std::vector<DirEntry>& out,
                                       bool file_metadata) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_text(errno);
  return list_descriptor(fd, out, file_metadata);
}

std::optional<std::string> list_folder_with_metadata(const std::filesystem::path& dir,
                                                     std::vector<DirEntry>& out,
                                                     unsigned threads) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_text(errno);
  // `out` may already hold entries from another folder, whose names must not be looked up under
  // this `fd`.
  const std::size_t first = out.size();
  if (const int error = read_entries(fd, out, false); error != 0) {
    ::close(fd);
    return os_text(error);
  }
  // The files whose metadata is still to read (those of an unknown kind have it already).
  std::vector<DirEntry*> files;
  // The pointers stay valid because `out` does not grow from here on.
  for (std::size_t i = first; i < out.size(); ++i)
    if (out[i].kind == EntryKind::file && !out[i].stat_ok) files.push_back(&out[i]);
  // Slices don't overlap, so each thread writes only its own entries and no lock is needed. A file
  // that has vanished keeps `stat_ok` unset.
  auto read_slice = [fd, &files](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      struct stat st {};
      if (::fstatat(fd, files[i]->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        take_file_metadata(*files[i], st);
    }
  };
  // With 10000 files and 8 threads allowed, 10000 / 4096 gives 2, so one helper starts and each
  // side takes 5000. Below 8192 files, or with `threads` at 0, the calling thread does it all.
  const std::size_t wanted = std::max<std::size_t>(
      1, std::min<std::size_t>(threads, files.size() / kFilesPerExtraThread));
  std::vector<std::thread> helpers;
  // Rounded up so that no file is left over: 8193 files in two slices give 4097 and 4096, with the
  // end cut by std::min.
  const std::size_t per = (files.size() + wanted - 1) / wanted;
  for (std::size_t t = 1; t < wanted; ++t)
    helpers.emplace_back(read_slice, std::min(files.size(), t * per),
                         std::min(files.size(), (t + 1) * per));
  read_slice(0, std::min(files.size(), per));
  // The helpers use `fd` and `files`, so they must finish before the descriptor is closed and the
  // function returns.
  for (auto& h : helpers) h.join();
  ::close(fd);
  return std::nullopt;
}

std::optional<std::string> list_open_folder(const OpenFolder& folder, std::vector<DirEntry>& out,
                                            bool file_metadata) {
  // A fresh descriptor of its own: the listing's offset must not be shared with the caller's.
  int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_text(errno);
  // Closes only the new descriptor; the caller's folder stays open.
  return list_descriptor(fd, out, file_metadata);
}

// For a link this is the time of the link itself, not of its target.
std::optional<int64_t> modified_seconds(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// A link to a folder is not a real directory here, and a path that can't be read also gives false.
bool is_real_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kel::platform
