#pragma once
// File metadata that std::filesystem does not give in a usable form.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kel::platform {

// The last modification time of `path` in whole seconds since 1970-01-01 00:00 UTC, rounded
// down (a time before 1970 is negative). Follows symbolic links. Nothing when the metadata
// cannot be read.
std::optional<std::int64_t> file_mtime_seconds(const std::filesystem::path& path);

}  // namespace kel::platform
