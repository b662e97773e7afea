#pragma once
// The request records that the analyzer's commands (and the duplicate finder's) read from their
// one `request` argument. Each record reads from an object (snake_case keys with camelCase
// aliases, unknown keys skipped, null optional values absent, a field given twice refused) or
// from an array of its fields in the order below. Texts are kept exactly as sent: checking
// paths, names and sides is the job of analyzer_path.h, not of the readers.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared/profile.h"
#include "shared/result.h"

namespace kel::analyzer {

// analyze_space, analyze_space_indexed.
struct AnalyzerRequest {
  BackupConfig config;
  std::optional<std::uint64_t> task_index;
  std::optional<std::string> rel_path;
  std::optional<std::string> sort_column;
  std::optional<bool> sort_ascending;
  std::optional<std::string> side;
};

// One entry of a folder: open, open location, Save As, Quick Look.
struct AnalyzerItemRequest {
  BackupConfig config;
  std::optional<std::uint64_t> task_index;
  std::optional<std::string> rel_path;
  std::string name;
  std::string side;
  // When given: the exact bytes of the folder and of the name (Base64, as a search hit lists
  // them under "parent_key" and "name_key") and the identity the item was listed with.
  std::optional<std::string> rel_path_key;
  std::optional<std::string> name_key;
  std::optional<std::string> identity;
};

// Several entries of a folder: copy to either side, delete.
struct AnalyzerOperationRequest {
  BackupConfig config;
  std::optional<std::uint64_t> task_index;
  std::optional<std::string> rel_path;
  std::vector<std::string> names;
  std::string side;
  // Beside `names`, one each when given: the exact bytes of the name (Base64, as listed under
  // "name_key") and the identity the item was listed with ("" when unknown).
  std::vector<std::string> name_keys;
  std::vector<std::string> identities;
  // The exact bytes of `rel_path` (Base64, a hit's "parent_key"); a copy's identities of the
  // entries it would replace on the target side, one per name ("" where none was listed).
  std::optional<std::string> rel_path_key;
  std::vector<std::string> target_identities;
};

// analyzer_search, load_more_search_results. `file_type_filter` also reads from "fileType".
struct AnalyzerSearchRequest {
  BackupConfig config;
  std::optional<std::uint64_t> task_index;
  std::optional<std::uint64_t> request_id;
  std::optional<std::string> rel_path;
  std::string query;
  std::optional<std::string> file_type_filter;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

// analyzer_mirror_folder, analyzer_sync_folder.
struct AnalyzerMirrorSyncRequest {
  BackupConfig config;
  std::optional<std::uint64_t> task_index;
  std::optional<std::string> rel_path;
  std::string side;
  std::string mode;
  // The identity the folder had on each side when it was listed ("" or absent: none checked).
  std::optional<std::string> source_identity;
  std::optional<std::string> destination_identity;
  // The exact bytes of `rel_path` (Base64) when its shown text may not be exact.
  std::optional<std::string> rel_path_key;
};

// refresh_analyzer_background_index. A null `requestId` is refused; an absent one is 0.
struct BackgroundIndexRequest {
  BackupConfig config;
  std::optional<std::uint64_t> task_index;
  std::optional<std::string> rel_path;
  std::uint64_t request_id = 0;
  std::optional<std::string> query;
  std::optional<std::string> file_type_filter;
  std::optional<std::string> search_rel_path;
};

// Each returns the record or the reader's error text ("missing field `config`", ...), which the
// command frame wraps in its invalid-arguments error.
Result<AnalyzerRequest> read_analyzer_request(const nlohmann::json& value);
Result<AnalyzerItemRequest> read_analyzer_item_request(const nlohmann::json& value);
Result<AnalyzerOperationRequest> read_analyzer_operation_request(const nlohmann::json& value);
Result<AnalyzerSearchRequest> read_analyzer_search_request(const nlohmann::json& value);
Result<AnalyzerMirrorSyncRequest> read_mirror_sync_request(const nlohmann::json& value);
Result<BackgroundIndexRequest> read_background_index_request(const nlohmann::json& value);

}  // namespace kel::analyzer
