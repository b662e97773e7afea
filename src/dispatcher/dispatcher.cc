/*
 * Takes a command call from the host to its handler. The name is looked up in the table, the call
 * is refused if the back-end is closing, and otherwise it runs at once or in a task, depending on
 * the entry's kind.
 */
#include "dispatcher/dispatcher.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "dispatcher/command_table.h"

namespace kel {

std::string command_not_found_error(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::span<const commands::CommandEntry> command_table() { return dispatcher::table_entries(); }

const commands::CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : command_table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool dispatch_command(commands::CommandInvocation invocation) {
  const commands::CommandEntry* entry = find_command(invocation.name);
  if (entry == nullptr) return false;
  // Tested after the lookup, so an unknown name returns false even while closing.
  if (commands::is_closing()) {
    if (invocation.reply) invocation.reply->reject(std::string(commands::kClosingText));
    return true;
  }
  // Shared ownership keeps the call alive in its task after this function returns.
  auto call = std::make_shared<commands::CommandInvocation>(std::move(invocation));
  if (entry->kind == commands::CommandKind::quick) {
    entry->run(std::move(call));
  } else {
    // The task is never awaited or cancelled: it runs to its end and answers from there.
    commands::spawn_task(
        [entry, call = std::move(call)]() mutable { entry->run(std::move(call)); });
  }
  return true;
}

bool dispatch_command(std::string_view name, const commands::Json& args, commands::ReplyPtr reply) {
  commands::CommandInvocation invocation;
  invocation.name = std::string(name);
  // Anything but an object, such as null or an array, is replaced by an empty object.
  invocation.args.object = args.is_object() ? args : commands::Json::object();
  invocation.reply = std::move(reply);
  return dispatch_command(std::move(invocation));
}

}  // namespace kel
