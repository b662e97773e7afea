#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding).

#include <optional>
#include <string>
#include <string_view>

namespace kel {

std::string base64_encode(std::string_view bytes);

// The bytes of a padded Base64 text; nothing when the text is not exactly that (wrong length,
// a character outside the alphabet, padding anywhere but at the end, bits left in the padding).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kel
