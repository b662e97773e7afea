#include "analyzer/item_resolution.h"

#include "analyzer/analyzer_path.h"

namespace kel::analyzer {

Result<ItemBeneathRoot> resolve_analyzer_item_beneath(const AnalyzerItemRequest& request) {
  auto roots = resolve_task_roots(request.config.backup_paths, request.task_index.value_or(0));
  if (!roots.ok()) return make_error(roots.error());
  const std::string rel = request.rel_path.value_or("");
  if (Status s = check_analyzer_rel_path(rel); !s.ok()) return make_error(s.error());
  if (Status s = check_item_name(request.name); !s.ok()) return make_error(s.error());
  auto side = read_analyzer_side(request.side);
  if (!side.ok()) return make_error(side.error());
  return ItemBeneathRoot{side_root(*roots, *side), rel, request.name};
}

Result<std::filesystem::path> resolve_analyzer_item(const AnalyzerItemRequest& request) {
  auto item = resolve_analyzer_item_beneath(request);
  if (!item.ok()) return make_error(item.error());
  return analyzer_path(item->root, item->folder, item->name);
}

Result<ResolvedOperation> resolve_analyzer_operation(const AnalyzerOperationRequest& request) {
  auto roots = resolve_task_roots(request.config.backup_paths, request.task_index.value_or(0));
  if (!roots.ok()) return make_error(roots.error());
  ResolvedOperation out;
  out.roots = std::move(roots).value();
  out.rel_path = request.rel_path.value_or("");
  if (Status s = check_analyzer_rel_path(out.rel_path); !s.ok()) return make_error(s.error());
  auto names = checked_item_names(request.names);
  if (!names.ok()) return make_error(names.error());
  out.names = std::move(names).value();
  return out;
}

}  // namespace kel::analyzer
