#pragma once
// Small system-call helpers shared by the Linux file code: errors as generic-category codes, and
// a rename that never replaces.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#ifndef RENAME_NOREPLACE
#include <linux/fs.h>
#endif

namespace kel::platform::linux_calls {

inline std::error_code errno_code(int err) { return {err, std::generic_category()}; }
inline std::error_code last_error() { return errno_code(errno); }

// Renames `from` (in `from_dir`) to `to` (in `to_dir`) only when nothing exists at `to`:
// std::errc::file_exists otherwise. Atomic where the file system supports it.
inline std::error_code rename_noreplace_at(int from_dir, const char* from, int to_dir,
                                           const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return errno_code(err);
  // File systems without the flag: a hard link refuses an existing name just as atomically.
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    ::unlinkat(from_dir, from, 0);
    return {};
  }
  if (errno == EEXIST) return errno_code(EEXIST);
  // Neither is supported (FAT, some network mounts): check, then rename. The gap between the
  // two is the best such a file system allows.
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return errno_code(EEXIST);
  if (::renameat(from_dir, from, to_dir, to) != 0) return last_error();
  return {};
}

}  // namespace kel::platform::linux_calls
