/*
 * Opens, creates and inspects folders and their entries relative to open folder descriptors, so
 * that a path swapped for a symbolic link cannot lead the work elsewhere. names_below() turns a
 * path into names under a root, and open_folder_beneath() follows those names, first in one kernel
 * lookup and otherwise one component at a time. The resulting OpenFolder owns its descriptor and
 * is what the entry functions for renaming, linking, removing, comparing and syncing work on.
 * These take single names and do not check them for slashes or "..".
 */
#include "platform/folder_beneath.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>

#include <cstring>
#include <memory>

#include "platform/linux/fs_calls.h"

namespace kel::platform {
namespace {

using linux_calls::errno_code;
using linux_calls::last_error;

// The walk relies on each name being exactly one step down: a slash would add steps that
// O_NOFOLLOW does not guard, ".." would climb out, and a NUL would cut the name short in c_str().
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  info.kind = kind_of(st.st_mode);
  // What st_size means for folders and links depends on the file system, so only regular files
  // report it.
  info.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.modified_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.modified_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  info.changed_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  info.changed_nsec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return info;
}

// The child folder `name` of `dir`, never through a link.
int open_child_folder(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Why `name` in `dir` could not be opened as a folder: ELOOP for a link, else `err`.
int refine_open_error(int dir, const std::string& name, int err) {
  // Linux answers ENOTDIR for a link opened with O_DIRECTORY and O_NOFOLLOW together, so the code
  // alone cannot tell a link from a plain file; the entry itself is looked at.
  if (err != ELOOP && err != ENOTDIR) return err;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  // A folder found now means the entry changed since the open, so the first error stands.
  return S_ISDIR(st.st_mode) ? err : ENOTDIR;
}

// The folder `chain` (plain names joined by "/") below `root` in one lookup that refuses every
// link and never leaves `root`: what the walk below does one component at a time. -1 when the
// kernel cannot do it or the lookup fails for any reason; the walk then finds out why.
int open_chain_beneath(int root, const std::string& chain) {
  // Must start zeroed: openat2 rejects a mode other than 0 when no file is being created.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, chain.c_str(), &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    return static_cast<int>(fd);
  }
}

}  // namespace

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor closes nothing and the descriptor keeps one
    // owner.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Root "/a/b" and path "/a/b/c/d" give {"c", "d"}; the root itself gives an empty list, which is
// not the same as nullopt. The comparison is by text alone: the disk is not consulted and links
// are not resolved.
std::optional<std::vector<std::string>> names_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      std::string text = part.string();
      // Dropping these makes "/a/./b/" and "/a/b" compare equal.
      if (text.empty() || text == "." || text == "/") continue;
      out.push_back(std::move(text));
    }
    return out;
  };
  const auto root_parts = parts(root);
  auto path_parts = parts(path);
  if (path_parts.size() < root_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < root_parts.size(); ++i)
    if (root_parts[i] != path_parts[i]) return std::nullopt;
  // With "/" dropped above, "/a" and "a" have the same parts; this tells them apart.
  if (root.is_absolute() != path.is_absolute()) return std::nullopt;
  path_parts.erase(path_parts.begin(), path_parts.begin() + root_parts.size());
  // A ".." after the root could lead back out of it, so such a path is refused rather than
  // normalised.
  for (const auto& name : path_parts)
    if (name == "..") return std::nullopt;
  return path_parts;
}

std::error_code open_folder_beneath(const std::filesystem::path& root,
                                    std::span<const std::string> below, bool create_missing,
                                    OpenFolder& out) {
  // No O_NOFOLLOW: the root is the caller's choice and may be reached through links; the refusal
  // of links starts with the names below it.
  OpenFolder top(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.is_open()) return last_error();
  if (below.empty()) {
    out = std::move(top);
    return {};
  }
  return open_folder_beneath(top, below, create_missing, out);
}

std::error_code open_folder_beneath(const OpenFolder& root, std::span<const std::string> below,
                                    bool create_missing, OpenFolder& out) {
  if (below.empty()) {
    // Opening "." gives `out` a descriptor of its own, so closing it leaves the caller's `root`
    // open.
    OpenFolder again(::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!again.is_open()) return last_error();
    out = std::move(again);
    return {};
  }
  // For a single name the walk needs just one open anyway, so joining the names pays off only from
  // two on.
  if (below.size() > 1) {
    std::string chain;
    bool plain = true;
    for (const std::string& name : below) {
      // A name such as "x/y" would pass unnoticed once joined; the walk must see it by itself to
      // answer EINVAL.
      plain = plain && plain_name(name);
      if (!chain.empty()) chain.push_back('/');
      chain += name;
    }
    if (plain) {
      const int fd = open_chain_beneath(root.fd(), chain);
      if (fd >= 0) {
        out = OpenFolder(fd);
        return {};
      }
      // A missing folder is all the walk would find out too, unless it is to make it.
      if (errno == ENOENT && !create_missing) return errno_code(ENOENT);
    }
  }
  OpenFolder current;
  for (const std::string& name : below) {
    if (!plain_name(name)) return errno_code(EINVAL);
    // The first name is looked up in the root, each later one in the folder opened just before.
    const int parent = current.is_open() ? current.fd() : root.fd();
    int fd = open_child_folder(parent, name);
    if (fd < 0 && errno == ENOENT && create_missing) {
      // EEXIST means another process made the entry in between; the open that follows decides
      // whether it is a usable folder.
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
      fd = open_child_folder(parent, name);
    }
    if (fd < 0) return errno_code(refine_open_error(parent, name, errno));
    // The assignment closes the previous folder only now that its child is open, so the walk holds
    // few descriptors however deep it goes.
    current = OpenFolder(fd);
  }
  out = std::move(current);
  return {};
}

// Tries to create the last folder straight away instead of looking for it first. For {"a", "b",
// "c"} it opens or makes a/b, then makes c in it; a c that already exists as a folder is opened
// and counts as success.
std::error_code make_folder_beneath(const OpenFolder& root, std::span<const std::string> below,
                                    OpenFolder& out) {
  if (below.empty()) return open_folder_beneath(root, below, false, out);
  const std::string& last = below.back();
  // Checked before the parents are made, so a bad last name leaves no new folders behind.
  if (!plain_name(last)) return errno_code(EINVAL);
  OpenFolder above;
  if (below.size() > 1)
    if (auto ec = open_folder_beneath(root, below.first(below.size() - 1), true, above)) return ec;
  const int parent = above.is_open() ? above.fd() : root.fd();
  if (::mkdirat(parent, last.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
  const int fd = open_child_folder(parent, last);
  if (fd < 0) return errno_code(refine_open_error(parent, last, errno));
  out = OpenFolder(fd);
  return {};
}

// A link is described as itself, not as its target. nullopt covers any failure, not only a missing
// entry.
std::optional<EntryInfo> entry_info_at(const OpenFolder& folder, std::string_view name) {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(folder.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info_of(st);
}

// Climbs from `inner` through ".." and compares device and inode at each level, which holds up
// under links and differing spellings. For inner /a/b and outer /a it compares b, then a, and
// answers true; a folder lies within itself. Failures answer false.
bool folder_lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  struct stat target {};
  if (::stat(outer.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return false;
  int here = ::open(inner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return false;
  bool within = false;
  // The bound ends the climb even if the tree is being moved around meanwhile.
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(here, &st) != 0) break;
    if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      within = true;
      break;
    }
    const int up = ::openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) break;
    struct stat above {};
    // At the top of the tree ".." is the folder itself, so equal identities mean there is nothing
    // further up to compare.
    const bool top = ::fstat(up, &above) == 0 && above.st_dev == st.st_dev &&
                     above.st_ino == st.st_ino;
    ::close(here);
    here = up;
    if (top) break;
  }
  ::close(here);
  return within;
}

EntryIdentity entry_identity(const EntryInfo& info) {
  return {info.device, info.inode, info.size, info.modified_ns};
}

std::optional<EntryInfo> entry_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return info_of(st);
}

std::error_code rename_at(const OpenFolder& folder, std::string_view from, std::string_view to,
                          bool replace) {
  const std::string f(from), t(to);
  const int dir = folder.fd();
  if (replace) return ::renameat(dir, f.c_str(), dir, t.c_str()) == 0 ? std::error_code{}
                                                                       : last_error();
  // Unlike renameat, which silently replaces an existing `to`.
  return linux_calls::rename_noreplace_at(dir, f.c_str(), dir, t.c_str());
}

std::error_code hard_link_at(const OpenFolder& folder, std::string_view from,
                             std::string_view to) {
  const std::string f(from), t(to);
  // Flag 0 does not follow links: if `from` is a symbolic link, the new name refers to that link
  // and not to its target.
  if (::linkat(folder.fd(), f.c_str(), folder.fd(), t.c_str(), 0) == 0) return {};
  return last_error();
}

std::error_code remove_file_at(const OpenFolder& folder, std::string_view name) {
  const std::string n(name);
  // Without AT_REMOVEDIR a folder is refused, so this cannot remove one by mistake.
  return ::unlinkat(folder.fd(), n.c_str(), 0) == 0 ? std::error_code{} : last_error();
}

// Syncing the folder makes its entries lasting, such as a new name after a rename; the contents of
// the files need their own sync.
std::error_code sync_folder(const OpenFolder& folder) {
  return ::fsync(folder.fd()) == 0 ? std::error_code{} : last_error();
}

// Gives the step in which the file system is taken to store modification times, so callers can
// judge how much two equal times prove. 0 means unknown, both for a failed call and for a type not
// listed.
std::int64_t time_step_ns(const OpenFolder& folder) {
  struct statfs fs {};
  if (::fstatfs(folder.fd(), &fs) != 0) return 0;
  // The cast matters where the field is a signed 32-bit number: 0x9123683E would be negative there
  // and match no case.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44:      // FAT (msdos, vfat)
    case 0x2011BAB0:  // exFAT
      return 2'000'000'000;
    case 0x7366746e:  // NTFS (ntfs3): 100 ns units
      return 100;
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0x858458f6:  // ramfs
    case 0xF2F52010:  // F2FS
    case 0x2FC12FC1:  // ZFS
      return 1;
    default:
      return 0;
  }
}

// Three answers: true for equal bytes, false for a difference, and nullopt when it cannot be told
// because an entry is missing, unreadable or not a regular file.
std::optional<bool> same_file_content(const OpenFolder& folder, std::string_view a,
                                      std::string_view b) {
  const std::string name_a(a), name_b(b);
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Closes both descriptors on every return, including when only one of the opens worked.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  };
  Closer fa{::openat(folder.fd(), name_a.c_str(), kFlags)};
  Closer fb{::openat(folder.fd(), name_b.c_str(), kFlags)};
  if (fa.fd < 0 || fb.fd < 0) return std::nullopt;
  struct stat sa {}, sb {};
  if (::fstat(fa.fd, &sa) != 0 || ::fstat(fb.fd, &sb) != 0) return std::nullopt;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return std::nullopt;
  // Different sizes settle it without reading any data.
  if (sa.st_size != sb.st_size) return false;
  constexpr std::size_t kChunk = std::size_t{1} << 18;
  auto buf_a = std::make_unique<char[]>(kChunk);
  auto buf_b = std::make_unique<char[]>(kChunk);
  // Reads the next `want` bytes of `fd` into `buf`; fewer only at the end of the file.
  auto fill = [](int fd, char* buf, std::size_t want) -> ssize_t {
    std::size_t got = 0;
    // read() may return less than asked before the end; without this loop, two equal files read in
    // different portions would look different.
    while (got < want) {
      const ssize_t n = ::read(fd, buf + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  while (true) {
    const ssize_t na = fill(fa.fd, buf_a.get(), kChunk);
    const ssize_t nb = fill(fb.fd, buf_b.get(), kChunk);
    if (na < 0 || nb < 0) return std::nullopt;
    // The lengths are compared first, so memcmp runs only over bytes that both buffers hold.
    if (na != nb || std::memcmp(buf_a.get(), buf_b.get(), static_cast<std::size_t>(na)) != 0)
      return false;
    // Only an empty chunk from both files ends the comparison. Two equal files of 600000 bytes
    // give chunks of 262144, 262144, 75712 and then 0.
    if (na == 0) return true;
  }
}

// Flushes the whole file system that holds the folder, so one call covers many files written
// there, at the price of waiting for other programs' data too.
std::error_code sync_file_system(const OpenFolder& folder) {
  return ::syncfs(folder.fd()) == 0 ? std::error_code{} : last_error();
}

}  // namespace kel::platform
