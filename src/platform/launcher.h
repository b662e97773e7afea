#pragma once
// Opening a file or folder with the program the desktop associates with it. No shell is ever
// involved: the path becomes a file:// URI handed to GIO.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_manager.h"  // show_in_file_manager, once declared here

namespace kel::platform {

// Starts the default program for `path` and returns without waiting for it. A relative path is
// taken from the current folder. Returns the system's message when nothing could be started
// (missing file, no program for the type, no desktop session).
std::optional<std::string> open_with_default_app(const std::filesystem::path& path);

// Starts the default program of `content_type` ("text/plain") for `path`, whatever the file's own
// type. Returns the system's message when there is no such program or it cannot be started.
std::optional<std::string> open_with_app_for_type(const std::filesystem::path& path,
                                                  const std::string& content_type);

// Hands `uri` whole to the program the desktop registers for its scheme (for a web address, the
// default browser) and returns without waiting. Returns the system's message on failure.
std::optional<std::string> open_uri_with_default_app(const std::string& uri);

}  // namespace kel::platform
