#pragma once
// Showing an item in the desktop's file manager.

#include <filesystem>
#include <optional>
#include <string>

namespace kel::platform {

// How long the file manager may take to answer before the parent folder is opened instead.
inline constexpr int kFileManagerTimeoutMs = 5000;

// Shows `path` selected in the file manager (org.freedesktop.FileManager1.ShowItems with the
// path's file:// URI on the session bus, answered within about 5 s). On any D-Bus error (no bus,
// no such service, time-out) it opens the parent folder with the default program instead.
// Returns the system's message when neither works.
std::optional<std::string> show_in_file_manager(const std::filesystem::path& path);

}  // namespace kel::platform
