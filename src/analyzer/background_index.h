#pragma once
// refresh_analyzer_background_index: the pages' idle pass over both sides of a task around the
// folder on screen, answered with what it changed among the current search's hits. Sides on one
// device are refreshed one after the other, sides on two devices at the same time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/analyzer_requests.h"
#include "analyzer/background_pass.h"
#include "analyzer/search_query.h"
#include "analyzer/search_run.h"
#include "analyzer/task_roots.h"
#include "commands/args.h"
#include "commands/reply.h"

namespace kel::analyzer {

// One side's changes as the pages apply them to their hits (keys are exact relative paths).
struct BackgroundIndexMutation {
  bool is_source = false;
  std::vector<AnalyzerSearchResult> upserted;  // at most one per relative path
  std::vector<std::string> deleted_paths;      // each once
  std::vector<std::string> deleted_prefixes;   // each once
};

// The changed items that fall in `search_folder`, pass the filter and score above 0 become hits
// (a later report of a path replaces an earlier one); removals are passed on unfiltered.
BackgroundIndexMutation build_background_mutations(
    std::string_view root, bool is_source, std::span<const index_store::FolderRefreshChanges> changes,
    const ParsedSearchQuery& query, std::string_view type_filter, std::string_view search_folder);

commands::Json background_mutation_json(const BackgroundIndexMutation& mutation);

struct BackgroundRefreshInput {
  TaskRoots roots;
  std::string rel;  // checked
  std::vector<std::string> exclude_patterns;
  ParsedSearchQuery query;
  std::string file_type_filter;
  std::string search_folder;  // checked
  std::uint64_t request_id = 0;
};

// Both sides' passes, then the mutations: none for an empty query, else the Source's and the
// Destination's. The first failing side's error text (Source first) is the answer.
Result<std::vector<BackgroundIndexMutation>> refresh_background_indexes(
    const BackgroundRefreshInput& input, const BackgroundPassEnv& env = default_background_env());

// The command: the request is checked and the id made active on the calling worker, the passes
// run on the blocking pool. Answers {"mutations": [...]}.
void refresh_analyzer_background_index_command(commands::ReplyPtr reply,
                                               const BackgroundIndexRequest& request);

commands::ArgDecl<BackgroundIndexRequest> background_index_request_arg();

}  // namespace kel::analyzer
