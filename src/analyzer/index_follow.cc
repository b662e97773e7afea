/*
 * Brings a root's index in line after items were copied or deleted, by listing the affected
 * folders afresh and reconciling them with their rows. A root without an index database is left
 * alone. Failures are not reported: a folder that cannot be listed is skipped, and a removal that
 * cannot be carried out counts as 0 updated items.
 */
#include "analyzer/index_follow.h"

#include <algorithm>
#include <filesystem>

#include "index_store/folder_refresh.h"
#include "index_store/folder_scan.h"
#include "index_store/index_connection.h"
#include "index_store/index_paths.h"

namespace kel::analyzer {
namespace {

// The error code form does not throw; a failed test reads as "no index", and callers then do
// nothing.
bool has_index(std::string_view root) {
  std::error_code ec;
  return std::filesystem::exists(index_store::index_database_path(root), ec);
}

// Folder rows at or below `rel`.
std::size_t indexed_folder_rows(std::string_view root, const std::string& rel) {
  auto conn = index_store::open_index_database(root);
  if (!conn.ok()) return 0;
  // The prefix is compared with substr, so "%" and "_" in names have no special meaning. The added
  // "/" keeps siblings out: "photos" matches itself and "photos/2024", but not "photos2".
  auto stmt = conn->db.prepare(
      "SELECT COUNT(*) FROM folders WHERE volume_id=?1 AND "
      "(rel_path=?2 OR substr(rel_path, 1, length(?3))=?3)");
  if (!stmt.ok()) return 0;
  stmt->bind(1, conn->volume_id).bind(2, rel).bind(3, rel + "/");
  auto row = stmt->step();
  if (!row.ok() || !*row) return 0;
  return static_cast<std::size_t>(stmt->int64(0));
}

}  // namespace

void refresh_index_folders(std::string_view root, const std::vector<std::string>& rel_paths) {
  if (!has_index(root)) return;
  for (const std::string& rel : rel_paths) {
    auto listing = index_store::list_folder_for_index(root, rel);
    if (!listing.ok()) continue;
    (void)index_store::refresh_indexed_folder(root, rel, *listing);
  }
}

std::size_t remove_deleted_from_index(std::string_view root, std::string_view parent_rel,
                                      const std::vector<DeletedItem>& items) {
  if (items.empty() || !has_index(root)) return 0;
  std::vector<std::pair<std::string, std::size_t>> folder_rows;
  for (const DeletedItem& item : items) {
    const std::string key = index_store::normalize_index_rel_path(item.rel_path);
    if (key.empty() || std::any_of(folder_rows.begin(), folder_rows.end(),
                                   [&](const auto& f) { return f.first == key; }))
      continue;
    // Rows must be counted before the refresh below, which may remove them. Empty keys and folders
    // already counted were skipped above.
    const std::size_t rows = indexed_folder_rows(root, key);
    if (rows > 0) folder_rows.emplace_back(key, rows);
  }
  auto listing = index_store::list_folder_for_index(root, parent_rel);
  if (!listing.ok()) return 0;
  auto changes = index_store::refresh_indexed_folder(root, parent_rel, *listing);
  if (!changes.ok()) return 0;
  std::size_t updated = 0;
  std::vector<std::string> seen;
  for (const DeletedItem& item : items) {
    const std::string key = index_store::normalize_index_rel_path(item.rel_path);
    // A name given twice is counted once.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    const auto& paths = changes->deleted_paths;
    updated += static_cast<std::size_t>(std::count(paths.begin(), paths.end(), key));
    const auto& prefixes = changes->deleted_prefixes;
    if (std::find(prefixes.begin(), prefixes.end(), key) == prefixes.end()) continue;
    for (auto& [folder, rows] : folder_rows) {
      // A removed folder that had 3 folder rows adds 4 here, on top of any match in deleted_paths.
      if (folder == key) updated += rows + 1;  // its rows, and its place in its parent
    }
  }
  return updated;
}

}  // namespace kel::analyzer
