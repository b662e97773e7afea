/*
 * File work beneath a confined root: opening regular files, storing uploads, creating folder
 * chains and comparing "/"-separated relative paths. An upload is streamed into a temporary
 * sibling, flushed and then renamed to its final name; each failure on the way removes the
 * temporary file. The functions share no state and report through error codes or outcomes.
 */
#include "webdav/dav_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace kel::webdav {
namespace {

constexpr std::uint64_t kDrainLimit = 64 * 1024;

bool write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop drops what was accepted and goes on; an
    // interrupted call is repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::error_code open_regular_file(const platform::ConfinedRoot& root, std::string_view rel,
                                  platform::UniqueFd& fd, platform::ConfinedStat& st) {
  // Non-blocking, so a FIFO planted in the share cannot hold the worker.
  if (auto ec = root.open_at(rel, O_RDONLY | O_NONBLOCK, fd)) return ec;
  struct stat now{};
  // Asks the open descriptor, not the path, so the type and size belong to the file that will be
  // read even if its name is replaced meanwhile.
  if (::fstat(fd.get(), &now) != 0) return {errno, std::generic_category()};
  if (S_ISDIR(now.st_mode)) return {EISDIR, std::generic_category()};
  if (!S_ISREG(now.st_mode)) return {EINVAL, std::generic_category()};
  st = {};
  st.folder = false;
  st.regular = true;
  st.size = static_cast<std::uint64_t>(now.st_size);
  st.modified_sec = now.st_mtim.tv_sec;
  st.modified_nsec = now.st_mtim.tv_nsec;
  return {};
}

// `body_status` is set only when the outcome is kBodyRefused.
UploadOutcome store_upload(const platform::ConfinedRoot& root, const std::string& rel,
                           http::Transport& transport, http::HeadOutcome& head, int& body_status) {
  platform::UniqueFd out;
  std::string temp;
  if (root.create_temp_sibling(rel, out, temp)) {
    drain_small_body(transport, head);
    return UploadOutcome::kWriteFailed;
  }
  bool write_failed = false;
  int status = http::read_request_body(
      transport, head, std::numeric_limits<std::uint64_t>::max(),
      [&](std::string_view piece) {
        if (!write_fully(out.get(), piece)) write_failed = true;
        return !write_failed;
      });
  // Flushed before the rename, so that the final name is not given to data the disk has yet to
  // receive.
  if (status == 0 && ::fsync(out.get()) != 0) write_failed = true;
  out.reset();
  if (status != 0 || write_failed) {
    (void)root.remove_file(temp);
    // Tested before the status, because a failed write itself stops the body read and would
    // otherwise be reported as a fault of the body.
    if (write_failed) return UploadOutcome::kWriteFailed;
    if (status < 0) return UploadOutcome::kBodyLost;
    body_status = status;
    return UploadOutcome::kBodyRefused;
  }
  if (root.rename(temp, rel, false)) {
    (void)root.remove_file(temp);
    return UploadOutcome::kWriteFailed;
  }
  return UploadOutcome::kStored;
}

std::error_code make_folders(const platform::ConfinedRoot& root, std::string_view rel,
                             bool including_last) {
  std::size_t end = including_last ? rel.size() : rel.rfind('/');
  if (end == std::string_view::npos || end == 0) return {};
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = rel.find('/', pos);
    // With "a/b/c" and including_last false, end is 3: the loop visits "a" and "a/b", then stops.
    std::size_t stop = slash == std::string_view::npos || slash > end ? end : slash;
    std::string_view prefix = rel.substr(0, stop);
    platform::ConfinedStat st;
    if (root.stat(prefix, st)) {
      // EEXIST is accepted because another request may create the folder between the stat and this
      // call.
      if (auto ec = root.make_folder(prefix); ec && ec.value() != EEXIST) return ec;
    } else if (!st.folder) {
      return {ENOTDIR, std::generic_category()};
    }
    if (stop == end) return {};
    pos = stop + 1;
  }
}

std::string parent_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

bool same_or_below(std::string_view inner, std::string_view outer) {
  if (outer.empty()) return true;
  if (inner.size() < outer.size() || inner.substr(0, outer.size()) != outer) return false;
  // The character after the prefix decides: "a/b/c" is below "a/b", but "a/bc" is not.
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

bool drain_small_body(http::Transport& transport, http::HeadOutcome& head) {
  const http::HttpRequest& req = head.request;
  if (req.framing == http::BodyFraming::kNone) return true;
  // A body declared longer than the limit is left unread and still gives true. One without a
  // declared length is read with the limit as its bound.
  if (req.framing == http::BodyFraming::kLength && req.content_length > kDrainLimit) return true;
  int status = http::read_request_body(transport, head, kDrainLimit,
                                       [](std::string_view) { return true; });
  return status >= 0;
}

}  // namespace kel::webdav
