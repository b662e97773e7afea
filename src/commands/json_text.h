#pragma once
// Compact JSON written straight into a string, for replies too large to build as a value tree
// first, read back as nlohmann's dump(-1) of the same data would be: strings escape only quote,
// backslash and control characters, and text that is not UTF-8 is mended as to_valid_utf8 does.

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::commands {

// `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

void append_json_number(std::string& out, std::uint64_t value);
void append_json_number(std::string& out, std::int64_t value);
// The shortest form that reads back to the same value, with ".0" on whole numbers (50.0, 0.0).
// Not for infinities or NaN, which JSON cannot hold.
void append_json_number(std::string& out, double value);

inline void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace kel::commands
