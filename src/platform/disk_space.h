#pragma once
// Free space of the volume that holds a folder.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kel::platform {

// The bytes the current user may still write on the volume holding `path` (space reserved for
// the superuser not counted); none when the volume cannot be queried.
std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path);

}  // namespace kel::platform
