#pragma once
// Whether the indexes of a task's two roots can serve the analyzer: "ready", "stale" (no index
// yet, or folders waiting in the dirty queue) or "error" (an index that cannot be read).

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/reply.h"
#include "shared/profile.h"
#include "shared/result.h"

namespace kel::analyzer {

struct AnalyzerIndexHealth {
  std::string status;  // "ready", "stale", "error"
  std::string detail;
};

// Asks the index of both roots (never creates a database). Failures are reported in the detail as
// "SRC: {text}" and "DST: {text}" joined with " | ". Never fails.
AnalyzerIndexHealth check_index_health(std::string_view source_root,
                                       std::string_view destination_root);

// {"status": .., "detail": ..} for the task at `task_index`, or the task resolution's error text.
Result<commands::Json> analyzer_index_health_command(const BackupConfig& config,
                                                     std::uint64_t task_index);

}  // namespace kel::analyzer
