#pragma once
// How a backup task reports to whoever runs it. The task never writes to the pages, the logs or
// the user itself: its lines, safe points, progress and its one question go through the sink its
// caller hands in. Three sinks exist, one per way of running a task.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shared/profile.h"

namespace kel::backup {

// The payload of "backup_capacity_warning": the destination lacks the room the queued copies
// need.
struct BackupCapacityRequest {
  std::uint64_t task_index = 0;
  std::string destination;
  std::uint64_t required_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// {"taskIndex", "destination", "requiredBytes", "availableBytes"}, in that order.
nlohmann::ordered_json to_json(const BackupCapacityRequest& request);

class BackupProgressSink {
 public:
  virtual ~BackupProgressSink() = default;
  // One line for the user.
  virtual void log_line(std::string line) = 0;
  // A safe point: returns at once unless a pause is requested, else blocks until it is lifted.
  virtual void pause_checkpoint(std::string_view label) = 0;
  // Progress of the current task, percent 0 to 100 (clamped by the sink).
  virtual void report_progress(double percent, std::string_view phase) = 0;
  // "continue", "recheck" or "cancel".
  virtual std::string decide_capacity(const BackupCapacityRequest& request) = 0;
};

// The main window's session: lines and progress go to every window (and to the widget caches),
// pauses are announced with "backup_status", the capacity question is asked and waited for.
class WindowProgressSink final : public BackupProgressSink {
 public:
  WindowProgressSink(std::uint64_t task_index, std::uint64_t total_tasks)
      : task_index_(task_index), total_tasks_(total_tasks) {}
  void log_line(std::string line) override;
  void pause_checkpoint(std::string_view label) override;
  void report_progress(double percent, std::string_view phase) override;
  std::string decide_capacity(const BackupCapacityRequest& request) override;

 private:
  std::uint64_t task_index_;
  std::uint64_t total_tasks_;
};

// What the unattended auto-widget run shares with its sinks.
struct WidgetRunContext {
  bool has_widget_window = false;  // false when the widget window could not be created
  BackupConfig profile;            // the profile being run; its rows name the widget's paths
};

// The auto-widget run: as the window sink, plus "AUTO WIDGET: " lines in the central log and
// "widget_progress" while a widget window exists; never asks, always goes on.
class WidgetProgressSink final : public BackupProgressSink {
 public:
  WidgetProgressSink(const WidgetRunContext& context, std::uint64_t task_index,
                     std::uint64_t total_tasks)
      : context_(context), task_index_(task_index), total_tasks_(total_tasks) {}
  void log_line(std::string line) override;
  void pause_checkpoint(std::string_view label) override;
  void report_progress(double percent, std::string_view phase) override;
  std::string decide_capacity(const BackupCapacityRequest& request) override;

 private:
  const WidgetRunContext& context_;
  std::uint64_t task_index_;
  std::uint64_t total_tasks_;
};

// The headless run: lines go only to the central log as "AUTO: " lines, progress is dropped,
// no event is sent, and the capacity question is answered "continue".
class AutoRunProgressSink final : public BackupProgressSink {
 public:
  void log_line(std::string line) override;
  void pause_checkpoint(std::string_view label) override;
  void report_progress(double percent, std::string_view phase) override;
  std::string decide_capacity(const BackupCapacityRequest& request) override;
};

// Sends "backup_status" with one word: "running", "pausing", "paused" or "idle".
void emit_backup_status(std::string_view word);

// True for the items whose progress is worth an event: about 160 per phase, plus the first and
// the last (and every item of a phase of fewer than two).
bool should_report_progress(std::uint64_t i, std::uint64_t n);

}  // namespace kel::backup
