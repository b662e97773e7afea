#pragma once
// The identity of a scanned file as the pages carry it: one text, since a page's numbers are
// doubles and would round a time in nanoseconds or a large inode.

#include <optional>
#include <string>
#include <string_view>

#include "platform/folder_beneath.h"

namespace kel::platform {

// "{device}:{inode}:{size}:{modified ns}".
std::string identity_text(const EntryIdentity& identity);

// The identity such a text holds; nothing for any other text.
std::optional<EntryIdentity> parse_identity_text(std::string_view text);

}  // namespace kel::platform
