/*
 * Stores folders waiting for a new scan in the index database and reads them back in working
 * order. Functions taking a root open a connection and pass it to the variant that works on an
 * open one. Reading leaves the rows in place, so a folder counts as queued until its row is
 * deleted elsewhere.
 */
#include "index_store/dirty_queue.h"

#include <ctime>
#include <filesystem>

#include "index_store/index_math.h"
#include "index_store/index_paths.h"

namespace kel::index_store {
namespace {

// A repeated folder updates its row and leaves `attempts` alone. Queued at 100 and again at 80, it
// stays at 100, but its newer time puts it behind others of equal priority.
constexpr const char* kQueue =
    "INSERT INTO dirty_folders(volume_id, rel_path, priority, queued_at, attempts) "
    "VALUES(?1, ?2, ?3, ?4, 0) "
    "ON CONFLICT(volume_id, rel_path) DO UPDATE SET "
    "priority=MAX(priority, excluded.priority), queued_at=excluded.queued_at";
constexpr const char* kRead =
    "SELECT rel_path FROM dirty_folders WHERE volume_id=?1 "
    "ORDER BY priority DESC, queued_at ASC LIMIT ?2";
constexpr const char* kCount = "SELECT COUNT(*) FROM folders WHERE volume_id=?1";

}  // namespace

Status queue_dirty_folder_on(IndexConnection& conn, std::string_view rel_path, int64_t priority) {
  // The path is normalized before binding because the conflict rule compares stored text; two
  // spellings of one folder would otherwise make two rows.
  auto s = conn.db.cached(kQueue);
  if (!s.ok()) return make_error(s.error());
  (*s)->bind(1, conn.volume_id).bind(2, normalize_index_rel_path(rel_path)).bind(3, priority);
  (*s)->bind(4, static_cast<int64_t>(std::time(nullptr)));
  return (*s)->run();
}

Status queue_dirty_folder(std::string_view root, std::string_view rel_path, int64_t priority) {
  auto conn = open_index_database(root);
  if (!conn.ok()) return make_error(conn.error());
  return queue_dirty_folder_on(*conn, rel_path, priority);
}

Result<std::vector<std::string>> select_dirty_folders(IndexConnection& conn, uint64_t limit) {
  auto s = conn.db.cached(kRead);
  if (!s.ok()) return make_error(s.error());
  (*s)->bind(1, conn.volume_id).bind(2, cap_to_stored(limit));
  std::vector<std::string> out;
  while (true) {
    auto row = (*s)->step();
    if (!row.ok()) return make_error(row.error());
    if (!*row) break;
    out.emplace_back((*s)->text(0));
  }
  (*s)->reset();
  return out;
}

Result<std::vector<std::string>> load_dirty_folders(std::string_view root, uint64_t limit) {
  auto conn = open_index_database(root);
  if (!conn.ok()) return make_error(conn.error());
  return select_dirty_folders(*conn, limit);
}

Result<bool> index_has_folders(std::string_view root) {
  std::error_code ec;
  // The error_code overload reports a failed check as false instead of throwing, so an unreadable
  // root gets the same error as a missing one.
  if (!std::filesystem::is_directory(std::filesystem::path(root), ec))
    return make_error("Index root is unavailable: " + std::string(root));
  // Tested before opening, so asking about a root that was never indexed answers no without
  // touching a database.
  if (!std::filesystem::is_regular_file(index_database_path(root), ec)) return false;
  auto conn = open_index_database(root);
  if (!conn.ok()) return make_error(conn.error());
  auto s = conn->db.cached(kCount);
  if (!s.ok()) return make_error(s.error());
  (*s)->bind(1, conn->volume_id);
  auto row = (*s)->step();
  if (!row.ok()) return make_error(row.error());
  // The count is copied out before the reset, after which the row can no longer be read.
  int64_t count = *row ? (*s)->int64(0) : 0;
  (*s)->reset();
  if (count < 1) return false;
  // One row is enough to know whether anything waits, so the limit is 1.
  auto queued = select_dirty_folders(*conn, 1);
  if (!queued.ok()) return make_error(queued.error());
  return queued->empty();
}

}  // namespace kel::index_store
