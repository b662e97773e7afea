/*
 * Runs the saved profile without a user. run_auto_widget waits, sorts out whether there is a
 * profile, and decides at the end whether to exit; run_profile brackets the session with
 * BACKUP_RUNNING and the status events and reports the outcome; run_session works through the rows
 * in order. Errors come back as a Result, so a missing profile or a failed session still reaches
 * the exit decision.
 */
#include "widget_mode/auto_widget_run.h"

#include <fmt/format.h>

#include <thread>

#include "backup/backup_session.h"
#include "backup/backup_task.h"
#include "backup/destination_lock.h"
#include "backup/exclusions.h"
#include "backup/failed_files_list.h"
#include "backup/progress_sinks.h"
#include "commands/app_shell.h"
#include "shared/central_log.h"
#include "shared/console_log.h"
#include "shared/event_sink.h"
#include "shared/local_time.h"
#include "shared/run_state.h"

namespace kel::widget_mode {
namespace {

constexpr std::string_view kLongDate = "%A, %B %d, %Y %I:%M:%S %p";

std::string now_text(std::string_view pattern) {
  return format_local_time(std::chrono::system_clock::now(), pattern);
}

// The session over the profile's rows; the summary, or the error of the task that failed.
Result<backup::BackupSummary> run_session(const backup::WidgetRunContext& context) {
  const BackupConfig& config = context.profile;
  // A version limit of 0 in the profile is run as 1.
  const std::uint32_t max_ver = config.max_ver == 0 ? 1 : config.max_ver;
  const backup::ExclusionList exclusions = backup::build_exclusion_list(config.exclude_patterns);
  const std::uint64_t rows = config.backup_paths.size();
  std::uint64_t runnable = 0;
  for (const auto& row : config.backup_paths)
    if (backup::is_runnable_row(row)) ++runnable;
  // Counts runnable rows only, but never reports 0 tasks. With four rows of which two are runnable
  // the total is 2, while the log lines below still number by row, as in [3/4].
  const std::uint64_t total_tasks = std::max<std::uint64_t>(runnable, 1);

  // A scheduled run and a session of the main window must not write one destination together.
  auto locks = backup::lock_destinations(backup::destinations_to_lock(config));
  // Returning here comes before the start lines, so a refused lock leaves no "BACKUP SESSION
  // STARTED" in the central log. The locks live until this function returns, and each task is
  // given a pointer to them.
  if (!locks.ok()) return make_error(locks.error());

  backup::WidgetProgressSink session_sink(context, 0, total_tasks);
  append_central_log("BACKUP SESSION STARTED");
  session_sink.log_line("Backup started at: " + now_text("%Y-%m-%d %H:%M:%S"));

  backup::BackupSummary summary;
  for (std::uint64_t i = 0; i < rows; ++i) {
    const BackupPath& row = config.backup_paths[i];
    const std::uint64_t k = i + 1;
    // Checked before the row is looked at, so a pause can also take hold ahead of a row that is
    // then skipped.
    session_sink.pause_checkpoint("next backup job");
    if (!row.enabled) {
      session_sink.log_line(std::string(40, '-'));
      session_sink.log_line(fmt::format("JOB SKIPPED [{}/{}]: task is OFF. [SRC] {} -> [DST] {}", k,
                                        rows, row.source, row.destination));
      continue;
    }
    // Tested after `enabled`, so a row that is switched off gets its log line, while an enabled
    // row that cannot run is passed over silently.
    if (!backup::is_runnable_row(row)) continue;
    backup::WidgetProgressSink sink(context, i, total_tasks);
    sink.report_progress(0, "Preparing");
    sink.log_line(std::string(40, '-'));
    sink.log_line(fmt::format("JOB PIPELINE ACTIVE [{}/{}]: [SRC] {} -> [DST] {}", k, rows,
                              row.source, row.destination));
    sink.log_line(fmt::format("Task {} started on {}", k, now_text(kLongDate)));
    append_central_log(fmt::format("Task {} started on {}", k, now_text(kLongDate)));
    begin_backup_transfer(i, row.source, row.destination);
    backup::BackupTaskSpec spec{row.source, row.destination,          exclusions, i,
                                max_ver,    sink,     row.destination_identity, &locks.value()};
    auto result = backup::run_backup_task(spec);
    // Ended before the result is examined, so a failed task does not leave its transfer open.
    end_backup_transfer();
    // The first failed task ends the session and later rows are not tried. Its own statistics were
    // not added yet: if the third task fails, the list holds the failed files of the first two.
    if (!result.ok()) {
      // The failures of the tasks that ran are kept although the session ends here.
      if (auto st = backup::write_failed_files_csv(summary.failed_items); !st.ok())
        emit_console_log("Could not save failed-file list: " + st.error());
      return make_error(result.error());
    }
    backup::add_task_stats(summary, std::move(result).value(), i);
    sink.report_progress(100, "Completed");
    // Taken once so that both logs show the same time.
    const std::string date = now_text(kLongDate);
    sink.log_line(fmt::format("Task {} completed on {}", k, date));
    append_central_log(fmt::format("Task {} completed on {}", k, date));
  }
  session_sink.log_line("=== ALL JOBS COMPLETED ====");
  append_central_log("BACKUP SESSION COMPLETED");
  return summary;
}

void run_profile(const AutoWidgetRun& run, const BackupConfig& profile) {
  BACKUP_RUNNING.exchange(true);
  backup::emit_backup_status("running");
  backup::WidgetRunContext context{run.has_widget_window, profile};
  // A placeholder; it is replaced both by a normal return and by the catch below.
  Result<backup::BackupSummary> outcome = make_error("");
  try {
    outcome = run_session(context);
  } catch (...) {
    outcome = make_error("unexpected internal panic");
  }
  // An exception can leave run_session between the begin and the end of a transfer, so it is ended
  // here as well; after a normal return this is a repeat. The flag and the "idle" status follow on
  // every outcome, before the outcome is reported.
  end_backup_transfer();
  BACKUP_RUNNING.exchange(false);
  backup::emit_backup_status("idle");
  if (!outcome.ok()) {
    append_central_log("AUTO WIDGET ERROR: " + outcome.error());
    emit_console_log("Auto error: " + outcome.error());
    return;
  }
  const backup::BackupSummary& summary = outcome.value();
  // The central log is trimmed as it grows: the list keeps which files failed and why.
  if (auto st = backup::write_failed_files_csv(summary.failed_items); !st.ok())
    emit_console_log("Could not save failed-file list: " + st.error());
  append_central_log(fmt::format("AUTO WIDGET: Done: {} copied, {} failed.", summary.success_count,
                                 summary.fail_count));
  emit_console_log(
      fmt::format("Done: {} copied, {} failed.", summary.success_count, summary.fail_count));
  event_sink().emit("backup_summary",
                    nlohmann::json::parse(backup::backup_summary_to_json(summary)));
  // Sent after success only, with no source or destination because it stands for the whole session
  // and not for one task.
  if (run.has_widget_window) {
    nlohmann::ordered_json done;
    done["destination"] = "";
    done["percent"] = 100;
    done["phase"] = "Completed";
    done["source"] = "";
    event_sink().emit("widget_progress", done);
  }
}

}  // namespace

void run_auto_widget(AutoWidgetRun run) {
  std::this_thread::sleep_for(run.start_delay);
  // The theme was already sent when the window was created; it is repeated now that the page has
  // had the start delay to load.
  if (run.has_widget_window)
    event_sink().emit("widget_theme", nlohmann::json{{"theme", run.theme}});
  emit_console_log("Auto widget started.");
  append_central_log("AUTO WIDGET: starting backup");

  // Two different absences: a failed Result means the profile could not be loaded, an empty
  // optional inside a good one means none was saved.
  if (!run.profile.ok()) {
    append_central_log("AUTO WIDGET profile error: " + run.profile.error());
    emit_console_log("Profile load error: " + run.profile.error());
  } else if (!run.profile.value()) {
    append_central_log("AUTO WIDGET: No saved profile found.");
    emit_console_log("No saved profile found.");
  } else {
    run_profile(run, *run.profile.value());
  }

  std::this_thread::sleep_for(run.end_delay);
  // Read after the end delay, so a user who takes over during that pause still keeps the
  // application open.
  if (USER_TOOK_OVER.load()) {
    append_central_log(
        "AUTO WIDGET: user took over via the widget, staying open instead of exiting.");
    return;
  }
  if (run.has_widget_window) app_shell().close_window("widget");
  append_central_log("AUTO WIDGET: exiting");
  app_shell().exit(0);
}

}  // namespace kel::widget_mode
