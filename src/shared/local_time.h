#pragma once
// Rendering moments in the local time zone.

#include <chrono>
#include <string>
#include <string_view>

namespace kel {

// `moment` in the local time zone, formatted with the strftime pattern `pattern`
// (for example "%Y-%m-%d %H:%M:%S"). An empty result when the pattern renders nothing.
std::string format_local_time(std::chrono::system_clock::time_point moment,
                              std::string_view pattern);

}  // namespace kel
