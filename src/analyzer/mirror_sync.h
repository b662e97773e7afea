#pragma once
// Mirror (one folder made an exact copy of the same folder on the other side, extras to the
// Trash) and two-way sync (the newer file wins, nothing is deleted) of one folder below both
// roots of a task. Keys are the raw bytes of paths below the folder, split at "/" only. Each
// side is read once before anything changes; links are handled as links, never followed.
// A truth folder that cannot be read never makes its counterpart extra: that subtree is left
// alone and reported.

#include <functional>
#include <string>
#include <string_view>

#include "analyzer/analyzer_requests.h"
#include "analyzer/task_roots.h"
#include "shared/result.h"

namespace kel::analyzer {

enum class SyncKind { mirror, sync };

using ConsoleFn = std::function<void(const std::string&)>;

// Makes `rel_path` below `other_root` a copy of `rel_path` below `truth_root`. Replaced and
// extra items go to the Trash. "Analyzer mirror completed: {c} copied, {d} deleted, {s}
// skipped." or the first failure's text; refuses an empty truth folder while the other side has
// entries ("Source of truth folder is empty; nothing was changed.").
Result<std::string> run_mirror_folder(const std::string& truth_root, const std::string& other_root,
                                      std::string_view rel_path, const ConsoleFn& console);

// Brings `rel_path` below `root_a` and `root_b` together: a file one side lacks is copied there,
// a pair that differs takes the newer one (the replaced file goes to the Trash). "Analyzer sync
// completed: {a} A->B, {b} B->A, {s} skipped."
Result<std::string> run_sync_folder(const std::string& root_a, const std::string& root_b,
                                    std::string_view rel_path, const ConsoleFn& console);

// The whole command after its mode was checked: task, folder, guard (roots apart, Destination
// connected, its lock), then the run with console lines.
Result<std::string> run_mirror_sync_request(const AnalyzerMirrorSyncRequest& request,
                                            SyncKind kind);

}  // namespace kel::analyzer
