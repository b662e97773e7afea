/*
 * Picks a pair of roots by looking at the path texts alone: resolve_task_roots takes the asked
 * task when is_blank_text finds neither path blank, else it scans the list from its start.
 */
#include "analyzer/task_roots.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kel::analyzer {

// Ill-formed UTF-8 decodes to a negative value and counts as content, so a path of stray bytes is
// not blank.
bool is_blank_text(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

Result<TaskRoots> resolve_task_roots(std::span<const BackupPath> tasks, std::uint64_t task_index) {
  if (task_index >= tasks.size()) {
    // Shown numbered from 1; the largest index has no 64-bit successor.
    unsigned __int128 shown = static_cast<unsigned __int128>(task_index) + 1;
    std::string number = shown > UINT64_MAX ? std::string("18446744073709551616")
                                            : std::to_string(static_cast<uint64_t>(shown));
    return make_error(fmt::format("Analyzer task {} does not exist.", number));
  }
  auto complete = [](const BackupPath& t) {
    return !is_blank_text(t.source) && !is_blank_text(t.destination);
  };
  if (complete(tasks[task_index]))
    return TaskRoots{tasks[task_index].source, tasks[task_index].destination};
  // The answer can be another task than the one asked for: with task 0 complete and task 1 lacking
  // a source, index 1 gives task 0's roots.
  for (const BackupPath& t : tasks)
    if (complete(t)) return TaskRoots{t.source, t.destination};
  return make_error("No valid Source/Destination row configured.");
}

}  // namespace kel::analyzer
