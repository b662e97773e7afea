/*
 * Keeps the listed and built marks as the mere presence of a row, so asking whether a volume is
 * built is a lookup that finds a row or does not. The two writers use a connection the caller
 * already holds. The two questions take a root instead and check for its database file before
 * opening anything. One borrows a kept reader and its cached statement; the other opens a
 * connection for the single call.
 */
#include "index_store/listed_marks.h"

#include <ctime>
#include <filesystem>

#include "index_store/index_connection.h"
#include "index_store/index_paths.h"
#include "index_store/index_reader.h"

namespace kel::index_store {

Status set_folder_listed(Database& db, std::int64_t folder_id, bool listed) {
  // Both statements can be repeated: marking twice ignores the second insert, and unmarking an
  // unmarked folder deletes no row and still succeeds.
  auto s = db.cached(listed ? "INSERT OR IGNORE INTO listed_folders(folder_id) VALUES(?1)"
                            : "DELETE FROM listed_folders WHERE folder_id=?1");
  if (!s.ok()) return make_error(s.error());
  (*s)->bind(1, folder_id);
  return (*s)->run();
}

Status mark_volume_built(Database& db, std::int64_t volume_id) {
  // A rebuild finds the volume's row already there, so the conflict clause renews its time instead
  // of failing on the primary key.
  auto s = db.cached(
      "INSERT INTO built_volumes(volume_id, built_at) VALUES(?1, ?2) "
      "ON CONFLICT(volume_id) DO UPDATE SET built_at=excluded.built_at");
  if (!s.ok()) return make_error(s.error());
  (*s)->bind(1, volume_id).bind(2, static_cast<std::int64_t>(std::time(nullptr)));
  return (*s)->run();
}

namespace {

Result<bool> volume_built(Database& db, std::int64_t volume_id) {
  auto s = db.cached("SELECT 1 FROM built_volumes WHERE volume_id=?1");
  if (!s.ok()) return make_error(s.error());
  (*s)->bind(1, volume_id);
  // The cached statement outlives this call, so it is reset after the step; left on its row it
  // would hold SQLite's read transaction open.
  auto row = (*s)->step();
  if (!row.ok()) return make_error(row.error());
  (*s)->reset();
  return *row;
}

}  // namespace

Result<bool> is_volume_built_kept(std::string_view root) {
  std::error_code ec;
  // With `ec` a failed check does not throw; it answers no, like a missing file.
  if (!std::filesystem::is_regular_file(index_database_path(root), ec)) return false;
  auto reader = borrow_index_reader(root);
  if (!reader.ok()) return make_error(reader.error());
  auto built = volume_built(reader->db(), reader->volume_id());
  if (!built.ok()) reader->discard();
  return built;
}

Result<bool> is_volume_built(std::string_view root) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(index_database_path(root), ec)) return false;
  auto conn = open_index_database(root);
  if (!conn.ok()) return make_error(conn.error());
  auto s = conn->db.prepare("SELECT 1 FROM built_volumes WHERE volume_id=?1");
  if (!s.ok()) return make_error(s.error());
  s->bind(1, conn->volume_id);
  auto row = s->step();
  if (!row.ok()) return make_error(row.error());
  return *row;
}

}  // namespace kel::index_store
