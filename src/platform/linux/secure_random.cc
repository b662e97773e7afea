#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kel::platform {

std::uint64_t secure_random_u64() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Only kernels without getrandom (before 3.17) fail here; a secret is never made from
      // anything weaker.
      std::abort();
    }
  }
  return value;
}

}  // namespace kel::platform
