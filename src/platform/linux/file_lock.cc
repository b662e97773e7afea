/*
 * Provides advisory locks whose lifetime is that of an open descriptor, so destroying the owning
 * object releases them. FileLock takes a flock on a whole lock file without waiting, or on a
 * folder with waiting. ByteLockFile instead locks single bytes of a regular file with
 * open-file-description locks, which lets one file carry many independent locks.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kel::platform {

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

std::unique_ptr<FileLock> FileLock::try_acquire(const std::filesystem::path& path,
                                                std::string& error) {
  error.clear();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close() may change errno.
    int e = errno;
    ::close(fd);
    // A null result with an empty `error` means that someone else holds the lock; other failures
    // carry a message.
    if (e != EWOULDBLOCK) error = std::strerror(e);
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

ByteLockFile::~ByteLockFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<ByteLockFile> ByteLockFile::open(const OpenFolder& folder, std::string_view name,
                                                 bool create, std::error_code& error) {
  const std::string n(name);
  // Without `create` the descriptor is read-only, which is enough for shared locks; an exclusive
  // try_lock() on it fails with EBADF.
  const int flags = create ? (O_RDWR | O_CREAT) : O_RDONLY;
  const int fd = ::openat(folder.fd(), n.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          0666);
  if (fd < 0) {
    error = {errno, std::generic_category()};
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  error.clear();
  return std::unique_ptr<ByteLockFile>(new ByteLockFile(fd));
}

std::error_code ByteLockFile::try_lock(std::uint64_t offset, bool exclusive) {
  // Zeroed because open-file-description locks require l_pid to be 0.
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd_, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno == EACCES || errno == EAGAIN)
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  return {errno, std::generic_category()};
}

// Asks whether a write lock would fit, since that conflicts with both shared and exclusive locks.
// Locks taken through this same descriptor do not count, and a failed query answers false.
bool ByteLockFile::held_elsewhere(std::uint64_t offset) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd_, F_OFD_GETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 && lock.l_type != F_UNLCK;
}

std::unique_ptr<FileLock> FileLock::lock_folder(const std::filesystem::path& dir, bool exclusive,
                                                std::string& error) {
  error.clear();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  int rc;
  do {
    // No LOCK_NB here: the call blocks until the folder's lock is free.
    rc = ::flock(fd, exclusive ? LOCK_EX : LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

}  // namespace kel::platform
