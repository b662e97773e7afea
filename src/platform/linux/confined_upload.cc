/*
 * Receives an upload into a file that does not show under its final name until it is complete.
 * begin opens an unnamed file in the target folder, or a hidden named one where the filesystem
 * can't do that; write appends to it and commit flushes it and renames it into place. An empty
 * `temp_name_` means the file has no name yet and disappears when its descriptor closes, while a
 * set one is removed by the destructor unless commit succeeded. The order is begin, any number of
 * writes, then one successful commit.
 */
#include "platform/confined_upload.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/volumes.h"

namespace kel::platform {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

std::string random_temp_name() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness only: O_EXCL refuses a clash, and the caller reports it.
    auto now = static_cast<unsigned long long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(bytes);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(now >>= 3);
  }
  std::string name = ".kelvorant-upload-";
  // Two digits and the terminator that snprintf adds; eight bytes give 16 digits.
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  return name + ".tmp";
}

}  // namespace

std::error_code ConfinedUpload::begin(const ConfinedRoot& root, std::string_view rel,
                                      std::optional<std::uint64_t> expected_size,
                                      std::unique_ptr<ConfinedUpload>& out) {
  // Cleared first, so after any failure the caller holds null and not an earlier upload.
  out.reset();
  if (rel.empty()) return errno_code(EPERM);
  // A shared disk that is not mounted leaves an empty folder on the disk below: nothing lands
  // there.
  if (disk_missing_at(root.path())) return errno_code(ENOMEDIUM);
  auto slash = rel.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
  std::unique_ptr<ConfinedUpload> up(new ConfinedUpload());
  up->name_ = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (up->name_.empty()) return errno_code(EINVAL);
  if (auto ec = root.open_at(folder, O_RDONLY | O_DIRECTORY, up->folder_)) return ec;

  // The product is taken in 128 bits so that it can't wrap. With 1000 free blocks of 4096 bytes,
  // 4096000 bytes are available and an expected 5000000 gives ENOSPC. Nothing is reserved, so
  // write can still run out of space. If fstatvfs fails, the check is skipped.
  if (expected_size) {
    struct statvfs vfs{};
    if (::fstatvfs(up->folder_.get(), &vfs) == 0 &&
        static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize < *expected_size)
      return errno_code(ENOSPC);
  }

  // O_EXCL is left out on purpose here: with O_TMPFILE it would forbid the linkat in commit.
  int fd = ::openat(up->folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    up->temp_name_ = random_temp_name();
    fd = ::openat(up->folder_.get(), up->temp_name_.c_str(),
                  O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
    // This open created nothing, and after a clash the name belongs to another file, so the
    // destructor must not remove it.
    if (fd < 0) up->temp_name_.clear();
  }
  if (fd < 0) return last_error();
  up->file_.reset(fd);
  out = std::move(up);
  return {};
}

ConfinedUpload::~ConfinedUpload() {
  if (!committed_ && !temp_name_.empty() && folder_.valid())
    ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
}

// `written_` counts what the kernel accepted, including the part before a later failure.
std::error_code ConfinedUpload::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

// The data is flushed before the rename, so the final name is not given to contents still waiting
// to be written. If the rename fails, `temp_name_` stays set and another call goes straight to the
// rename.
std::error_code ConfinedUpload::commit() {
  if (committed_) return errno_code(EINVAL);
  if (::fdatasync(file_.get()) != 0) return last_error();
  if (temp_name_.empty()) {
    // The unnamed file gets a hidden sibling name first: rename is what replaces atomically.
    std::string proc = "/proc/self/fd/" + std::to_string(file_.get());
    for (int attempt = 0; attempt < 4 && temp_name_.empty(); ++attempt) {
      std::string candidate = random_temp_name();
      // linkat never replaces an existing file, so a clash gives EEXIST and a new name is tried.
      // AT_SYMLINK_FOLLOW is needed to link the open file and not the /proc entry that points to
      // it.
      if (::linkat(AT_FDCWD, proc.c_str(), folder_.get(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
        temp_name_ = candidate;
      else if (errno != EEXIST)
        return last_error();
    }
    if (temp_name_.empty()) return errno_code(EEXIST);
  }
  if (::renameat(folder_.get(), temp_name_.c_str(), folder_.get(), name_.c_str()) != 0)
    return last_error();  // the destructor removes the sibling
  committed_ = true;
  file_.reset();
  return {};
}

}  // namespace kel::platform
