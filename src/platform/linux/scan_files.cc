/*
 * Wraps Linux file calls: a move-only handle that reads a regular file at given offsets, a writer
 * that fills a temporary file beside its target and renames it into place, and queries about
 * devices, mounts and file identity. Both handle types mark a closed descriptor with -1 and close
 * what they own on destruction. The writer runs in the order open, write as often as needed,
 * commit. Its first error stays in failed_ until the next open and is returned by later calls.
 * Dropped before commit, it deletes the temporary file and leaves the target untouched.
 */
#include "platform/scan_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kel::platform {
namespace {

// Reads errno, so call it straight after the failed call; a close in between could overwrite the
// value.
std::error_code last_error() { return {errno, std::generic_category()}; }

bool is_network_magic(long type) {
  // Where long has 32 bits, a magic such as 0xFF534D42 arrives negative; the unsigned cast lets it
  // match its label.
  switch (static_cast<unsigned long>(type)) {
    case 0x6969:      // NFS
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x517B:      // SMB
    case 0x65735546:  // FUSE (sshfs, gvfs, davfs ...)
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x73757245:  // CODA
    case 0x564C:      // NCP
      return true;
    default:
      return false;
  }
}

// 1 when the block device's queue says it spins; nothing when it cannot be told.
std::optional<bool> block_device_rotational(std::uint64_t device) {
  unsigned maj = major(static_cast<dev_t>(device));
  unsigned min = minor(static_cast<dev_t>(device));
  if (maj == 0) return std::nullopt;  // no block device behind it (tmpfs, btrfs subvolume, ...)
  // The kernel follows the 8:1 link before applying "..", so the second path lands in the folder
  // of the disk that holds the partition.
  std::string base = "/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min);
  // A partition keeps its queue in the whole disk's folder, one level up.
  for (const char* rel : {"/queue/rotational", "/../queue/rotational"}) {
    std::ifstream in(base + rel);
    int value = 0;
    if (in >> value) return value != 0;
  }
  return std::nullopt;
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Touches out only on success. A size other than expected_size is refused as invalid_argument, so
// a file that has grown or shrunk since it was measured is not read.
std::error_code ReadOnlyFile::open(const std::filesystem::path& path, std::uint64_t expected_size,
                                   ReadOnlyFile& out) {
  // O_NONBLOCK keeps a FIFO from stalling the open until a writer appears; O_NOFOLLOW rejects a
  // link in the last path component only.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto ec = last_error();
    ::close(fd);
    return ec;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected_size) {
    ::close(fd);
    return std::make_error_code(std::errc::invalid_argument);
  }
  // Assigning an empty handle closes whatever out held before.
  out = ReadOnlyFile();
  out.fd_ = fd;
  return {};
}

// Loops because preadv2 may return fewer bytes than asked. Success with got below n means end of
// file: asking 100 bytes with 60 left reads 60, then 0, and stops. With cached_only, data not at
// hand in memory ends the call with an error instead of waiting for the disk; got still counts the
// bytes already placed in buffer.
std::error_code ReadOnlyFile::read_at(std::uint64_t offset, void* buffer, std::size_t n,
                                      std::size_t& got, bool cached_only) {
  got = 0;
  auto* p = static_cast<char*>(buffer);
  while (got < n) {
    iovec iov{p + got, n - got};
    ssize_t r =
        ::preadv2(fd_, &iov, 1, static_cast<off_t>(offset + got), cached_only ? RWF_NOWAIT : 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return {};
}

void ReadOnlyFile::advise_sequential() {
  if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

ReplacingFile::~ReplacingFile() { discard(); }

// Does nothing once fd_ is -1, which is why the destructor is harmless after a commit.
void ReplacingFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
}

std::error_code ReplacingFile::open(const std::filesystem::path& file) {
  static std::atomic<unsigned long> counter{0};
  discard();
  failed_.clear();
  file_ = file;
  temp_ = file;
  // Process id and counter keep names apart between processes and between writers in one process:
  // "a.idx" becomes "a.idx.812-3.tmp". Staying in the target's folder keeps the later rename
  // within one file system.
  temp_ += "." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) failed_ = last_error();
  return failed_;
}

std::error_code ReplacingFile::write(std::string_view bytes) {
  if (!failed_ && fd_ < 0) failed_ = std::make_error_code(std::errc::bad_file_descriptor);
  std::size_t done = 0;
  while (!failed_ && done < bytes.size()) {
    ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      failed_ = last_error();
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (failed_) discard();
  return failed_;
}

std::error_code ReplacingFile::commit() {
  if (!failed_ && fd_ < 0) failed_ = std::make_error_code(std::errc::bad_file_descriptor);
  if (failed_) return failed_;
  const int fd = fd_;
  // Cleared before close, since Linux releases the descriptor even when close reports an error,
  // and a second close could hit another file's.
  fd_ = -1;
  if (::close(fd) != 0) failed_ = last_error();
  // A delayed write error may surface only at close, so the rename waits for its result and the
  // old file survives.
  if (!failed_ && ::rename(temp_.c_str(), file_.c_str()) != 0) failed_ = last_error();
  if (failed_) ::unlink(temp_.c_str());
  return failed_;
}

std::error_code write_file_replacing(const std::filesystem::path& file, std::string_view bytes) {
  ReplacingFile out;
  if (auto ec = out.open(file)) return ec;
  if (auto ec = out.write(bytes)) return ec;
  return out.commit();
}

bool is_replacing_temp_name(std::string_view name, std::string_view file_name) {
  // The 5 covers the dot and ".tmp", so at least one character must lie between them:
  // "a.idx.812-3.tmp" matches "a.idx", "a.idx.tmp" does not.
  return name.size() > file_name.size() + 5 && name.substr(0, file_name.size()) == file_name &&
         name[file_name.size()] == '.' && name.substr(name.size() - 4) == ".tmp";
}

// One reader for network file systems and spinning disks; six otherwise, including when neither
// question can be answered.
unsigned reader_threads_for_device(const std::filesystem::path& folder_on_device,
                                   std::uint64_t device) {
  struct statfs fs {};
  if (::statfs(folder_on_device.c_str(), &fs) == 0 && is_network_magic(fs.f_type)) return 1;
  if (block_device_rotational(device).value_or(false)) return 1;
  return 6;
}

// Relative values are ignored as if unset; the result is an empty path when neither variable is
// absolute.
std::filesystem::path user_trash_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') return std::filesystem::path(data_home) / "Trash";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".local/share/Trash";
  return {};
}

bool is_mount_root(const std::filesystem::path& dir) {
  struct stat self {};
  struct stat parent {};
  if (::lstat(dir.c_str(), &self) != 0) return false;
  std::filesystem::path up = dir / "..";
  if (::lstat(up.c_str(), &parent) != 0) return false;
  // A different device means a mount boundary. The inode test catches "/", whose ".." is itself.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  // lstat describes a symbolic link itself, so a link has both regular and folder false.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modified_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  id.regular = S_ISREG(st.st_mode);
  id.folder = S_ISDIR(st.st_mode);
  return id;
}

}  // namespace kel::platform
