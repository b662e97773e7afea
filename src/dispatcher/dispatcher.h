#pragma once
// The one entry through which the pages reach the back-end. A host (desktop or browser) hands
// every command call here, except the "plugin:" names it serves itself, and answers a call that
// is not handled with command_not_found_error(name).

#include <span>
#include <string>
#include <string_view>

#include "commands/command_entry.h"
#include "commands/invocation.h"
#include "commands/reply.h"

namespace kel {

// Looks the name up in the command table, byte for byte (case-sensitive, nothing trimmed).
// Unknown name: returns false and leaves the reply unanswered. A quick command has answered when
// this returns; a task command returns at once and answers later, exactly once, from its task.
// Call it on the host's main thread: quick commands run on the calling thread.
bool dispatch_command(commands::CommandInvocation invocation);
bool dispatch_command(std::string_view name, const commands::Json& args, commands::ReplyPtr reply);

// "Command {name} not found", the name exactly as sent.
std::string command_not_found_error(std::string_view name);

// The table in its fixed order (only the commands that have a handler).
std::span<const commands::CommandEntry> command_table();
const commands::CommandEntry* find_command(std::string_view name);

}  // namespace kel
