#pragma once
// Brings the index rows of one folder in line with a fresh listing of it: the folder's row (with
// missing ancestors), its direct sub-folders, its files, its sizes, the aggregate sizes of every
// ancestor, and its dirty-queue entry. One transaction per folder; busy or locked databases are
// retried. Folders are identified by their exact relative path.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index_store/records.h"
#include "index_store/sqlite_db.h"
#include "shared/result.h"

namespace kel::index_store {

struct FolderRefreshChanges {
  std::vector<SearchIndexItem> upserted;      // every listed sub-folder, then changed files
  std::vector<std::string> deleted_paths;     // file rows removed
  std::vector<std::string> deleted_prefixes;  // sub-folder rows removed with all below them
};

// Reads `childFolders`, `time` and `fileMap` of the listing; size and count come from fileMap.
Result<FolderRefreshChanges> refresh_indexed_folder(std::string_view root,
                                                    std::string_view rel_path,
                                                    const FolderIndexMeta& listing);

struct IndexConnection;

// Size changes that refreshed folders owe their ancestors, gathered over a batch of refreshes in
// one transaction and written once at its end: many folders of a batch share their ancestors.
struct PendingAggregates {
  std::unordered_map<int64_t, int64_t> by_parent;  // parent folder id -> delta for it and above
};

// The same on an open connection of the root; inside a transaction the caller holds, the folder's
// changes join it (and are undone alone on failure). With `pending`, the change of the folder's
// size is added there (once the folder's changes stand) instead of written to its ancestors.
Result<FolderRefreshChanges> refresh_indexed_folder_on(IndexConnection& conn,
                                                       std::string_view rel_path,
                                                       const FolderIndexMeta& listing,
                                                       PendingAggregates* pending = nullptr);

// Adds what `pending` holds to the aggregate size of each folder it names and of every ancestor,
// one update per folder (each clamped at 0). Undone as a whole on failure. The caller empties
// `pending` once the transaction that holds the writes stands.
Status apply_pending_aggregates(Database& db, const PendingAggregates& pending);

// The id of the folder row for `rel_path`, creating it and any missing ancestors.
Result<int64_t> ensure_folder_chain(Database& db, int64_t volume_id, std::string_view rel_path);

// Inserts or rewrites one file row (a known path moves to `folder_id`).
Status upsert_file_row(Database& db, int64_t volume_id, int64_t folder_id, std::string_view key,
                       const FileIndexEntry& entry);

// Inserts the row of a file its folder did not hold; when some other folder's row holds the same
// path, that row is rewritten and moved to `folder_id` as upsert_file_row does. The plain insert
// is the common case and costs a third less than the upsert.
Status insert_file_row(Database& db, int64_t volume_id, int64_t folder_id, std::string_view key,
                       const FileIndexEntry& entry);

// Rewrites the size, minute and quick hash of the file row `file_id`, which stays in its folder:
// the columns made from the path, and the indexes on them, are left as they are.
Status update_file_state_by_id(Database& db, int64_t file_id, const FileIndexEntry& entry);

// Adds `delta` to the aggregate size of every ancestor of the folder (each clamped at 0).
Status propagate_aggregate_delta(Database& db, int64_t folder_id, int64_t delta);

}  // namespace kel::index_store
