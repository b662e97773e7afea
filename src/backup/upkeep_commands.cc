/*
 * Answers the page's backup upkeep requests by handing the work to other backup functions and
 * turning their results into JSON replies. The commands hold no state of their own. A failed step
 * ends a command with that step's error, except that a retry carries on when no profile can be
 * read. The saved profile links two of them: setting the schedule writes it, and a retry reads it
 * for the tasks.
 */
#include "backup/upkeep_commands.h"

#include <string>
#include <string_view>

#include "backup/preflight.h"
#include "backup/retry.h"
#include "backup/scheduler.h"
#include "backup/version_purge.h"
#include "commands/profile_commands.h"
#include "shared/console_log.h"

namespace kel::backup {
namespace {

std::string trimmed(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  // Empty and all-blank text both end here, so the second search below must find a character. For
  // "  /a b " it finds index 5 and first is 2, which keeps four characters, inner blank included.
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(blanks) - first + 1));
}

}  // namespace

Result<commands::Json> backup_preflight_command(const BackupConfig& config) {
  auto items = check_backup_readiness(config);
  if (!items.ok()) return make_error(items.error());
  commands::Json out = commands::Json::array();
  for (const auto& item : *items) out.push_back(to_json(item));
  return out;
}

Result<commands::Json> configure_scheduler_command(const BackupConfig& config) {
  // The scheduled run reads the saved profile, so it must be on disk before the run can start.
  auto saved = commands::write_profile(config);
  if (!saved.ok()) return make_error(saved.error());
  // If this step fails, the profile written above stays on disk; the error is reported without
  // undoing the write.
  auto outcome = apply_schedule_settings(config.scheduler, config.time);
  if (!outcome.ok()) return make_error(outcome.error());
  return commands::Json(*outcome);
}

Result<commands::Json> delete_oldest_command(const BackupConfig& config) {
  std::vector<std::string> destinations;
  for (const auto& task : config.backup_paths) {
    std::string destination = trimmed(task.destination);
    // Tasks with a blank destination are left out, so the purge is not handed an empty path for
    // them.
    if (!destination.empty()) destinations.push_back(std::move(destination));
  }
  auto removed = purge_redundant_versions(destinations, config.max_ver);
  if (!removed.ok()) return make_error(removed.error());
  // The count goes only to the console log; the reply itself is null.
  emit_console_log("Purged " + std::to_string(*removed) + " redundant historic layer(s).");
  return commands::Json(nullptr);
}

Result<commands::Json> cleanup_one_oldest_version_command(const BackupConfig& config,
                                                          std::uint64_t task_index) {
  // Indexes start at zero: with three tasks, 3 is refused, and an empty task list refuses every
  // index.
  if (task_index >= config.backup_paths.size()) return make_error("Backup task not found.");
  auto message = delete_oldest_version_layer(config.backup_paths[task_index].destination);
  if (!message.ok()) return make_error(message.error());
  return commands::Json(*message);
}

Result<commands::Json> retry_failed_backup_items_command(
    const std::vector<FailedBackupItem>& items) {
  // The saved profile tells which disk each task's destination was on; without one (or with one
  // that cannot be read) the items are retried as they are.
  std::vector<BackupPath> tasks;
  if (auto saved = commands::read_profile(); saved.ok() && saved->has_value()) {
    tasks = std::move((*saved)->backup_paths);
  }
  auto summary = retry_failed_copies(items, tasks);
  if (!summary.ok()) return make_error(summary.error());
  // The summary arrives as JSON text, so it is parsed to make the reply an object and not a quoted
  // string.
  return commands::Json::parse(backup_summary_to_json(*summary));
}

Result<std::vector<FailedBackupItem>> read_failed_items_value(const commands::Json& value) {
  if (!value.is_array()) {
    return make_error("invalid type: " + commands::describe_json_value(value) +
                      ", expected a sequence");
  }
  std::vector<FailedBackupItem> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    auto item = failed_item_from_json(nlohmann::json(element));
    // One unreadable element rejects the whole list, so a retry never starts on part of it. An
    // empty array is valid and gives an empty list.
    if (!item.ok()) return make_error(item.error());
    items.push_back(std::move(item).value());
  }
  return items;
}

}  // namespace kel::backup
