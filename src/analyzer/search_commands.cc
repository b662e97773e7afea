/*
 * Turns a search request into a checked context, runs the search and writes its hits as JSON. Both
 * commands share make_context, so they differ only in their default filter, the shape of the
 * answer and the handling of the active search id.
 */
#include "analyzer/search_commands.h"

#include <algorithm>

#include "analyzer/analyzer_path.h"
#include "analyzer/search_run.h"
#include "analyzer/unicode_text.h"
#include "shared/run_state.h"

namespace kel::analyzer {
namespace {

// Fills in what the request leaves out: task 0, the whole root as scope, offset 0 and the caller's
// filter. A scope that fails the path check ends the request before any search.
Result<AnalyzerSearchContext> make_context(const AnalyzerSearchRequest& request,
                                           std::string_view default_filter) {
  auto roots = resolve_task_roots(request.config.backup_paths, request.task_index.value_or(0));
  if (!roots.ok()) return make_error(roots.error());
  AnalyzerSearchContext context;
  context.roots = std::move(roots).value();
  context.scope = request.rel_path.value_or("");
  if (Status s = check_analyzer_rel_path(context.scope); !s.ok()) return make_error(s.error());
  context.query = std::string(trim_unicode_white(request.query));
  context.exclude_patterns = request.config.exclude_patterns;
  context.file_type_filter = request.file_type_filter.value_or(std::string(default_filter));
  // An absent limit means 80; 0 is raised to 1 and 500 is cut to 200.
  context.limit = std::clamp<std::uint64_t>(request.limit.value_or(80), 1, 200);
  context.offset = request.offset.value_or(0);
  context.request_id = request.request_id.value_or(0);
  return context;
}

}  // namespace

Result<commands::Json> analyzer_search_command(const AnalyzerSearchRequest& request) {
  auto context = make_context(request, "all");
  if (!context.ok()) return make_error(context.error());
  // Set only once the request is accepted, so a rejected one leaves the earlier id active, and
  // before the run, so the id is current while it lasts.
  set_active_search(context->request_id);
  SearchPage page = run_analyzer_search(*context);
  commands::Json items = commands::Json::array();
  for (const auto& hit : page.items) items.push_back(search_result_json(hit));
  return items;
}

Result<commands::Json> load_more_search_results_command(const AnalyzerSearchRequest& request) {
  auto context = make_context(request, "image");
  if (!context.ok()) return make_error(context.error());
  SearchPage page = run_analyzer_search(*context);
  commands::Json items = commands::Json::array();
  for (const auto& hit : page.items) items.push_back(search_result_json(hit));
  commands::Json out = commands::Json::object();
  out["items"] = std::move(items);
  out["total"] = page.total;
  out["hasMore"] = page.has_more;
  return out;
}

commands::ArgDecl<AnalyzerSearchRequest> analyzer_search_request_arg() {
  return commands::record_arg(
      "request", "AnalyzerSearchRequest",
      commands::ArgReader<AnalyzerSearchRequest>([](const commands::Json& value) {
        return read_analyzer_search_request(nlohmann::json(value));
      }));
}

}  // namespace kel::analyzer
