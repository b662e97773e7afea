#pragma once
// The steps of copying and removing whole trees inside folders opened beneath a root
// (folder_beneath.h): every name is taken relative to an open folder and no link is ever
// followed, so a link put anywhere in the tree redirects nothing. Errors are the system's error
// numbers (generic category).

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/folder_beneath.h"

namespace kel::platform {

// Opens the folder `name` of `parent` without following a link (ELOOP for a link, ENOTDIR for
// anything else that is not a folder).
std::error_code open_child_folder(const OpenFolder& parent, std::string_view name, OpenFolder& out);

// Creates the folder `name` in `parent` (std::errc::file_exists when something stands there).
std::error_code make_child_folder(const OpenFolder& parent, std::string_view name);

// Creates `to_name` in `to` as a link holding the same text as the link `from_name` in `from`,
// with the same modification time. Never follows either link.
std::error_code copy_link_at(const OpenFolder& from, std::string_view from_name,
                             const OpenFolder& to, std::string_view to_name);

// Gives the folder `name` of `parent` the modification time `seconds` (links not followed).
void set_modified_at(const OpenFolder& parent, std::string_view name, std::int64_t seconds,
                     std::int64_t nanoseconds);

// Removes `name` of `parent` permanently: a folder with everything below it, anything else (a
// link included) as one entry. Never follows a link. Succeeds when nothing stands there.
std::error_code remove_tree_at(const OpenFolder& parent, std::string_view name);

// Whether `path` (links followed) names the very folder that `folder` holds open, so that a
// path-based call on it reaches nothing else.
bool path_is_open_folder(const std::filesystem::path& path, const OpenFolder& folder);

}  // namespace kel::platform
