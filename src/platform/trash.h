#pragma once
// Moving an item to the user's Trash (freedesktop Trash). Shared by every feature that "deletes"
// on the user's behalf: none of them ever removes a file permanently.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folder_beneath.h"

namespace kel::platform {

// Moves the entry `name` of the open `folder` to the Trash of its own file system (the home
// Trash when it lies there, else "$top/.Trash/$uid" or "$top/.Trash-$uid" at the top of that
// file system), renaming it from `folder` so no path is looked up again. The ".trashinfo" is
// written first, recording `original_path` (the absolute path the user knows the item by).
// With `expected`, the entry must have that identity before the move and the moved entry is
// checked again after it: a mismatch puts it back and refuses. Nothing, or the reason the item
// stays where it was; never a permanent delete.
std::optional<std::string> move_to_trash_at(const OpenFolder& folder, std::string_view name,
                                            const std::filesystem::path& original_path,
                                            const std::optional<EntryIdentity>& expected = {});

}  // namespace kel::platform
