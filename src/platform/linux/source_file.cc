/*
 * Opens a regular file without following a final symbolic link, notes its size and modification
 * time, and reads its start into a string. A successful open must come before read_up_to, which
 * otherwise returns a bad descriptor message. Reads pass their own offset, so each call starts
 * again at byte 0.
 */
#include "platform/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kel::platform {

std::string os_error_message(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

SourceFile::SourceFile(SourceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), mtime_sec_(other.mtime_sec_) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    mtime_sec_ = other.mtime_sec_;
  }
  return *this;
}

SourceFile::OpenStatus SourceFile::open(const std::filesystem::path& path, std::string& error) {
  // The previous file is closed first, so a failed reopen leaves the object closed. The error text
  // is set only when the status is failed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Looked at before opening, so a device node is never opened at all (opening some has effects).
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    error = os_error_message(errno);
    return OpenStatus::failed;
  }
  if (!S_ISREG(before.st_mode)) return OpenStatus::not_regular;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // ELOOP here means a link took the name's place after the lstat.
    if (err == ELOOP) return OpenStatus::not_regular;
    error = os_error_message(err);
    return OpenStatus::failed;
  }
  struct stat st {};
  // The name may have been swapped for something else between the two looks.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return OpenStatus::not_regular;
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  mtime_sec_ = st.st_mtim.tv_sec;
  return OpenStatus::opened;
}

// Returns an empty string on success. It reads one byte past limit so the caller can tell a longer
// file from one that fits: limit 10 on a 50-byte file yields 11 bytes.
std::string SourceFile::read_up_to(std::uint64_t limit, std::string& out) const {
  out.clear();
  if (fd_ < 0) return os_error_message(EBADF);
  // Adding 1 to UINT64_MAX would wrap to 0 and read nothing.
  const std::uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
  // size_ only guides the reservation; the loop runs until want or end of file, so growth since
  // open is still read.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, size_ + 1)));
  char buf[1 << 16];
  std::uint64_t offset = 0;
  while (offset < want) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, want - offset));
    ssize_t n = ::pread(fd_, buf, chunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_message(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace kel::platform
