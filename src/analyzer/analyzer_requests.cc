/*
 * Turns JSON requests into typed structs. Each public reader hands read_request a callback, which
 * calls read_record with a struct label and a field table; for a field, the inner callback
 * receives its position in that table, and a switch stores the value in the matching member. Table
 * order and case numbers therefore form one contract and must change together. Members that may be
 * absent go through read_optional. The code here gives no meaning to texts such as side or mode,
 * it only stores them.
 */
#include "analyzer/analyzer_requests.h"

#include <limits>

#include "shared/record_reader.h"

namespace kel::analyzer {
namespace {

using record::Field;
using record::Input;
using record::Shape;

// The one upper limit for both number readers below, which differ only in the type name they pass
// on. A "usize" thus accepts the full 64-bit range whatever the width of size_t.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Status read_usize(Input& in, std::uint64_t& out) { return in.read_unsigned(kMax, "usize", out); }
Status read_u64(Input& in, std::uint64_t& out) { return in.read_unsigned(kMax, "u64", out); }
Status read_text(Input& in, std::string& out) { return record::read(in, out); }
Status read_flag(Input& in, bool& out) { return record::read(in, out); }

// An optional field: null reads as absent.
template <class T, class ReadFn>
Status read_optional(Input& in, std::optional<T>& out, ReadFn read_fn) {
  // take_null reports whether the value was null. When it was not, the same input goes on to
  // read_fn, so the null test has to come first.
  bool was_null = false;
  if (Status s = in.take_null(was_null); !s.ok()) return s;
  if (was_null) {
    out.reset();
    return ok_status();
  }
  // Reading into a local first means that a failed read leaves out as it was.
  T value{};
  if (Status s = read_fn(in, value); !s.ok()) return s;
  out = std::move(value);
  return ok_status();
}

// The struct starts value-initialised, so a member that no case sets keeps its default. On failure
// the partly filled struct is dropped and only the error text is returned.
template <class T, class ReaderFn>
Result<T> read_request(const nlohmann::json& value, ReaderFn reader) {
  T out{};
  Status s = record::read_value(value, [&](Input& in) { return reader(in, out); });
  if (!s.ok()) return make_error(s.error());
  return out;
}

// Each entry holds the field's name, its alias if there is one, and a flag. Entries flagged true
// are read by the plain readers rather than read_optional, so a null there is not turned into an
// absent value. Counting starts at 0: sort_ascending is case 4, and side, the last, is taken by
// default.
constexpr Field kRequestFields[] = {{"config", {}, true},     {"task_index", "taskIndex"},
                                    {"rel_path", "relPath"},  {"sort_column", "sortColumn"},
                                    {"sort_ascending", "sortAscending"}, {"side", {}}};
// Here side is flagged and read as plain text, whereas in the table above it is optional.
constexpr Field kItemFields[] = {{"config", {}, true},
                                 {"task_index", "taskIndex"},
                                 {"rel_path", "relPath"},
                                 {"name", {}, true},
                                 {"side", {}, true},
                                 {"rel_path_key", "relPathKey"},
                                 {"name_key", "nameKey"},
                                 {"identity", {}}};
// Positions 5, 6 and 8 are the lists name_keys, identities and target_identities. They are
// unflagged but still bypass read_optional, so null gets no special treatment from this code.
constexpr Field kOperationFields[] = {{"config", {}, true},
                                      {"task_index", "taskIndex"},
                                      {"rel_path", "relPath"},
                                      {"names", {}, true},
                                      {"side", {}, true},
                                      {"name_keys", "nameKeys"},
                                      {"identities", {}},
                                      {"rel_path_key", "relPathKey"},
                                      {"target_identities", "targetIdentities"}};
// The search reader renames a third spelling to "fileTypeFilter", so that alias must stay the same
// in both places.
constexpr Field kSearchFields[] = {{"config", {}, true},
                                   {"task_index", "taskIndex"},
                                   {"request_id", "requestId"},
                                   {"rel_path", "relPath"},
                                   {"query", {}, true},
                                   {"file_type_filter", "fileTypeFilter"},
                                   {"limit", {}},
                                   {"offset", {}}};
constexpr Field kMirrorSyncFields[] = {{"config", {}, true},
                                       {"task_index", "taskIndex"},
                                       {"rel_path", "relPath"},
                                       {"side", {}, true},
                                       {"mode", {}, true},
                                       {"source_identity", "sourceIdentity"},
                                       {"destination_identity", "destinationIdentity"},
                                       {"rel_path_key", "relPathKey"}};
// Compared with the search table, query and request_id swap roles: query is optional here, and
// request_id is read as a plain number.
constexpr Field kBackgroundFields[] = {{"config", {}, true},
                                       {"task_index", "taskIndex"},
                                       {"rel_path", "relPath"},
                                       {"request_id", "requestId"},
                                       {"query", {}},
                                       {"file_type_filter", "fileTypeFilter"},
                                       {"search_rel_path", "searchRelPath"}};

}  // namespace

// For example, {"taskIndex": 2} matches the entry at position 1, so case 1 runs and task_index
// becomes 2.
Result<AnalyzerRequest> read_analyzer_request(const nlohmann::json& value) {
  return read_request<AnalyzerRequest>(value, [](Input& in, AnalyzerRequest& r) {
    return in.read_record({"struct AnalyzerRequest", kRequestFields}, [&](Input& v, size_t i) {
      switch (i) {
        case 0: return read_backup_config(v, r.config);
        case 1: return read_optional(v, r.task_index, read_usize);
        case 2: return read_optional(v, r.rel_path, read_text);
        case 3: return read_optional(v, r.sort_column, read_text);
        case 4: return read_optional(v, r.sort_ascending, read_flag);
        // default stands for the last table entry. A field added to the table without a case of
        // its own would also land here and be stored in side.
        default: return read_optional(v, r.side, read_text);
      }
    });
  });
}

Result<AnalyzerItemRequest> read_analyzer_item_request(const nlohmann::json& value) {
  return read_request<AnalyzerItemRequest>(value, [](Input& in, AnalyzerItemRequest& r) {
    return in.read_record({"struct AnalyzerItemRequest", kItemFields}, [&](Input& v, size_t i) {
      switch (i) {
        case 0: return read_backup_config(v, r.config);
        case 1: return read_optional(v, r.task_index, read_usize);
        case 2: return read_optional(v, r.rel_path, read_text);
        case 3: return read_text(v, r.name);
        case 4: return read_text(v, r.side);
        case 5: return read_optional(v, r.rel_path_key, read_text);
        case 6: return read_optional(v, r.name_key, read_text);
        default: return read_optional(v, r.identity, read_text);
      }
    });
  });
}

// The names are taken over as sent; the rules for an entry name are not applied at this stage.
Result<AnalyzerOperationRequest> read_analyzer_operation_request(const nlohmann::json& value) {
  return read_request<AnalyzerOperationRequest>(value, [](Input& in, AnalyzerOperationRequest& r) {
    return in.read_record(
        {"struct AnalyzerOperationRequest", kOperationFields}, [&](Input& v, size_t i) {
          switch (i) {
            case 0: return read_backup_config(v, r.config);
            case 1: return read_optional(v, r.task_index, read_usize);
            case 2: return read_optional(v, r.rel_path, read_text);
            case 3: return record::read(v, r.names);
            case 4: return read_text(v, r.side);
            case 5: return record::read(v, r.name_keys);
            case 6: return record::read(v, r.identities);
            case 7: return read_optional(v, r.rel_path_key, read_text);
            default: return record::read(v, r.target_identities);
          }
        });
  });
}

Result<AnalyzerSearchRequest> read_analyzer_search_request(const nlohmann::json& value) {
  // "fileType" is a second alias of file_type_filter; the record machinery knows one alias per
  // field, so the key is renamed first (and counts as a repeat of the other two spellings).
  const nlohmann::json* source = &value;
  // Declared outside the if because source may point at it until read_request has returned.
  nlohmann::json renamed;
  if (value.is_object() && value.contains("fileType")) {
    // Without this test the assignment below would overwrite a "fileTypeFilter" that was also
    // sent, and one of the two values would vanish without an error.
    if (value.contains("file_type_filter") || value.contains("fileTypeFilter"))
      return make_error(record::duplicate_field("file_type_filter"));
    // The caller's JSON is const, so the rename works on a copy. That copies the whole request,
    // config included, but only when "fileType" is used.
    renamed = value;
    renamed["fileTypeFilter"] = std::move(renamed["fileType"]);
    // The old key still exists after the move, holding null, so it has to be removed. {"query":
    // "x", "fileType": "image"} ends as {"query": "x", "fileTypeFilter": "image"}.
    renamed.erase("fileType");
    source = &renamed;
  }
  return read_request<AnalyzerSearchRequest>(*source, [](Input& in, AnalyzerSearchRequest& r) {
    return in.read_record(
        {"struct AnalyzerSearchRequest", kSearchFields}, [&](Input& v, size_t i) {
          switch (i) {
            case 0: return read_backup_config(v, r.config);
            case 1: return read_optional(v, r.task_index, read_usize);
            case 2: return read_optional(v, r.request_id, read_u64);
            case 3: return read_optional(v, r.rel_path, read_text);
            case 4: return read_text(v, r.query);
            case 5: return read_optional(v, r.file_type_filter, read_text);
            case 6: return read_optional(v, r.limit, read_usize);
            default: return read_optional(v, r.offset, read_usize);
          }
        });
  });
}

// The two identities are separate optional texts, so either may be absent without the other; this
// reader does not compare them or tie them to side or mode.
Result<AnalyzerMirrorSyncRequest> read_mirror_sync_request(const nlohmann::json& value) {
  return read_request<AnalyzerMirrorSyncRequest>(value, [](Input& in,
                                                           AnalyzerMirrorSyncRequest& r) {
    return in.read_record(
        {"struct AnalyzerMirrorSyncRequest", kMirrorSyncFields}, [&](Input& v, size_t i) {
          switch (i) {
            case 0: return read_backup_config(v, r.config);
            case 1: return read_optional(v, r.task_index, read_usize);
            case 2: return read_optional(v, r.rel_path, read_text);
            case 3: return read_text(v, r.side);
            case 4: return read_text(v, r.mode);
            case 5: return read_optional(v, r.source_identity, read_text);
            case 6: return read_optional(v, r.destination_identity, read_text);
            default: return read_optional(v, r.rel_path_key, read_text);
          }
        });
  });
}

Result<BackgroundIndexRequest> read_background_index_request(const nlohmann::json& value) {
  return read_request<BackgroundIndexRequest>(value, [](Input& in, BackgroundIndexRequest& r) {
    return in.read_record(
        {"struct BackgroundIndexRequest", kBackgroundFields}, [&](Input& v, size_t i) {
          switch (i) {
            case 0: return read_backup_config(v, r.config);
            case 1: return read_optional(v, r.task_index, read_usize);
            case 2: return read_optional(v, r.rel_path, read_text);
            // Unlike the search request, this goes straight to read_u64: the member is a plain
            // number, with no separate state for an id that was not given.
            case 3: return read_u64(v, r.request_id);
            case 4: return read_optional(v, r.query, read_text);
            case 5: return read_optional(v, r.file_type_filter, read_text);
            // search_rel_path is kept apart from rel_path in case 2, so a request can carry both
            // and neither replaces the other.
            default: return read_optional(v, r.search_rel_path, read_text);
          }
        });
  });
}

}  // namespace kel::analyzer
