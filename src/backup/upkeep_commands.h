#pragma once
// The page commands around a backup: preflight, scheduled task, version purge and the retry of
// failed items. Each runs on the blocking pool as a task command and answers with its result.

#include <cstdint>
#include <vector>

#include "backup/copy_failure.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "shared/profile.h"

namespace kel::backup {

// `backup_preflight` {config}: the list of BackupPreflightItem of the enabled tasks.
Result<commands::Json> backup_preflight_command(const BackupConfig& config);

// `configure_scheduler` {config}: saves the profile, then sets or removes the scheduled run;
// answers the outcome text.
Result<commands::Json> configure_scheduler_command(const BackupConfig& config);

// `delete_oldest` {config}: purges every task's destination down to max_ver layers; null.
Result<commands::Json> delete_oldest_command(const BackupConfig& config);

// `cleanup_one_oldest_version` {config, taskIndex}: removes the oldest version of every file in
// that task's destination; answers the message.
Result<commands::Json> cleanup_one_oldest_version_command(const BackupConfig& config,
                                                          std::uint64_t task_index);

// `retry_failed_backup_items` {items}: the BackupSummary of the retry.
Result<commands::Json> retry_failed_backup_items_command(
    const std::vector<FailedBackupItem>& items);

// Reads the `items` argument: an array of FailedBackupItem in either of its JSON forms.
Result<std::vector<FailedBackupItem>> read_failed_items_value(const commands::Json& value);

// args(failed_items_arg()) in a table entry.
inline commands::ArgDecl<std::vector<FailedBackupItem>> failed_items_arg() {
  return commands::record_arg(
      "items", "Vec<FailedBackupItem>",
      commands::ArgReader<std::vector<FailedBackupItem>>(read_failed_items_value));
}

}  // namespace kel::backup
