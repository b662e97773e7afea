#pragma once
// Keeping the thumbnail cache within its size. Every route that writes into the cache (the
// in-process decoders, the desktop's thumbnails, the Shell PNGs kept for the analyzer) reports its
// write here, and one trim serves them all: it runs once the bytes written since the last count
// may have passed `maxCacheMb`. Links are never followed: the cache folder itself must be a real
// folder, and only regular files carrying the cache's own names are counted or deleted.

#include <cstdint>
#include <filesystem>
#include <string>

#include "shared/app_params.h"

namespace kel::thumbs {

// Deletes the oldest JPEGs and Shell PNGs until they fit `maxCacheMb` (never `keep`, a file just
// written), drops the cache's own temporaries older than an hour, then reconciles the manifest.
// Returns the bytes of JPEGs and Shell PNGs left. A folder that is a link is left alone.
std::uint64_t trim_thumbnail_cache(const ThumbnailCacheParams& params,
                                   const std::filesystem::path& dir,
                                   const std::filesystem::path& keep = {});

// After `bytes` were written at `written` in the cache folder `dir`: trims when the cache may have
// grown past its limit. One trim runs at a time; a write reported meanwhile makes it run again.
void note_cache_write(const ThumbnailCacheParams& params, const std::filesystem::path& dir,
                      const std::filesystem::path& written, std::uint64_t bytes);

// The periodic trim: runs now whatever was counted (it also drops stale temporaries and
// reconciles the manifest), unless a trim is running, which is then asked to run again.
void trim_cache_now(const ThumbnailCacheParams& params, const std::filesystem::path& dir);

// Makes the cache folder ready for a write. The error text when it is a link (or anything but a
// folder) or cannot be made; empty when it is ready.
std::string prepare_cache_dir(const std::filesystem::path& dir);

}  // namespace kel::thumbs
