#pragma once
// Lists one indexed folder from the index (sub-folders first, each group by search key), through
// the query cache. Folders are found by their exact relative path.

#include <string>
#include <string_view>

#include "index_store/query_cache.h"
#include "shared/result.h"

namespace kel::index_store {

// None when the folder has no row, when its row does not hold a real listing of it, or when the
// root has no database (none is created); an empty list for a listed folder without children.
// The folder path may be "", "__ROOT_FILES__", with "\" or "/" and leading or trailing separators.
Result<ListingResult> list_indexed_children(std::string_view root, std::string_view folder_path);

}  // namespace kel::index_store
