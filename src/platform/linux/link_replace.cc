/*
 * Replaces a target file with a hard link to a keeper of equal content, so that both names share
 * one inode. Both files are opened once and checked through those descriptors: kind, expected
 * identity, device, size, then the bytes. The keeper is then linked under a temporary name in the
 * target's folder, the target is checked again, and a rename moves the link over it. Until that
 * rename the target name is not touched, so a failure before it leaves the target in place.
 */
#include "platform/link_replace.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/linux/fs_calls.h"
#include "platform/unique_fd.h"

namespace kel::platform {
namespace {

using linux_calls::errno_code;
using linux_calls::last_error;

constexpr std::size_t kCompareChunk = 1u << 20;

// Device and inode name the file, size and mtime its state. The time is folded into nanoseconds:
// 12 s and 5 ns become 12000000005.
EntryIdentity identity_of_stat(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file's identity and every stamp a write moves.
bool unchanged(const struct stat& before, const struct stat& now) {
  return before.st_dev == now.st_dev && before.st_ino == now.st_ino &&
         before.st_size == now.st_size && same_time(before.st_mtim, now.st_mtim) &&
         same_time(before.st_ctim, now.st_ctim);
}

// Passing keeper_side as true marks the keeper, rather than the target, as the file the result is
// about.
LinkReplaceResult failed(std::error_code error, bool keeper_side = false) {
  return {LinkReplaceOutcome::system_error, error, keeper_side};
}

LinkReplaceResult outcome(LinkReplaceOutcome o, bool keeper_side = false) {
  return {o, {}, keeper_side};
}

// `name` in `folder` as a regular file, never through a link and never blocking on a FIFO.
std::error_code open_regular(const OpenFolder& folder, std::string_view name, UniqueFd& fd,
                             struct stat& st, bool& regular) {
  const std::string n(name);
  fd.reset(::openat(folder.fd(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // With O_NOFOLLOW, opening a symbolic link fails with ELOOP. That is reported as "not regular"
    // and not as an error; `st` is not filled then, so callers must test `regular` before they use
    // it.
    if (errno == ELOOP) {
      regular = false;
      return {};
    }
    return last_error();
  }
  if (::fstat(fd.get(), &st) != 0) return last_error();
  regular = S_ISREG(st.st_mode);
  return {};
}

// Whether the two open files hold the same bytes, read in chunks of 1 MiB.
std::error_code equal_content(int a, int b, std::uint64_t size, bool& equal) {
  std::vector<char> left(kCompareChunk), right(kCompareChunk);
  std::uint64_t offset = 0;
  equal = true;
  // A size of 2.5 MiB takes two full chunks and one of 524288 bytes. For size 0 the loop is
  // skipped and the files count as equal.
  while (offset < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kCompareChunk, size - offset));
    // pread may return less than asked, so this repeats until the chunk is full or the file ends.
    // It passes explicit offsets, so the descriptors' own positions play no part.
    const auto fill = [&](int fd, std::vector<char>& buf) -> ssize_t {
      std::size_t got = 0;
      while (got < want) {
        const ssize_t n =
            ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      return static_cast<ssize_t>(got);
    };
    const ssize_t l = fill(a, left);
    if (l < 0) return last_error();
    const ssize_t r = fill(b, right);
    if (r < 0) return last_error();
    // A short chunk means the file shrank since its size was taken. It counts as different, and
    // testing the lengths first keeps memcmp away from bytes that were not read in this round.
    if (l != static_cast<ssize_t>(want) || r != static_cast<ssize_t>(want) ||
        std::memcmp(left.data(), right.data(), want) != 0) {
      equal = false;
      return {};
    }
    offset += want;
  }
  return {};
}

// A new name `to` in `to_dir` for the open file `fd` itself; never for whatever its old name holds
// by now. /proc gives that without privileges; without /proc the name is linked and checked.
std::error_code link_open_file(int fd, const OpenFolder& keeper_folder, std::string_view keeper,
                               const struct stat& keeper_st, int to_dir, const std::string& to) {
  // AT_SYMLINK_FOLLOW makes linkat go through the /proc entry to the open inode; without it the
  // call would try to link the entry itself.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), to_dir, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  // ENOENT is taken as a missing /proc and leads to linking by name; other errors, such as an
  // occupied `to`, go back to the caller.
  if (errno != ENOENT) return last_error();
  const std::string k(keeper);
  if (::linkat(keeper_folder.fd(), k.c_str(), to_dir, to.c_str(), 0) != 0) return last_error();
  struct stat st {};
  // The keeper's name may have been given to another file since it was opened. Comparing inode and
  // device of the new link shows this, and a wrong link is removed before ESTALE is returned.
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_ino != keeper_st.st_ino || st.st_dev != keeper_st.st_dev) {
    ::unlinkat(to_dir, to.c_str(), 0);
    return errno_code(ESTALE);
  }
  return {};
}

}  // namespace

// options.temporary_name is called without a test, so it must be set; the expected identities and
// the two hooks are optional.
LinkReplaceResult replace_with_hard_link(const OpenFolder& keeper_folder,
                                         std::string_view keeper_name,
                                         const OpenFolder& target_folder,
                                         std::string_view target_name,
                                         const LinkReplaceOptions& options) {
  UniqueFd keeper, target;
  struct stat keeper_st {
  }, target_st{};
  bool regular = false;
  if (auto ec = open_regular(keeper_folder, keeper_name, keeper, keeper_st, regular))
    return failed(ec, true);
  if (!regular) return outcome(LinkReplaceOutcome::not_regular_file, true);
  if (auto ec = open_regular(target_folder, target_name, target, target_st, regular))
    return failed(ec);
  if (!regular) return outcome(LinkReplaceOutcome::not_regular_file);
  // An expected identity ties the call to the file the caller saw earlier; a different device,
  // inode, size or mtime stops it before any content is read.
  if (options.keeper_identity && identity_of_stat(keeper_st) != *options.keeper_identity)
    return outcome(LinkReplaceOutcome::changed_meanwhile, true);
  if (options.target_identity && identity_of_stat(target_st) != *options.target_identity)
    return outcome(LinkReplaceOutcome::changed_meanwhile);

  // This must come before the link and rename: rename does nothing when both names already belong
  // to one inode, and the temporary name would stay behind.
  if (keeper_st.st_dev == target_st.st_dev && keeper_st.st_ino == target_st.st_ino)
    return outcome(LinkReplaceOutcome::already_same_file);
  // Hard links cannot cross file systems, so there is no point in comparing the bytes.
  if (keeper_st.st_dev != target_st.st_dev) return outcome(LinkReplaceOutcome::other_device);
  if (keeper_st.st_size != target_st.st_size) return outcome(LinkReplaceOutcome::content_differs);

  bool equal = false;
  if (auto ec = equal_content(keeper.get(), target.get(),
                              static_cast<std::uint64_t>(target_st.st_size), equal))
    return failed(ec);
  if (!equal) return outcome(LinkReplaceOutcome::content_differs);

  // A write during the comparison could have made the bytes read a mix of old and new.
  struct stat now {};
  if (::fstat(keeper.get(), &now) != 0) return failed(last_error(), true);
  if (!unchanged(keeper_st, now)) return outcome(LinkReplaceOutcome::changed_meanwhile, true);
  if (::fstat(target.get(), &now) != 0) return failed(last_error());
  if (!unchanged(target_st, now)) return outcome(LinkReplaceOutcome::changed_meanwhile);

  std::string temporary;
  // An occupied name only moves the loop to the next attempt, so temporary_name should give a new
  // name for each number. Any other error ends the call, as does reaching the largest attempt
  // number, before the counter could wrap to 0.
  for (std::uint32_t attempt = 0;; ++attempt) {
    temporary = options.temporary_name(attempt);
    auto ec = link_open_file(keeper.get(), keeper_folder, keeper_name, keeper_st,
                             target_folder.fd(), temporary);
    if (!ec) break;
    if (ec != std::errc::file_exists || attempt == std::numeric_limits<std::uint32_t>::max())
      return failed(ec);
  }
  const auto drop_temporary = [&] { ::unlinkat(target_folder.fd(), temporary.c_str(), 0); };
  // The hook runs while the temporary link exists and before the target is looked at again, so a
  // change made to the target during it is noticed below.
  if (options.before_last_check) options.before_last_check(temporary);

  // The target must still be the file compared: same inode, size and stamps. The keeper's own
  // ctime moved with the new link, so its size and mtime speak for it.
  const std::string target_text(target_name);
  struct stat target_now {
  }, keeper_now{};
  // Looks the target up by name and not through its descriptor, which would still show the old
  // file if another one had been put at that name.
  if (::fstatat(target_folder.fd(), target_text.c_str(), &target_now, AT_SYMLINK_NOFOLLOW) != 0) {
    auto ec = last_error();
    drop_temporary();
    return failed(ec);
  }
  if (::fstat(keeper.get(), &keeper_now) != 0 || !unchanged(target_st, target_now) ||
      keeper_now.st_size != keeper_st.st_size ||
      !same_time(keeper_now.st_mtim, keeper_st.st_mtim)) {
    drop_temporary();
    return outcome(LinkReplaceOutcome::changed_meanwhile);
  }

  if (options.before_rename) options.before_rename(temporary);
  // Both names are in one folder, and rename swaps the entry in a single step: a reader finds the
  // old file or the keeper's inode, never a missing name.
  if (::renameat(target_folder.fd(), temporary.c_str(), target_folder.fd(), target_text.c_str()) !=
      0) {
    auto ec = last_error();
    drop_temporary();
    return failed(ec);
  }
  return outcome(LinkReplaceOutcome::replaced);
}

}  // namespace kel::platform
