#pragma once
// One backup task: the source tree copied into the destination root, new and changed files
// only, each replaced file kept as a version. The task reports only through its sink, so the
// main-window session, the auto-widget run and the headless run share this one body.
//
// First half (scan_and_compare): checks the roots, loads the destination's index snapshot, scans
// the source reusing the stored listing of every folder whose minute is unchanged, then compares
// both sides on disk and prints the change overview. Second half (copy_and_complete): the
// capacity question, the copy pass, the index save of both roots and the completion block.
// Files that exist only in the destination are never looked at, deleted or renamed. Walks never
// follow symbolic links; links are left out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_stats.h"
#include "backup/copy_with_versions.h"
#include "backup/exclusions.h"
#include "backup/progress_sinks.h"
#include "backup/task_keys.h"
#include "shared/profile.h"
#include "shared/result.h"

namespace kel::backup {

class DestinationLocks;

struct BackupTaskSpec {
  std::string source_root;       // as the profile holds it
  std::string destination_root;  // as the profile holds it
  const ExclusionList& exclusions;
  std::uint64_t task_index = 0;  // 0-based row of the task in the profile
  std::uint32_t max_ver = 1;     // at least 1
  BackupProgressSink& sink;
  // The volume the profile recorded for the destination; none for command-line runs.
  std::optional<DestinationIdentity> destination_identity = std::nullopt;
  // The session's destination locks: the task locks its destination once the folder exists.
  // Null: no lock is taken (the caller guards the destination itself).
  DestinationLocks* locks = nullptr;
};

// What a task reads from its surroundings; tests replace parts of it.
struct TaskEnvironment {
  // Free bytes of the volume holding the path; 0 when unknown. Default: the file system's count.
  std::function<std::uint64_t(const std::filesystem::path&)> free_space;
  // Called for every folder the scan step lists (reused folders are not listed).
  std::function<void(const std::filesystem::path&)> on_scan_listing;
  // How long one wait for the index save lasts, and the age after which the task stops waiting.
  std::chrono::milliseconds save_wait_slice{5000};
  std::chrono::seconds save_wait_limit{179};
  // Threads that list the source and look up the destination; 0: the machine's cores, at most 8.
  // What a run reports does not depend on it.
  unsigned workers = 0;
  // The incremental index save run on its own thread. Default: refresh_pending_change_queue.
  std::function<Status(const index_store::IndexSaveContext&)> incremental_save;
};

// A source folder with files to copy, named once for all of them.
struct QueuedFolder {
  std::filesystem::path rel;  // its names below the source root, the same below the destination's
  std::string key;            // its index key; empty for the files directly in the root
  bool destination_absent = false;  // the comparison found no such folder in the destination
};

// One file to copy: its folder (an index into TaskComparison::folders) and its real name.
struct QueuedCopy {
  std::uint32_t folder = 0;
  bool destination_absent = false;  // nothing stood at its destination name at the comparison
  std::string name;
  platform::ListedSource listed;  // the source file as the listing read it
};

// What the comparison hands to the copy pass.
struct TaskComparison {
  std::filesystem::path source_root;
  std::filesystem::path destination_root;
  std::vector<QueuedFolder> folders;              // the folders of the queued files
  std::vector<QueuedCopy> queue;                  // files to copy, in comparison order
  std::uint64_t queued_bytes = 0;                 // their sizes as the scan read them
  std::vector<std::filesystem::path> long_paths;  // source files past the path limit
  std::vector<FailedBackupItem> unreadable;       // source folders the scan could not read
  FolderMap new_snapshot;                         // the scanned source
  std::shared_ptr<const FolderMap> old_snapshot;  // the destination's index at task start
  std::filesystem::path source_index_file;        // source root / ".backup_index.json"
  std::filesystem::path destination_index_file;   // destination root / ".backup_index.json"

  // The queued file `i` with its full paths.
  BackupCopyJob job(std::size_t i) const;
  // The queued file `i` below the roots, "/"-separated, as log lines show it.
  std::string rel_path(std::size_t i) const;
};

// Fails with "Source directory does not exist: {source}", "Cannot read source folder {source}:
// {error}", "Source and destination are the same folder", "Destination is not connected:
// {destination}" (checked before anything is created), "Failed to create destination
// {destination}: {error}" or a lock failure (see DestinationLocks::ensure). A source folder
// that cannot be read is a failed item with its reason; other faults are logged and left out.
// The destination root is never scanned as part of its own source.
Result<TaskComparison> scan_and_compare(const BackupTaskSpec& spec,
                                        const TaskEnvironment& env = {});

// Fails with "Backup cancelled because destination capacity is insufficient." or the full index
// save's error text; copy failures are counted, never fail the task.
Result<BackupTaskStats> copy_and_complete(const BackupTaskSpec& spec, TaskComparison comparison,
                                          const TaskEnvironment& env = {});

// Both halves.
Result<BackupTaskStats> run_backup_task(const BackupTaskSpec& spec,
                                        const TaskEnvironment& env = {});

// The threads a task uses for its metadata work: env.workers, else the cores, at most 8.
unsigned task_workers(const TaskEnvironment& env);

// One failed item per long-path file (category "path_too_long"), counted as processed and failed.
BackupTaskStats collect_long_path_failures(const std::filesystem::path& source_root,
                                           const std::filesystem::path& destination_root,
                                           const std::vector<std::filesystem::path>& long_paths);

// The free bytes the file system reports for the volume holding `path`; 0 when unknown.
std::uint64_t free_space_of(const std::filesystem::path& path);

}  // namespace kel::backup
