#pragma once
// Opening a file or folder with the program the desktop associates with it. No shell is ever
// involved: the path becomes a file:// URI handed to GIO.

#include <filesystem>
#include <optional>
#include <string>

namespace kel::platform {

// Starts the default program for `path` and returns without waiting for it. A relative path is
// taken from the current folder. Returns the system's message when nothing could be started
// (missing file, no program for the type, no desktop session).
std::optional<std::string> open_with_default_app(const std::filesystem::path& path);

// Hands `uri` whole to the program the desktop registers for its scheme (for a web address, the
// default browser) and returns without waiting. Returns the system's message on failure.
std::optional<std::string> open_uri_with_default_app(const std::string& uri);

}  // namespace kel::platform
