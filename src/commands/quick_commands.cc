/*
 * Carries out small commands that store a value in process-wide state or start a program, then
 * answer null without waiting for the effect. The cancel commands take a plain id, which the
 * request readers here first extract from the call's JSON.
 */
#include "commands/quick_commands.h"

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/open_with_shell.h"
#include "shared/run_state.h"

namespace kel::commands {

// The match is exact, so "Continue" or an empty text also becomes "cancel", and the waiting side
// only ever gets one of three words.
std::string normalize_capacity_decision(std::string_view decision) {
  if (decision == "continue" || decision == "recheck") return std::string(decision);
  return "cancel";
}

Result<Json> resolve_backup_capacity_command(const std::string& decision) {
  store_capacity_decision(normalize_capacity_decision(decision));
  return Json(nullptr);
}

Result<Json> set_backup_user_active_command(bool active) {
  // Relaxed order makes the store atomic but publishes nothing else: a reader that sees the flag
  // may not rely on other writes made before it.
  USER_ACTIVE.store(active, std::memory_order_relaxed);
  return Json(nullptr);
}

namespace {

Result<std::uint64_t> read_optional_id(const Json& value) {
  if (value.is_null()) return std::uint64_t{0};
  return read_integer(value);
}

}  // namespace

Result<std::uint64_t> read_cancel_request_id(const Json& value, std::string_view record_name) {
  if (value.is_array()) {
    // [7] gives 7 and [null] gives 0, while [] and [7, 8] fail with their length in the message.
    if (value.size() != 1) {
      return make_error(fmt::format("invalid length {}, expected struct {} with 1 element",
                                    value.size(), record_name));
    }
    return read_optional_id(value[0]);
  }
  if (!value.is_object()) {
    return make_error(fmt::format("invalid type: {}, expected struct {}",
                                  describe_json_value(value), record_name));
  }
  auto camel = value.find("requestId");
  auto snake = value.find("request_id");
  // Both spellings name one field, so having both is an error even when their values agree or one
  // is null.
  if (camel != value.end() && snake != value.end()) {
    return make_error("duplicate field `requestId`");
  }
  if (camel != value.end()) return read_optional_id(*camel);
  if (snake != value.end()) return read_optional_id(*snake);
  return std::uint64_t{0};
}

Result<std::uint64_t> read_search_cancel_request(const Json& value) {
  return read_cancel_request_id(value, "AnalyzerSearchCancelRequest");
}

Result<std::uint64_t> read_background_cancel_request(const Json& value) {
  return read_cancel_request_id(value, "AnalyzerBackgroundCancelRequest");
}

Result<Json> cancel_analyzer_search_command(std::uint64_t request_id) {
  set_active_search(request_id);
  return Json(nullptr);
}

Result<Json> cancel_analyzer_background_index_command(std::uint64_t request_id) {
  // The swap is unconditional and the previous id is discarded, so a smaller id, or 0, replaces a
  // larger one too.
  ACTIVE_INDEX_REFRESH_ID.exchange(request_id);
  return Json(nullptr);
}

Result<Json> open_file_with_native_app_command(const std::string& path) {
  Status opened = open_with_shell(path);
  if (!opened.ok()) return make_error(opened.error());
  return Json(nullptr);
}

}  // namespace kel::commands
