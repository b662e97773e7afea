#pragma once
// The counts of one backup task and of a whole session (or retry). Both have the same fields:
// the session adds each task's stats into its summary.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "backup/copy_failure.h"

namespace kel::backup {

struct BackupTaskStats {
  std::vector<FailedBackupItem> failed_items;
  std::uint64_t total_processed = 0;
  std::uint64_t success_count = 0;
  std::uint64_t version_created_count = 0;  // replacements made while maxVer is above 1
  std::uint64_t fail_count = 0;
  std::uint64_t copied_bytes = 0;  // saturates at 2^64 - 1
  std::uint64_t new_file_count = 0;
  std::uint64_t changed_file_count = 0;
};

// The payload of "backup_summary" and the reply of the retry.
struct BackupSummary {
  std::uint64_t total_processed = 0;
  std::uint64_t success_count = 0;
  std::uint64_t version_created_count = 0;
  std::uint64_t fail_count = 0;
  std::uint64_t copied_bytes = 0;
  std::uint64_t new_file_count = 0;
  std::uint64_t changed_file_count = 0;
  std::vector<FailedBackupItem> failed_items;
};

// a + b, held at 2^64 - 1 instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

// The JSON text of a summary: snake_case keys in field order, failed items as objects.
std::string backup_summary_to_json(const BackupSummary& summary);

}  // namespace kel::backup
