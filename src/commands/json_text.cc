/*
 * Appends single JSON values to the end of a caller's string, leaving what is already there
 * untouched and writing no commas or brackets.
 */
#include "commands/json_text.h"

#include <charconv>

#include "shared/json_writer.h"
#include "shared/utf8.h"

namespace kel::commands {

void append_json_string(std::string& out, std::string_view text) {
  // Only text that fails the check pays for a mended copy.
  if (is_valid_utf8(text)) {
    append_json_quoted(out, text);
  } else {
    append_json_quoted(out, to_valid_utf8(text));
  }
}

void append_json_number(std::string& out, std::uint64_t value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof(buf), value).ptr;
  out.append(buf, end);
}

void append_json_number(std::string& out, std::int64_t value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof(buf), value).ptr;
  out.append(buf, end);
}

void append_json_number(std::string& out, double value) {
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof(buf), value).ptr;
  // 100000 comes out as "1e+05", whose e already marks a floating-point number; 50 comes out as
  // "50" and needs the suffix.
  const std::string_view written(buf, static_cast<size_t>(end - buf));
  out += written;
  // A reader must still see a floating-point number in a whole one.
  if (written.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

}  // namespace kel::commands
