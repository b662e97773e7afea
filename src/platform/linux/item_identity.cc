/*
 * Turns a file identity into four decimal numbers joined by colons and reads that same form back.
 */
#include "platform/item_identity.h"

#include <charconv>

namespace kel::platform {

std::string identity_text(const EntryIdentity& identity) {
  return std::to_string(identity.device) + ":" + std::to_string(identity.inode) + ":" +
         std::to_string(identity.size) + ":" + std::to_string(identity.modified_ns);
}

std::optional<EntryIdentity> parse_identity_text(std::string_view text) {
  EntryIdentity out;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  // Reads one number at the shared cursor `at` and steps over its colon. The last field must end
  // exactly where the text ends: "5:7:100:9" parses, while "5:7:100" and "5:7:100:9x" both give
  // nullopt.
  const auto field = [&](auto& value, bool last) {
    auto [next, ec] = std::from_chars(at, end, value);
    if (ec != std::errc() || next == at) return false;
    if (last) {
      at = next;
      return next == end;
    }
    if (next == end || *next != ':') return false;
    at = next + 1;
    return true;
  };
  if (!field(out.device, false) || !field(out.inode, false) || !field(out.size, false) ||
      !field(out.modified_ns, true))
    return std::nullopt;
  return out;
}

}  // namespace kel::platform
