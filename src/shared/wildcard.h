#pragma once
// File-name wildcard matching over the bytes of UTF-8 texts, case-sensitive: "?" stands for
// exactly one byte (not one character), "*" for any run of bytes, including none.

#include <string_view>

namespace kel {

// True when `pattern` matches the whole of `name`. The empty pattern matches only the empty
// name. Runs in O(pattern × name) at worst; never recurses.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace kel
