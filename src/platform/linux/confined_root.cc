/*
 * Runs file operations on paths relative to one root folder that is held open as a descriptor.
 * Whole paths are resolved by open_at, where the kernel itself refuses a lookup that leaves the
 * root. Operations that make, rename, copy or remove an entry resolve its parent through
 * open_parent and then act on the last name with an *at call, so a link in that place is handled
 * as a link and not followed. Trees are removed and copied from descriptor to descriptor, one
 * level at a time. Failures come back as errno values, which callers can compare with codes such
 * as EXDEV.
 */
#include "platform/confined_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/volumes.h"

namespace kel::platform {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

// The kernel rejects a mode that is not zero unless the call can create a file, so `mode` is
// dropped for plain opens.
int openat2_beneath(int dirfd, const char* path, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // O_TMPFILE carries the O_DIRECTORY bit, so it is tested whole.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  // An absolute path, or a ".." or link that steps above `dirfd`, fails with EXDEV. From the root,
  // "a/../b" is accepted and "a/../../b" is refused. Links that stay beneath are still followed.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    // EAGAIN: a rename raced with the lookup; the kernel asks for a retry.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<int>(fd);
  }
}

// An empty path means the root itself, but the kernel answers ENOENT to an empty string, so "."
// takes its place.
std::string rel_or_dot(std::string_view rel) { return rel.empty() ? "." : std::string(rel); }

ConfinedStat to_stat(const struct stat& st) {
  ConfinedStat out;
  out.folder = S_ISDIR(st.st_mode);
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified_sec = st.st_mtim.tv_sec;
  out.modified_nsec = st.st_mtim.tv_nsec;
  return out;
}

// A listing stream over its own duplicate of `fd`, so `fd` stays usable for *at calls.
DIR* open_listing(int fd) {
  // dup shares the read position with `fd`, so a second listing over the same descriptor would
  // start where the first stopped. The callers here open the folder anew for each listing.
  int list_fd = ::dup(fd);
  if (list_fd < 0) return nullptr;
  // On success the stream owns `list_fd` and closedir closes it; on failure it must be closed by
  // hand.
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    // close can overwrite errno, and the callers read it through last_error after this returns.
    int e = errno;
    ::close(list_fd);
    errno = e;
  }
  return dir;
}

// Calls `visit` with each name of the folder `fd` but "." and "..", until it returns false.
std::error_code for_each_name(int fd, const std::function<bool(const std::string&)>& visit) {
  DIR* dir = open_listing(fd);
  if (dir == nullptr) return last_error();
  while (dirent* e = ::readdir(dir)) {
    std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    // Stopping early is not an error: the result is still empty, so a visitor that stops on a
    // failure must keep its own error code.
    if (!visit(child)) break;
  }
  ::closedir(dir);
  return {};
}

// Removes depth first, because AT_REMOVEDIR works only on an empty folder. `rel` serves just the
// callback; the work itself goes by `dirfd` and `name`. The callback runs before the entry is
// opened, and for the top entry even when that turns out to be a file.
std::error_code remove_tree_at(int dirfd, const std::string& name, const std::string& rel,
                               const std::function<void(const std::string&)>& before_enter) {
  if (before_enter) before_enter(rel);
  // The open itself tells a folder from anything else. A separate check beforehand would leave a
  // gap in which the folder could be swapped for a link.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Not a folder (any more): a file, or a link that must be removed as itself.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0) return last_error();
      return {};
    }
    return last_error();
  }
  // One failing child does not stop its siblings: the first error is kept and the rest are still
  // removed.
  std::error_code first;
  std::error_code listed = for_each_name(fd.get(), [&](const std::string& child) {
    struct stat st{};
    if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A child that has vanished since the listing counts as removed.
      if (errno != ENOENT && !first) first = last_error();
      return true;
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      // With `rel` "a/b" and child "c" the callback gets "a/b/c". Each level keeps its descriptor
      // and listing stream open until its children are done.
      ec = remove_tree_at(fd.get(), child, rel + "/" + child, before_enter);
    } else if (::unlinkat(fd.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
      ec = last_error();
    }
    if (ec && !first) first = ec;
    return true;
  });
  if (listed) return listed;
  // With a child left over, removing the folder could only fail as not empty and would hide the
  // real cause.
  if (first) return first;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

}  // namespace

ConfinedRoot::ConfinedRoot(std::filesystem::path path, UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)) {}

// O_PATH is enough for a descriptor that only serves as the starting point of lookups, and it
// needs no read permission on the root. A link given as the root is followed. On failure `error`
// is set and the result is null.
std::unique_ptr<ConfinedRoot> ConfinedRoot::open(const std::filesystem::path& root,
                                                 std::string& error) {
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<ConfinedRoot>(new ConfinedRoot(root, std::move(fd)));
}

// `out` is replaced only on success; a failed lookup leaves it as it was.
std::error_code ConfinedRoot::open_at(std::string_view rel, int flags, UniqueFd& out,
                                      unsigned mode) const {
  int fd = openat2_beneath(fd_.get(), rel_or_dot(rel).c_str(), flags, mode);
  if (fd < 0) return last_error();
  out.reset(fd);
  return {};
}

// Follows a final link as long as the target is beneath the root: a dangling link gives ENOENT,
// one that leads out gives EXDEV. O_PATH reads the metadata without needing read permission on the
// file.
std::error_code ConfinedRoot::stat(std::string_view rel, ConfinedStat& out) const {
  UniqueFd fd;
  if (auto ec = open_at(rel, O_PATH, fd)) return ec;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  out = to_stat(st);
  return {};
}

std::error_code ConfinedRoot::list(std::string_view rel, std::vector<ConfinedEntry>& out) const {
  out.clear();
  UniqueFd fd;
  if (auto ec = open_at(rel, O_RDONLY | O_DIRECTORY, fd)) return ec;
  DIR* dir = open_listing(fd.get());
  if (dir == nullptr) return last_error();
  // Entries of the root keep their bare name; those of "a" become "a/name", as stat expects paths
  // from the root.
  const std::string prefix = rel.empty() ? std::string() : std::string(rel) + "/";
  while (dirent* e = ::readdir(dir)) {
    ConfinedEntry entry;
    entry.name = e->d_name;
    if (entry.name == "." || entry.name == "..") continue;
    struct stat st{};
    // An entry removed between readdir and this call is left out of the list.
    if (::fstatat(fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      entry.link = true;
      ConfinedStat target;
      // An empty error code means success. The link is resolved from the root and not from this
      // folder: "a/l" pointing to "../b" is valid beneath the root but would be refused beneath
      // "a". A link whose target can't be reached is still listed, with its default stat.
      if (!stat(prefix + entry.name, target)) entry.stat = target;
    } else {
      entry.stat = to_stat(st);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return {};
}

// Splits "a/b/c" into an open "a/b" and the name "c"; a plain "c" gets the root as its parent. The
// empty path is refused with EPERM, which keeps the root itself from being renamed or removed, and
// "a/" with EINVAL. The parent is an O_PATH descriptor, good for *at calls but not for listing.
std::error_code ConfinedRoot::open_parent(std::string_view rel, UniqueFd& parent,
                                          std::string& name) const {
  if (rel.empty()) return errno_code(EPERM);
  auto slash = rel.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
  name = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (name.empty()) return errno_code(EINVAL);
  return open_at(dir, O_PATH | O_DIRECTORY, parent);
}

// Makes one level only: the parent must exist, and an existing entry gives EEXIST. The process
// umask still reduces `mode`.
std::error_code ConfinedRoot::make_folder(std::string_view rel, unsigned mode) const {
  UniqueFd parent;
  std::string name;
  if (auto ec = open_parent(rel, parent, name)) return ec;
  if (::mkdirat(parent.get(), name.c_str(), static_cast<mode_t>(mode)) != 0) return last_error();
  return {};
}

// With `no_replace` an existing target gives EEXIST; otherwise it is replaced in one step. EXDEV
// can mean a path that leaves the root or two parents on different filesystems.
std::error_code ConfinedRoot::rename(std::string_view from, std::string_view to,
                                     bool no_replace) const {
  UniqueFd from_parent, to_parent;
  std::string from_name, to_name;
  if (auto ec = open_parent(from, from_parent, from_name)) return ec;
  if (auto ec = open_parent(to, to_parent, to_name)) return ec;
  if (::renameat2(from_parent.get(), from_name.c_str(), to_parent.get(), to_name.c_str(),
                  no_replace ? RENAME_NOREPLACE : 0) != 0)
    return last_error();
  return {};
}

std::error_code ConfinedRoot::remove_file(std::string_view rel) const {
  UniqueFd parent;
  std::string name;
  if (auto ec = open_parent(rel, parent, name)) return ec;
  if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code ConfinedRoot::remove_tree(
    std::string_view rel, const std::function<void(const std::string&)>& before_enter) const {
  UniqueFd parent;
  std::string name;
  if (auto ec = open_parent(rel, parent, name)) return ec;
  return remove_tree_at(parent.get(), name, std::string(rel), before_enter);
}

// Tests a path that need not exist yet by moving up to its nearest existing ancestor. For
// "a/new/x" with only "a" present, the first two probes give ENOENT and "a" opens, so the result
// is empty. Only EXDEV is reported; other failures say nothing about leaving the root.
std::error_code ConfinedRoot::check_beneath(std::string_view rel) const {
  std::string_view probe = rel;
  for (;;) {
    UniqueFd fd;
    std::error_code ec = open_at(probe, O_PATH, fd);
    if (!ec) return {};
    if (ec.value() == EXDEV) return ec;
    if (ec.value() != ENOENT || probe.empty()) return {};
    auto slash = probe.rfind('/');
    probe = slash == std::string_view::npos ? std::string_view{} : probe.substr(0, slash);
  }
}

}  // namespace kel::platform

namespace kel::platform {
namespace {

std::error_code copy_file_at(int from_dir, const char* from, const struct stat& st, int to_dir,
                             const char* to) {
  // O_NONBLOCK keeps the open from waiting for a writer if the file has become a FIFO since `st`
  // was taken.
  UniqueFd in(::openat(from_dir, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return last_error();
  struct stat now{};
  if (::fstat(in.get(), &now) != 0) return last_error();
  // FIFOs, sockets and devices are never opened for copying; a swap since the listing is caught.
  if (!S_ISREG(now.st_mode) || now.st_ino != st.st_ino) return errno_code(EINVAL);
  // O_EXCL makes an existing target fail with EEXIST instead of being overwritten.
  UniqueFd out(::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        now.st_mode & 07777));
  if (!out.valid()) return last_error();
  for (;;) {
    // Null offsets make the call advance both files' own positions, so the next round, or the read
    // and write loop below, goes on exactly where this one stopped.
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These codes mean that this pair of files can't be copied inside the kernel, so the rest goes
    // through a buffer. Other errors are final.
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
      return last_error();
    char buffer[65536];
    for (;;) {
      ssize_t r = ::read(in.get(), buffer, sizeof buffer);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return last_error();
      if (r == 0) return {};
      // write may take less than asked: after 40000 of 65536 bytes, the next call starts at 40000
      // with 25536 left.
      for (ssize_t done = 0; done < r;) {
        ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(r - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return last_error();
        done += w;
      }
    }
  }
  return {};
}

// Identity of the folder the copy creates at its top. When "a" is copied to "a/b", the new "b"
// shows up while "a" is listed, and without this the copy would descend into itself without end.
struct CopyGuard {
  dev_t dev = 0;
  ino_t ino = 0;
};

// `top` is true only for the outermost call, which fills `guard` before any child is visited.
// Unlike removal, copying stops at the first error, and what was made until then stays.
std::error_code copy_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                        bool shallow, CopyGuard& guard, bool top) {
  struct stat st{};
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) {
    // Some filesystems report a link size of 0, hence the fallback of 255. readlinkat adds no
    // terminator: a 10-byte target gets 11 bytes of room, returns 10 and is cut to 10. The text is
    // copied unchanged, so a relative link counts from its new place.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlinkat(from_dir, from.c_str(), target.data(), target.size());
    if (n < 0) return last_error();
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), to_dir, to.c_str()) != 0) return last_error();
    return {};
  }
  if (S_ISREG(st.st_mode)) return copy_file_at(from_dir, from.c_str(), st, to_dir, to.c_str());
  if (!S_ISDIR(st.st_mode)) return errno_code(EINVAL);
  if (!top && st.st_dev == guard.dev && st.st_ino == guard.ino) return {};
  // The owner bits are added because the copy must be entered and filled: a source folder of 0555
  // is made with 0755.
  if (::mkdirat(to_dir, to.c_str(), (st.st_mode & 07777) | 0700) != 0) return last_error();
  UniqueFd made(::openat(to_dir, to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) return last_error();
  if (top) {
    struct stat mine{};
    if (::fstat(made.get(), &mine) != 0) return last_error();
    guard.dev = mine.st_dev;
    guard.ino = mine.st_ino;
  }
  // A shallow copy of a folder is just the empty folder; files and links are copied in full either
  // way.
  if (shallow) return {};
  UniqueFd source(
      ::openat(from_dir, from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.valid()) return last_error();
  std::error_code ec;
  std::error_code listed = for_each_name(source.get(), [&](const std::string& child) {
    // The visitor can only say whether to go on, so the child's error is kept outside the lambda.
    ec = copy_at(source.get(), child, made.get(), child, false, guard, false);
    return !ec;
  });
  return listed ? listed : ec;
}

}  // namespace

// Swaps two entries in one step. Both must exist; neither name is missing at any moment.
std::error_code ConfinedRoot::exchange(std::string_view a, std::string_view b) const {
  UniqueFd a_parent, b_parent;
  std::string a_name, b_name;
  if (auto ec = open_parent(a, a_parent, a_name)) return ec;
  if (auto ec = open_parent(b, b_parent, b_name)) return ec;
  if (::renameat2(a_parent.get(), a_name.c_str(), b_parent.get(), b_name.c_str(),
                  RENAME_EXCHANGE) != 0)
    return last_error();
  return {};
}

// Stays in the folder of `rel`, so a later rename needs no move between folders. In process 4200
// the first name for "a/b.txt" lies in "a/" and ends in "4200-1". The counter is shared by all
// roots in the process.
std::string ConfinedRoot::temp_sibling_name(std::string_view rel) const {
  static std::atomic<std::uint64_t> counter{0};
  auto slash = rel.rfind('/');
  std::string dir =
      slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash + 1));
  return dir + ".kelvorant-part-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1) + 1);
}

std::error_code ConfinedRoot::create_temp_sibling(std::string_view rel, UniqueFd& out,
                                                  std::string& temp_rel) const {
  // A shared disk that is not mounted leaves an empty folder on the disk below: nothing is
  // written there.
  if (disk_missing_at(path_)) return errno_code(ENOMEDIUM);
  // A leftover from an earlier process with the same id can hold a name, so EEXIST moves on to the
  // next number. Other errors end the search at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_rel = temp_sibling_name(rel);
    UniqueFd parent;
    std::string name;
    if (auto ec = open_parent(temp_rel, parent, name)) return ec;
    int fd = ::openat(parent.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // The caller now owns the open file and has its path in `temp_rel`; nothing here renames or
      // removes it later.
      out.reset(fd);
      return {};
    }
    if (errno != EEXIST) return last_error();
  }
  return errno_code(EEXIST);
}

// The target must not exist: files, links and folders are each created with calls that fail with
// EEXIST.
std::error_code ConfinedRoot::copy_entry(std::string_view from, std::string_view to,
                                         bool shallow) const {
  UniqueFd from_parent, to_parent;
  std::string from_name, to_name;
  if (auto ec = open_parent(from, from_parent, from_name)) return ec;
  if (auto ec = open_parent(to, to_parent, to_name)) return ec;
  // The parents are O_PATH descriptors; the *at calls below need searchable folders.
  UniqueFd from_dir(::openat(from_parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd to_dir(::openat(to_parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from_dir.valid() || !to_dir.valid()) return last_error();
  CopyGuard guard;
  return copy_at(from_dir.get(), from_name, to_dir.get(), to_name, shallow, guard, true);
}

}  // namespace kel::platform
