#pragma once
// Moving an item to the user's Trash (freedesktop Trash through GIO). Shared by every feature that
// "deletes" on the user's behalf: none of them ever removes a file permanently.

#include <filesystem>
#include <optional>
#include <string>

namespace kel::platform {

// Moves `path` itself to the Trash: a link goes as the link, never what it points to; a folder goes
// whole. Where trashing is impossible (tmpfs and other system-internal mounts, no Trash folder can
// be made on that volume) nothing happens and GIO's message is returned; there is no fallback to
// a permanent delete.
std::optional<std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace kel::platform
