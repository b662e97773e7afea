/*
 * Reads, appends to, creates and replaces files by path, handing failures back as std::error_code
 * values taken from errno. The appending functions send their bytes in a single write, while
 * replacing and creating go through a loop that resumes partial writes and remove what they made
 * on failure. PathAppender keeps a descriptor between calls: look_up() compares it with the file
 * now at the path, and the next append() reopens if they differ. The identity functions take
 * device, inode, size and modification time from one stat result.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace kel::platform {
namespace {

// Call this straight after the failing call, since a later library call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (delayed write error) is reported.
  std::error_code close() {
    int fd = fd_;
    // Cleared before the close, so the destructor cannot close the same number again, which
    // another thread may have been given by then.
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

// Writes everything, resuming after interrupts and partial writes.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // With 10 bytes to go and n = 4, the view now starts at the fifth byte and 6 remain for the
    // next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The name lies in the target's own folder because rename() cannot cross file systems. Process id
// and counter keep callers apart: for "a.txt" in process 12, the first call gives
// ".a.txt.12.0.tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& file) {
  static std::atomic<unsigned> counter{0};
  std::string name = "." + file.filename().string() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1)) + ".tmp";
  return file.parent_path() / name;
}

}  // namespace

std::error_code append_to_file(const std::filesystem::path& file, std::string_view bytes) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return last_error();
  while (true) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    // A short write is an error rather than resumed: with O_APPEND the rest would go to the new
    // end of the file, possibly after another writer's bytes.
    if (static_cast<size_t>(n) != bytes.size()) return std::make_error_code(std::errc::io_error);
    break;
  }
  return fd.close();
}

PathAppender::PathAppender(std::filesystem::path file) : file_(std::move(file)) {}

PathAppender::~PathAppender() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns the size of what is at the path, or 0 if lstat fails. Its other result is same_file_:
// false after a rename or deletion, so that append() does not go on writing to the old file.
std::uintmax_t PathAppender::look_up() {
  struct stat st {};
  if (::lstat(file_.c_str(), &st) != 0) {
    same_file_ = false;
    return 0;
  }
  same_file_ = fd_ >= 0 && static_cast<std::uint64_t>(st.st_dev) == dev_ &&
               static_cast<std::uint64_t>(st.st_ino) == ino_;
  return static_cast<std::uintmax_t>(st.st_size);
}

std::error_code PathAppender::append(std::string_view bytes) {
  // Only look_up() notices that the path has changed hands; without calling it first, append()
  // keeps using the descriptor it has.
  if (!same_file_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return last_error();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      std::error_code ec = last_error();
      ::close(fd_);
      // same_file_ is still false here, so the next append() tries the open again, and -1 keeps it
      // from closing this number twice.
      fd_ = -1;
      return ec;
    }
    dev_ = static_cast<std::uint64_t>(st.st_dev);
    ino_ = static_cast<std::uint64_t>(st.st_ino);
    same_file_ = true;
  }
  while (true) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (static_cast<size_t>(n) != bytes.size()) return std::make_error_code(std::errc::io_error);
    return {};
  }
}

// The order matters: the bytes are synced before the rename gives them the final name, so readers
// of `file` find either the old contents or the complete new ones.
std::error_code replace_file_contents(const std::filesystem::path& file, std::string_view bytes,
                                      unsigned mode) {
  const auto tmp = temp_sibling(file);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return last_error();
  std::error_code ec = write_all(fd.get(), bytes);
  if (!ec && ::fsync(fd.get()) != 0) ec = last_error();
  // The close runs even after an earlier failure, but the first error is the one reported.
  if (std::error_code close_ec = fd.close(); !ec) ec = close_ec;
  if (!ec && ::rename(tmp.c_str(), file.c_str()) != 0) ec = last_error();
  if (ec) ::unlink(tmp.c_str());
  return ec;
}

std::error_code write_new_file(const std::filesystem::path& file, std::string_view bytes) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  // An existing file fails here with EEXIST, before the unlink below could remove it.
  if (fd.get() < 0) return last_error();
  std::error_code ec = write_all(fd.get(), bytes);
  if (std::error_code close_ec = fd.close(); !ec) ec = close_ec;
  if (ec) ::unlink(file.c_str());
  return ec;
}

namespace {

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
  id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.regular = S_ISREG(st.st_mode);
  return id;
}

}  // namespace

std::error_code file_identity(const std::filesystem::path& file, FileIdentity& out) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return last_error();
  out = identity_of(st);
  return {};
}

std::error_code read_whole_file(const std::filesystem::path& file, std::string& out,
                                FileIdentity& identity) {
  out.clear();
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  // Taken from the open descriptor, so it describes the file being read even if the path is
  // replaced meanwhile, and before the first read, so it predates the contents.
  identity = identity_of(st);
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // `out` then keeps the part read so far; callers must check the error before using it.
    if (n < 0) return last_error();
    if (n == 0) return {};
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::error_code read_whole_file(const std::filesystem::path& file, std::string& out) {
  FileIdentity unused;
  return read_whole_file(file, out, unused);
}

}  // namespace kel::platform
