/*
 * Turns the text a page sent into exact names and joins them to the root of the chosen side. Each
 * text is first decoded to its real bytes and only then checked, so the path rules see what will
 * reach the file system rather than what was shown. Single items and multi-item operations take
 * the same steps in the same order, and the first failing step ends the request with its error.
 */
#include "analyzer/item_resolution.h"

#include "analyzer/analyzer_path.h"
#include "platform/item_identity.h"
#include "shared/base64.h"

namespace kel::analyzer {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// The exact bytes a page meant: those of `key` when sent, else `shown`, which is refused when it
// holds U+FFFD, as it may then stand for another name.
Result<std::string> exact_text(const std::string& shown, const std::optional<std::string>& key) {
  // A key wins over the shown text, even when that text holds U+FFFD; `shown` then serves only to
  // name the item in the error.
  if (key) {
    auto bytes = base64_decode(*key);
    if (!bytes) return make_error(shown + ": the item's key is not valid");
    return std::move(*bytes);
  }
  if (shown.find(kReplacement) != std::string::npos)
    return make_error(shown +
                      ": the name may not be shown exactly; open the folder again "
                      "and choose the item there");
  return shown;
}

Result<ItemBeneathRoot> resolve_analyzer_item_beneath(const AnalyzerItemRequest& request) {
  // A request without a task index means index 0, and one without a folder means the root itself.
  auto roots = resolve_task_roots(request.config.backup_paths, request.task_index.value_or(0));
  if (!roots.ok()) return make_error(roots.error());
  auto rel = exact_text(request.rel_path.value_or(""), request.rel_path_key);
  if (!rel.ok()) return make_error(rel.error());
  if (Status s = check_analyzer_rel_path(*rel); !s.ok()) return make_error(s.error());
  auto name = exact_text(request.name, request.name_key);
  if (!name.ok()) return make_error(name.error());
  if (Status s = check_item_name(*name); !s.ok()) return make_error(s.error());
  auto side = read_analyzer_side(request.side);
  if (!side.ok()) return make_error(side.error());
  return ItemBeneathRoot{side_root(*roots, *side), *rel, *name};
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
  auto rel = exact_text(request.rel_path.value_or(""), request.rel_path_key);
  if (!rel.ok()) return make_error(rel.error());
  out.rel_path = std::move(rel).value();
  if (Status s = check_analyzer_rel_path(out.rel_path); !s.ok()) return make_error(s.error());
  // Keys are matched to names by position, so they come for all names or for none: three names
  // with two keys are refused before any name is decoded.
  if (!request.name_keys.empty() && request.name_keys.size() != request.names.size())
    return make_error(std::string("Each name needs its key."));
  std::vector<std::string> exact;
  for (std::size_t i = 0; i < request.names.size(); ++i) {
    // Without keys each name has to stand for itself, so one shown with U+FFFD ends the whole
    // request.
    auto name = exact_text(request.names[i], request.name_keys.empty()
                                                 ? std::nullopt
                                                 : std::optional(request.name_keys[i]));
    if (!name.ok()) return make_error(name.error());
    exact.push_back(std::move(name).value());
  }
  auto names = checked_item_names(exact);
  if (!names.ok()) return make_error(names.error());
  out.names = std::move(names).value();
  // An empty list means that no identities were sent. A blank text inside a list still adds an
  // empty entry, so entry i keeps its place beside the i-th name sent.
  if (!request.identities.empty()) {
    if (request.identities.size() != request.names.size())
      return make_error(std::string("Each name needs its identity."));
    for (const auto& text : request.identities)
      out.identities.push_back(text.empty() ? std::nullopt : platform::parse_identity_text(text));
  }
  // Kept apart from `identities`, as a copy may know the source item while nothing was listed at
  // its target: that name's text is then blank.
  if (!request.target_identities.empty()) {
    if (request.target_identities.size() != request.names.size())
      return make_error(std::string("Each name needs its identity."));
    for (const auto& text : request.target_identities)
      out.target_identities.push_back(text.empty() ? std::nullopt
                                                   : platform::parse_identity_text(text));
  }
  return out;
}

}  // namespace kel::analyzer
