#pragma once
// The headless backup run ("--auto"): the tasks given on the command line, run one after another
// on the calling thread with no window, no event and no question, logged to the central log.
// It never touches the process-wide run-state flags; like the window it writes the failed-files
// list at the end.

#include <optional>
#include <string>
#include <vector>

#include "shared/profile.h"
#include "shared/result.h"

namespace kel::backup {

// The profile the command line describes (every word looked at, the program path included):
// "-Source"/"--source" S followed by "-Dest"/"--dest" (any ASCII case) D adds an enabled row
// with S and D as typed; "-MaxVer"/"--max-ver" N sets the version count (3 when N does not read
// as an unsigned 32-bit decimal, one leading "+" allowed); "-Exclude"/"--exclude" L replaces the
// user patterns with L split at commas, pieces trimmed, blanks dropped. A switch without its
// value, or an incomplete group, is ignored. Every other word is skipped.
BackupConfig parse_headless_command_line(const std::vector<std::string>& args);

// "+7" -> 7; "", "-1", "abc", "4294967296" -> nothing.
std::optional<std::uint32_t> parse_version_count(const std::string& text);

// Whether the command line describes a run: at least one -Source S -Dest D group, no group left
// incomplete, no blank path, every -MaxVer followed by a number and every -Exclude by a value.
// The error text says what is wrong.
Status check_headless_command_line(const std::vector<std::string>& args);

// Runs the session and returns the process's exit code: 0 after the last row, 1 when the command
// line is not complete (check_headless_command_line), after a task failed, or when another
// session holds a destination; each with "AUTO ERROR: {error}" in the central log and on the
// standard error.
int run_headless_backup(const std::vector<std::string>& args);

}  // namespace kel::backup
