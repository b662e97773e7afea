/*
 * Builds the texts of argument errors and converts single JSON values to plain C++ types. Each
 * reader checks the JSON type before calling get, which would throw on a mismatch, and reports
 * failure as a Result instead. Readers know neither key nor command: read_arg finds the member,
 * calls the reader and passes its message through invalid_args_error for the full frame.
 */
#include "commands/args.h"

#include <fmt/format.h>

#include "shared/record_reader.h"

namespace kel::commands {

std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string raw_body_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string describe_json_value(const Json& value) {
  // One description of JSON values for every "invalid type" text, the records' and the commands'.
  return record::describe_value(nlohmann::json(value));
}

namespace {

Error invalid_type(const Json& value, std::string_view expected) {
  return make_error(
      fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

}  // namespace

Result<std::string> read_text(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> read_boolean(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<std::uint64_t> read_integer(const Json& value) {
  // Covers values stored as unsigned, up to the full 64-bit range.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    // A signed value is accepted when it is not negative; -1 gives "invalid value: integer `-1`,
    // expected u64", while 1.5 falls through to the "invalid type" text.
    if (value.get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return make_error(fmt::format("invalid value: {}, expected u64", describe_json_value(value)));
  }
  return invalid_type(value, "u64");
}

}  // namespace kel::commands
