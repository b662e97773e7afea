#pragma once
// Writing a backup task's folder snapshot into the indexes of its two roots, so that the index
// shows what the task found and copied.
//
// Two ways: the incremental save (refresh_pending_change_queue) writes only the folders whose
// state (minute, files, sizes, sub-folders) differs from the destination's snapshot loaded at the
// task's start, then drains part of each root's dirty queue from fresh listings; the full save
// (save_task_index) writes whole snapshots, one root per thread. Snapshots are shared read-only through shared_ptr, never copied.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "index_store/records.h"
#include "shared/result.h"

namespace kel::index_store {

using FolderMap = decltype(BackupIndexDatabase::folders);

// Most dirty folders refreshed per root after a task's incremental save.
inline constexpr std::uint64_t kTaskDirtyDrainLimit = 32;

// The snapshot value the full save writes: indexVersion 3, createdAt now, the given folders.
std::shared_ptr<const BackupIndexDatabase> make_task_snapshot(FolderMap folders);

// Writes `destination_db` into the destination root's index on a second thread while `source_db`
// goes into the source root's index on this one, and waits for both. When both are one snapshot,
// the source's is written first and the destination's as persist_snapshot_into_both does. The
// roots are the folders holding the two legacy index files. Fails with "Invalid index path:
// {path}" when a path has no folder; with the source save's error when it failed (whatever the
// destination's outcome); with "Index save thread panicked" when the second thread failed
// abnormally; else the destination's outcome.
Status save_task_index(std::shared_ptr<const BackupIndexDatabase> source_db,
                       std::shared_ptr<const BackupIndexDatabase> destination_db,
                       const std::filesystem::path& source_index_file,
                       const std::filesystem::path& destination_index_file);

// The body of save_task_index's second thread.
Status save_index_thread_body(const std::string& destination_root,
                              const BackupIndexDatabase& database);

// Keys of `current` whose folder is missing from `previous` or whose state differs: minute, size,
// file count, any file's entry, or the set of sub-folders; in `current`'s iteration order.
// Folders only `previous` has are left to their parent's refresh, whose sub-folders changed.
std::vector<std::string> find_changed_entry_keys(const FolderMap& current,
                                                 const FolderMap& previous);

// What the incremental save works on. The destination's folders are the source's, less the
// files whose copy failed; when nothing failed both point at one map.
struct IndexSaveContext {
  std::string source_root;
  std::string destination_root;
  std::shared_ptr<const BackupIndexDatabase> source_snapshot;
  std::shared_ptr<const BackupIndexDatabase> destination_snapshot;
  std::shared_ptr<const FolderMap> previous;  // the destination's snapshot loaded at task start
};

// The incremental save: each root gets its changed folders written in one transaction (its whole
// snapshot, in bulk when the database is empty, when nothing of the loaded index is kept; one
// snapshot kept by neither root goes through persist_snapshot_into_both); then up
// to 32 folders that others queued on each root are refreshed from listings. A root without
// changes is not written. Every failure inside is swallowed; always succeeds once finished.
Status refresh_pending_change_queue(const IndexSaveContext& context);

// Refreshes up to 32 of the root's queued folders from fresh listings. A folder that is gone, is
// not a folder, or cannot be listed completely is skipped and stays queued. Fails only when the
// queue cannot be read.
Status process_dirty_folders(const std::string& root);

}  // namespace kel::index_store
