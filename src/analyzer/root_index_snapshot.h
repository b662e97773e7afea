#pragma once
// A root's in-memory index for the analyzer's search and delete: the index database's snapshot,
// or the legacy ".backup_index.json" in the root when the database has nothing yet.

#include <optional>
#include <string_view>

#include "index_store/records.h"

namespace kel::analyzer {

// The snapshot of `root`, or nothing when neither the database nor the legacy file can be
// loaded. Writes no message.
std::optional<index_store::BackupIndexDatabase> load_root_index_snapshot(std::string_view root);

}  // namespace kel::analyzer
