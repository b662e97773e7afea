#pragma once
// Throwing away the file index of every task root, so that the next backup, analysis or
// background pass builds it afresh.

#include <cstdint>
#include <vector>

#include "shared/profile.h"
#include "shared/result.h"

namespace kel::backup {

// For each task's source and then destination (blank roots skipped): removes the root's index
// database with its companion files, then ".backup_index.json" and ".backup_index.json.migrated"
// in the root. Counts the database files and legacy files that existed. Stops at the first
// failure with its text; after a complete run writes "CLEAR INDEX: removed {n} index files" to
// the central log.
Result<std::uint64_t> clear_task_indexes(const std::vector<BackupPath>& tasks);

}  // namespace kel::backup
