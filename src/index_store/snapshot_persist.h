#pragma once
// Writes an in-memory snapshot of one root back into its database as a diff: rows the snapshot
// does not change are not written, so a save after a small change costs a small number of writes.
// One transaction; busy or locked databases are retried; the root's cached queries are evicted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "index_store/records.h"
#include "index_store/sqlite_db.h"
#include "shared/result.h"

namespace kel::index_store {

Status persist_volume_snapshot(std::string_view root, const BackupIndexDatabase& snapshot);

struct PairSaveOutcome {
  Status source;
  Status destination;
};

// Writes one snapshot into the databases of two roots, the source's first. When that save filled
// an empty database and the destination's is empty too, the destination takes a copy of the
// source's rows in one transaction (each database is left either as it was or whole); otherwise
// the destination is saved as persist_volume_snapshot does. The destination is written whatever
// the source's outcome.
PairSaveOutcome persist_snapshot_into_both(std::string_view source_root,
                                           std::string_view destination_root,
                                           const BackupIndexDatabase& snapshot);

// Normalised folder path -> the folder's own size plus the aggregates of its sub-folders that the
// snapshot holds (saturating).
std::unordered_map<std::string, uint64_t> compute_aggregate_sizes(
    const BackupIndexDatabase& snapshot);

// Inserts one complete folder row (legacy import): direct size from fileMap, count from
// filesCount, the given aggregate. Returns the new row id.
Result<int64_t> insert_folder_row(Database& db, int64_t volume_id, std::optional<int64_t> parent_id,
                                  std::string_view rel_path, const FolderIndexMeta& meta,
                                  uint64_t aggregate);

}  // namespace kel::index_store
