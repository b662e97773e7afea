// Test-only faults for the real executable, loaded with LD_PRELOAD and steered by the environment:
//   KEL_SHIM_NO_TIMES=DIR   futimens on a file below DIR fails with EPERM (a destination that
//                           refuses file times).
//   KEL_SHIM_NO_LINKS=DIR   a plain linkat between two names below DIR fails with EPERM (a file
//                           system without hard links; unnamed files still get their name).
//   KEL_SHIM_TEAR=FILE      before each read of FILE (its full path), another writer rewrites it
//                           with other bytes of the same size and puts its modification time back.
//   KEL_SHIM_HOLD=FILE      the first read of FILE waits until the file KEL_SHIM_RELEASE exists,
//                           after creating the file KEL_SHIM_HELD to say that it waits.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

std::string dir_path(int dir) { return dir == AT_FDCWD ? std::string() : fd_path(dir); }

bool below(const std::string& path, const char* dir) {
  if (dir == nullptr || *dir == '\0' || path.empty()) return false;
  const std::size_t n = std::strlen(dir);
  return path.compare(0, n, dir) == 0 && (path.size() == n || path[n] == '/');
}

bool is_file(int fd, const char* path) {
  if (path == nullptr || *path == '\0') return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return fd_path(fd) == path;
}

// Rewrites the file behind `fd` through a second descriptor: the same size, other bytes, the
// modification time put back. Only the change time tells.
void tear(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return;
  const std::string path = fd_path(fd);
  const int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (w < 0) return;
  static std::atomic<unsigned> round{0};
  const char byte = static_cast<char>('a' + (round++ % 26));
  std::string bytes(static_cast<std::size_t>(st.st_size), byte);
  (void)::pwrite(w, bytes.data(), bytes.size(), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::syscall(SYS_utimensat, w, nullptr, times, 0);
  ::close(w);
}

void hold(int fd) {
  static std::atomic<bool> done{false};
  if (!is_file(fd, std::getenv("KEL_SHIM_HOLD")) || done.exchange(true)) return;
  const char* held = std::getenv("KEL_SHIM_HELD");
  const char* release = std::getenv("KEL_SHIM_RELEASE");
  if (held != nullptr) {
    const int m = ::open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (m >= 0) ::close(m);
  }
  // Bounded: a test that never releases must not hang the run for good.
  for (int i = 0; release != nullptr && i < 6000 && ::access(release, F_OK) != 0; ++i)
    ::usleep(20000);
}

void before_read(int fd) {
  hold(fd);
  if (is_file(fd, std::getenv("KEL_SHIM_TEAR"))) tear(fd);
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int futimens(int fd, const struct timespec times[2]) {
  const char* no_times = std::getenv("KEL_SHIM_NO_TIMES");
  if (no_times != nullptr && below(fd_path(fd), no_times)) {
    errno = EPERM;
    return -1;
  }
  static auto next = real<int (*)(int, const struct timespec*)>("futimens");
  return next(fd, times);
}

int linkat(int olddir, const char* oldpath, int newdir, const char* newpath, int flags) {
  const char* no_links = std::getenv("KEL_SHIM_NO_LINKS");
  if (no_links != nullptr && flags == 0 && oldpath != nullptr && oldpath[0] != '/' &&
      below(dir_path(newdir), no_links)) {
    errno = EPERM;
    return -1;
  }
  static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return next(olddir, oldpath, newdir, newpath, flags);
}

ssize_t copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t len,
                        unsigned flags) {
  before_read(in);
  static auto next =
      real<ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned)>("copy_file_range");
  return next(in, in_off, out, out_off, len, flags);
}

ssize_t read(int fd, void* buf, size_t count) {
  before_read(fd);
  static auto next = real<ssize_t (*)(int, void*, size_t)>("read");
  return next(fd, buf, count);
}

}  // extern "C"
