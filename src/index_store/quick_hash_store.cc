/*
 * Reads and updates quick hashes directly in the file rows, each call on a connection of its own.
 * Reading steps through the rows and hands them to the visitor one at a time, so the whole set is
 * never held in memory. Writing runs one guarded UPDATE per item in a single transaction, which is
 * repeated as a whole when the database is busy. The query cache is evicted only after that has
 * succeeded.
 */
#include "index_store/quick_hash_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "index_store/index_connection.h"
#include "index_store/index_math.h"
#include "index_store/index_paths.h"
#include "index_store/query_cache.h"

namespace kel::index_store {
namespace {

// The unary plus keeps SQLite from using an index on volume_id, so rows can be read in id order
// without a separate sort.
constexpr const char* kStoredHashes =
    "SELECT rel_path, size, modified_minute, quick_hash FROM files "
    "WHERE +volume_id=?1 AND quick_hash IS NOT NULL ORDER BY id";
// Because of the last condition a row that already holds this hash is not touched, and so not
// counted as changed. IS NOT also matches rows whose hash is NULL, which <> would miss.
constexpr const char* kSetHash =
    "UPDATE files SET quick_hash=?1 WHERE volume_id=?2 AND rel_path=?3 AND size=?4 "
    "AND modified_minute=?5 AND quick_hash IS NOT ?1";

bool has_database(std::string_view root) {
  std::error_code ec;
  return std::filesystem::is_regular_file(index_database_path(root), ec);
}

}  // namespace

Status for_each_stored_quick_hash(std::string_view root,
                                  const std::function<void(const StoredQuickHash&)>& visit) {
  if (!has_database(root)) return ok_status();
  auto conn = open_index_database(root);
  if (!conn.ok()) return make_error(conn.error());
  auto q = conn->db.cached(kStoredHashes);
  if (!q.ok()) return make_error(q.error());
  Statement& s = **q;
  s.bind(1, conn->volume_id);
  while (true) {
    auto row = s.step();
    if (!row.ok()) return make_error(row.error());
    if (!*row) break;
    StoredQuickHash h;
    h.rel_path = s.text(0);
    // A negative stored size becomes 0; cast directly, -1 would turn into 18446744073709551615.
    h.size = static_cast<std::uint64_t>(std::max<std::int64_t>(s.int64(1), 0));
    h.modified_minute = s.int64(2);
    h.quick_hash = s.text(3);
    // The next step overwrites the row these views point into, so a visitor must copy what it
    // wants to keep.
    visit(h);
  }
  s.reset();
  return ok_status();
}

Result<std::uint64_t> store_quick_hashes(std::string_view root,
                                         std::span<const QuickHashUpdate> updates) {
  if (updates.empty() || !has_database(root)) return std::uint64_t{0};
  std::uint64_t changed = 0;
  std::string database_path;
  Status st = retry_when_busy([&]() -> Status {
    // An attempt may follow one that failed partway: if that one had counted 40 rows, they would
    // otherwise be added again.
    changed = 0;
    auto conn = open_index_database(root);
    if (!conn.ok()) return make_error(conn.error());
    // Copied out because the connection closes with the attempt, while the eviction below still
    // needs the path.
    database_path = conn->path.string();
    Database& db = conn->db;
    // Each row grows by its key, and the pages split: a cache short of the pages one transaction
    // touches spills them to the log again and again before it commits. About 1 KiB a row holds
    // them; more than the default 2 MiB only for a large batch, at most 16 MiB.
    const std::size_t cache_kib = std::clamp<std::size_t>(updates.size(), 2048, 16384);
    (void)db.exec("PRAGMA cache_size=-" + std::to_string(cache_kib) + ";");
    // Declared after the connection, so on every return it is destroyed first, while the database
    // is still open.
    Transaction tx(db);
    if (auto s = tx.begin(); !s.ok()) return s;
    auto u = db.cached(kSetHash);
    if (!u.ok()) return make_error(u.error());
    for (const auto& up : updates) {
      (*u)->bind(1, up.quick_hash).bind(2, conn->volume_id).bind(3, up.rel_path);
      (*u)->bind(4, cap_to_stored(up.size)).bind(5, up.modified_minute);
      if (auto s = (*u)->run(); !s.ok()) return s;
      changed += static_cast<std::uint64_t>(sqlite3_changes(db.handle()));
    }
    return tx.commit();
  });
  if (!st.ok()) return make_error(st.error());
  // Evicting before the commit would let another thread cache the old rows again. With no row
  // changed, the cached answers still hold.
  if (changed > 0) evict_index_query_cache_at(database_path);
  return changed;
}

}  // namespace kel::index_store
