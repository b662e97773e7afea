/*
 * Builds the JSON text of a summary by hand, one key after another; ordered_json keeps insertion
 * order, so the order of the statements is the order of the keys.
 */
#include "backup/backup_stats.h"

namespace kel::backup {

std::string backup_summary_to_json(const BackupSummary& summary) {
  nlohmann::ordered_json j;
  j["total_processed"] = summary.total_processed;
  j["success_count"] = summary.success_count;
  j["version_created_count"] = summary.version_created_count;
  j["fail_count"] = summary.fail_count;
  j["copied_bytes"] = summary.copied_bytes;
  j["new_file_count"] = summary.new_file_count;
  j["changed_file_count"] = summary.changed_file_count;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const FailedBackupItem& item : summary.failed_items) items.push_back(to_json(item));
  j["failed_items"] = std::move(items);
  // File names may hold bytes that are not UTF-8; the replace handler writes U+FFFD for them,
  // where the default one would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kel::backup
