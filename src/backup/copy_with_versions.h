#pragma once
// Copying one file of a backup task to its place under the destination root, keeping the file it
// replaces as a timestamped version beside it and pruning that file's older versions.
//
// The previous destination file is never lost to a failed or interrupted copy: the new content
// is written to a hidden temporary sibling (its name ends in ".tmp", which every scan leaves
// out), its size is checked, and only then is the old file moved to its version name and the new
// one renamed into place. Old versions are pruned last.

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_stats.h"
#include "platform/file_copy.h"
#include "shared/result.h"

namespace kel::backup {

// One queued copy, in the order the comparison queued it.
struct BackupCopyJob {
  std::filesystem::path source;       // the file under the source root
  std::filesystem::path destination;  // the same relative place under the destination root
  std::string rel_path;               // "/"-separated, for log lines
};

void push_copy_job(std::vector<BackupCopyJob>& list, BackupCopyJob job);

// True when this file system cannot hold the path: a component longer than 255 bytes, or the
// whole path (exactly as passed) 4096 bytes or longer.
bool exceeds_path_limit(const std::filesystem::path& path);

// "_\d{4}\.\d{2}\.\d{2}_\d{2}\.\d{2}\.\d{2}", unanchored: a name holding it anywhere is a version
// file. Compiled once, on first use; safe to share between threads.
const re2::RE2& version_stamp_regex();

// The stem and ".ext" of a file name, split at the last dot. A name without a dot, or whose only
// dot is its first character, is all stem and has an empty ext. The ext is empty as well when
// the extension is not valid UTF-8.
struct FileNameParts {
  std::string stem;
  std::string ext;
};
FileNameParts split_file_name(std::string_view name);

// stem + "_" + stamp + ext, the stamp being the local time of the replacement formatted
// "%Y.%m.%d_%H.%M.%S": report.pdf -> report_2024.03.07_14.05.09.pdf.
std::string version_file_name(std::string_view name, std::string_view stamp);

// The expression that matches exactly the version names of one file, stem and ext escaped.
std::string version_name_pattern(const FileNameParts& parts);

// Seconds to sleep after a copy that took `copy_seconds`, so that while the user is active
// copying takes about `percent` of the time (10 at the least; 100 or more never sleeps).
// Never more than 2 seconds; 0 when the user is not active.
double copy_pacing_delay(double copy_seconds, bool user_active, unsigned percent);

// What a copy reads from its surroundings; tests replace them.
struct CopyEnvironment {
  // The stamp of a version made now. Default: the local time, "%Y.%m.%d_%H.%M.%S".
  std::function<std::string()> version_stamp;
  // The pacing sleep. Default: the calling thread sleeps.
  std::function<void(std::chrono::duration<double>)> sleep;
  // The share of time copying may take while the user is active. Default: the application
  // parameter activeUserCopyPercent, read anew for every file.
  std::function<unsigned()> active_user_copy_percent;
  // Called after every chunk copied; returning false abandons the copy.
  platform::CopyChunkCallback on_chunk;
};

// Copies job.source to job.destination, creating missing parent folders. When the destination
// exists it is replaced: with max_ver of 2 or more it is kept as its version name (counted in
// counters.version_created_count, also when a later step fails), with 0 or 1 it is dropped; the
// file's version files are then pruned, newest modification minute first, to max_ver - 1.
// The new file carries the source's last-write time. While USER_ACTIVE is set the call sleeps
// afterwards to pace copying.
// Returns whether the destination existed before the copy, or the error text:
// "Target file has no parent", "Invalid target file name", "Copy verification failed: ...", or an
// operating-system error in the form "message (os error N)". On failure the previous destination
// file is still at its place, except after a failed pruning, which comes after the new file is in
// place.
Result<bool> copy_file_with_versions(const BackupCopyJob& job, std::uint32_t max_ver,
                                     BackupTaskStats& counters);
Result<bool> copy_file_with_versions(const BackupCopyJob& job, std::uint32_t max_ver,
                                     BackupTaskStats& counters, const CopyEnvironment& env);

}  // namespace kel::backup
