#pragma once
// Every record the duplicate finder exchanges: the requests the pages send, the replies, the
// progress payload and the checkpoint file ".duplicate_checkpoint.json".
//
// Reading follows shared/record_reader.h (object or positional array; one alias per key where a
// record names one; unknown keys skipped; a key given twice refused). The records read back from
// a checkpoint (DuplicateScanCheckpoint, DuplicateGroup, DuplicateItem) take snake_case keys only.
// Writing uses snake_case keys in declaration order and always writes every key, an absent value
// as null. Writing never fails.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json_writer.h"
#include "shared/profile.h"
#include "shared/record_reader.h"
#include "shared/result.h"

namespace kel::duplicates {

inline constexpr std::string_view kCheckpointFileName = ".duplicate_checkpoint.json";
// A checkpoint file larger than this is not read: it lies in folders others write.
inline constexpr std::uint64_t kMaxCheckpointBytes = 64ull << 20;

struct DuplicateItem {
  std::string id;  // hash_text_hex of `path`
  std::string name;
  std::string path;      // full path below the canonical scan root
  std::string rel_path;  // below the scan root, "/"-joined
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // whole minutes since 1970
  std::string modified_label;
  std::string extension;
  bool is_keeper = false;
  // What names and identifies the file exactly as scanned, for the pages to send back: `key` is
  // the Base64 of its bytes below the root (`path` and `name` show invalid UTF-8 as U+FFFD),
  // `identity` "{device}:{inode}:{size}:{modified ns}" as text, since page numbers are doubles.
  std::string key;
  std::string identity;
  bool operator==(const DuplicateItem&) const = default;
};

// A file a page asks to remove or link, as the scan showed it: `path` for messages, `key` (the
// item's key) for finding it, and the identity it had.
struct DuplicateTarget {
  std::string path;
  std::string key;
  std::string identity;
  bool operator==(const DuplicateTarget&) const = default;
};

struct DuplicateGroup {
  std::string id;           // hash_text_hex of `fingerprint`
  std::string fingerprint;  // "full:{size}:{blake3 hex}"
  std::uint64_t size = 0;
  std::uint64_t wasted_bytes = 0;
  std::vector<DuplicateItem> items;  // the keeper first
  bool operator==(const DuplicateGroup&) const = default;
};

struct DuplicateCategory {
  std::string id;
  std::string label;
  std::vector<DuplicateGroup> groups;
};

struct DuplicateScanCheckpoint {
  std::string source_root;
  std::optional<std::string> last_path;
  std::uint64_t scanned_count = 0;
  std::int64_t scanned_at = 0;
  std::vector<DuplicateGroup> found_groups;
  bool operator==(const DuplicateScanCheckpoint&) const = default;
};

struct ScanDuplicatesRequest {
  BackupConfig config;
  std::optional<std::uint64_t> task_index;
  std::optional<std::string> rel_path;
  std::string side;
  std::optional<DuplicateScanCheckpoint> resume_checkpoint;
};

struct DuplicateDeleteRequest {
  BackupConfig config;
  std::optional<std::uint64_t> task_index;
  std::string side;
  std::vector<std::string> paths;
  // When given, these are acted on instead of `paths`.
  std::vector<DuplicateTarget> targets;
};

struct DuplicateHardlinkGroup {
  std::string keeper_path;
  std::vector<std::string> target_paths;
  // When given, these are acted on instead of the paths.
  std::optional<DuplicateTarget> keeper;
  std::vector<DuplicateTarget> targets;
  bool operator==(const DuplicateHardlinkGroup&) const = default;
};

struct DuplicateHardlinkRequest {
  BackupConfig config;
  std::optional<std::uint64_t> task_index;
  std::string side;
  std::vector<DuplicateHardlinkGroup> groups;
};

struct DuplicateScanResponse {
  std::uint64_t task_index = 0;
  std::string source_root;
  std::uint64_t total_files_scanned = 0;
  std::uint64_t total_duplicate_groups = 0;
  std::uint64_t total_duplicate_files = 0;
  std::uint64_t total_wasted_bytes = 0;
  std::vector<DuplicateCategory> categories;
};

struct DuplicateCheckpointResponse {
  bool has_checkpoint = false;
  std::optional<std::string> resume_position;
  std::uint64_t scanned_count = 0;
};

struct DuplicateDeleteResponse {
  std::uint64_t deleted = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> errors;
};

struct DuplicateHardlinkResponse {
  std::uint64_t created = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> errors;
};

struct DuplicateScanProgress {
  std::uint64_t task_index = 0;
  std::string phase;
  std::string message;
  std::string source_root;
  std::uint64_t total_files_scanned = 0;
  std::uint64_t total_duplicate_groups = 0;
  std::uint64_t total_duplicate_files = 0;
  std::uint64_t total_wasted_bytes = 0;
  std::optional<std::string> category_id;
  std::optional<DuplicateGroup> group;
  bool done = false;
  bool resume_supported = false;
  std::uint8_t percent = 0;
};

// Readers over either input kind; each fills `out` from its defaults.
Status read_duplicate_item(record::Input& in, DuplicateItem& out);
Status read_duplicate_group(record::Input& in, DuplicateGroup& out);
// A checkpoint record; null is an error here (the callers that allow null test for it first).
Status read_duplicate_checkpoint(record::Input& in, DuplicateScanCheckpoint& out);
// A checkpoint value where null means none (`resume_checkpoint`).
Status read_duplicate_checkpoint_value(record::Input& in,
                                       std::optional<DuplicateScanCheckpoint>& out);
Status read_scan_duplicates_request(record::Input& in, ScanDuplicatesRequest& out);
Status read_duplicate_delete_request(record::Input& in, DuplicateDeleteRequest& out);
Status read_duplicate_hardlink_request(record::Input& in, DuplicateHardlinkRequest& out);

// The `request` argument of a command, read from its parsed JSON value.
Result<ScanDuplicatesRequest> read_scan_duplicates_request_value(const nlohmann::json& value);
Result<DuplicateDeleteRequest> read_duplicate_delete_request_value(const nlohmann::json& value);
Result<DuplicateHardlinkRequest> read_duplicate_hardlink_request_value(const nlohmann::json& value);

// The whole text of a checkpoint file: exactly one value with only white space after it.
Result<DuplicateScanCheckpoint> parse_duplicate_checkpoint(std::string_view text);

void serialize_duplicate_group(JsonWriter& out, const DuplicateGroup& group);
void write_duplicate_checkpoint_record(JsonWriter& out, const DuplicateScanCheckpoint& checkpoint);
// The checkpoint file's text: indented by two spaces, no line break after the closing brace.
std::string write_checkpoint_text(const DuplicateScanCheckpoint& checkpoint);
// The same text handed to `out` in order, in pieces of about `piece_bytes` (one group may make a
// piece longer), so the whole text is never held at once. Stops at the first piece `out` refuses
// and returns false then.
bool write_checkpoint_text_in_pieces(const DuplicateScanCheckpoint& checkpoint,
                                     std::size_t piece_bytes,
                                     const std::function<bool(std::string_view)>& out);

// Compact JSON texts of the replies and the progress payload.
std::string write_scan_response(const DuplicateScanResponse& response);
std::string write_checkpoint_response(const DuplicateCheckpointResponse& response);
std::string write_delete_response(const DuplicateDeleteResponse& response);
std::string write_hardlink_response(const DuplicateHardlinkResponse& response);
std::string write_scan_progress(const DuplicateScanProgress& progress);

}  // namespace kel::duplicates
