#pragma once
// Test-only ways to make the operating system refuse a copy: a file-size limit for this process,
// and running a step as an unprivileged user (root reads every file, so "unreadable" needs one).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kel::testing {

// Limits the size of files this process may write to `bytes` until destroyed; writes past it fail
// with EFBIG instead of killing the process.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(std::uint64_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  std::uint64_t old_soft_ = 0;
  bool ok_ = false;
};

// Runs `step` in a child process that has dropped to user and group "nobody" (65534) when this
// process is root, else in a child as it is. Returns the text the step returned, or nothing when
// the child could not run it.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& step);

}  // namespace kel::testing
