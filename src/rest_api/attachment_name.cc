/*
 * Builds the header value for a download's name in two passes, one over the raw bytes and one over
 * repaired UTF-8.
 */
#include "rest_api/attachment_name.h"

#include <fmt/format.h>

#include "shared/utf8.h"

namespace kel::rest {

std::string attachment_disposition(std::string_view file_name) {
  std::string ascii;
  for (unsigned char c : file_name) {
    bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    ascii += plain ? static_cast<char>(c) : '_';
  }
  std::string encoded;
  for (unsigned char c : to_valid_utf8(file_name)) {
    bool attr_char =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (attr_char)
      encoded += static_cast<char>(c);
    else
      encoded += fmt::format("%{:02X}", c);
  }
  // A name of the bytes C3 A9 and ".zip" gives "__.zip" in the plain form and "%C3%A9.zip" in the
  // exact one.
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii, encoded);
}

}  // namespace kel::rest
