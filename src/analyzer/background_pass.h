#pragma once
// The idle background pass of one side of a task: the change provider's poll, a fresh listing of
// the folder on screen, the size totals of its child folders (each walked at most once every 45
// seconds), and up to 8 folders from the dirty queue. The pass gives way at its next check once
// ACTIVE_INDEX_REFRESH_ID holds another id than its own. Links are never followed, neither in a
// component of the shown folder's path nor in a listing or a walk, and never indexed.
//
// Folder paths are the checked relative paths the pages send ("/" only separator). The index
// reads "\" as a separator, so a folder whose path holds one cannot be stored: the pass leaves
// such folders (and entries so named) alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index_store/change_provider.h"
#include "index_store/folder_refresh.h"
#include "shared/result.h"

namespace kel::analyzer {

inline constexpr std::string_view kRefreshSuperseded = "Analyzer background refresh superseded.";

// What a pass reads from the outside world besides the disk and the index; tests replace it.
struct BackgroundPassEnv {
  // The clock of the 45-second rule for child totals.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The breather after every 512 listed entries (1 ms).
  std::function<void()> pause;
  // The change provider of a root.
  std::function<std::shared_ptr<index_store::IndexChangeProvider>(std::string_view root)>
      provider_for;
};

// The real clock, a real 1 ms sleep and the provider the root gets on this machine.
const BackgroundPassEnv& default_background_env();

// One folder listed afresh and reconciled with the index. A folder that is missing, not a folder,
// or reached through a link gives empty changes and writes nothing. The folder stays queued as
// dirty until its reconciliation succeeds (a failed or superseded refresh leaves it queued).
Result<index_store::FolderRefreshChanges> refresh_folder_in_background(
    std::string_view root, std::string_view rel, std::span<const std::string> patterns,
    std::uint64_t request_id, const BackgroundPassEnv& env = default_background_env());

// One side's pass: the shown folder's changes first, then one per dirty folder refreshed, in
// queue order. A pass superseded while it walks children returns what it gathered; one
// superseded inside a folder refresh fails with kRefreshSuperseded.
Result<std::vector<index_store::FolderRefreshChanges>> refresh_side_index(
    std::string_view root, std::string_view rel, std::span<const std::string> patterns,
    std::uint64_t request_id, const BackgroundPassEnv& env = default_background_env());

}  // namespace kel::analyzer
