#pragma once
// The backup profile on disk: config.json in the data folder, always written whole (a temporary
// sibling renamed over it), so an interrupted save leaves the previous profile intact; and the
// three commands that load and save it.

#include <filesystem>
#include <optional>

#include "commands/reply.h"
#include "shared/profile.h"
#include "shared/result.h"

namespace kel::commands {

// The data folder joined with "config.json". Touches nothing.
std::filesystem::path profile_path();

// No profile (no file, or no access to the folder): nothing. A file that cannot be read or does
// not read as a profile: its error text ("stream did not contain valid UTF-8", the reader's
// message with its position, or the system's message).
Result<std::optional<BackupConfig>> read_profile();

// Creates the data folder when needed and replaces config.json with the indented profile.
// Returns the path written, or the system's message. Saves are serialised: the later call's
// profile is the one left on disk.
Result<std::filesystem::path> write_profile(const BackupConfig& config);

// null when there is no profile, else the profile written compactly.
Result<Json> load_profile_command();
// The written path as text; save_profile also sends the console line "Profile saved: {path}".
Result<Json> save_profile_command(const BackupConfig& config);
Result<Json> save_profile_quiet_command(const BackupConfig& config);

}  // namespace kel::commands
