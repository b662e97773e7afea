/*
 * Counts open brackets in one non-recursive pass, stopping at the first too deep.
 */
#include "ui_host/json_nesting.h"

namespace kel::ui_host {

bool json_nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        // Skips any escaped character, so \" does not end the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // An unmatched closer leaves the depth at 0; the unsigned count would wrap.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// Cites the default limit, whatever max_depth the scan used.
std::string json_nesting_error() {
  return "The request's JSON is nested deeper than " + std::to_string(kMaxJsonNesting) +
         " levels and is refused.";
}

}  // namespace kel::ui_host
