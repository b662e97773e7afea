#pragma once
// Trying the files of a failed-files list once more: each straight from its source path to its
// destination path, checked by size, with no version kept of a file it replaces.

#include <vector>

#include "backup/backup_stats.h"
#include "backup/copy_failure.h"
#include "shared/profile.h"
#include "shared/result.h"

namespace kel::backup {

// Copies every item in order, sending "backup_retry_progress" {current, total, percent} after
// each, then rewrites the failed-files list with the items that failed again (removing it when
// none did). A failing item never stops the others; the call fails only when the list cannot be
// written. The previous destination file stays in place when the copy itself fails: the new
// content goes to a hidden temporary sibling that is renamed over it only once complete.
//
// `tasks` is the saved profile's task list, when known. An item of a task whose recorded
// destination volume is no longer mounted fails with "Destination is not connected: {path}"
// before anything is created: otherwise its folders and file would land on whatever disk now
// holds the empty mount point.
Result<BackupSummary> retry_failed_copies(const std::vector<FailedBackupItem>& items,
                                          const std::vector<BackupPath>& tasks = {});

}  // namespace kel::backup
