#include "platform/confined_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kel::platform {

std::error_code open_regular_file(const ConfinedRoot& root, std::string_view rel, UniqueFd& out,
                                  ConfinedStat& st) {
  UniqueFd fd;
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  if (auto ec = root.open_at(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd)) return ec;
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return {errno, std::generic_category()};
  if (!S_ISREG(info.st_mode))
    return {S_ISDIR(info.st_mode) ? EISDIR : EINVAL, std::generic_category()};
  // Reads of a regular file never block anyway; the flag goes so that sendfile behaves plainly.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  st = ConfinedStat{};
  st.regular = true;
  st.size = static_cast<std::uint64_t>(info.st_size);
  st.modified_sec = info.st_mtim.tv_sec;
  st.modified_nsec = info.st_mtim.tv_nsec;
  out = std::move(fd);
  return {};
}

long read_file_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

}  // namespace kel::platform
