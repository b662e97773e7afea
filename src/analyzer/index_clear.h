#pragma once
// Throwing away the file index of every task root, so that it is built again from scratch. The
// databases are removed only while no backup of these tasks runs and after any background pass has
// been told to stop, so nothing goes on writing into a database that has been unlinked.

#include <cstdint>
#include <functional>
#include <vector>

#include "commands/reply.h"
#include "shared/profile.h"
#include "shared/result.h"

namespace kel::analyzer {

// Stores a fresh ACTIVE_INDEX_REFRESH_ID (a running background pass stops at its next check),
// takes the destination locks of every task without waiting ("Backup already running" when a
// backup holds one; nothing is removed then), and removes each root's index database and legacy
// index files. Returns the number of files removed, or the first failure's text.
Result<std::uint64_t> clear_analyzer_indexes(const std::vector<BackupPath>& tasks);

// clear_index: the count, after the console line
// "System database logs and target indices cleared cleanly. Removed {n} file(s).".
Result<commands::Json> clear_index_command(const BackupConfig& config);

// The thumbnail cache's part of clear_index_and_thumbnail: removes the cache folder and empties the
// in-memory manifest; answers the number of thumbnail files removed or the system's error text.
using ThumbnailClearStep = std::function<Result<std::uint64_t>()>;

// Index half first; when it fails the thumbnails are not touched. On success the console line
// "Indices and thumbnail cache cleared cleanly. Removed {i} index file(s) and {t} thumbnail
// file(s)." and the saturated sum of both counts.
Result<commands::Json> clear_index_and_thumbnail_command(const BackupConfig& config,
                                                         const ThumbnailClearStep& thumbnails);

}  // namespace kel::analyzer
