#pragma once
// Modification times as whole minutes since 1970-01-01 00:00 UTC: the unit the index and the
// backup comparison use. A time before 1970, or a file whose metadata cannot be read, has none.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kel {

using ModifiedMinute = std::uint64_t;

// Minutes from a Windows file time (100-ns intervals since 1601-01-01 UTC, as two 32-bit
// halves), rounded down; nothing before 1970, including every value with its top bit set.
// Kept for file times that arrive in that form (old index files, journal records).
std::optional<ModifiedMinute> filetime_to_minutes(std::uint32_t low, std::uint32_t high);

// The last-write minute of `path`, following links; nothing when unreadable or before 1970.
std::optional<ModifiedMinute> file_modified_minute(const std::filesystem::path& path);

// As file_modified_minute, with 0 for nothing.
ModifiedMinute modified_minute_or_zero(const std::filesystem::path& path);

}  // namespace kel
