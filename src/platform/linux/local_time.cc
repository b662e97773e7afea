/*
 * Converts a timestamp to local time with localtime_r, which fills the caller's struct instead of
 * shared storage.
 */
#include "platform/local_time.h"

#include <time.h>

namespace kel::platform {

std::tm local_tm(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

}  // namespace kel::platform
