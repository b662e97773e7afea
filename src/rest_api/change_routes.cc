/*
 * Handles the requests that create, upload, rename and delete below the shared root. A handler
 * turns the client's text into a SharedPath, has it refused or passed, acts through ctx.root with
 * the relative path, then refreshes the index and writes the success reply. Batch delete collects
 * its refusals instead of stopping at the first. A helper that answers a failure itself says so by
 * its result, and the handler then returns without writing a second reply.
 */
#include "rest_api/change_routes.h"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/confined_upload.h"
#include "rest_api/index_refresh.h"
#include "server_core/shared_path.h"

namespace kel::rest {
namespace {

using server::PathTag;
using server::SharedPath;

// The refusal text for a path no change may act on; nothing for a writable one.
std::optional<std::string_view> refusal(const SharedPath& path) {
  switch (path.tag) {
    case PathTag::kInside: return std::nullopt;
    case PathTag::kRoot: return kSharedRootUnchangeable;
    case PathTag::kInvalid:
    case PathTag::kEscaped: return kInvalidPath;
  }
  // Reached only by a tag value outside the enumerators above; refusing it keeps an unknown tag
  // from counting as writable.
  return kInvalidPath;
}

// Answers a refused path: true when it was refused.
bool refused(TransferContext& ctx, const SharedPath& path) {
  auto why = refusal(path);
  if (!why) return false;
  write_json_error(ctx, path.tag == PathTag::kRoot ? 403 : 400, *why);
  return true;
}

// "a/b/c.txt" gives "a/b"; "c.txt" gives "", the root itself, for which serve_upload has no folder
// to make.
std::string parent_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash));
}

// Makes `rel` and every missing folder above it; an existing folder is fine.
std::error_code make_folders(const platform::ConfinedRoot& root, std::string_view rel) {
  // Walks the path one slash at a time: "a/b/c" makes "a", then "a/b", then "a/b/c", where find()
  // returns npos and ends the loop. Folders made before an error stay.
  std::size_t end = 0;
  while (end != std::string_view::npos) {
    end = rel.find('/', end + 1);
    std::string_view part = rel.substr(0, end);
    std::error_code ec = root.make_folder(part);
    if (!ec) continue;
    // Trying first and looking only on file_exists means a folder that another request makes at
    // the same moment counts as success.
    if (ec != std::errc::file_exists) return ec;
    platform::ConfinedStat st;
    if (auto stat_ec = root.stat(part, st)) return stat_ec;
    // A file in the way raises the same file_exists, so only the stat tells it from a folder.
    if (!st.folder) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

// "/api/folders/a/b" with the prefix "/api/folders" gives "/a/b", slash included. A target that
// does not start with the prefix comes back whole.
std::string target_rest(const TransferContext& ctx, std::string_view prefix) {
  std::string_view target = ctx.request().target;
  if (target.substr(0, prefix.size()) == prefix) target.remove_prefix(prefix.size());
  return std::string(target);
}

// Reads and drops a body of at most http::kMaxSmallBody bytes that will not be used, so that the
// refusal written next is not lost to a reset: closing a socket with unread bytes resets it.
void drop_small_body(TransferContext& ctx) {
  const http::HttpRequest& req = ctx.request();
  // A chunked or larger body is left unread, which bounds how much a refused request can make the
  // server read.
  if (req.framing == http::BodyFraming::kLength && req.content_length <= http::kMaxSmallBody)
    http::read_request_body(ctx.transport, ctx.head, http::kMaxSmallBody,
                            [](std::string_view) { return true; });
}

// Reads a small JSON body; nothing (with the reply written) when it cannot be had.
std::optional<nlohmann::json> json_body(TransferContext& ctx) {
  // A body that was read earlier is already in the request and must not be read from the
  // connection again.
  int status = ctx.body_read ? 0 : http::read_small_body(ctx.transport, ctx.head);
  if (status < 0) return std::nullopt;  // the client went away
  if (status == 413) {
    write_json_error(ctx, 413, "Request body too large");
    return std::nullopt;
  }
  // With exceptions turned off, bad or empty text yields a discarded value instead of a throw. The
  // parse also runs after a failed read, but the status test below refuses its result.
  auto parsed = nlohmann::json::parse(ctx.request().body, nullptr, false);
  if (status != 0 || parsed.is_discarded()) {
    write_json_error(ctx, 400, "Invalid JSON body");
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

void serve_create_folder(TransferContext& ctx) {
  ctx.say(fmt::format("LAN BROWSER: client {} creating folder ({})", ctx.peer, ctx.request().target));
  SharedPath target = server::resolve_request_path(target_rest(ctx, "/api/folders"), ctx.root);
  if (refused(ctx, target)) return;
  if (auto ec = make_folders(ctx.root, target.rel)) {
    write_json_error(ctx, 500, "Failed to create directory: " + ec.message());
    return;
  }
  refresh_index_after_change(ctx.root, target.rel);
  write_json_ok(ctx);
}

void serve_upload(TransferContext& ctx) {
  const std::string path = ctx.request().query_param("path").value_or("");
  SharedPath target = server::resolve_request_path(path, ctx.root);
  // refused() writes the reply at once, so the body has to be drained before it is called.
  if (refusal(target)) drop_small_body(ctx);
  if (refused(ctx, target)) return;
  const std::string shown = (ctx.root.path() / target.rel).string();
  const http::HttpRequest& req = ctx.request();
  // A chunked body announces no total, so begin() gets no length for it and the log says
  // "chunked".
  const std::optional<std::uint64_t> length =
      req.framing == http::BodyFraming::kChunked ? std::nullopt
                                                 : std::optional(req.content_length);
  ctx.say(fmt::format("LAN BROWSER: client {} saving upload to \"{}\" ({} bytes)", ctx.peer, shown,
                      length ? std::to_string(*length) : std::string("chunked")));

  // Tells fail() whether the body is still waiting on the connection; it must not start a second
  // read once the upload loop has run.
  bool body_read = false;
  auto fail = [&](const std::error_code& ec) {
    if (!body_read) drop_small_body(ctx);
    ctx.say(fmt::format("LAN BROWSER ERROR: client {} - failed writing \"{}\": {}", ctx.peer, shown,
                        ec.message()));
    write_json_error(ctx, 500, "Failed to save file: " + ec.message());
  };
  const std::string parent = parent_of(target.rel);
  if (!parent.empty()) {
    // An error here is logged without a reply and the upload goes on; what the client is told
    // comes from begin() or a later step. Folders made here are not removed if the upload then
    // fails.
    if (auto ec = make_folders(ctx.root, parent)) {
      ctx.say(fmt::format("LAN BROWSER ERROR: client {} - could not create folder \"{}\": {}",
                          ctx.peer, (ctx.root.path() / parent).string(), ec.message()));
    }
  }
  // A folder of that name would only refuse the rename, after the whole body had come.
  platform::ConfinedStat existing;
  if (!ctx.root.stat(target.rel, existing) && existing.folder) {
    fail(std::make_error_code(std::errc::is_a_directory));
    return;
  }
  std::unique_ptr<platform::ConfinedUpload> upload;
  // From here on the upload object owns the unfinished file, so each early return below discards
  // it through the unique_ptr; only commit() puts it in place.
  if (auto ec = platform::ConfinedUpload::begin(ctx.root, target.rel, length, upload)) {
    fail(ec);
    return;
  }
  std::error_code write_error;
  int status = http::read_request_body(
      ctx.transport, ctx.head, UINT64_MAX, [&](std::string_view bytes) {
        // The reader learns only that the callback returned false, so the reason is kept outside
        // the lambda for the reply.
        write_error = upload->write(bytes);
        return !write_error;
      });
  body_read = true;
  if (status < 0) return;  // the client went away: the upload is dropped with its temporary file
  if (status == 400) {
    write_json_error(ctx, 400, "Malformed request body");
    return;
  }
  // Has to be tested before commit(), or a body cut short by a failed write would replace the
  // previous file.
  if (write_error) {
    fail(write_error);
    return;
  }
  if (auto ec = upload->commit()) {
    fail(ec);
    return;
  }
  ctx.say(fmt::format("LAN BROWSER: client {} upload saved successfully to \"{}\"", ctx.peer, shown));
  refresh_index_after_change(ctx.root, target.rel);
  write_json_ok(ctx);
}

void serve_batch_delete(TransferContext& ctx) {
  ctx.say(fmt::format("LAN BROWSER: client {} batch deleting items", ctx.peer));
  auto body = json_body(ctx);
  if (!body) return;
  std::vector<std::string> failures;
  // A body of another shape is no error: nothing is deleted and the reply is success. Elements
  // that are empty or not strings are passed over the same way.
  if (body->is_object() && body->contains("paths") && (*body)["paths"].is_array()) {
    for (const auto& element : (*body)["paths"]) {
      if (!element.is_string()) continue;
      const std::string& sent = element.get_ref<const std::string&>();
      if (sent.empty()) continue;
      SharedPath target = server::resolve_request_path(sent, ctx.root);
      if (auto why = refusal(target)) {
        // One bad path does not stop the others; its text as sent goes into the joined message.
        failures.push_back(fmt::format("{}: {}", sent, *why));
        continue;
      }
      if (auto ec = ctx.root.remove_tree(target.rel)) {
        failures.push_back(fmt::format("{}: {}", sent, ec.message()));
        continue;
      }
      // Done for each item as it goes, so the index is right for the deleted ones even when a
      // later item fails and the reply is an error.
      refresh_index_after_change(ctx.root, target.rel);
    }
  }
  if (!failures.empty()) {
    // One status covers the whole batch: with three paths and one failure the reply is 500, yet
    // the other two are gone.
    write_json_error(ctx, 500, "Failed to delete some items: " + fmt::format("{}", fmt::join(failures, ", ")));
    return;
  }
  write_json_ok(ctx);
}

void serve_rename(TransferContext& ctx) {
  ctx.say(fmt::format("LAN BROWSER: client {} renaming an item", ctx.peer));
  auto body = json_body(ctx);
  if (!body) return;
  auto text = [&](const char* key) -> std::string {
    // A missing key, a value that is not a string and a body that is not an object all become "",
    // so one test below covers them. The order matters, since indexing a non-object by key is an
    // error in the JSON library.
    if (!body->is_object() || !body->contains(key) || !(*body)[key].is_string()) return {};
    return (*body)[key].get<std::string>();
  };
  const std::string from_sent = text("from");
  const std::string to_sent = text("to");
  if (from_sent.empty() || to_sent.empty()) {
    write_json_error(ctx, 400, "Missing from/to");
    return;
  }
  SharedPath from = server::resolve_request_path(from_sent, ctx.root);
  SharedPath to = server::resolve_request_path(to_sent, ctx.root);
  // The short circuit keeps this to one reply: when "from" is refused, "to" is not looked at.
  if (refused(ctx, from) || refused(ctx, to)) return;
  // A folder never replaces anything; a file may replace a file, and the system refuses a
  // file over a folder.
  platform::ConfinedStat st;
  // A failed stat leaves this false, and rename() is left to report what is wrong.
  const bool folder = !ctx.root.stat(from.rel, st) && st.folder;
  if (auto ec = ctx.root.rename(from.rel, to.rel, folder)) {
    write_json_error(ctx, 500, "Failed to rename: " + ec.message());
    return;
  }
  // Both names are refreshed, as the old one has to leave the index and the new one to enter it,
  // perhaps in another folder.
  refresh_index_after_change(ctx.root, from.rel);
  refresh_index_after_change(ctx.root, to.rel);
  write_json_ok(ctx);
}

void serve_delete_item(TransferContext& ctx) {
  ctx.say(fmt::format("LAN BROWSER: client {} deleting an item ({})", ctx.peer, ctx.request().target));
  SharedPath target = server::resolve_request_path(target_rest(ctx, "/api/files"), ctx.root);
  if (refused(ctx, target)) return;
  if (auto ec = ctx.root.remove_tree(target.rel)) {
    write_json_error(ctx, 500, "Failed to delete: " + ec.message());
    return;
  }
  refresh_index_after_change(ctx.root, target.rel);
  write_json_ok(ctx);
}

}  // namespace kel::rest
