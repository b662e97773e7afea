#pragma once
// The one-line console message shown by every window ("console_log" event).

#include <string>

namespace kel {

// Broadcasts `line` to every window as the "console_log" event, its payload a JSON string.
// Bytes that are not UTF-8 (file names can hold any) are shown as U+FFFD. A line that cannot be
// delivered is lost without notice; this never blocks.
void emit_console_log(std::string line);

}  // namespace kel
