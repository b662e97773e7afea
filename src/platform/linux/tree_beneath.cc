/*
 * Works on entries by name relative to an open folder's descriptor, so renaming or swapping a
 * folder further up the path does not redirect an operation. Removal opens a child folder without
 * following links, lists it, and passes the opened child down as the next parent. Most failures
 * come back as error codes, but setting a time reports nothing and the folder comparison answers
 * false.
 */
#include "platform/tree_beneath.h"

#include <dirent.h>

#include <string>
#include <vector>

#include "platform/linux/fs_calls.h"

namespace kel::platform {
namespace {

using linux_calls::errno_code;
using linux_calls::last_error;

}  // namespace

std::error_code open_child_folder(const OpenFolder& parent, std::string_view name,
                                  OpenFolder& out) {
  const std::string n(name);
  const int fd = ::openat(parent.fd(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because the fstatat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // Opening a link with these flags can give either code, so a second look settles it: ELOOP for
    // a link, ENOTDIR otherwise.
    if ((err == ENOTDIR || err == ELOOP) &&
        ::fstatat(parent.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return errno_code(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
    return errno_code(err);
  }
  out = OpenFolder(fd);
  return {};
}

std::error_code make_child_folder(const OpenFolder& parent, std::string_view name) {
  const std::string n(name);
  if (::mkdirat(parent.fd(), n.c_str(), 0777) != 0) return last_error();
  return {};
}

std::error_code copy_link_at(const OpenFolder& from, std::string_view from_name,
                             const OpenFolder& to, std::string_view to_name) {
  const std::string src(from_name), dst(to_name);
  struct stat st {};
  if (::fstatat(from.fd(), src.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (!S_ISLNK(st.st_mode)) return errno_code(EINVAL);
  // The spare byte shows whether the text fitted: for a size of 10 the buffer holds 11, and
  // reading 10 ends the loop. A full buffer may mean cut text, so it is doubled and read again.
  std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  for (;;) {
    const ssize_t n = ::readlinkat(from.fd(), src.c_str(), text.data(), text.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      break;
    }
    text.resize(text.size() * 2);
  }
  // readlinkat writes no terminator, and symlinkat needs one.
  text.push_back('\0');
  if (::symlinkat(text.data(), to.fd(), dst.c_str()) != 0) return last_error();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(to.fd(), dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return {};
}

void set_modified_at(const OpenFolder& parent, std::string_view name, std::int64_t seconds,
                     std::int64_t nanoseconds) {
  const std::string n(name);
  struct timespec times[2] = {};
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  ::utimensat(parent.fd(), n.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// An entry that is already gone counts as removed. The first other failure ends the walk, leaving
// whatever was not yet deleted.
std::error_code remove_tree_at(const OpenFolder& parent, std::string_view name) {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(parent.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::error_code() : last_error();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent.fd(), n.c_str(), 0) != 0 && errno != ENOENT) return last_error();
    return {};
  }
  OpenFolder folder;
  if (auto ec = open_child_folder(parent, name, folder)) return ec;
  std::vector<DirEntry> entries;
  if (auto error = list_open_folder(folder, entries, false)) return errno_code(EIO);
  for (const DirEntry& entry : entries)
    if (auto ec = remove_tree_at(folder, entry.name)) return ec;
  // Fails if something was added to the folder after it was listed.
  if (::unlinkat(parent.fd(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
  return {};
}

bool path_is_open_folder(const std::filesystem::path& path, const OpenFolder& folder) {
  struct stat by_path {
  }, by_fd{};
  if (::stat(path.c_str(), &by_path) != 0 || ::fstat(folder.fd(), &by_fd) != 0) return false;
  // Inode numbers are unique only within one device, so both must match.
  return by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

}  // namespace kel::platform
