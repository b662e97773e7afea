#pragma once
// Where the thumbnail cache lives and how its files are named. The cache folder is one plain
// name inside the local data folder; the cache owns only the names below, and nothing else in
// that folder is ever counted, trimmed or deleted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/app_params.h"
#include "shared/result.h"

namespace kel::thumbs {

inline constexpr std::string_view kManifestName = "thumbnail-manifest.jsonl";
inline constexpr std::string_view kNotAFile = "Thumbnail target is not a file.";

// The `folder` setting trimmed when it is one plain name (no "/", not "." or ".."), else
// "thumbnail-cache": a setting can never point the cache (and so its trim and clear) elsewhere.
std::string cache_folder_name(std::string_view setting);

// local data folder / cache_folder_name(params.folder). Creates nothing.
std::filesystem::path thumbnail_cache_dir(const ThumbnailCacheParams& params);
std::filesystem::path thumbnail_cache_dir();  // from app_params()

// The manifest key of a source path: the path exactly as given (names are case-sensitive here,
// and "\" is an ordinary name character).
std::string thumbnail_key(const std::filesystem::path& source);

// 64-bit FNV-1a.
std::uint64_t fnv1a64(std::string_view bytes);

// 16 lower-case hex digits over "key|size|second"; a time before 1970 has no stem.
Result<std::string> thumbnail_file_stem(const std::filesystem::path& source, std::uint64_t size,
                                        std::int64_t mtime_seconds);

enum class CacheFileKind {
  none,            // not one of ours
  jpeg,            // stem.jpg
  shell_png,       // stem-shell.png
  shell_raw_png,   // stem.shellraw.png
  temporary,       // any of the above + ".N.tmp", and the manifest's rewrite temporaries
  manifest,        // thumbnail-manifest.jsonl
};
// Which of the cache's own names `name` is (exact, lower-case as written).
CacheFileKind classify_cache_file(std::string_view name);

// True when `path` is `dir`/stem.jpg for some stem: the only file a manifest entry may name.
bool is_cache_jpeg_path(const std::filesystem::path& dir, std::string_view path);

// A MiB setting as bytes: max(v, 1) MiB; 2^44 MiB or more means no limit.
std::uint64_t mib_limit(std::uint64_t mib);

// Whether `path` names a regular file itself (links not followed).
bool is_regular_file_here(const std::filesystem::path& path);

}  // namespace kel::thumbs
