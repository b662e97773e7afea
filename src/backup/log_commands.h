#pragma once
// The pages' two commands on the central log: open it in the user's default program, and read
// back each task's last "Task {n} completed on {text}" line.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "commands/reply.h"
#include "shared/result.h"

namespace kel::backup {

// Task index (0-based: the logged number minus one) to the trimmed text after "completed on" of
// the last completion line for that task. Lines match anywhere ("AUTO: Task 2 completed on ...").
// A missing file gives an empty table; an unreadable or non-UTF-8 file fails with the read error.
Result<std::map<std::uint64_t, std::string>> read_last_completed_timestamps(
    const std::filesystem::path& log);

// `view_log_file`: opens the central log with the default program and answers its path. A log
// not written yet is no error: the console says "No central log records found yet." and the path
// is answered all the same.
Result<commands::Json> view_log_file_command();

// `get_last_completed_timestamps`: [[taskIndex, text], ...] in ascending task index.
Result<commands::Json> get_last_completed_timestamps_command();

}  // namespace kel::backup
