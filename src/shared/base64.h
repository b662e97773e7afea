#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding).

#include <string>
#include <string_view>

namespace kel {

std::string base64_encode(std::string_view bytes);

}  // namespace kel
