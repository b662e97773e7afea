/*
 * Refreshes the folder indexes of a task's two sides and turns what changed into edits of the
 * current search's hits. The command checks the request, makes its id active and hands the work to
 * a blocking task, which runs refresh_side_index on each root, in turn or on two threads. Each
 * side's change sets then pass through build_background_mutations and become JSON for the reply.
 * The active request id is shared with the running passes and must be set before the hand-off,
 * because a pass whose id is not the active one gives up.
 */
#include "analyzer/background_index.h"

#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <unordered_set>

#include "analyzer/analyzer_path.h"
#include "analyzer/unicode_text.h"
#include "commands/runtime.h"
#include "platform/volumes.h"
#include "shared/run_state.h"
#include "shared/utf8.h"

namespace kel::analyzer {
namespace {

using index_store::FolderRefreshChanges;
using SideOutcome = Result<std::vector<FolderRefreshChanges>>;

// Compares paths after conversion to valid UTF-8, so byte strings that convert to the same text
// are listed once, at the place of the first. `seen` carries over between calls and must always go
// with the same `out`.
void add_unique(std::vector<std::string>& out, std::unordered_set<std::string>& seen,
                const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::string text = to_valid_utf8(p);
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
}

// One side's pass on a thread of its own; an exception becomes `panic_text`.
class SideThread {
 public:
  // The thread holds references to `root`, `input` and `env`, so all three must outlive this
  // object. It starts in the constructor's body, when the members it uses are already initialized.
  SideThread(const std::string& root, const BackgroundRefreshInput& input,
             const BackgroundPassEnv& env, std::string panic_text)
      : panic_text_(std::move(panic_text)) {
    // An exception that left the thread function would end the process, so every one is turned
    // into an error outcome here.
    thread_ = std::thread([this, &root, &input, &env] {
      try {
        outcome_.emplace(refresh_side_index(root, input.rel, input.exclude_patterns,
                                            input.request_id, env));
      } catch (...) {
        outcome_.emplace(make_error(panic_text_));
      }
    });
  }
  // Covers the case where take() was never reached, for example when starting the second side's
  // thread throws: destroying a joinable std::thread would end the process.
  ~SideThread() {
    if (thread_.joinable()) thread_.join();
  }
  // May be called once. The join comes first because the thread writes `outcome_` without a lock;
  // after it, one of the two branches has filled the value.
  SideOutcome take() {
    thread_.join();
    return std::move(*outcome_);
  }

 private:
  std::string panic_text_;
  std::optional<SideOutcome> outcome_;
  std::thread thread_;
};

}  // namespace

// Change sets are applied in order, with hits keyed by exact relative path, so a later matching
// report of a path overwrites the earlier one. The ordered map also makes the hits come out sorted
// by path bytes, whatever order the changes had.
BackgroundIndexMutation build_background_mutations(std::string_view root, bool is_source,
                                                   std::span<const FolderRefreshChanges> changes,
                                                   const ParsedSearchQuery& query,
                                                   std::string_view type_filter,
                                                   std::string_view search_folder) {
  BackgroundIndexMutation out;
  out.is_source = is_source;
  std::unordered_set<std::string> seen_paths, seen_prefixes;
  std::map<std::string, AnalyzerSearchResult> hits;
  for (const auto& set : changes) {
    add_unique(out.deleted_paths, seen_paths, set.deleted_paths);
    add_unique(out.deleted_prefixes, seen_prefixes, set.deleted_prefixes);
    for (const auto& item : set.upserted) {
      const std::string& rel = item.relPath;
      if (rel.empty() || !is_within_scope(rel, search_folder)) continue;
      if (!matches_file_type_filter(item.name, item.itemType, type_filter)) continue;
      const std::int32_t score = score_search_match(item.name, rel, query, type_filter);
      if (score <= 0) continue;
      // A path that cannot be built drops this one item; the other changes are still reported.
      auto full = analyzer_path(root, rel);
      if (!full.ok()) continue;
      AnalyzerSearchResult hit;
      hit.name = to_valid_utf8(item.name);
      hit.rel_path = to_valid_utf8(rel);
      // Derived from the converted text, not from `rel`, so that the parent shown agrees with the
      // path shown.
      hit.parent_rel_path = parent_folder_rel_path(hit.rel_path);
      hit.item_type = item.itemType;
      // One side's changes say nothing about the other side, so only this side's flag, path and
      // identity are filled in.
      hit.source_exists = is_source;
      hit.destination_exists = !is_source;
      hit.modified_minute = item.modifiedMinute;
      hit.search_score = score;
      (is_source ? hit.source_path : hit.destination_path) = to_valid_utf8(full->string());
      hit.exact_rel_path = rel;
      // Folders get no identity. Both spellings of the folder type are accepted.
      if (item.itemType != "DIR" && item.itemType != "dir")
        (is_source ? hit.source_identity : hit.destination_identity) = hit_identity(*full);
      hits.insert_or_assign(hit.exact_rel_path, std::move(hit));
    }
  }
  for (auto& [key, hit] : hits) out.upserted.push_back(std::move(hit));
  return out;
}

commands::Json background_mutation_json(const BackgroundIndexMutation& mutation) {
  commands::Json out = commands::Json::object();
  out["isSource"] = mutation.is_source;
  commands::Json upserted = commands::Json::array();
  for (const auto& hit : mutation.upserted) upserted.push_back(search_result_json(hit));
  out["upserted"] = std::move(upserted);
  out["deletedPaths"] = mutation.deleted_paths;
  out["deletedPrefixes"] = mutation.deleted_prefixes;
  return out;
}

// With one volume, a Source error returns before the Destination is touched. With two, both passes
// run to their end before either error is looked at, and a Source error still wins if both failed.
Result<std::vector<BackgroundIndexMutation>> refresh_background_indexes(
    const BackgroundRefreshInput& input, const BackgroundPassEnv& env) {
  const std::string& source = input.roots.source;
  const std::string& destination = input.roots.destination;
  std::optional<SideOutcome> from_source, from_destination;
  if (platform::same_volume(source, destination)) {
    // One disk: two walks at once would only make its head travel.
    from_source.emplace(
        refresh_side_index(source, input.rel, input.exclude_patterns, input.request_id, env));
    if (!from_source->ok()) return make_error(from_source->error());
    from_destination.emplace(refresh_side_index(destination, input.rel, input.exclude_patterns,
                                                input.request_id, env));
    if (!from_destination->ok()) return make_error(from_destination->error());
  } else {
    SideThread source_side(source, input, env, "Source index refresh panicked");
    SideThread destination_side(destination, input, env, "Destination index refresh panicked");
    // This waits for the Source even if the Destination is done sooner; the total wait is that of
    // the slower side.
    from_source.emplace(source_side.take());
    from_destination.emplace(destination_side.take());
    if (!from_source->ok()) return make_error(from_source->error());
    if (!from_destination->ok()) return make_error(from_destination->error());
  }
  std::vector<BackgroundIndexMutation> mutations;
  // Tested after the passes on purpose: an empty query has no hits to edit, but the indexes have
  // still been refreshed.
  if (input.query.empty()) return mutations;
  mutations.push_back(build_background_mutations(source, true, **from_source, input.query,
                                                 input.file_type_filter, input.search_folder));
  mutations.push_back(build_background_mutations(destination, false, **from_destination,
                                                 input.query, input.file_type_filter,
                                                 input.search_folder));
  return mutations;
}

void refresh_analyzer_background_index_command(commands::ReplyPtr reply,
                                               const BackgroundIndexRequest& request) {
  auto roots = resolve_task_roots(request.config.backup_paths, request.task_index.value_or(0));
  if (!roots.ok()) return reply->reject(roots.error());
  auto input = std::make_shared<BackgroundRefreshInput>();
  input->roots = std::move(roots).value();
  input->rel = request.rel_path.value_or("");
  input->search_folder = request.search_rel_path.value_or("");
  // Both paths are checked before the id is made active, so a rejected request does not disturb a
  // pass that is already running.
  for (const std::string* rel : {&input->rel, &input->search_folder})
    if (Status s = check_analyzer_rel_path(*rel); !s.ok()) return reply->reject(s.error());
  input->exclude_patterns = request.config.exclude_patterns;
  input->query = parse_search_query(trim_unicode_white(request.query.value_or("")));
  input->file_type_filter = request.file_type_filter.value_or("all");
  input->request_id = request.request_id;
  // Made active before the hand-off, so a cancel sent right after this request is never undone
  // by it.
  ACTIVE_INDEX_REFRESH_ID.exchange(request.request_id);
  // `reply` and `input` are captured by value as shared pointers, since the task can outlive this
  // call. `request` is only a reference and must not be used inside.
  commands::spawn_blocking([reply, input] {
    try {
      auto outcome = refresh_background_indexes(*input);
      if (!outcome.ok()) return reply->reject(outcome.error());
      commands::Json list = commands::Json::array();
      for (const auto& m : *outcome) list.push_back(background_mutation_json(m));
      commands::Json out = commands::Json::object();
      out["mutations"] = std::move(list);
      reply->answer(std::move(out));
    } catch (const std::exception& e) {
      // Reached by exceptions from the one-volume passes and from building the JSON; those on side
      // threads have already become error outcomes.
      reply->reject(e.what());
    }
  });
}

commands::ArgDecl<BackgroundIndexRequest> background_index_request_arg() {
  return commands::record_arg(
      "request", "BackgroundIndexRequest",
      commands::ArgReader<BackgroundIndexRequest>([](const commands::Json& value) {
        return read_background_index_request(nlohmann::json(value));
      }));
}

}  // namespace kel::analyzer
