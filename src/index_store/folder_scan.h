#pragma once
// Turns folders on disk into index records: one folder's listing for a refresh, or a whole tree
// as a snapshot. Symbolic links are never followed and are left out (neither folder nor file);
// files whose metadata cannot be read are left out too.

#include <functional>
#include <string>
#include <string_view>

#include "index_store/records.h"
#include "shared/result.h"

namespace kel::index_store {

// Decides whether an entry below the root is left out (its path relative to the root).
using IndexSkip = std::function<bool(std::string_view rel_path, bool is_folder)>;

// The listing of root/rel: its sub-folders' relative paths, its files keyed by path below the
// root, its modification minute (0 when unreadable). Fails when the folder cannot be read.
Result<FolderIndexMeta> list_folder_for_index(std::string_view root, std::string_view rel_path,
                                              const IndexSkip& skip = nullptr);

// Every folder below (and including) the root as a snapshot; the root under "__ROOT_FILES__".
// Sub-folders that cannot be read are kept with no contents.
Result<BackupIndexDatabase> scan_tree_snapshot(std::string_view root,
                                               const IndexSkip& skip = nullptr);

}  // namespace kel::index_store
