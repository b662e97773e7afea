#pragma once
// Commands that answer on the spot by touching process-wide run state: the user's answer to the
// capacity question, the user-activity flag, the two cancel commands of the analyzer, and opening
// a file with its default program.

#include <cstdint>
#include <string>

#include "commands/reply.h"
#include "shared/result.h"

namespace kel::commands {

// "continue" and "recheck" are kept byte for byte; any other text becomes "cancel".
std::string normalize_capacity_decision(std::string_view decision);

// Stores the normalised decision in the capacity slot and wakes the waiting backup. Null.
Result<Json> resolve_backup_capacity_command(const std::string& decision);

// Stores `active` in USER_ACTIVE. Null.
Result<Json> set_backup_user_active_command(bool active);

// The `request` argument of the two cancel commands: an object with `requestId` (or
// `request_id`), or an array holding only the id; a missing or null id is 0.
Result<std::uint64_t> read_cancel_request_id(const Json& value, std::string_view record_name);
Result<std::uint64_t> read_search_cancel_request(const Json& value);
Result<std::uint64_t> read_background_cancel_request(const Json& value);

// Make the id the active search of its range / swap it into ACTIVE_INDEX_REFRESH_ID. Null.
Result<Json> cancel_analyzer_search_command(std::uint64_t request_id);
Result<Json> cancel_analyzer_background_index_command(std::uint64_t request_id);

// Opens `path` with its default program (open_with_shell). Null, or the opener's error text.
Result<Json> open_file_with_native_app_command(const std::string& path);

}  // namespace kel::commands
