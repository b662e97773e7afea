#include "shared/local_time.h"

#include <ctime>

#include "platform/local_time.h"

namespace kel {

std::string format_local_time(std::chrono::system_clock::time_point moment,
                              std::string_view pattern) {
  const std::tm tm = platform::local_tm(std::chrono::system_clock::to_time_t(moment));
  const std::string fmt(pattern);
  // strftime gives 0 both for "buffer too small" and for an empty rendering, so grow a few times.
  for (size_t cap = 64 + fmt.size() * 4; cap <= 64 * 1024; cap *= 4) {
    std::string out(cap, '\0');
    size_t n = std::strftime(out.data(), out.size(), fmt.c_str(), &tm);
    if (n > 0) {
      out.resize(n);
      return out;
    }
  }
  return {};
}

}  // namespace kel
