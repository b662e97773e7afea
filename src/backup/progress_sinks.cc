/*
 * Turns what a running backup task reports into console lines, events, cached widget state and log
 * entries, with a different mix for each way of running. The window and widget sinks share the
 * helpers that cache and emit lines and progress, and the widget sink adds its own log lines and
 * event on top. All three sinks pass their safe points through one checkpoint helper, which hands
 * an announcer to the shared pause function. That announcer writes through the calling sink's own
 * log_line, so pause messages land where the sink's other lines do.
 */
#include "backup/progress_sinks.h"

#include <algorithm>
#include <utility>

#include "shared/auto_log.h"
#include "shared/central_log.h"
#include "shared/console_log.h"
#include "shared/event_sink.h"
#include "shared/run_state.h"

namespace kel::backup {
namespace {

double clamp_percent(double percent) {
  if (percent < 0) return 0;
  if (percent > 100) return 100;
  return percent;
}

// A line for the pages, kept as the last line for a widget window that opens later.
void window_line(std::string line) {
  // Caching comes first because the next call moves the string away.
  cache_last_console_line(line);
  emit_console_log(std::move(line));
}

// Progress for the pages, kept for a widget window that opens later. Returns the clamped percent.
double window_progress(std::uint64_t task_index, std::uint64_t total_tasks, double percent,
                       std::string_view phase) {
  const double p = clamp_percent(percent);
  nlohmann::ordered_json payload;
  payload["taskIndex"] = task_index;
  payload["totalTasks"] = total_tasks;
  payload["percent"] = p;
  payload["phase"] = phase;
  // Caches the same clamped value that is sent, so a window opening later starts from what the
  // others were shown.
  cache_last_progress(std::string(phase), p, task_index);
  event_sink().emit("backup_progress", payload);
  return p;
}

// The announcements of a checkpoint, through the sink's own line writer.
template <class LineFn>
class SinkPauseAnnouncer final : public PauseAnnouncer {
 public:
  SinkPauseAnnouncer(LineFn line, std::string_view label, bool send_status)
      : line_(std::move(line)), label_(label), send_status_(send_status) {}

  void announce_paused() override {
    line_("Backup paused at safe point: " + label_ + ".");
    // Written straight to the central log for every sink, besides the sink's own line. In a widget
    // run a pause therefore leaves two entries there: the prefixed "AUTO WIDGET: " line and this
    // one.
    append_central_log("BACKUP PAUSED: " + label_);
    if (send_status_) emit_backup_status("paused");
  }
  void announce_resumed() override {
    line_("Backup resumed.");
    append_central_log("BACKUP RESUMED");
    if (send_status_) emit_backup_status("running");
  }

 private:
  LineFn line_;
  std::string label_;
  bool send_status_;
};

// The announcer lives on this stack frame, so it is valid only while the shared pause function
// runs. Each call builds a new one with its own copy of the label.
template <class LineFn>
void run_checkpoint(LineFn line, std::string_view label, bool send_status) {
  SinkPauseAnnouncer<LineFn> announcer(std::move(line), label, send_status);
  kel::pause_checkpoint(announcer);
}

}  // namespace

nlohmann::ordered_json to_json(const BackupCapacityRequest& request) {
  nlohmann::ordered_json j;
  j["taskIndex"] = request.task_index;
  j["destination"] = request.destination;
  j["requiredBytes"] = request.required_bytes;
  j["availableBytes"] = request.available_bytes;
  return j;
}

void emit_backup_status(std::string_view word) {
  // The payload is a bare JSON string, not an object.
  event_sink().emit("backup_status", nlohmann::json(word));
}

bool should_report_progress(std::uint64_t i, std::uint64_t n) {
  // Small phases and both ends are settled first, so a bar gets its start and its end whatever the
  // step below is.
  if (n < 2 || i == 0 || i + 1 == n) return true;
  // The step is n / 160 rounded down, but at least 1: 1600 items report every 10th, 100 items
  // report all. Rounding down lets the count exceed 160: 319 items still have step 1 and report
  // every one.
  return i % std::max<std::uint64_t>(n / 160, 1) == 0;
}

// ---- WindowProgressSink --------------------------------------------------------------------

void WindowProgressSink::log_line(std::string line) { window_line(std::move(line)); }

void WindowProgressSink::pause_checkpoint(std::string_view label) {
  // The lambda holds a plain pointer to this sink, which must outlive the call; the call blocks
  // during a pause, so the sink has to stay alive until the pause is lifted.
  run_checkpoint([this](std::string line) { log_line(std::move(line)); }, label, true);
}

void WindowProgressSink::report_progress(double percent, std::string_view phase) {
  window_progress(task_index_, total_tasks_, percent, phase);
}

std::string WindowProgressSink::decide_capacity(const BackupCapacityRequest& request) {
  return ask_capacity_decision(to_json(request));
}

// ---- WidgetProgressSink --------------------------------------------------------------------

void WidgetProgressSink::log_line(std::string line) {
  // Passes a copy, since the line is needed again for the central log.
  window_line(line);
  append_central_log("AUTO WIDGET: " + line);
}

void WidgetProgressSink::pause_checkpoint(std::string_view label) {
  run_checkpoint([this](std::string line) { log_line(std::move(line)); }, label, true);
}

void WidgetProgressSink::report_progress(double percent, std::string_view phase) {
  const double p = window_progress(task_index_, total_tasks_, percent, phase);
  // The general progress event and the cache are already updated here; only the widget's own event
  // depends on its window.
  if (!context_.has_widget_window) return;
  const auto& rows = context_.profile.backup_paths;
  // The index may lie past the profile's rows; the event is then still sent, with empty paths.
  const bool known_row = task_index_ < rows.size();
  nlohmann::ordered_json payload;
  payload["percent"] = p;
  payload["phase"] = phase;
  payload["source"] = known_row ? rows[task_index_].source : std::string();
  payload["destination"] = known_row ? rows[task_index_].destination : std::string();
  event_sink().emit("widget_progress", payload);
}

// Nobody is there to answer, so the run goes on despite the reported lack of room.
std::string WidgetProgressSink::decide_capacity(const BackupCapacityRequest&) { return "continue"; }

// ---- AutoRunProgressSink -------------------------------------------------------------------

void AutoRunProgressSink::log_line(std::string line) { log_auto_message(std::move(line)); }

void AutoRunProgressSink::pause_checkpoint(std::string_view label) {
  // The false keeps "backup_status" from being sent; a pause still blocks this run and is written
  // to the log.
  run_checkpoint([this](std::string line) { log_line(std::move(line)); }, label, false);
}

void AutoRunProgressSink::report_progress(double, std::string_view) {}

std::string AutoRunProgressSink::decide_capacity(const BackupCapacityRequest&) {
  return "continue";
}

}  // namespace kel::backup
