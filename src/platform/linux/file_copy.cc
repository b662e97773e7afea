#include "platform/file_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/linux/fs_calls.h"

namespace kel::platform {
namespace {

using linux_calls::errno_code;
using linux_calls::last_error;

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

// Moves every byte from `in` to `out` starting at both descriptors' current offsets. With
// `expected` (the size fstat gave) the copy ends once that much is moved, without a last call to
// find the end: the caller's second fstat tells a file that grew meanwhile.
std::error_code copy_bytes(int in, int out, const CopyChunkCallback& on_chunk,
                           std::uint64_t& copied, std::uint64_t expected = 0) {
  bool use_kernel = true;
  std::unique_ptr<char[]> buffer;
  while (true) {
    if (expected > 0 && copied >= expected) return {};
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


constexpr off_t kSequentialHintBytes = off_t{1} << 20;

// The process's file-creation mask, read once from /proc (asking umask() for it would change it
// for a moment under other threads' feet). Unknown: all bits, so permissions are always set.
mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t value = 0777;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, status)) {
        unsigned parsed = 0;
        if (std::sscanf(line, "Umask: %o", &parsed) == 1) {
          value = static_cast<mode_t>(parsed & 0777);
          break;
        }
      }
      std::fclose(status);
    }
    return value;
  }();
  return mask;
}

// O_NONBLOCK: a FIFO put in a file's place must not hang the open; it is refused after fstat.
constexpr int kSourceOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

FileCopyOutcome failed(std::error_code ec, CopyProblem problem = CopyProblem::none) {
  FileCopyOutcome outcome;
  outcome.error = ec;
  outcome.problem = problem;
  return outcome;
}

// The change time is part of it: a writer can keep the size and put the modification time back
// (touch -r, disk-image tools), but every write moves the change time, which no call sets back.
bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Moves `length` bytes at `offset` of `in` to the same offset of `out`.
std::error_code copy_range(int in, int out, off_t offset, off_t length,
                           const CopyChunkCallback& on_chunk, std::uint64_t& copied) {
  loff_t in_off = offset, out_off = offset;
  std::unique_ptr<char[]> buffer;
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(length, kKernelChunk));
    ssize_t n = buffer ? -1 : ::copy_file_range(in, &in_off, out, &out_off, want, 0);
    if (n < 0 && !buffer) {
      if (errno == EINTR) continue;
      if (!kernel_copy_unsupported(errno)) return last_error();
      buffer = std::make_unique<char[]>(kBufferSize);
    }
    if (buffer) {
      n = ::pread(in, buffer.get(), std::min(want, kBufferSize), in_off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::pwrite(out, buffer.get() + done, std::size_t(n - done), out_off + done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return last_error();
        }
        done += w;
      }
      in_off += n;
      out_off += n;
    }
    if (n == 0) return {};  // the file shrank: the caller sees the changed size
    length -= n;
    copied += static_cast<std::uint64_t>(n);
    if (on_chunk && !on_chunk(copied)) return std::make_error_code(std::errc::operation_canceled);
  }
  return {};
}

// Copies only the data regions of a sparse file; the holes between them stay holes. `copied`
// counts the holes too, as the bytes the new file holds. Unsupported without SEEK_DATA.
std::error_code copy_sparse(int in, int out, off_t size, const CopyChunkCallback& on_chunk,
                            std::uint64_t& copied) {
  off_t position = 0;
  while (position < size) {
    const off_t data = ::lseek(in, position, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole remains
      return last_error();
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    copied += static_cast<std::uint64_t>(data - position);
    if (auto ec = copy_range(in, out, data, hole - data, on_chunk, copied)) return ec;
    position = hole;
  }
  copied += static_cast<std::uint64_t>(size > position ? size - position : 0);
  if (::ftruncate(out, size) != 0) return last_error();
  return {};
}

// Gives the unnamed file open as `fd` the name `name` in `dir`, never over an existing entry.
// The empty-path form needs a capability an ordinary user lacks; the /proc name of the
// descriptor does the same without it. The form that worked is remembered.
int link_unnamed(int fd, int dir, const char* name) {
  static std::atomic<bool> empty_path_refused{false};
  if (!empty_path_refused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    empty_path_refused.store(true, std::memory_order_relaxed);
  }
  char proc_name[40];
  std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc_name, dir, name, AT_SYMLINK_FOLLOW);
}

// Errors with which a file system refuses unnamed files as such (rather than this one file).
bool unnamed_file_unsupported(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

// Copies the file open as `in_fd` (taken over) into the new file `target_name` of `target_dir`.
// `unnamed`: the data goes to an unnamed file first, linked in as `target_name` once complete.
FileCopyOutcome copy_from_descriptor(int in_fd, int target_dir, const char* target_name,
                                     const FileCopyOptions& options, bool unnamed = false) {
  Fd in(in_fd);
  if (in.get() < 0) {
    const int err = errno;
    return failed(errno_code(err),
                  err == ELOOP ? CopyProblem::source_not_regular : CopyProblem::none);
  }
  struct stat before {};
  if (::fstat(in.get(), &before) != 0) return failed(last_error());
  if (!S_ISREG(before.st_mode))
    return failed(errno_code(S_ISDIR(before.st_mode) ? EISDIR : EINVAL),
                  CopyProblem::source_not_regular);
  // Read-ahead as it is serves a small file in one go; only a large one gains from the hint.
  if (before.st_size >= kSequentialHintBytes) ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  FileCopyOutcome outcome;
  // Created with the source's permission bits, which the new file ends with anyway; they are
  // set again afterwards only where the umask took some away or the source's changed.
  const mode_t wanted_mode = before.st_mode & 0777;
  Fd out(unnamed ? ::openat(target_dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, wanted_mode)
                 : ::openat(target_dir, target_name,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, wanted_mode));
  if (out.get() < 0) {
    const int err = errno;
    FileCopyOutcome refused = failed(errno_code(err));
    refused.unnamed_unsupported = unnamed && unnamed_file_unsupported(err);
    return refused;
  }

  const bool sparse = before.st_blocks * 512 < before.st_size;
  std::error_code ec;
  if (sparse) {
    ec = copy_sparse(in.get(), out.get(), before.st_size, options.on_chunk, outcome.bytes_copied);
    if (ec.value() == EINVAL || ec.value() == EOPNOTSUPP) {
      // No SEEK_DATA here: start over with a plain copy.
      outcome.bytes_copied = 0;
      ec = (::ftruncate(out.get(), 0) == 0 && ::lseek(in.get(), 0, SEEK_SET) == 0)
               ? copy_bytes(in.get(), out.get(), options.on_chunk, outcome.bytes_copied)
               : last_error();
    }
  } else {
    ec = copy_bytes(in.get(), out.get(), options.on_chunk, outcome.bytes_copied,
                    static_cast<std::uint64_t>(before.st_size));
  }
  // Read again on the same descriptor: what was copied is the file that was checked.
  struct stat after {};
  if (!ec) {
    if (::fstat(in.get(), &after) != 0) {
      ec = last_error();
    } else if (!same_version(before, after)) {
      ec = std::make_error_code(std::errc::resource_unavailable_try_again);
      outcome.problem = CopyProblem::source_changed;
    }
  }
  if (!ec) {
    outcome.source_size = static_cast<std::uint64_t>(after.st_size);
    // Permission bits are a courtesy: a file system without them still gets the data.
    if ((after.st_mode & 0777) != (wanted_mode & ~process_umask()))
      ::fchmod(out.get(), after.st_mode & 0777);
    const struct timespec times[2] = {{0, UTIME_OMIT}, after.st_mtim};
    if (::futimens(out.get(), times) != 0 && options.require_times) {
      ec = last_error();
      outcome.problem = CopyProblem::times_not_set;
    } else if (unnamed) {
      // No other process can reach a file without a name: it holds exactly what was written.
      outcome.target_size = outcome.bytes_copied;
    } else if (struct stat target_stat{}; ::fstat(out.get(), &target_stat) == 0) {
      outcome.target_size = static_cast<std::uint64_t>(target_stat.st_size);
    } else {
      ec = last_error();
    }
  }
  if (!ec && options.sync && ::fsync(out.get()) != 0) ec = last_error();
  bool named = !unnamed;
  if (!ec && unnamed) {
    if (link_unnamed(out.get(), target_dir, target_name) == 0) {
      named = true;
    } else {
      ec = last_error();
    }
  }
  if (std::error_code close_ec = out.close(); !ec) ec = close_ec;
  if (ec) {
    if (named) ::unlinkat(target_dir, target_name, 0);
    outcome.error = ec;
  }
  return outcome;
}

}  // namespace

FileCopyOutcome copy_to_new_file(const std::filesystem::path& source,
                                 const std::filesystem::path& target,
                                 const FileCopyOptions& options) {
  OpenFolder target_folder(
      ::open(target.has_parent_path() ? target.parent_path().c_str() : ".",
             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_folder.is_open()) return failed(last_error());
  return copy_from_descriptor(::open(source.c_str(), kSourceOpenFlags), target_folder.fd(),
                              target.filename().c_str(), options);
}

FileCopyOutcome copy_to_new_file_at(const OpenFolder& source_folder, std::string_view source_name,
                                    const OpenFolder& target_folder, std::string_view target_name,
                                    const FileCopyOptions& options) {
  const std::string source(source_name), target(target_name);
  return copy_from_descriptor(::openat(source_folder.fd(), source.c_str(), kSourceOpenFlags),
                              target_folder.fd(), target.c_str(), options);
}

FileCopyOutcome copy_to_named_new_file_at(const OpenFolder& source_folder,
                                          std::string_view source_name,
                                          const OpenFolder& target_folder,
                                          std::string_view target_name,
                                          const FileCopyOptions& options) {
  const std::string source(source_name), target(target_name);
  return copy_from_descriptor(::openat(source_folder.fd(), source.c_str(), kSourceOpenFlags),
                              target_folder.fd(), target.c_str(), options, true);
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  return linux_calls::rename_noreplace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

std::error_code sync_directory(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

}  // namespace kel::platform
