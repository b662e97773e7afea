#pragma once
// The queue of folders whose index rows may be out of date, kept in the root's database so it
// survives restarts; and whether a root's index is ready (it has folders and nothing is queued).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index_store/index_connection.h"
#include "shared/result.h"

namespace kel::index_store {

inline constexpr int64_t kJournalChangePriority = 80;
inline constexpr int64_t kRefreshPriority = 100;

// Queues a folder; a folder already queued keeps the higher priority and takes the new time.
Status queue_dirty_folder(std::string_view root, std::string_view rel_path, int64_t priority);
// The same on an open connection (one transaction may queue many folders).
Status queue_dirty_folder_on(IndexConnection& conn, std::string_view rel_path, int64_t priority);

// Up to `limit` queued folders, highest priority first, then earliest queued.
Result<std::vector<std::string>> load_dirty_folders(std::string_view root, uint64_t limit);
Result<std::vector<std::string>> select_dirty_folders(IndexConnection& conn, uint64_t limit);

// Yes when the root's index holds folders and no folder waits. Never creates a database.
// Fails with "Index root is unavailable: {root}" when the root is not an existing folder.
Result<bool> index_has_folders(std::string_view root);

}  // namespace kel::index_store
