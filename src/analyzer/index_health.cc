/*
 * Rates both roots of a task and folds the answers into one status, worst first: an index that
 * fails to answer gives "error", a side not built whole gives "stale", and so does an index
 * without folders. The command resolves the task's roots, hands them to the check and copies
 * status and detail into a JSON object.
 */
#include "analyzer/index_health.h"

#include <vector>

#include "analyzer/task_roots.h"
#include "index_store/dirty_queue.h"
#include "index_store/listed_marks.h"

namespace kel::analyzer {

AnalyzerIndexHealth check_index_health(std::string_view source_root,
                                       std::string_view destination_root) {
  std::vector<std::string> errors;
  bool stale = false;
  bool walked = false;
  for (auto [label, root] : {std::pair<std::string_view, std::string_view>{"SRC", source_root},
                             {"DST", destination_root}}) {
    auto has = index_store::index_has_folders(root);
    if (!has.ok())
      errors.push_back(std::string(label) + ": " + has.error());
    else if (!*has)
      stale = true;
    // A search uses a side's index only once it was built whole; until then it walks the side.
    auto built = index_store::is_volume_built(root);
    // A failed build check only counts as not built: it adds no error text, so just a failed
    // folder query leads to "error".
    if (!built.ok() || !*built) walked = true;
  }
  if (!errors.empty()) {
    std::string detail;
    for (const auto& e : errors) {
      if (!detail.empty()) detail += " | ";
      detail += e;
    }
    return {"error", detail};
  }
  // Tested before `stale`: a side with neither folders nor a whole build sets both flags, and the
  // walking message wins.
  if (walked) return {"stale", "Not indexed yet: searching by walking the folders."};
  if (stale) return {"stale", "Index needs a background refresh or rebuild."};
  return {"ready", "Index is ready."};
}

Result<commands::Json> analyzer_index_health_command(const BackupConfig& config,
                                                     std::uint64_t task_index) {
  auto roots = resolve_task_roots(config.backup_paths, task_index);
  if (!roots.ok()) return make_error(roots.error());
  AnalyzerIndexHealth health = check_index_health(roots->source, roots->destination);
  commands::Json out = commands::Json::object();
  out["status"] = health.status;
  out["detail"] = health.detail;
  return out;
}

}  // namespace kel::analyzer
