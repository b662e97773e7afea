#pragma once
// The analyzer's search over both sides of a task below the shown folder: through a side's index
// when its volume has been built whole, else by walking the side's folders (never following a
// link; links are no hits). Hits are keyed by their exact relative path, so an item on both sides
// is one hit with both flags, while two names that differ only in letter case stay two hits.
// Every new or changed hit is emitted at once as "analyzer_search_result"; at the end the hits
// are sorted, one page is cut out and a final event carries the total.
//
// A run stops gathering once a later search or cancel of its id's range has been made active
// (set_active_search); an id of 0 is never superseded. A superseded run still returns what it
// gathered but emits nothing more.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/task_roots.h"
#include "commands/reply.h"
#include "platform/folder_beneath.h"

namespace kel::analyzer {

struct AnalyzerSearchContext {
  TaskRoots roots;
  std::string scope;  // a checked relPath: the folder searched, "" for the roots
  std::string query;  // trimmed
  std::vector<std::string> exclude_patterns;
  std::string file_type_filter;
  std::uint64_t limit = 80;  // 1 to 200
  std::uint64_t offset = 0;
  std::uint64_t request_id = 0;
};

struct AnalyzerSearchResult {
  std::string name;
  std::string rel_path;
  std::string parent_rel_path;
  std::string item_type;  // "FILE" or "DIR"
  bool source_exists = false;
  bool destination_exists = false;
  std::int64_t modified_minute = 0;
  std::int32_t search_score = 0;
  std::optional<std::string> source_path;
  std::optional<std::string> destination_path;
  std::uint8_t match_class = 5;  // sort key only, never sent
  // The exact bytes of the path below the root (`rel_path` is its shown text) and each side's
  // file as found, so that an action on the hit finds that very entry or refuses.
  std::string exact_rel_path;
  std::optional<platform::EntryIdentity> source_identity;
  std::optional<platform::EntryIdentity> destination_identity;
};

struct SearchPage {
  std::vector<AnalyzerSearchResult> items;
  std::uint64_t total = 0;
  bool has_more = false;
};

// Limits of one run: at most `candidate_cap` hits are gathered; a side's index is asked for at
// most `row_limit` rows.
struct SearchLimits {
  std::uint64_t candidate_cap;
  std::uint64_t row_limit;
};
SearchLimits search_limits(std::uint64_t offset, std::uint64_t limit);

SearchPage run_analyzer_search(const AnalyzerSearchContext& context);

// The identity of the file at `path` (links not followed); none for anything else.
std::optional<platform::EntryIdentity> hit_identity(const std::filesystem::path& path);

// One hit in its fixed key order (snake_case).
commands::Json search_result_json(const AnalyzerSearchResult& hit);

}  // namespace kel::analyzer
