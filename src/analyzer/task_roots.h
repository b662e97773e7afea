#pragma once
// Which task's two roots an analyzer or duplicate-finder request works on.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shared/profile.h"
#include "shared/result.h"

namespace kel::analyzer {

struct TaskRoots {
  std::string source;       // as the profile holds it, untrimmed
  std::string destination;  // as the profile holds it, untrimmed
};

// The task at `task_index` when both its paths hold more than white space, else the first task
// that does. Fails with "Analyzer task {n} does not exist." (n = task_index + 1) when the index is
// past the end of the list, and with "No valid Source/Destination row configured." when no task
// has both paths. Looks at no file.
Result<TaskRoots> resolve_task_roots(std::span<const BackupPath> tasks, std::uint64_t task_index);

// True when `text` is empty or holds only Unicode white space (White_Space property).
bool is_blank_text(std::string_view text);

}  // namespace kel::analyzer
