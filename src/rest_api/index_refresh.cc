/*
 * Brings one folder's rows in the index up to date: each check that fails ends the work quietly,
 * and the store is written only after a complete fresh listing.
 */
#include "rest_api/index_refresh.h"

#include <filesystem>
#include <string>

#include "index_store/folder_refresh.h"
#include "index_store/folder_scan.h"
#include "index_store/index_paths.h"

namespace kel::rest {

void refresh_index_after_change(const platform::ConfinedRoot& root, std::string_view changed_rel) {
  if (changed_rel.empty()) return;  // the root has no parent inside the share
  const std::string index_root = root.path().string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(index_store::index_database_path(index_root), ec)) return;
  // "docs/a.txt" gives the parent "docs"; "a.txt" has no slash and gives "", the root itself.
  auto slash = changed_rel.rfind('/');
  std::string parent(slash == std::string_view::npos ? std::string_view{}
                                                     : changed_rel.substr(0, slash));
  platform::ConfinedStat st;
  // A true result from stat is an error.
  if (root.stat(parent, st) || !st.folder) return;
  auto listing = index_store::list_folder_for_index(index_root, parent);
  if (!listing.ok()) return;
  (void)index_store::refresh_indexed_folder(index_root, parent, *listing);
}

}  // namespace kel::rest
