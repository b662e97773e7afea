#pragma once
// The central log, kelVORANT_Central.log, beside the executable (or in the data folder when the
// executable's folder is not writable). One line per entry: "[%Y-%m-%d %H:%M:%S] message".
// Safe against concurrent appenders in one process. Failures to write are ignored.

#include <string_view>

namespace kel {

void append_central_log(std::string_view message);

}  // namespace kel
