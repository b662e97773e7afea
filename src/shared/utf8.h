#pragma once
// UTF-8 checks for texts that come from files, names and the environment, which on Linux are
// bytes with no promise of being UTF-8.

#include <string>
#include <string_view>

namespace kel {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

}  // namespace kel
