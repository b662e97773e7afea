#pragma once
// Trying the files of a failed-files list once more: each straight from its source path to its
// destination path, checked by size, with no version kept of a file it replaces.

#include <vector>

#include "backup/backup_stats.h"
#include "backup/copy_failure.h"
#include "shared/result.h"

namespace kel::backup {

// Copies every item in order, sending "backup_retry_progress" {current, total, percent} after
// each, then rewrites the failed-files list with the items that failed again (removing it when
// none did). A failing item never stops the others; the call fails only when the list cannot be
// written. The previous destination file stays in place when the copy itself fails: the new
// content goes to a hidden temporary sibling that is renamed over it only once complete.
Result<BackupSummary> retry_failed_copies(const std::vector<FailedBackupItem>& items);

}  // namespace kel::backup
