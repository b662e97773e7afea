/*
 * Asks statvfs how many bytes an unprivileged user may still write on the file system holding a
 * path; failure gives nullopt.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace kel::platform {

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace kel::platform
