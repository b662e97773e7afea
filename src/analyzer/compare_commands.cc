/*
 * Answers both compare commands through one routine, which resolves the task's roots, checks the
 * relative path and the side, and hands the filled options to compare_reply_text. The first check
 * that fails ends the command with its error text, before a listing is asked for. The request
 * argument itself is decoded by the reader that analyzer_request_arg declares.
 */
#include "analyzer/compare_commands.h"

#include "analyzer/analyzer_path.h"
#include "analyzer/analyzer_side.h"
#include "analyzer/side_by_side.h"
#include "analyzer/task_roots.h"

namespace kel::analyzer {
namespace {

Result<commands::JsonText> run_compare(const AnalyzerRequest& request, bool indexed) {
  // An absent task index counts as 0 and an absent path as the empty one; both still pass through
  // the checks below.
  const std::uint64_t task_index = request.task_index.value_or(0);
  auto roots = resolve_task_roots(request.config.backup_paths, task_index);
  if (!roots.ok()) return make_error(roots.error());
  const std::string rel_path = request.rel_path.value_or("");
  if (Status s = check_analyzer_rel_path(rel_path); !s.ok()) return make_error(s.error());
  // A side that is given must be a side, also where the command lists both anyway.
  auto side = read_optional_side(request.side);
  if (!side.ok()) return make_error(side.error());

  CompareOptions options;
  // Without the index a valid side is dropped here, so only the indexed command can narrow its
  // answer to one side.
  if (indexed) options.side = *side;
  options.sort_column = request.sort_column.value_or("name");
  options.ascending = request.sort_ascending.value_or(true);
  options.exclude_patterns = request.config.exclude_patterns;
  options.indexed = indexed;
  return compare_reply_text(*roots, rel_path, task_index, options);
}

}  // namespace

Result<commands::JsonText> analyze_space_command(const AnalyzerRequest& request) {
  return run_compare(request, false);
}

Result<commands::JsonText> analyze_space_indexed_command(const AnalyzerRequest& request) {
  return run_compare(request, true);
}

commands::ArgDecl<AnalyzerRequest> analyzer_request_arg() {
  return commands::record_arg(
      "request", "AnalyzerRequest",
      commands::ArgReader<AnalyzerRequest>(
          [](const commands::Json& value) { return read_analyzer_request(nlohmann::json(value)); }));
}

}  // namespace kel::analyzer
