#pragma once
// Copying chosen items of one folder between the two sides of a task, and deleting chosen items
// of one side to the Trash. Every operation passes the guard of operation_guard.h first, works
// only in folders opened beneath its roots, and brings the file index in line with what it
// changed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/analyzer_side.h"
#include "analyzer/task_roots.h"
#include "platform/folder_beneath.h"
#include "shared/result.h"

namespace kel::analyzer {

struct CopyOptions {
  // The stamp of a version made now; the local time when empty (tests fix it).
  std::function<std::string()> version_stamp;
};

// Copies `names` of Source/`rel_path` to the same folder below the Destination (made when
// missing). What stands at a target becomes a version (max_ver 2 or more: a folder keeps
// max_ver versions, a file max_ver - 1; older ones go to the Trash) or is removed (0 and 1),
// each only once the new copy is in place. Names missing on the Source are passed over.
// "Analyzer copy to Destination success: {n} item(s)." or the first failure's text.
Result<std::string> copy_items_to_destination(
    const TaskRoots& roots, std::string_view rel_path, const std::vector<std::string>& names,
    std::uint32_t max_ver, const CopyOptions& options = {},
    const std::vector<std::optional<platform::EntryIdentity>>& source_ids = {},
    const std::vector<std::optional<platform::EntryIdentity>>& destination_ids = {});

// Copies `names` of Destination/`rel_path` to the Source, never replacing anything: a taken
// name gets " (n)" before its extension. "Analyzer copy to Source success: {n} item(s)."
// With identities (one per name, none where unknown), an item whose copied entry (or, for the
// Destination, the entry it would replace) is present but no longer the one listed refuses the
// copy with the reason; checked for all before anything is copied.
Result<std::string> copy_items_to_source(
    const TaskRoots& roots, std::string_view rel_path, const std::vector<std::string>& names,
    const std::vector<std::optional<platform::EntryIdentity>>& destination_ids = {});

// The first of `name`, "stem (1).ext", "stem (2).ext", ... that is free in `folder`.
std::string unique_target_name(const std::filesystem::path& folder, std::string_view name);

// Moves `names` of `rel_path` on `side` to the Trash (a link goes itself, never its target) and
// removes them, and names already gone, from that side's index.
// With `identities` (one per name, none where unknown), an entry that is no longer the item
// listed stops the run with the reason, as any other failure does.
Result<std::string> run_analyzer_delete(
    const TaskRoots& roots, std::string_view rel_path, Side side,
    const std::vector<std::string>& names,
    const std::vector<std::optional<platform::EntryIdentity>>& identities = {});

}  // namespace kel::analyzer
