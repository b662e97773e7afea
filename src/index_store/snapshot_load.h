#pragma once
// Loads a root's index as an in-memory snapshot. A database that is new (or was just re-created
// after recovery) first imports a legacy ".backup_index.json" lying in the root, once; a database
// that cannot be opened at all gives way to the legacy file read as it stands.

#include <filesystem>
#include <string_view>

#include "index_store/records.h"
#include "shared/result.h"

namespace kel::index_store {

inline constexpr std::string_view kLegacyIndexFileName = ".backup_index.json";

// `legacy_path` is normally root / ".backup_index.json". Folder keys are stored relative paths,
// the root folder under "__ROOT_FILES__"; indexVersion 3, createdAt the load time.
Result<BackupIndexDatabase> load_volume_snapshot(std::string_view root,
                                                 const std::filesystem::path& legacy_path);

}  // namespace kel::index_store
