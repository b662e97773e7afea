/*
 * Translates the duplicate finder's records between JSON and structs, for the pages and for the
 * checkpoint file. Reading is driven by field tables: read_record calls a lambda with a field's
 * index, and the switch stores the value in the matching member, with nested records read by the
 * same kind of function. Writing emits keys by hand in a fixed order. One flag separates the two
 * audiences: items sent to the pages carry key and identity, items in the checkpoint do not.
 */
#include "duplicates/duplicate_records.h"

namespace kel::duplicates {
namespace {

using record::Field;
using record::Input;

// The position of a row is the case number in read_duplicate_item, so rows and cases must move
// together. The last two rows are flagged false because write_item leaves key and identity out of
// a checkpoint, and such a file has to be readable again.
constexpr Field kItemFields[] = {
    {"id", {}, true},
    {"name", {}, true},
    {"path", {}, true},
    {"rel_path", {}, true},
    {"size", {}, true},
    {"modified", {}, true},
    {"modified_label", {}, true},
    {"extension", {}, true},
    {"is_keeper", {}, true},
    {"key", {}, false},
    {"identity", {}, false},
};

constexpr Field kTargetFields[] = {
    {"path", {}, true},
    {"key", {}, true},
    {"identity", {}, true},
};

// The last field is handled by default, here and in the other readers. When a row is added at the
// end of a table, the former last field needs a case of its own; otherwise the new value would be
// read into the old member.
Status read_target(Input& in, DuplicateTarget& t) {
  return in.read_record({"struct DuplicateTarget", kTargetFields}, [&t](Input& v, std::size_t i) {
    switch (i) {
      case 0:
        return record::read(v, t.path);
      case 1:
        return record::read(v, t.key);
      default:
        return record::read(v, t.identity);
    }
  });
}

constexpr Field kGroupFields[] = {
    {"id", {}, true},           {"fingerprint", {}, true}, {"size", {}, true},
    {"wasted_bytes", {}, true}, {"items", {}, true},
};

// last_path and found_groups are flagged false, so a checkpoint may come without them, although
// write_checkpoint writes both.
constexpr Field kCheckpointFields[] = {
    {"source_root", {}, true}, {"last_path", {}, false},    {"scanned_count", {}, true},
    {"scanned_at", {}, true},  {"found_groups", {}, false},
};

// Where a row has a second name, such as taskIndex beside task_index, it is the camel-case
// spelling of the first. The index passed to the switch is the same whichever row form is used,
// since it counts rows and not names.
constexpr Field kScanRequestFields[] = {
    {"config", {}, true}, {"task_index", "taskIndex"}, {"rel_path", "relPath"},
    {"side", {}, true},   {"resume_checkpoint", {}},
};

constexpr Field kDeleteRequestFields[] = {
    {"config", {}, true}, {"task_index", "taskIndex"}, {"side", {}},
    {"paths", {}, true},  {"targets", {}, false},
};

constexpr Field kHardlinkRequestFields[] = {
    {"config", {}, true},
    {"task_index", "taskIndex"},
    {"side", {}},
    {"groups", {}, true},
};

// A group can describe its files twice: as bare paths in the first two rows, and as targets with
// key and identity in the last two. Only the path rows are flagged true, so a request with paths
// alone can be read.
constexpr Field kHardlinkGroupFields[] = {
    {"keeper_path", "keeperPath", true},
    {"target_paths", "targetPaths", true},
    {"keeper", {}, false},
    {"targets", {}, false},
};

// keeper may be null and then stays without a value, while targets is a list; both hand their
// elements to read_target, so a keeper and a target have the same fields.
Status read_hardlink_group(Input& in, DuplicateHardlinkGroup& g) {
  return in.read_record({"struct DuplicateHardlinkGroup", kHardlinkGroupFields},
                        [&g](Input& v, std::size_t i) {
                          switch (i) {
                            case 0:
                              return record::read(v, g.keeper_path);
                            case 1:
                              return record::read(v, g.target_paths);
                            case 2:
                              return record::read_nullable(v, g.keeper, read_target);
                            default:
                              return record::read_list_of(v, g.targets, read_target);
                          }
                        });
}

// The checkpoint file keeps its own keys; what identifies a file goes only to the pages.
void write_item(JsonWriter& w, const DuplicateItem& item, bool identity) {
  // The keys follow the order of kItemFields. A field added to the item has to be added here, in
  // the table and in the switch of read_duplicate_item, or it is lost on the way through a
  // checkpoint.
  w.begin_object();
  w.key("id");
  w.string(item.id);
  w.key("name");
  w.string(item.name);
  w.key("path");
  w.string(item.path);
  w.key("rel_path");
  w.string(item.rel_path);
  w.key("size");
  w.number(item.size);
  w.key("modified");
  w.number(item.modified);
  w.key("modified_label");
  w.string(item.modified_label);
  w.key("extension");
  w.string(item.extension);
  w.key("is_keeper");
  w.boolean(item.is_keeper);
  // The checkpoint form ends here, before key and identity. An item loaded from a checkpoint
  // therefore has nothing read into these two members.
  if (!identity) {
    w.end_object();
    return;
  }
  w.key("key");
  w.string(item.key);
  w.key("identity");
  w.string(item.identity);
  w.end_object();
}

// The key has already been written by the caller, so something must follow it: a missing text
// becomes null and the key stays present for the reader.
void write_optional_text(JsonWriter& w, const std::optional<std::string>& text) {
  if (text)
    w.string(*text);
  else
    w.null();
}

// Shared by the delete and the hardlink replies, which differ only in the name of the first count:
// "deleted" or "created". errors is written as an array even when it is empty.
void write_counts_reply(JsonWriter& w, std::string_view done_key, std::uint64_t done,
                        std::uint64_t skipped, const std::vector<std::string>& errors) {
  w.begin_object();
  w.key(done_key);
  w.number(done);
  w.key("skipped");
  w.number(skipped);
  w.key("errors");
  w.begin_array();
  for (const auto& e : errors) w.string(e);
  w.end_array();
  w.end_object();
}

}  // namespace

Status read_duplicate_item(Input& in, DuplicateItem& it) {
  return in.read_record({"struct DuplicateItem", kItemFields}, [&it](Input& v, std::size_t i) {
    switch (i) {
      case 0:
        return record::read(v, it.id);
      case 1:
        return record::read(v, it.name);
      case 2:
        return record::read(v, it.path);
      case 3:
        return record::read(v, it.rel_path);
      case 4:
        return record::read(v, it.size);
      case 5:
        return record::read(v, it.modified);
      case 6:
        return record::read(v, it.modified_label);
      case 7:
        return record::read(v, it.extension);
      case 8:
        return record::read(v, it.is_keeper);
      case 9:
        return record::read(v, it.key);
      default:
        return record::read(v, it.identity);
    }
  });
}

// The items are read one by one with read_duplicate_item, so an error in any item is an error of
// the group and, through the checkpoint reader, of the whole file.
Status read_duplicate_group(Input& in, DuplicateGroup& g) {
  return in.read_record({"struct DuplicateGroup", kGroupFields}, [&g](Input& v, std::size_t i) {
    switch (i) {
      case 0:
        return record::read(v, g.id);
      case 1:
        return record::read(v, g.fingerprint);
      case 2:
        return record::read(v, g.size);
      case 3:
        return record::read(v, g.wasted_bytes);
      default:
        return record::read_list_of(v, g.items, read_duplicate_item);
    }
  });
}

// last_path is read as nullable because write_checkpoint writes null when there is none. The
// groups go through read_duplicate_group, the same reader whether the checkpoint comes from the
// file or inside a scan request.
Status read_duplicate_checkpoint(Input& in, DuplicateScanCheckpoint& c) {
  return in.read_record({"struct DuplicateScanCheckpoint", kCheckpointFields},
                        [&c](Input& v, std::size_t i) {
                          switch (i) {
                            case 0:
                              return record::read(v, c.source_root);
                            case 1:
                              return record::read_nullable(v, c.last_path);
                            case 2:
                              return record::read(v, c.scanned_count);
                            case 3:
                              return record::read(v, c.scanned_at);
                            default:
                              return record::read_list_of(v, c.found_groups, read_duplicate_group);
                          }
                        });
}

// null leaves the optional without a value, which is how a request says that the scan starts
// afresh.
Status read_duplicate_checkpoint_value(Input& in, std::optional<DuplicateScanCheckpoint>& out) {
  return record::read_nullable(in, out, read_duplicate_checkpoint);
}

// The resume checkpoint travels inside the request as a complete record, groups included, so its
// nested errors surface here as errors of the request.
Status read_scan_duplicates_request(Input& in, ScanDuplicatesRequest& r) {
  return in.read_record({"struct ScanDuplicatesRequest", kScanRequestFields},
                        [&r](Input& v, std::size_t i) {
                          switch (i) {
                            case 0:
                              return read_backup_config(v, r.config);
                            case 1:
                              return record::read_nullable(v, r.task_index);
                            case 2:
                              return record::read_nullable(v, r.rel_path);
                            case 3:
                              return record::read(v, r.side);
                            default:
                              return read_duplicate_checkpoint_value(v, r.resume_checkpoint);
                          }
                        });
}

// paths and targets are separate lists, and nothing here compares their lengths or contents; code
// that pairs them has to check that for itself.
Status read_duplicate_delete_request(Input& in, DuplicateDeleteRequest& r) {
  return in.read_record({"struct DuplicateDeleteRequest", kDeleteRequestFields},
                        [&r](Input& v, std::size_t i) {
                          switch (i) {
                            case 0:
                              return read_backup_config(v, r.config);
                            case 1:
                              return record::read_nullable(v, r.task_index);
                            case 2:
                              return record::read(v, r.side);
                            case 3:
                              return record::read(v, r.paths);
                            default:
                              return record::read_list_of(v, r.targets, read_target);
                          }
                        });
}

// Each element of groups is one keeper with the paths to be linked to it. An empty list is read
// without complaint at this level.
Status read_duplicate_hardlink_request(Input& in, DuplicateHardlinkRequest& r) {
  return in.read_record({"struct DuplicateHardlinkRequest", kHardlinkRequestFields},
                        [&r](Input& v, std::size_t i) {
                          switch (i) {
                            case 0:
                              return read_backup_config(v, r.config);
                            case 1:
                              return record::read_nullable(v, r.task_index);
                            case 2:
                              return record::read(v, r.side);
                            default:
                              return record::read_list_of(v, r.groups, read_hardlink_group);
                          }
                        });
}

// This and the two functions after it start from a JSON value that is already parsed, as a command
// argument is; parse_duplicate_checkpoint below starts from text. Both routes end in the same
// field readers.
Result<ScanDuplicatesRequest> read_scan_duplicates_request_value(const nlohmann::json& value) {
  return record::from_value<ScanDuplicatesRequest>(value, read_scan_duplicates_request);
}

Result<DuplicateDeleteRequest> read_duplicate_delete_request_value(const nlohmann::json& value) {
  return record::from_value<DuplicateDeleteRequest>(value, read_duplicate_delete_request);
}

Result<DuplicateHardlinkRequest> read_duplicate_hardlink_request_value(
    const nlohmann::json& value) {
  return record::from_value<DuplicateHardlinkRequest>(value, read_duplicate_hardlink_request);
}

// A syntax error and a wrong or missing field both come back as a failed result, which
// read_checkpoint_file turns into "no checkpoint".
Result<DuplicateScanCheckpoint> parse_duplicate_checkpoint(std::string_view text) {
  return record::from_text<DuplicateScanCheckpoint>(text, read_duplicate_checkpoint);
}

namespace {
// The identity flag changes nothing in the group's own fields; it is passed down to write_item for
// each item.
void write_group(JsonWriter& w, const DuplicateGroup& g, bool identity) {
  w.begin_object();
  w.key("id");
  w.string(g.id);
  w.key("fingerprint");
  w.string(g.fingerprint);
  w.key("size");
  w.number(g.size);
  w.key("wasted_bytes");
  w.number(g.wasted_bytes);
  w.key("items");
  w.begin_array();
  for (const auto& item : g.items) write_item(w, item, identity);
  w.end_array();
  w.end_object();
}

// The checkpoint record; `after_group` runs after each group and ends the writing when false.
bool write_checkpoint(JsonWriter& w, const DuplicateScanCheckpoint& c,
                      const std::function<bool()>& after_group) {
  w.begin_object();
  w.key("source_root");
  w.string(c.source_root);
  w.key("last_path");
  write_optional_text(w, c.last_path);
  w.key("scanned_count");
  w.number(c.scanned_count);
  w.key("scanned_at");
  w.number(c.scanned_at);
  w.key("found_groups");
  w.begin_array();
  // A false from after_group leaves the array and the object open, so what has been written up to
  // then is not valid JSON and must not be kept. write_duplicate_checkpoint sees to that by not
  // committing once an error is set.
  for (const auto& g : c.found_groups) {
    write_group(w, g, false);
    // The callback is tested first because write_duplicate_checkpoint_record passes an empty one,
    // and calling an empty std::function throws.
    if (after_group && !after_group()) return false;
  }
  w.end_array();
  w.end_object();
  return true;
}
}  // namespace

// Groups for the pages carry key and identity, the same fields that read_target expects back in
// delete and hardlink requests.
void serialize_duplicate_group(JsonWriter& w, const DuplicateGroup& g) { write_group(w, g, true); }

void write_duplicate_checkpoint_record(JsonWriter& w, const DuplicateScanCheckpoint& c) {
  (void)write_checkpoint(w, c, {});
}

// Holds the entire text in memory, which grows with the number of items found; the variant in
// pieces below gives the same bytes without that.
std::string write_checkpoint_text(const DuplicateScanCheckpoint& checkpoint) {
  JsonWriter w(true);
  write_duplicate_checkpoint_record(w, checkpoint);
  return w.take();
}

// piece_bytes is a threshold and not a maximum, since the size is looked at only between groups.
// With a limit of 1024 KiB and groups of 600 KiB, nothing is sent after the first group, and 1200
// KiB go out after the second. One very large group still leaves as a single piece.
bool write_checkpoint_text_in_pieces(const DuplicateScanCheckpoint& checkpoint,
                                     std::size_t piece_bytes,
                                     const std::function<bool(std::string_view)>& out) {
  JsonWriter w(true);
  // out gets a view of the writer's own buffer, which is emptied right afterwards, so it must use
  // or copy the bytes before returning. The same writer then carries on, so the pieces join into
  // one document.
  auto send = [&w, &out] {
    if (!out(w.text())) return false;
    w.discard_text();
    return true;
  };
  const bool whole = write_checkpoint(
      w, checkpoint, [&w, &send, piece_bytes] { return w.text().size() < piece_bytes || send(); });
  // Sends the rest, including the closing brackets, so out is called at least once even without
  // groups. After a refused piece nothing more is sent, and the result is false.
  return whole && send();
}

// Written without indentation, unlike the checkpoint. The totals are taken from the response as
// they are and not recounted from the groups, so the caller must keep them in step with the lists.
std::string write_scan_response(const DuplicateScanResponse& r) {
  JsonWriter w(false);
  w.begin_object();
  w.key("task_index");
  w.number(r.task_index);
  w.key("source_root");
  w.string(r.source_root);
  w.key("total_files_scanned");
  w.number(r.total_files_scanned);
  w.key("total_duplicate_groups");
  w.number(r.total_duplicate_groups);
  w.key("total_duplicate_files");
  w.number(r.total_duplicate_files);
  w.key("total_wasted_bytes");
  w.number(r.total_wasted_bytes);
  w.key("categories");
  w.begin_array();
  for (const auto& c : r.categories) {
    w.begin_object();
    w.key("id");
    w.string(c.id);
    w.key("label");
    w.string(c.label);
    w.key("groups");
    w.begin_array();
    // Goes through the form for the pages, so each item here has its key and identity.
    for (const auto& g : c.groups) serialize_duplicate_group(w, g);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// resume_position is null when there is none, while has_checkpoint and scanned_count are written
// in either case.
std::string write_checkpoint_response(const DuplicateCheckpointResponse& r) {
  JsonWriter w(false);
  w.begin_object();
  w.key("has_checkpoint");
  w.boolean(r.has_checkpoint);
  w.key("resume_position");
  write_optional_text(w, r.resume_position);
  w.key("scanned_count");
  w.number(r.scanned_count);
  w.end_object();
  return w.take();
}

std::string write_delete_response(const DuplicateDeleteResponse& r) {
  JsonWriter w(false);
  write_counts_reply(w, "deleted", r.deleted, r.skipped, r.errors);
  return w.take();
}

std::string write_hardlink_response(const DuplicateHardlinkResponse& r) {
  JsonWriter w(false);
  write_counts_reply(w, "created", r.created, r.skipped, r.errors);
  return w.take();
}

// The set of keys is the same for every progress message: category_id and group turn into null
// when they have no value, so a page can read them without testing for presence.
std::string write_scan_progress(const DuplicateScanProgress& p) {
  JsonWriter w(false);
  w.begin_object();
  w.key("task_index");
  w.number(p.task_index);
  w.key("phase");
  w.string(p.phase);
  w.key("message");
  w.string(p.message);
  w.key("source_root");
  w.string(p.source_root);
  w.key("total_files_scanned");
  w.number(p.total_files_scanned);
  w.key("total_duplicate_groups");
  w.number(p.total_duplicate_groups);
  w.key("total_duplicate_files");
  w.number(p.total_duplicate_files);
  w.key("total_wasted_bytes");
  w.number(p.total_wasted_bytes);
  w.key("category_id");
  write_optional_text(w, p.category_id);
  w.key("group");
  // A group found during the scan is sent in the same form as in the final response, so both can
  // be handled alike.
  if (p.group)
    serialize_duplicate_group(w, *p.group);
  else
    w.null();
  w.key("done");
  w.boolean(p.done);
  w.key("resume_supported");
  w.boolean(p.resume_supported);
  w.key("percent");
  // Converted so that the percentage goes out as a whole number.
  w.number(static_cast<std::uint64_t>(p.percent));
  w.end_object();
  return w.take();
}

}  // namespace kel::duplicates
