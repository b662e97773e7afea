/*
 * Runs a backup session from the start command to the idle status, with pause and resume in
 * between. start_backup_command claims BACKUP_RUNNING, takes the destination locks and hands both
 * config and locks to run_backup_session, which lets run_rows work through the rows in order. The
 * flag admits one session at a time; the commands and the session's end change it and the pause
 * request under control_mutex.
 */
#include "backup/backup_session.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "backup/backup_task.h"
#include "backup/destination_guard.h"
#include "backup/exclusions.h"
#include "backup/failed_files_list.h"
#include "backup/progress_sinks.h"
#include "commands/app_shell.h"
#include "commands/runtime.h"
#include "shared/central_log.h"
#include "shared/console_log.h"
#include "shared/event_sink.h"
#include "shared/local_time.h"
#include "shared/run_state.h"

namespace kel::backup {
namespace {

// Admission, pause and resume take turns: a pause asked the moment a session is admitted must not
// be wiped by that session's own start, and the statuses they send must arrive in their order.
std::mutex& control_mutex() {
  static std::mutex mu;
  return mu;
}

constexpr std::string_view kLongDate = "%A, %B %d, %Y %I:%M:%S %p";

std::string now_text(std::string_view pattern) {
  return format_local_time(std::chrono::system_clock::now(), pattern);
}

// Only these six ASCII characters count as white, so a path holding just a no-break space is not
// blank here.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// Steps of the session that a panic may interrupt. True when every task succeeded.
void run_rows(const BackupConfig& config, DestinationLocks& locks) {
  // A setting of 0 is raised to 1, so the tasks are not handed a max_ver of 0.
  const std::uint32_t max_ver = config.max_ver == 0 ? 1 : config.max_ver;
  const ExclusionList exclusions = build_exclusion_list(config.exclude_patterns);
  const std::uint64_t rows = config.backup_paths.size();
  std::uint64_t runnable = 0;
  for (const auto& row : config.backup_paths) runnable += is_runnable_row(row) ? 1 : 0;
  // At least 1, so the sinks get no total of zero when no row can run.
  const std::uint64_t total_tasks = std::max<std::uint64_t>(runnable, 1);

  WindowProgressSink session_sink(0, total_tasks);
  append_central_log("BACKUP SESSION STARTED");
  session_sink.log_line("Backup started at: " + now_text("%Y-%m-%d %H:%M:%S"));

  BackupSummary summary;
  for (std::uint64_t i = 0; i < rows; ++i) {
    const BackupPath& row = config.backup_paths[i];
    // The shown number counts all rows: with rows on, off and on, the last is [3/3] although only
    // two run.
    const std::uint64_t k = i + 1;
    session_sink.pause_checkpoint("next backup job");
    if (!row.enabled) {
      session_sink.log_line(std::string(40, '-'));
      session_sink.log_line(fmt::format("JOB SKIPPED [{}/{}]: task is OFF. [SRC] {} -> [DST] {}", k,
                                        rows, row.source, row.destination));
      continue;
    }
    // A row that is on but lacks a path is passed over without a log line, unlike the rows that
    // are off.
    if (!is_runnable_row(row)) continue;
    WindowProgressSink sink(i, total_tasks);
    sink.report_progress(0, "Preparing");
    sink.log_line(std::string(40, '-'));
    sink.log_line(fmt::format("JOB PIPELINE ACTIVE [{}/{}]: [SRC] {} -> [DST] {}", k, rows,
                              row.source, row.destination));
    sink.log_line(fmt::format("Task {} started on {}", k, now_text(kLongDate)));
    append_central_log(fmt::format("Task {} started on {}", k, now_text(kLongDate)));
    // Paired with end_backup_transfer, which comes before the result is looked at, so a failed
    // task closes its transfer too.
    begin_backup_transfer(i, row.source, row.destination);
    BackupTaskSpec spec{row.source,          row.destination, exclusions, i, max_ver, sink,
                        row.destination_identity, &locks};
    auto result = run_backup_task(spec);
    end_backup_transfer();
    // A failed task ends the session: later rows do not run, and neither the completion lines nor
    // the backup_summary event follow. Single files that failed are counted in the stats of a task
    // that is ok and do not stop the rows.
    if (!result.ok()) {
      // The failures of the tasks that ran are kept although the session ends here.
      if (auto st = write_failed_files_csv(summary.failed_items); !st.ok())
        emit_console_log("Could not save failed-file list: " + st.error());
      emit_console_log("Backup error: " + result.error());
      return;
    }
    add_task_stats(summary, std::move(result).value(), i);
    sink.report_progress(100, "Completed");
    const std::string date = now_text(kLongDate);
    sink.log_line(fmt::format("Task {} completed on {}", k, date));
    append_central_log(fmt::format("Task {} completed on {}", k, date));
  }
  session_sink.log_line("=== ALL JOBS COMPLETED ====");
  append_central_log("BACKUP SESSION COMPLETED");

  if (auto st = write_failed_files_csv(summary.failed_items); !st.ok())
    emit_console_log("Could not save failed-file list: " + st.error());
  event_sink().emit("backup_summary", nlohmann::json::parse(backup_summary_to_json(summary)));
  emit_console_log(fmt::format("Backup completed: {} copied, {} versions, {} failed.",
                               summary.success_count, summary.version_created_count,
                               summary.fail_count));
}

}  // namespace

// A row that cannot run, whose roots clash or whose destination is not connected is left out, so
// it does not keep the other destinations from being locked. The mounts are read once, so the rows
// are judged by the same picture.
std::vector<std::string> destinations_to_lock(const BackupConfig& config) {
  std::vector<std::string> out;
  const MountSurroundings surroundings = current_mount_surroundings();
  for (const auto& row : config.backup_paths) {
    if (!is_runnable_row(row) || !check_distinct_roots(row.source, row.destination).ok() ||
        !check_destination_connected(row.destination, row.destination_identity, surroundings).ok())
      continue;
    out.push_back(row.destination);
  }
  return out;
}

// Counting, running and locking all ask this one test, so they agree on which rows take part.
bool is_runnable_row(const BackupPath& row) {
  return row.enabled && !blank(row.source) && !blank(row.destination);
}

// Each failed item is tagged with its row's index, because the summary mixes the failures of all
// tasks. copied_bytes is added with saturation, so it stops at the largest value instead of
// wrapping.
void add_task_stats(BackupSummary& summary, BackupTaskStats stats, std::uint64_t task_index) {
  for (auto& item : stats.failed_items) {
    item.task_index = task_index;
    summary.failed_items.push_back(std::move(item));
  }
  summary.total_processed += stats.total_processed;
  summary.success_count += stats.success_count;
  summary.version_created_count += stats.version_created_count;
  summary.fail_count += stats.fail_count;
  summary.new_file_count += stats.new_file_count;
  summary.changed_file_count += stats.changed_file_count;
  summary.copied_bytes = saturating_add(summary.copied_bytes, stats.copied_bytes);
}

Result<commands::Json> start_backup_command(BackupConfig config) {
  emit_console_log("[Backup] start_backup command entered");
  std::lock_guard control(control_mutex());
  bool expected = false;
  // Test and claim are one atomic step. From here on a failing return must clear the flag again,
  // or later starts would be refused.
  if (!BACKUP_RUNNING.compare_exchange_strong(expected, true))
    return make_error(std::string(kBackupAlreadyRunning));
  auto locks = lock_destinations(destinations_to_lock(config));
  if (!locks.ok()) {
    BACKUP_RUNNING.store(false);
    return make_error(locks.error());
  }
  clear_backup_pause();
  emit_backup_status("running");
  auto shared_locks = std::make_shared<DestinationLocks>(std::move(locks).value());
  auto shared_config = std::make_shared<BackupConfig>(std::move(config));
  // The lambda moves both values out, so it may run only once. It must run on another thread: this
  // one still holds control_mutex, which run_backup_session locks at its end.
  commands::spawn_blocking([shared_config, shared_locks] {
    run_backup_session(std::move(*shared_config), std::move(*shared_locks));
  });
  return commands::Json(nullptr);
}

void run_backup_session(BackupConfig config, DestinationLocks locks) {
  // Exceptions stop here, so the clean-up below is reached and the flag does not stay set.
  try {
    run_rows(config, locks);
  } catch (...) {
    emit_console_log("Backup error: unexpected internal panic. Backup state has been reset.");
    append_central_log("BACKUP ERROR: unexpected internal panic");
  }
  // Released before the flag is cleared; otherwise a start right after this session could find its
  // destinations still locked.
  locks.release();
  // Closes the transfer when an exception left run_rows in the middle of a task; after a normal
  // run it is one more call.
  end_backup_transfer();
  {
    // Pause, flag and status change together, so a pause command sees either a running session or
    // none, and "idle" goes out before the next start's "running".
    std::lock_guard control(control_mutex());
    clear_backup_pause();
    BACKUP_RUNNING.exchange(false);
    emit_backup_status("idle");
  }
  // The wait is outside the lock and after the flag is cleared, so commands are not held up for
  // these three seconds.
  if (WIDGET_ACTIVE.load()) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    restore_from_widget();
  }
}

Result<commands::Json> pause_backup_command() {
  std::lock_guard control(control_mutex());
  if (!BACKUP_RUNNING.load()) return make_error("Backup is not running.");
  // Only a request: run_rows goes on until its next pause_checkpoint, hence the status "pausing".
  request_backup_pause();
  emit_backup_status("pausing");
  emit_console_log("Backup pause requested. Waiting for the next safe point.");
  return commands::Json(nullptr);
}

Result<commands::Json> resume_backup_command() {
  std::lock_guard control(control_mutex());
  if (!BACKUP_RUNNING.load()) return make_error("Backup is not running.");
  clear_backup_pause();
  emit_backup_status("running");
  emit_console_log("Backup resume requested.");
  return commands::Json(nullptr);
}

void restore_from_widget() {
  // The exchange lets one caller through, so two calls at the same moment restore the main window
  // once.
  if (!WIDGET_ACTIVE.exchange(false)) return;
  USER_TOOK_OVER.store(true);
  AppShell& shell = app_shell();
  shell.hide_window("widget");
  shell.unminimize_window("main");
  shell.show_window("main");
  shell.focus_window("main");
  event_sink().emit("widget_restored", nullptr);
}

}  // namespace kel::backup
