#pragma once
// The one line of the user's crontab that belongs to this program, marked with
// "# kelVORANT Scheduler" at its end. The crontab is read with `crontab -l` and replaced whole
// through `crontab -` (the crontab program swaps it in atomically); every other line is written
// back exactly as it was read. The crontab program is found on PATH and started with an argument
// vector, never through a shell.

#include <optional>
#include <string>
#include <string_view>

#include "shared/result.h"

namespace kel::backup {

inline constexpr std::string_view kSchedulerMarker = "# kelVORANT Scheduler";

// `crontab` with every marked line removed and, when `line` is given, `line` plus the marker
// appended as the last line. Other lines keep their bytes and order; the result ends with a line
// break unless it is empty.
std::string replace_marked_line(std::string_view crontab, const std::optional<std::string>& line);

// The marked line of `crontab` without its marker, or none.
std::optional<std::string> find_marked_line(std::string_view crontab);

// The user's crontab as `crontab -l` prints it; empty when the user has none. Fails with a
// readable text when the crontab program is missing or refuses.
Result<std::string> read_user_crontab();

// Makes `line` (without marker) the user's one marked line; none removes it. Leaves the crontab
// untouched when it already reads that way. Calls within this process are serialised so that two
// updates never lose each other's lines.
Status install_marked_line(const std::optional<std::string>& line);

}  // namespace kel::backup
