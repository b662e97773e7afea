#pragma once
// Keeps a root's file index in line after the analyzer changed files below it: each touched
// folder is listed again and its rows refreshed (one transaction per folder, aggregate sizes of
// its ancestors adjusted). Roots without an index database are left alone: none is created.

#include <string>
#include <string_view>
#include <vector>

namespace kel::analyzer {

// Refreshes `rel_paths` (folders below `root`, "" for the root) in the order given. A folder
// that cannot be listed, or an index that cannot be written, is passed over: the index is a
// cache that the next pass corrects.
void refresh_index_folders(std::string_view root, const std::vector<std::string>& rel_paths);

// A deleted or vanished item of one folder.
struct DeletedItem {
  std::string rel_path;
  bool folder = false;  // known as a folder on disk or in the index
};

// Refreshes the folder `parent_rel` after `items` in it were deleted, and returns how many index
// items that removed: each file row, and for a folder each folder row at or below it plus its
// place among its parent's sub-folders. 0 when there is no index or the folder cannot be listed.
std::size_t remove_deleted_from_index(std::string_view root, std::string_view parent_rel,
                                      const std::vector<DeletedItem>& items);

}  // namespace kel::analyzer
