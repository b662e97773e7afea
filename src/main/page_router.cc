/*
 * Answers a page's commands and its requests for assets and files. A command is either checked
 * against the permission table and handed back to the host, or repackaged as an invocation whose
 * reply object wraps copies of the page's callbacks. Failures of a command reach the page as JSON
 * strings, while lookups return nothing for what is not served.
 */
#include "main/page_router.h"

#include "backup/failed_files_list.h"
#include "dispatcher/dispatcher.h"
#include "http/http_message.h"
#include "main/asset_table.h"
#include "shared/central_log.h"

namespace kel::shell {
namespace {

// Quotes and escapes the text, so a"b becomes "a\"b". The replace handler substitutes invalid
// UTF-8, on which dump would otherwise throw.
std::string error_json(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ShellRouter::ShellRouter(std::shared_ptr<const PermissionTable> permissions, LocalFileScope scope,
                         DispatchFn dispatch)
    : permissions_(std::move(permissions)), scope_(std::move(scope)),
      dispatch_(std::move(dispatch)) {}

void ShellRouter::route(ui_host::PageCall call,
                        const std::function<void(ui_host::PageCall)>& builtin) {
  // The window label also serves as the web-view label, and without a table these commands are
  // refused.
  if (call.command.rfind("plugin:", 0) == 0) {
    // The hosts only route calls from pages of the app's own origin.
    if (permissions_ && permissions_->allows(call.command, call.window, call.window, true)) {
      builtin(std::move(call));
    } else {
      call.reply(false, error_json(acl_refusal(call.command)));
    }
    return;
  }

  commands::CommandInvocation inv;
  inv.name = call.command;
  inv.window = call.window;
  // With exceptions off, bad JSON comes back as a discarded value and is marked as a raw body.
  // Valid JSON that is not an object, such as [1], sets neither argument field.
  auto parsed = commands::Json::parse(call.args_json, nullptr, false);
  if (parsed.is_discarded()) {
    inv.args.raw_body = true;
  } else if (parsed.is_object()) {
    inv.args.object = std::move(parsed);
  }
  auto reply = call.reply;
  std::function<void(commands::JsonText)> on_pieces;
  if (call.reply_pieces)
    on_pieces = [pieces = call.reply_pieces](commands::JsonText text) {
      pieces(std::move(text.text), std::move(text.more));
    };
  inv.reply = std::make_shared<commands::CallbackReply>(
      [reply](commands::Json value) {
        reply(true, value.dump(-1, ' ', false, commands::Json::error_handler_t::replace));
      },
      [reply](std::string error) { reply(false, error_json(error)); },
      [reply](std::string text) { reply(true, std::move(text)); }, std::move(on_pieces));
  // False means the reply is still unanswered, so the refusal is sent here; an empty dispatch_
  // ends the same way.
  if (!dispatch_ || !dispatch_(std::move(inv))) {
    call.reply(false, error_json("Command " + call.command + " not found"));
  }
}

std::optional<ui_host::PageAsset> ShellRouter::asset(std::string_view path) {
  auto body = read_asset(path);
  if (!body) return std::nullopt;
  return ui_host::PageAsset{std::move(*body), http::content_type_for(path)};
}

std::optional<std::filesystem::path> ShellRouter::viewable_file(std::string_view name) {
  if (name == "log") return central_log_path();
  if (name == "failed-list") return backup::failed_files_csv_path();
  return std::nullopt;
}

std::optional<std::filesystem::path> ShellRouter::local_file(std::string_view path) {
  return scope_.allow(path);
}

DispatchFn dispatcher_fn() {
  return [](commands::CommandInvocation inv) { return kel::dispatch_command(std::move(inv)); };
}

}  // namespace kel::shell
