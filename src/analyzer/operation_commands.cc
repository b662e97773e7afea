/*
 * Answers the analyzer's file commands, turning each request into exact paths, running the work
 * and wrapping its text or error as the reply. Copies and deletes resolve and guard their request
 * first and keep the guard until the work is done. Commands on a single item resolve one path and
 * make sure an entry stands there before they go on. Mirror and sync check the mode word and leave
 * the rest to the shared request runner.
 */
#include "analyzer/operation_commands.h"

#include <fmt/format.h>

#include <chrono>

#include "analyzer/file_operations.h"
#include "analyzer/item_resolution.h"
#include "analyzer/mirror_sync.h"
#include "analyzer/operation_guard.h"
#include "analyzer/save_as.h"
#include "analyzer/tree_copy.h"
#include "commands/app_shell.h"
#include "platform/file_manager.h"
#include "platform/folder_beneath.h"
#include "platform/item_identity.h"
#include "platform/launcher.h"

namespace kel::analyzer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kItemMissing = "Selected item does not exist on that side.";

// Passes an error on unchanged and turns a success text into a JSON string.
Result<commands::Json> text_reply(Result<std::string> text) {
  if (!text.ok()) return make_error(text.error());
  return commands::Json(*text);
}

// Resolves and guards a copy or delete request.
struct GuardedOperation {
  // Held together so that the guard lives as long as the caller's local value, and so through the
  // whole file operation.
  ResolvedOperation op;
  OperationGuard guard;
};
// Resolves first, as the guard needs the task's roots. Copies ask for `roots_apart`, a delete does
// not, since it works on one side only.
Result<GuardedOperation> guarded(const AnalyzerOperationRequest& request, bool roots_apart) {
  auto op = resolve_analyzer_operation(request);
  if (!op.ok()) return make_error(op.error());
  auto guard = guard_operation(request.config, op->roots, OperationNeeds{roots_apart});
  if (!guard.ok()) return make_error(guard.error());
  return GuardedOperation{std::move(op).value(), std::move(guard).value()};
}

// An item sent with the identity it was listed with must still be that entry, looked at from
// its folder opened beneath the root.
Status check_item_identity(const ItemBeneathRoot& item, const std::optional<std::string>& text) {
  // Without an identity the item passes here without a look at the disk.
  if (!text || text->empty()) return ok_status();
  const auto expected = platform::parse_identity_text(*text);
  platform::OpenFolder folder;
  std::optional<platform::EntryInfo> info;
  // A folder that cannot be opened leaves `info` empty and is reported as a missing item. The
  // identity text is judged after that, and one that cannot be read counts as a changed item.
  if (!platform::open_folder_beneath(item.root, rel_path_names(item.folder), false, folder))
    info = platform::entry_info_at(folder, item.name);
  if (!info) return make_error(std::string(kItemMissing));
  if (!expected || platform::entry_identity(*info) != *expected)
    return make_error(item.rel() + ": the item changed since it was listed; nothing was done");
  return ok_status();
}

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

using ShellCall = std::optional<std::string> (*)(const std::filesystem::path&);

// Shared by the two commands that hand an item to the desktop. `call` returns an error text on
// failure and nothing on success.
Result<commands::Json> open_with(const AnalyzerItemRequest& request, ShellCall call,
                                 std::string_view verb) {
  const auto start = Clock::now();
  auto path = resolve_analyzer_item(request);
  if (!path.ok()) return make_error(path.error());
  if (!platform::entry_info(*path)) return make_error(std::string(kItemMissing));
  // Taken before the call, so the reply shows the time for resolving and finding the item apart
  // from that of the call itself.
  const long long build = elapsed_ms(start);
  const auto shell_start = Clock::now();
  if (auto error = call(*path)) return make_error(*error);
  return commands::Json(fmt::format("{}: {} [path build {} ms, Shell call {} ms]", verb,
                                    path->string(), build, elapsed_ms(shell_start)));
}

// Adapts a reader that takes `nlohmann::json` to the argument interface, which supplies
// `commands::Json`, by converting the value on each read.
template <class T, class Reader>
commands::ArgDecl<T> request_arg(const char* type, Reader read) {
  return commands::record_arg(
      "request", type,
      commands::ArgReader<T>([read](const commands::Json& v) { return read(nlohmann::json(v)); }));
}

}  // namespace

Result<commands::Json> analyzer_copy_to_destination_command(const AnalyzerOperationRequest& r) {
  auto g = guarded(r, true);
  if (!g.ok()) return make_error(g.error());
  // Only this direction passes `max_ver` and the identities of the target entries; the copy to the
  // Source takes neither.
  return text_reply(copy_items_to_destination(g->op.roots, g->op.rel_path, g->op.names,
                                              r.config.max_ver, {}, g->op.identities,
                                              g->op.target_identities));
}

Result<commands::Json> analyzer_copy_to_source_command(const AnalyzerOperationRequest& r) {
  auto g = guarded(r, true);
  if (!g.ok()) return make_error(g.error());
  return text_reply(
      copy_items_to_source(g->op.roots, g->op.rel_path, g->op.names, g->op.identities));
}

Result<commands::Json> analyzer_delete_command(const AnalyzerOperationRequest& r) {
  auto g = guarded(r, false);
  if (!g.ok()) return make_error(g.error());
  // "source" in any letter case is the Source; every other word, the empty one too, the
  // Destination.
  std::string side = r.side;
  // Lowers only A to Z, so the result does not depend on the locale.
  for (char& c : side)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text_reply(run_analyzer_delete(g->op.roots, g->op.rel_path,
                                        side == "source" ? Side::source : Side::destination,
                                        g->op.names, g->op.identities));
}

Result<commands::Json> analyzer_save_as_command(const AnalyzerItemRequest& r) {
  auto path = resolve_analyzer_item(r);
  if (!path.ok()) return make_error(path.error());
  if (!platform::entry_info(*path))
    return make_error("Selected item does not exist on that side: " + path->string());
  // The browser interface has no save dialog: the page downloads the item instead.
  auto item = resolve_analyzer_item_beneath(r);
  // The same request is resolved again into root and relative path, the form a download offer
  // takes; the save dialog uses the full path.
  if (!item.ok()) return make_error(item.error());
  // Comes before the download is offered, so a changed item is refused on either route.
  if (Status st = check_item_identity(*item, r.identity); !st.ok()) return make_error(st.error());
  // Two layers: the outer one carries a failure, the inner one is empty when no download applies,
  // and then the item is saved through `save_item_as`.
  auto download = app_shell().offer_download(item->root, item->rel());
  if (!download.ok()) return make_error(download.error());
  if (*download) return commands::Json{{"download", **download}};
  return text_reply(save_item_as(*path, r));
}

Result<commands::Json> analyzer_open_item_command(const AnalyzerItemRequest& r) {
  return open_with(r, &platform::open_with_default_app, "Opened item");
}

Result<commands::Json> analyzer_open_location_command(const AnalyzerItemRequest& r) {
  return open_with(r, &platform::show_in_file_manager, "Opened location");
}

// Faults in the request and a missing item are reported ahead of the platform message, so a
// successful reply is not possible here.
Result<commands::Json> analyzer_native_quicklook_command(const AnalyzerItemRequest& r) {
  auto path = resolve_analyzer_item(r);
  if (!path.ok()) return make_error(path.error());
  if (!platform::entry_info(*path)) return make_error(std::string(kItemMissing));
  return make_error("Native Quick Look is available on macOS only.");
}

// Keeps no state and replies false on every call.
Result<commands::Json> close_native_quicklook_command() { return commands::Json(false); }

Result<commands::Json> analyzer_mirror_folder_command(const AnalyzerMirrorSyncRequest& r) {
  // The comparison is exact, so "Mirror" is refused too. It also keeps a request meant as a sync
  // from reaching the run that trashes extras.
  if (r.mode != "mirror") return make_error("Invalid mode. Use 'mirror'.");
  return text_reply(run_mirror_sync_request(r, SyncKind::mirror));
}

Result<commands::Json> analyzer_sync_folder_command(const AnalyzerMirrorSyncRequest& r) {
  if (r.mode != "sync") return make_error("Invalid mode. Use 'sync'.");
  return text_reply(run_mirror_sync_request(r, SyncKind::sync));
}

// The type name given here and in the two functions below labels the argument; the reader beside
// it does the parsing.
commands::ArgDecl<AnalyzerOperationRequest> analyzer_operation_request_arg() {
  return request_arg<AnalyzerOperationRequest>("AnalyzerOperationRequest",
                                               read_analyzer_operation_request);
}
commands::ArgDecl<AnalyzerItemRequest> analyzer_item_request_arg() {
  return request_arg<AnalyzerItemRequest>("AnalyzerItemRequest", read_analyzer_item_request);
}
commands::ArgDecl<AnalyzerMirrorSyncRequest> analyzer_mirror_sync_request_arg() {
  return request_arg<AnalyzerMirrorSyncRequest>("AnalyzerMirrorSyncRequest",
                                                read_mirror_sync_request);
}

}  // namespace kel::analyzer
