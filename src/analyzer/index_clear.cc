/*
 * Clears the index files of the given tasks, alone or together with the thumbnail cache. Both
 * commands go through clear_analyzer_indexes, whose order matters: the new refresh id tells a
 * running background pass to stop, then the destination locks are taken, and only then are files
 * removed.
 */
#include "analyzer/index_clear.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "analyzer/task_roots.h"
#include "backup/clear_task_indexes.h"
#include "backup/destination_lock.h"
#include "index_store/index_math.h"
#include "shared/console_log.h"
#include "shared/run_state.h"

namespace kel::analyzer {
namespace {

// An id no page has handed out: pages count up from small numbers, this one starts at the top
// half and is never repeated within the process.
std::uint64_t fresh_refresh_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  // The top bit is set whatever the clock says. The counter separates calls within one clock tick:
  // a tick of 5 gives low parts 327680 and 327681 for counts 0 and 1.
  return (1ull << 63) | ((now << 16) ^ counter.fetch_add(1));
}

}  // namespace

Result<std::uint64_t> clear_analyzer_indexes(const std::vector<BackupPath>& tasks) {
  ACTIVE_INDEX_REFRESH_ID.store(fresh_refresh_id());
  std::vector<std::string> destinations;
  for (const auto& t : tasks)
    if (!is_blank_text(t.destination)) destinations.push_back(t.destination);
  // `locks` lives until the function returns, so the locks are still held while the files are
  // removed.
  auto locks = backup::lock_destinations(destinations);
  if (!locks.ok()) return make_error(locks.error());
  return backup::clear_task_indexes(tasks);
}

Result<commands::Json> clear_index_command(const BackupConfig& config) {
  auto removed = clear_analyzer_indexes(config.backup_paths);
  if (!removed.ok()) return make_error(removed.error());
  emit_console_log(fmt::format(
      "System database logs and target indices cleared cleanly. Removed {} file(s).", *removed));
  return commands::Json(*removed);
}

Result<commands::Json> clear_index_and_thumbnail_command(const BackupConfig& config,
                                                         const ThumbnailClearStep& thumbnails) {
  auto indexes = clear_analyzer_indexes(config.backup_paths);
  if (!indexes.ok()) return make_error(indexes.error());
  // An empty step counts as zero thumbnails. If the step fails, the indexes are already gone and
  // stay so; only the error is reported.
  auto thumbs = thumbnails ? thumbnails() : Result<std::uint64_t>(std::uint64_t{0});
  if (!thumbs.ok()) return make_error(thumbs.error());
  emit_console_log(fmt::format(
      "Indices and thumbnail cache cleared cleanly. Removed {} index file(s) and {} thumbnail "
      "file(s).",
      *indexes, *thumbs));
  return commands::Json(index_store::saturating_add_u64(*indexes, *thumbs));
}

}  // namespace kel::analyzer
