#pragma once
// Lines of a text as the scripts and the update log write them.

#include <string_view>

namespace kel::tools {

// Calls `f` with each line of `text` until it returns false: a line ends at "\n", which is removed
// with one "\r" right before it; a last line without "\n" counts.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line) || end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace kel::tools
