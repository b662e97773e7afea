#pragma once
// Turning a file into something a page can show: a cached JPEG thumbnail (made here by the
// in-process decoders, or through the desktop for other kinds of files), a data URL of a small gif
// or svg, or the source itself. Sources are opened without following links and only when they are
// regular files, and read no further than their size limit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/app_params.h"
#include "shared/result.h"
#include "thumbnail_cache/cache_trim.h"

namespace kel::thumbs {

struct ThumbnailOutcome {
  std::optional<std::filesystem::path> path;
  std::optional<std::string> data_url;
  std::string cache_source;  // "generated", "disk-cache" or "source"
};

// Which decoders may make a thumbnail. kBuiltIn keeps to this process's own decoders: no
// thumbnailer program of the desktop runs on the file (files that come from LAN clients), and a
// file they cannot decode is answered with the source itself.
enum class ThumbnailDecoders { kAll, kBuiltIn };

// The thumbnail of `source` with the process's parameters and cache folder.
Result<ThumbnailOutcome> get_or_create_thumbnail(
    const std::filesystem::path& source, ThumbnailDecoders decoders = ThumbnailDecoders::kAll);
// The same with given parameters and folder (tests, benchmarks).
Result<ThumbnailOutcome> get_or_create_thumbnail(
    const std::filesystem::path& source, const ThumbnailCacheParams& params,
    const std::filesystem::path& dir, ThumbnailDecoders decoders = ThumbnailDecoders::kAll);

// The extension with ASCII letters lower-cased; nothing when there is none or it is not UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// "data:<type>;base64,<bytes>" of a whole file's bytes.
std::string data_url_of(const std::filesystem::path& path, std::string_view bytes);

struct AnalyzerThumbnailResult {
  std::optional<std::string> path;
  std::optional<std::string> data_url;
  bool cache_miss = false;
  std::string cache_source;
};

// The analyzer's thumbnail: for owner "seek" the manifest and the desktop's cache first (and a
// cache miss in cache-only mode), then get_or_create_thumbnail.
Result<AnalyzerThumbnailResult> run_analyzer_thumbnail(const std::string& path,
                                                       const std::optional<std::string>& owner,
                                                       bool cache_only);
// The same with given parameters and folder (tests).
Result<AnalyzerThumbnailResult> run_analyzer_thumbnail(const std::string& path,
                                                       const std::optional<std::string>& owner,
                                                       bool cache_only,
                                                       const ThumbnailCacheParams& params,
                                                       const std::filesystem::path& dir);

}  // namespace kel::thumbs
