#include "platform/file_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#ifndef RENAME_NOREPLACE
#include <linux/fs.h>
#endif

namespace kel::platform {
namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closing is where some file systems (NFS, CIFS) report a failed delayed write.
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

// Large enough that the syscall count does not matter, small enough that the per-chunk
// callback (progress, cancellation) is heard several times a second on slow media.
constexpr std::size_t kKernelChunk = std::size_t{8} << 20;
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

// The kernel copy is refused for reasons that say nothing about the data (file systems that
// cannot do it, across devices on older kernels); reads and writes still work then.
bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF ||
         err == ETXTBSY;
}

std::error_code write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Moves every byte from `in` to `out` starting at both descriptors' current offsets.
std::error_code copy_bytes(int in, int out, const CopyChunkCallback& on_chunk,
                           std::uint64_t& copied) {
  bool use_kernel = true;
  std::unique_ptr<char[]> buffer;
  while (true) {
    ssize_t n = 0;
    if (use_kernel) {
      n = ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (!kernel_copy_unsupported(errno)) return last_error();
        use_kernel = false;
        continue;
      }
      // Some files (procfs, certain FUSE mounts) claim no data to the kernel copy but give it to
      // read(); an empty first answer is checked the slow way.
      if (n == 0 && copied == 0) {
        use_kernel = false;
        continue;
      }
    } else {
      if (!buffer) buffer = std::make_unique<char[]>(kBufferSize);
      n = ::read(in, buffer.get(), kBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n > 0) {
        if (auto ec = write_all(out, buffer.get(), static_cast<std::size_t>(n))) return ec;
      }
    }
    if (n == 0) return {};
    copied += static_cast<std::uint64_t>(n);
    if (on_chunk && !on_chunk(copied)) return std::make_error_code(std::errc::operation_canceled);
  }
}

}  // namespace

FileCopyOutcome copy_to_new_file(const std::filesystem::path& source,
                                 const std::filesystem::path& target,
                                 const FileCopyOptions& options) {
  FileCopyOutcome outcome;
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    outcome.error = last_error();
    return outcome;
  }
  struct stat source_stat {};
  if (::fstat(in.get(), &source_stat) != 0) {
    outcome.error = last_error();
    return outcome;
  }
  if (S_ISDIR(source_stat.st_mode)) {
    outcome.error = errno_code(EISDIR);
    return outcome;
  }
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    outcome.error = last_error();
    return outcome;
  }

  std::error_code ec = copy_bytes(in.get(), out.get(), options.on_chunk, outcome.bytes_copied);
  if (!ec) {
    if (::fstat(in.get(), &source_stat) == 0) {
      outcome.source_size = static_cast<std::uint64_t>(source_stat.st_size);
      // Permission bits and time are a courtesy: a file system without them still gets the data.
      ::fchmod(out.get(), source_stat.st_mode & 0777);
      const struct timespec times[2] = {{0, UTIME_OMIT}, source_stat.st_mtim};
      ::futimens(out.get(), times);
    }
    struct stat target_stat {};
    if (::fstat(out.get(), &target_stat) == 0) {
      outcome.target_size = static_cast<std::uint64_t>(target_stat.st_size);
    } else {
      ec = last_error();
    }
  }
  if (!ec && options.sync && ::fsync(out.get()) != 0) ec = last_error();
  if (std::error_code close_ec = out.close(); !ec) ec = close_ec;
  if (ec) {
    ::unlink(target.c_str());
    outcome.error = ec;
  }
  return outcome;
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return errno_code(err);

  // File systems without the flag: a hard link refuses an existing name just as atomically.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno == EEXIST) return errno_code(EEXIST);
  // Neither is supported (FAT, some network mounts): check, then rename. The gap between the
  // two is the best such a file system allows.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return errno_code(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code sync_directory(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

}  // namespace kel::platform
