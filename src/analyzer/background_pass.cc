/*
 * Brings the stored index of one root up to date around the folder on screen and collects the
 * changes made. refresh_side_index drives it: poll the change provider, refresh the shown folder,
 * total its child folders, then refresh a few folders from the dirty queue. Those steps after the
 * poll compare the request id with the process-wide active id and give way once it differs. A
 * second shared table, guarded by a mutex, records when each child folder was last totalled, so
 * frequent passes do not walk the same trees again.
 */
#include "analyzer/background_pass.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <unordered_map>

#include "index_store/dirty_queue.h"
#include "index_store/folder_scan.h"
#include "index_store/index_connection.h"
#include "index_store/index_math.h"
#include "index_store/index_paths.h"
#include "index_store/query_cache.h"
#include "platform/dir_list.h"
#include "platform/folder_beneath.h"
#include "shared/modified_minute.h"
#include "shared/rel_path.h"
#include "shared/run_state.h"
#include "usn_provider/usn_provider.h"

namespace kel::analyzer {
namespace {

using index_store::FolderRefreshChanges;
using Clock = std::chrono::steady_clock;

constexpr auto kChildTotalsInterval = std::chrono::seconds(45);
constexpr std::uint64_t kPauseEvery = 512;
constexpr std::uint64_t kDirtyFoldersPerPass = 8;

// Tests for a different id, not a higher one, so any change of the active id ends the pass.
bool superseded(std::uint64_t request_id) { return ACTIVE_INDEX_REFRESH_ID.load() != request_id; }

// Child folder key -> when its totals were last written. Shared by both sides and every pass.
struct RecentChildRefreshes {
  // Guards `at`, which the two sides' threads may use at the same time. It is held for the lookup
  // and the update, never during a walk.
  std::mutex mu;
  std::unordered_map<std::string, Clock::time_point> at;
};
RecentChildRefreshes& recent_child_refreshes() {
  static RecentChildRefreshes recent;
  return recent;
}

// Works on a single name and on a whole relative path alike: one backslash anywhere keeps the
// entry out of the index.
bool stored_in_index(std::string_view name) { return name.find('\\') == std::string_view::npos; }

// Empty parts are dropped: "a//b/" gives "a" and "b". An empty path gives no names, which stands
// for the root itself.
std::vector<std::string> rel_names(std::string_view rel) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) names.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

// A link loop, or a link met where links are not followed, can be reported as too many link
// levels; it counts as an absent folder here, not as a failure.
bool is_missing(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

// Opens root/rel one component at a time, never through a link.
std::error_code open_shown_folder(std::string_view root, std::string_view rel,
                                  platform::OpenFolder& out) {
  return platform::open_folder_beneath(std::filesystem::path(std::string(root)), rel_names(rel),
                                       false, out);
}

// Reads the stored cursor, polls the provider and stores a new cursor. Never fails: a poll
// failure is only logged, a cursor that cannot be read counts as 0.
void poll_change_provider(std::string_view root, const BackgroundPassEnv& env) {
  auto conn = index_store::open_index_database(root);
  if (!conn.ok()) return;
  std::int64_t cursor = 0;
  {
    // The inner scope ends the read statement before the poll and before the UPDATE on the same
    // connection. A missing row or a NULL leaves the cursor at 0.
    auto s = conn->db.prepare("SELECT last_cursor FROM volumes WHERE id=?1");
    if (s.ok()) {
      s->bind(1, conn->volume_id);
      auto row = s->step();
      if (row.ok() && *row && !s->is_null(0)) cursor = usn_provider::parse_cursor_text(s->text(0));
    }
  }
  auto provider = env.provider_for(root);
  auto polled = provider->poll_changes(root, cursor);
  if (!polled.ok()) {
    index_store::append_index_recovery_log(
        fmt::format("USN poll skipped for {}: {}", root, polled.error()));
    return;
  }
  // An unchanged cursor needs no write, and the root's cached query results stay in place.
  if (*polled == cursor) return;
  auto s = conn->db.prepare("UPDATE volumes SET last_cursor=?1, updated_at=?2 WHERE id=?3");
  if (!s.ok()) return;
  // Whole seconds since the Unix epoch, from the system clock; the steady clock used for the
  // intervals has no meaning outside the running process.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  s->bind(1, usn_provider::cursor_text(*polled)).bind(2, static_cast<std::int64_t>(now));
  s->bind(3, conn->volume_id);
  (void)s->run();
  index_store::evict_index_query_cache(root);
}

// `aggregate` covers the whole subtree, `direct` and `count` only files right inside the folder.
// With a 10-byte file in the folder and a 5-byte one in a subfolder they are 15, 10 and 1.
struct ChildTotals {
  std::uint64_t aggregate = 0;
  std::uint64_t direct = 0;
  std::uint64_t count = 0;
};

// Sums the regular files below one child folder, links and excluded items left out. False when
// the pass was superseded on the way.
bool walk_child_totals(const std::filesystem::path& child, const std::string& child_rel,
                       std::span<const std::string> patterns, std::uint64_t request_id,
                       ChildTotals& totals) {
  using index_store::saturating_add_u64;
  struct Pending {
    std::filesystem::path path;
    std::string rel;
    unsigned depth;
  };
  // An explicit stack replaces recursion, so a deeply nested tree cannot exhaust the thread's call
  // stack.
  std::vector<Pending> pending{{child, child_rel, 0}};
  std::vector<platform::DirEntry> entries;
  if (superseded(request_id)) return false;
  while (!pending.empty()) {
    Pending folder = std::move(pending.back());
    pending.pop_back();
    entries.clear();
    // A folder that cannot be listed adds nothing and the walk goes on, so the totals cover what
    // could be read.
    if (platform::list_folder(folder.path, entries, true)) continue;
    for (const auto& e : entries) {
      // Tested for every entry, not just for every folder, so that a very large folder does not
      // delay giving way.
      if (superseded(request_id)) return false;
      const bool is_folder = e.kind == platform::EntryKind::folder;
      if (!is_folder && e.kind != platform::EntryKind::file) continue;
      std::string rel = join_rel_path(folder.rel, e.name);
      // Tested before a folder is pushed, so nothing below an excluded folder is visited or
      // matched.
      if (is_path_excluded(rel, patterns)) continue;
      if (is_folder) {
        pending.push_back({folder.path / e.name, std::move(rel), folder.depth + 1});
        continue;
      }
      // A file whose details could not be read adds 0 bytes but still counts as a file.
      const std::uint64_t size = e.stat_ok ? e.size : 0;
      totals.aggregate = saturating_add_u64(totals.aggregate, size);
      if (folder.depth == 0) {
        totals.direct = saturating_add_u64(totals.direct, size);
        totals.count = saturating_add_u64(totals.count, 1);
      }
    }
  }
  return true;
}

// SQLite integers are signed 64-bit, so larger totals are capped at INT64_MAX instead of turning
// negative.
std::int64_t clamp_signed(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// Writes one child's totals and carries the change of its aggregate to its ancestors. The
// folder's "listed" mark is left as it is: totals say nothing about which rows it holds.
Status write_child_totals(std::string_view root, const std::string& child_rel,
                          const ChildTotals& totals, std::int64_t minute) {
  auto conn = index_store::open_index_database(root);
  if (!conn.ok()) return make_error(conn.error());
  index_store::Database& db = conn->db;
  // The whole block may run again when the database is busy, so it begins its own transaction and
  // rereads the old aggregate each time. Keep it free of effects that a second run would double.
  return index_store::retry_when_busy([&]() -> Status {
    index_store::Transaction tx(db);
    if (auto st = tx.begin(); !st.ok()) return st;
    auto folder = index_store::ensure_folder_chain(db, conn->volume_id, child_rel);
    if (!folder.ok()) return make_error(folder.error());
    std::int64_t old_aggregate = 0;
    {
      // Must be read before the UPDATE overwrites it: ancestors receive only the difference. An
      // old value of 100 and a new one of 130 pass on +30; a folder that shrank passes on a
      // negative amount.
      auto s = db.cached("SELECT aggregate_size FROM folders WHERE id=?1");
      if (!s.ok()) return make_error(s.error());
      (*s)->bind(1, *folder);
      auto row = (*s)->step();
      if (!row.ok()) return make_error(row.error());
      if (*row) old_aggregate = (*s)->int64(0);
      (*s)->reset();
    }
    const std::int64_t aggregate = clamp_signed(totals.aggregate);
    auto s = db.cached(
        "UPDATE folders SET aggregate_size=?1, direct_size=?2, files_count=?3,"
        " modified_minute=?4 WHERE id=?5");
    if (!s.ok()) return make_error(s.error());
    (*s)->bind(1, aggregate).bind(2, clamp_signed(totals.direct));
    (*s)->bind(3, clamp_signed(totals.count)).bind(4, minute).bind(5, *folder);
    if (auto st = (*s)->run(); !st.ok()) return st;
    // Both values are at least 0, so the difference cannot overflow.
    if (auto st = index_store::propagate_aggregate_delta(db, *folder, aggregate - old_aggregate);
        !st.ok())
      return st;
    return tx.commit();
  });
}

// The size totals of the shown folder's child folders, each at most once per 45 seconds. Stops
// quietly when the pass is superseded; fails on a database error.
Status refresh_child_totals(std::string_view root, std::string_view rel,
                            const std::vector<platform::DirEntry>& listing,
                            std::span<const std::string> patterns, std::uint64_t request_id,
                            const BackgroundPassEnv& env) {
  const std::filesystem::path base = std::filesystem::path(std::string(root));
  for (const auto& e : listing) {
    if (superseded(request_id)) return ok_status();
    if (e.kind != platform::EntryKind::folder || !stored_in_index(e.name)) continue;
    std::string child_rel = join_rel_path(rel, e.name);
    if (is_path_excluded(child_rel, patterns)) continue;
    // The root is part of the key, so the same relative folder on the two sides is timed
    // separately.
    std::string key = std::string(root) + "::" + child_rel;
    {
      auto& recent = recent_child_refreshes();
      std::lock_guard lock(recent.mu);
      auto it = recent.at.find(key);
      // A folder totalled 30 seconds ago is skipped, one totalled exactly 45 seconds ago is walked
      // again.
      if (it != recent.at.end() && env.now() - it->second < kChildTotalsInterval) continue;
    }
    const std::filesystem::path child = base / child_rel;
    ChildTotals totals;
    // Totals of an interrupted walk are partial, so they are dropped. No time is recorded either,
    // which lets the next pass walk this child at once.
    if (!walk_child_totals(child, child_rel, patterns, request_id, totals)) return ok_status();
    const auto minute = static_cast<std::int64_t>(modified_minute_or_zero(child));
    if (Status st = write_child_totals(root, child_rel, totals, minute); !st.ok()) return st;
    // Evicted after the commit; earlier, a query could refill the cache with the old totals.
    index_store::evict_index_query_cache(root);
    auto& recent = recent_child_refreshes();
    std::lock_guard lock(recent.mu);
    // Recorded only once the write has succeeded, and read anew, so the interval starts after the
    // walk and not before it.
    recent.at[key] = env.now();
  }
  return ok_status();
}

}  // namespace

const BackgroundPassEnv& default_background_env() {
  // The fields in order: the clock for the totals interval, the pause between batches of entries,
  // and the lookup of a root's change provider.
  static const BackgroundPassEnv env{
      [] { return Clock::now(); },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
      [](std::string_view root) { return usn_provider::change_provider_for_root(root); }};
  return env;
}

// An outdated request, a path the index cannot hold or a missing folder gives empty changes. Being
// superseded during the listing is an error instead, because the work was left half done.
Result<FolderRefreshChanges> refresh_folder_in_background(std::string_view root,
                                                          std::string_view rel,
                                                          std::span<const std::string> patterns,
                                                          std::uint64_t request_id,
                                                          const BackgroundPassEnv& env) {
  if (superseded(request_id)) return FolderRefreshChanges{};
  if (!stored_in_index(rel)) return FolderRefreshChanges{};
  {
    // Only probes for the folder. Errors other than a missing folder are not returned here; the
    // listing below gets to meet them.
    platform::OpenFolder folder;
    std::error_code ec = open_shown_folder(root, rel, folder);
    if (ec && is_missing(ec)) return FolderRefreshChanges{};
  }
  // Queued before the listing starts, so the folder is already on record as dirty if the listing
  // fails or gives way.
  if (Status st = index_store::queue_dirty_folder(root, rel, index_store::kRefreshPriority);
      !st.ok())
    return make_error(st.error());

  std::uint64_t number = 0;
  bool gave_way = false;
  // Called by the listing for its entries, which makes it the place to notice a newer request and
  // to pause. Once `gave_way` is set it skips everything, so the rest of the listing passes
  // quickly.
  auto skip = [&](std::string_view path, bool) {
    if (gave_way) return true;
    if (superseded(request_id)) {
      gave_way = true;
      return true;
    }
    // `number` counts the entries seen before this one, so the first pause comes before entry 513
    // and the next before entry 1025.
    if (number != 0 && number % kPauseEvery == 0) env.pause();
    ++number;
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return !stored_in_index(name) || is_path_excluded(path, patterns);
  };
  auto listing = index_store::list_folder_for_index(root, rel, skip);
  if (!listing.ok()) return make_error(listing.error());
  // Must stay ahead of the refresh: the listing lacks the entries skipped after giving way, and
  // the index would take them for removed.
  if (gave_way) return make_error(std::string(kRefreshSuperseded));
  return index_store::refresh_indexed_folder(root, rel, *listing);
}

// The shown folder's changes come first and the queued folders' follow in queue order. Any error
// discards what was collected, although index writes already made remain.
Result<std::vector<FolderRefreshChanges>> refresh_side_index(std::string_view root,
                                                             std::string_view rel,
                                                             std::span<const std::string> patterns,
                                                             std::uint64_t request_id,
                                                             const BackgroundPassEnv& env) {
  poll_change_provider(root, env);

  std::vector<FolderRefreshChanges> result;
  auto shown = refresh_folder_in_background(root, rel, patterns, request_id, env);
  if (!shown.ok()) return make_error(shown.error());
  result.push_back(std::move(shown).value());

  // A shown folder that this side lacks (only the other side holds it) leaves nothing to total;
  // the dirty queue still drains.
  if (stored_in_index(rel)) {
    platform::OpenFolder folder;
    // Opened again because the refresh returns empty changes for a missing folder and does not say
    // so. Here every other open error fails the pass.
    std::error_code ec = open_shown_folder(root, rel, folder);
    if (ec && !is_missing(ec)) return make_error(ec.message());
    if (!ec) {
      std::vector<platform::DirEntry> listing;
      if (auto err = platform::list_open_folder(folder, listing, false)) return make_error(*err);
      if (Status st = refresh_child_totals(root, rel, listing, patterns, request_id, env);
          !st.ok())
        return make_error(st.error());
    }
  }

  auto dirty = index_store::load_dirty_folders(root, kDirtyFoldersPerPass);
  if (!dirty.ok()) return make_error(dirty.error());
  for (const auto& queued : *dirty) {
    // The shown folder was refreshed above and need not be done twice. If the request is
    // superseded between folders, the rest are passed over and the changes so far are returned;
    // during a folder's listing it is an error.
    if (queued == rel || superseded(request_id)) continue;
    auto changes = refresh_folder_in_background(root, queued, patterns, request_id, env);
    if (!changes.ok()) return make_error(changes.error());
    result.push_back(std::move(changes).value());
  }
  return result;
}

}  // namespace kel::analyzer
