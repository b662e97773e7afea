#pragma once
// The two commands by which the pages find duplicates on one side of a task:
// check_duplicate_checkpoint (did an earlier scan of that side stop short?) and scan_duplicates.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "commands/args.h"
#include "duplicates/duplicate_records.h"
#include "shared/event_sink.h"
#include "shared/profile.h"
#include "shared/result.h"

namespace kel::duplicates {

struct SideRoot {
  std::string root;   // the task's source or destination exactly as the profile holds it
  std::string label;  // "source" or "destination"
};

// The task from the analyzer's task resolution (its errors unchanged); the destination when
// `side`, trimmed and with A-Z lower-cased, is "destination" or "dst", else the source.
Result<SideRoot> resolve_side_root(std::span<const BackupPath> tasks, std::uint64_t task_index,
                                   std::string_view side);

// The blocking body of scan_duplicates: a console line, the scan of the whole side root, and a
// summary line on success.
Result<DuplicateScanResponse> run_duplicate_scan_task(const ScanDuplicatesRequest& request,
                                                      std::uint64_t task_index,
                                                      const SideRoot& side,
                                                      std::string_view rel_path, EventSink& sink);

// The argument `request` of both commands.
commands::ArgDecl<ScanDuplicatesRequest> scan_duplicates_request_arg();

Result<commands::Json> scan_duplicates_command(const ScanDuplicatesRequest& request);
Result<commands::Json> check_duplicate_checkpoint_command(const ScanDuplicatesRequest& request);

}  // namespace kel::duplicates
