#pragma once
// Copying one file of a backup task to its place under the destination root, keeping the file it
// replaces as a timestamped version beside it (named as version_names.h says) and pruning that
// file's older versions (version_pruning.h).
//
// The previous destination file is never lost to a failed or interrupted copy: the new content
// is written to a hidden temporary sibling (its name ends in ".tmp", which every scan leaves
// out), its size is checked, and only then is the old file given its version name and the new
// one renamed into place. Where the file system has hard links the old file is linked to its
// version name first and the new one renamed over it, so the destination path always holds a
// complete file. A version is never overwritten. Old versions are pruned last.
//
// Both sides are reached from their task roots one folder name at a time without following
// links, and every entry is made relative to the open folder: a link inside the destination
// (present before or swapped in during a run) is a failure of that file, never followed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_stats.h"
#include "backup/version_names.h"
#include "backup/version_pruning.h"
#include "platform/file_copy.h"
#include "platform/folder_beneath.h"
#include "shared/result.h"

namespace kel::backup {

// One queued copy, in the order the comparison queued it.
struct BackupCopyJob {
  std::filesystem::path source;       // the file under the source root
  std::filesystem::path destination;  // the same relative place under the destination root
  std::string rel_path;               // "/"-separated, for log lines
  // The task's roots: the folders between a root and the file are opened by name without
  // following links (and made on the destination side). Empty: the file's own folder is the
  // root (its missing folders are then made as the path says).
  std::filesystem::path source_root;
  std::filesystem::path destination_root;
};

void push_copy_job(std::vector<BackupCopyJob>& list, BackupCopyJob job);

// True when this file system cannot hold the path: a component longer than 255 bytes, or the
// whole path (exactly as passed) 4096 bytes or longer.
bool exceeds_path_limit(const std::filesystem::path& path);

// The mark of this process's temporary files: ".{token:08x}-" follows the name they stand for.
std::uint32_t backup_temp_token();

// Whether `name` is a temporary file of a backup copy ("." ... ".kelvorant.tmp") that this
// process did not make.
bool is_foreign_backup_temp(std::string_view name);

// Removes the leftover temporary files of killed runs from the destination folder `folder`
// (opened beneath `destination_root` without following links). Call only while the
// destination's lock is held: then no other live run writes there. Returns how many it removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& destination_root,
                                    const std::filesystem::path& folder);

// Seconds to sleep after a copy that took `copy_seconds`, so that while the user is active
// copying takes about `percent` of the time (10 at the least; 100 or more never sleeps).
// Never more than 2 seconds; 0 when the user is not active.
double copy_pacing_delay(double copy_seconds, bool user_active, unsigned percent);

// Makes replacements written by several copy threads durable together. A thread asks once its
// temporary file is written (and again once it is renamed into place); one flush of the whole
// destination file system covers every thread that asked before that flush began, so threads
// asking at about the same time share it instead of each syncing its own file and folder.
class DurabilityGate {
 public:
  // Returns once everything this thread wrote to the file system of `folder` before the call is
  // durable, or the flush's error.
  std::error_code sync(const platform::OpenFolder& folder);

 private:
  struct FailedRound {
    std::uint64_t first, last;
    std::error_code error;
  };
  std::mutex mu_;
  std::condition_variable done_;
  std::uint64_t requested_ = 0;
  std::uint64_t completed_ = 0;
  bool running_ = false;
  std::vector<FailedRound> failed_;
};

// A replacement stopped half-way: its new content is written and checked in a temporary file
// beside the target, and the old file is untouched. finish_replacements puts many in place with
// one flush for all of them.
struct PendingReplacement {
  const platform::OpenFolder* folder = nullptr;  // the target's folder, open
  std::string folder_key;                        // the folder as the version shelf knows it
  std::string name;                              // the target's name
  std::string temp;                              // the temporary file's name in `folder`
  std::uint32_t max_ver = 1;
  // The old file had the new one's size: only then can it hold the same content.
  bool same_size = true;
};

// What finishing one pending replacement came to: its error text when it could not be put in
// place (the old file is then still at its name and the temporary file is gone), and the error of
// pruning its older versions (the new file is in place).
struct FinishedReplacement {
  std::optional<std::string> error;
  std::optional<std::string> prune_error;
  // The new content equals the old: it took the old file's place without making a version.
  bool no_version = false;
};

// Makes the new contents of `batch` durable (one flush per file system), then puts each in place
// as copy_file_with_versions would (the old file kept as its version when max_ver > 1), makes the
// renames durable the same way and prunes older versions. `version_stamp` as in CopyEnvironment.
std::vector<FinishedReplacement> finish_replacements(
    const std::vector<const PendingReplacement*>& batch, VersionShelf* versions,
    const std::function<std::string()>& version_stamp = {});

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
  // Called when the new file is in place but its older versions could not be pruned; the copy
  // still succeeds. Default: nothing.
  std::function<void(const std::string& error)> on_prune_failed;
  // The file's source and destination folders when the caller has them open already (reached
  // from the job's roots as this call would: by name, links not followed, the destination's made
  // when missing). Default: each call opens them.
  const platform::OpenFolder* source_folder = nullptr;
  const platform::OpenFolder* destination_folder = nullptr;
  // The run's shelf of version files. Default: the folder is listed for every prune.
  VersionShelf* versions = nullptr;
  // Shared flushes for replacements. Default: each replacement syncs its own file and folder.
  DurabilityGate* durability = nullptr;
  // Where a successful copy tells how many bytes it copied (the source's size as read).
  std::uint64_t* copied_bytes = nullptr;
  // What the caller has just found at the destination name in `destination_folder` (nothing
  // there: an empty optional). Default: the copy looks itself.
  const std::optional<platform::EntryInfo>* destination_entry = nullptr;
  // Set once the destination's file system refused an unnamed file: later new files of the run
  // go by a temporary name straight away. Default: every new file tries one first.
  std::atomic<bool>* no_unnamed_files = nullptr;
  // Set when a new file could not take its name because something stood there by then (the
  // copy then fails with the operating system's "file exists").
  bool* appeared = nullptr;
  // With `destination_folder` given, a replacement stops once its new content is checked in a
  // temporary file and is described here (`temp` set) for finish_replacements; the call returns
  // true. Default: every replacement is finished at once.
  PendingReplacement* pending = nullptr;
};

inline constexpr std::string_view kChangedDuringCopy = "changed during copy";

// Copies job.source to job.destination, creating missing parent folders. When the destination
// exists it is replaced: with max_ver of 2 or more it is kept as its version name (counted in
// counters.version_created_count, also when a later step fails; on a name clash the next free
// second of the stamp is taken) unless the new content equals it, with 0 or 1 it is dropped; the
// file's version files are then pruned to the max_ver - 1 made last, the new one among them. A source that changes while it is copied is copied
// once more, then fails with "changed during copy". The new file carries the source's
// last-write time. While USER_ACTIVE is set the call sleeps afterwards to pace copying.
// Returns whether the destination existed before the copy, or the error text:
// "Target file has no parent", "Invalid target file name", "Copy verification failed: ...",
// "changed during copy", a text naming a link or special file in the way, or an operating-system
// error in the form "message (os error N)". On failure the previous destination file is still
// at its place.
Result<bool> copy_file_with_versions(const BackupCopyJob& job, std::uint32_t max_ver,
                                     BackupTaskStats& counters);

// Opens the folder holding the job's source file, or (with `destination`) its destination file,
// as copy_file_with_versions does: from the job's root by name, links not followed, missing
// destination folders made. The error text as a copy would report it. `root_folder`, when given,
// is that root held open by the caller; `absent`: the destination folder was found missing, and
// is made without a look first.
std::optional<std::string> open_job_folder(const BackupCopyJob& job, bool destination,
                                           platform::OpenFolder& out,
                                           const platform::OpenFolder* root_folder = nullptr,
                                           bool absent = false);
Result<bool> copy_file_with_versions(const BackupCopyJob& job, std::uint32_t max_ver,
                                     BackupTaskStats& counters, const CopyEnvironment& env);

}  // namespace kel::backup
