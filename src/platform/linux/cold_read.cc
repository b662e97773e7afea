#include "platform/cold_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

namespace kel::platform {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<TimedRead> timed_cold_read(const std::filesystem::path& file,
                                         std::uint64_t max_bytes) {
  // O_NONBLOCK: a FIFO swapped in after the walk must not hang the open.
  Fd f{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes);
  if (n == 0) return std::nullopt;
  auto buffer = std::make_unique<char[]>(n);  // zeroed, and touched before the clock starts
  // Without this a file read recently reports the speed of memory, not of its device.
  ::posix_fadvise(f.fd, 0, static_cast<off_t>(n), POSIX_FADV_DONTNEED);

  auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  while (done < n) {
    ssize_t got = ::read(f.fd, buffer.get() + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::uint64_t>(got);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  return TimedRead{n, std::chrono::duration<double>(elapsed).count()};
}

}  // namespace kel::platform
