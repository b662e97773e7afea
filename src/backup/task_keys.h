#pragma once
// Keys of a backup task's folder snapshot and the small texts built from them. A key is a path
// below the source root with "/" between components; "__ROOT_FILES__" stands for the files lying
// directly in the root. None of these touch the file system except file_change_signature.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index_store/records.h"
#include "index_store/task_index_save.h"

namespace kel::backup {

using index_store::FolderMap;

inline constexpr std::string_view kRootFilesKey = index_store::kRootFolderKey;

// The components of `path` below `root` (all of them when `path` is not under `root`), joined
// with "/"; invalid UTF-8 shown as U+FFFD. "" for the root itself.
std::string relative_key(const std::filesystem::path& root, const std::filesystem::path& path);

// The key's components split at "/" (the only separator: "\" is a name character), empty
// pieces dropped; none for "" and the root key.
std::vector<std::string> split_rel_key(std::string_view key);

// The key as a relative path, one component per piece.
std::filesystem::path rel_key_to_path(std::string_view key);

bool is_root_files_key(std::string_view key);

// The key up to its last separator; "" when it has none.
std::string parent_folder_text(std::string_view key);

// Minutes since 1970 as local "%Y-%m-%d %H:%M"; "-" when out of range.
std::string format_minute_local(std::int64_t minute);

// Seconds since 1970 as whole minutes, rounded down (-1 for the last minute of 1969).
std::int64_t minute_of_seconds(std::int64_t seconds);

// Whether a destination file's modification time stands for the source's: equal, or the source's
// cut to what the destination's file system keeps. `step_ns` is that file system's step
// (platform::time_step_ns; 0 when unknown). Whole seconds count as kept steps everywhere, since
// some file systems of known kinds keep no more (ext3-era inodes, network mounts); where the step
// is unknown the common coarser and finer steps count as well. The minute kept in the index
// serves search only: two edits within one minute are two versions.
bool same_modified_time(std::int64_t source_sec, std::uint32_t source_nsec,
                        std::int64_t destination_sec, std::uint32_t destination_nsec,
                        std::int64_t step_ns);

// "{size}_{minute}" of a file (links followed); none when its metadata cannot be read.
std::optional<std::string> file_change_signature(const std::filesystem::path& path);

// Rebuilds every entry's childFolders from the keys present: each key is listed under its parent
// ("__ROOT_FILES__" for top-level keys and for the root key itself) when the parent has an entry;
// lists sorted by lower-cased key, stably.
void finish_scan_snapshot(FolderMap& snapshot);

bool is_status_new(std::string_view status);
bool is_status_updated(std::string_view status);

// Bytes as mebibytes with two decimals: 1572864 -> "1.50".
std::string megabytes_text(std::uint64_t bytes);

}  // namespace kel::backup
