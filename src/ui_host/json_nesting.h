#pragma once
// A cheap scan that bounds how deeply a JSON text nests arrays and objects, run before the text is
// parsed: the parsed value is later printed and compared by recursive code, so a request of a few
// hundred kilobytes of brackets would otherwise exhaust the stack.

#include <cstddef>
#include <string>
#include <string_view>

namespace kel::ui_host {

inline constexpr std::size_t kMaxJsonNesting = 256;

// True when no array or object in `text` lies deeper than `max_depth` levels. Brackets inside
// strings do not count; the text need not be valid JSON.
bool json_nesting_within(std::string_view text, std::size_t max_depth = kMaxJsonNesting);

// The error a refused text is answered with.
std::string json_nesting_error();

}  // namespace kel::ui_host
