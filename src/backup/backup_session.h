#pragma once
// The backup session of the main window: `start_backup` admits one session per process (the
// BACKUP_RUNNING compare-and-swap) and per destination across processes (lock files), then runs
// the profile's runnable tasks one after another on a blocking-pool thread, adding their results
// into one summary. `pause_backup` and `resume_backup` hold and release it at its safe points.
// Everything the session reports leaves as events.

#include <cstdint>
#include <string>
#include <vector>

#include "backup/backup_stats.h"
#include "backup/destination_lock.h"
#include "commands/reply.h"
#include "shared/profile.h"
#include "shared/result.h"

namespace kel::backup {

// A row that runs: enabled, source and destination not blank once trimmed.
bool is_runnable_row(const BackupPath& row);

// The destinations a session locks before its first task: those of the runnable rows, except a
// destination that is its row's source or whose volume is not connected (those tasks fail
// before they create anything, and no lock file is written there).
std::vector<std::string> destinations_to_lock(const BackupConfig& config);

// Adds one task's result into the session summary; its failed items get `task_index`.
void add_task_stats(BackupSummary& summary, BackupTaskStats stats, std::uint64_t task_index);

// Command "start_backup": null once the session is started (it runs on without the caller), or
// "Backup already running".
Result<commands::Json> start_backup_command(BackupConfig config);

// The session body; ends by clearing the pause and transfer state, BACKUP_RUNNING, sending
// "backup_status" "idle" and, when the widget stood in for the main window, bringing the main
// window back 3 seconds later. The locks are released before "idle".
void run_backup_session(BackupConfig config, DestinationLocks locks);

// Commands "pause_backup" and "resume_backup": null, or "Backup is not running.".
Result<commands::Json> pause_backup_command();
Result<commands::Json> resume_backup_command();

// Leaves widget mode once: clears WIDGET_ACTIVE (nothing more when it was clear), marks that the
// user took over, hides the widget, shows and focuses the main window, sends "widget_restored".
void restore_from_widget();

}  // namespace kel::backup
