/*
 * Turns a request's task number and side into a folder, then either scans that folder or reports
 * its saved checkpoint. Both commands start with resolve_side_root and pass its error on. A scan
 * goes through run_duplicate_scan_task, which logs, scans and stores the groups for later lookups;
 * the response is then written as text and parsed into the JSON reply.
 */
#include "duplicates/scan_commands.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "analyzer/task_roots.h"
#include "duplicates/checkpoint_file.h"
#include "duplicates/last_scan_groups.h"
#include "duplicates/scan_engine.h"
#include "shared/console_log.h"
#include "shared/rel_path.h"

namespace kel::duplicates {
namespace {

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence; trimming stops there and those
    // bytes stay in the text.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  // For text that is all white space the first loop has consumed everything, so this one does not
  // run and the view is empty.
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

Result<commands::Json> as_reply(const std::string& text) { return commands::Json::parse(text); }

}  // namespace

Result<SideRoot> resolve_side_root(std::span<const BackupPath> tasks, std::uint64_t task_index,
                                   std::string_view side) {
  auto roots = analyzer::resolve_task_roots(tasks, task_index);
  if (!roots.ok()) return make_error(roots.error());
  std::string normal(trim_white_space(side));
  // Only ASCII letters change, so the locale plays no part: " DST " ends as "dst" and picks the
  // destination.
  for (char& c : normal)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (normal == "destination" || normal == "dst")
    return SideRoot{roots->destination, "destination"};
  return SideRoot{roots->source, "source"};
}

Result<DuplicateScanResponse> run_duplicate_scan_task(const ScanDuplicatesRequest& request,
                                                      std::uint64_t task_index,
                                                      const SideRoot& side,
                                                      std::string_view rel_path, EventSink& sink) {
  // The index counts from 0 and the line from 1, so index 0 reads "Task 1". `rel_path` serves this
  // line alone; the scan below takes side.root.
  emit_console_log("Clean Duplicate: scanning Task " + std::to_string(task_index + 1) + ", side " +
                   side.label + ", path /" + std::string(rel_path) + ".");
  auto response = scan_duplicate_files(task_index, side.root, sink, request.resume_checkpoint);
  if (!response.ok()) return response;
  // Reached only after a successful scan, so a failed one leaves the groups already kept for the
  // root as they were.
  remember_scan_groups(*response);
  emit_console_log("Clean Duplicate: scanned " + std::to_string(response->total_files_scanned) +
                   " files, found " + std::to_string(response->total_duplicate_groups) +
                   " duplicate groups.");
  return response;
}

commands::ArgDecl<ScanDuplicatesRequest> scan_duplicates_request_arg() {
  return commands::record_arg(
      "request", "ScanDuplicatesRequest",
      commands::ArgReader<ScanDuplicatesRequest>([](const commands::Json& value) {
        return read_scan_duplicates_request_value(nlohmann::json(value));
      }));
}

Result<commands::Json> scan_duplicates_command(const ScanDuplicatesRequest& request) {
  const std::string rel = clean_rel_path(request.rel_path.value_or(""));
  const std::uint64_t task_index = request.task_index.value_or(0);
  auto side = resolve_side_root(request.config.backup_paths, task_index, request.side);
  if (!side.ok()) return make_error(side.error());
  auto response = run_duplicate_scan_task(request, task_index, *side, rel, event_sink());
  if (!response.ok()) return make_error(response.error());
  return as_reply(write_scan_response(*response));
}

Result<commands::Json> check_duplicate_checkpoint_command(const ScanDuplicatesRequest& request) {
  auto side =
      resolve_side_root(request.config.backup_paths, request.task_index.value_or(0), request.side);
  if (!side.ok()) return make_error(side.error());
  // The checkpoint is read by canonical path and compared with the canonical text, so the folder
  // as the profile spells it is resolved first. A folder that no longer exists is therefore an
  // error, not a reply without a checkpoint.
  auto root = resolve_duplicate_scan_root(side->root);
  if (!root.ok()) return make_error(root.error());
  DuplicateCheckpointResponse reply;
  auto checkpoint = read_checkpoint_file(root->path);
  // A scan applies the same test before it restores a checkpoint; one that fails counts as none
  // here too.
  if (checkpoint && is_usable_checkpoint(*checkpoint, *root)) {
    reply.has_checkpoint = true;
    reply.resume_position = checkpoint->last_path;
    reply.scanned_count = checkpoint->scanned_count;
  }
  return as_reply(write_checkpoint_response(reply));
}

}  // namespace kel::duplicates
