#pragma once
// The local time zone of this machine.

#include <ctime>

namespace kel::platform {

// The broken-down local time of `t`. Thread-safe.
std::tm local_tm(std::time_t t);

}  // namespace kel::platform
