/*
 * Lists the direct children of a folder from the index, without reading the folder on disk. A
 * query cache keyed by database path and normalized folder path is asked first; on a miss the
 * folder's id is looked up, its children are read, and the result is stored for the next call.
 */
#include "index_store/folder_listing.h"

#include <filesystem>

#include "index_store/index_connection.h"
#include "index_store/index_paths.h"
#include "shared/rel_path.h"

namespace kel::index_store {
namespace {

// Only a folder whose rows came from a listing answers; a row made for a path's ancestors, or
// for a folder a scan could not read, says nothing about what the folder holds.
constexpr const char* kFolderByPath =
    "SELECT f.id FROM folders f JOIN listed_folders l ON l.folder_id=f.id "
    "WHERE f.volume_id=?1 AND f.rel_path=?2";
// The constant type_order puts all folders before all files, each group sorted by normalized name.
// For a folder the size is its stored aggregate.
constexpr const char* kChildren =
    "SELECT name, is_folder, size, modified_minute "
    "FROM ("
    "SELECT name, name_normalized, 0 AS type_order, 1 AS is_folder,"
    "aggregate_size AS size, modified_minute "
    "FROM folders "
    "WHERE volume_id=?1 AND parent_id=?2 "
    "UNION ALL "
    "SELECT name, name_normalized, 1 AS type_order, 0 AS is_folder,"
    "size, modified_minute "
    "FROM files "
    "WHERE volume_id=?1 AND folder_id=?2"
    ") "
    "ORDER BY type_order, name_normalized";

}  // namespace

Result<ListingResult> list_indexed_children(std::string_view root, std::string_view folder_path) {
  const std::string p = normalize_index_rel_path(folder_path);
  // The prefix keeps these entries apart from other kinds of query on the same database, and
  // get_if below accepts a hit only if it holds a listing.
  const std::string query_key = "children:" + p;
  const std::string database_path = index_database_path(root).string();
  if (auto hit = cached_query_lookup_at(database_path, query_key))
    if (auto* listing = std::get_if<ListingResult>(hit.get())) return *listing;

  std::error_code ec;
  // Returns before the store at the end, so this empty answer is not cached and a database created
  // later is seen at once.
  if (!std::filesystem::is_regular_file(database_path, ec)) return ListingResult{};
  auto conn = open_index_database(root);
  if (!conn.ok()) return make_error(conn.error());
  Database& db = conn->db;

  // Keeps its default value when the folder has no listed row, and that answer is cached too.
  ListingResult result;
  auto find = db.cached(kFolderByPath);
  if (!find.ok()) return make_error(find.error());
  (*find)->bind(1, conn->volume_id).bind(2, p);
  auto row = (*find)->step();
  if (!row.ok()) return make_error(row.error());
  if (*row) {
    // The id must be read before the reset, which ends access to the row.
    int64_t folder_id = (*find)->int64(0);
    (*find)->reset();
    auto children = db.cached(kChildren);
    if (!children.ok()) return make_error(children.error());
    Statement& s = **children;
    s.bind(1, conn->volume_id).bind(2, folder_id);
    std::vector<IndexedChild> list;
    while (true) {
      auto r = s.step();
      if (!r.ok()) return make_error(r.error());
      if (!*r) break;
      IndexedChild child;
      child.name = std::string(s.text(0));
      child.rel_path = join_rel_path(p, child.name);
      child.is_folder = s.int64(1) != 0;
      // A negative stored size is shown as 0.
      child.size = std::max<int64_t>(s.int64(2), 0);
      child.modified_minute = s.int64(3);
      list.push_back(std::move(child));
    }
    s.reset();
    // Assigned even when no child was found, so a listed but empty folder passes on an empty list.
    result = std::move(list);
  }
  conn->db.close();
  // Reached only when every step succeeded; the error returns above leave the cache unchanged.
  cached_query_store_at(database_path, query_key, result);
  return result;
}

}  // namespace kel::index_store
