#pragma once
// Removing old versions across whole destination trees. A version file is one whose name holds
// the version stamp followed by at most one extension at its end ("report_2024.03.07_14.05.09.pdf"
// belongs to "report.pdf" in the same folder); the versions of one base file form its group,
// ordered by modification minute. Walks never follow links into folders.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace kel::backup {

// The base file name of a version file's name; none when the name is not a version file's.
std::optional<std::string> version_base_name(std::string_view name);

// Brings every file below each existing destination down to `max_ver` layers (0 counts as 1),
// the base file counting as one layer when something exists at its path; the newest versions
// stay. A link to a file counts as a version file. Returns how many files were removed, or the
// text of the first removal that failed (earlier removals stay). Writes
// "PURGE VERSION: removed {n} redundant historic layers" to the central log on success.
Result<std::uint64_t> purge_redundant_versions(const std::vector<std::string>& destinations,
                                               std::uint32_t max_ver);

// Removes the single oldest version of every file below `destination`, whatever the version
// count, links excepted. Returns the message for the user, or the text of the first removal that
// failed. Writes "CAPACITY CLEANUP: removed {n} oldest historical files from {destination}" to
// the central log when the walk completes.
Result<std::string> delete_oldest_version_layer(const std::string& destination);

}  // namespace kel::backup
