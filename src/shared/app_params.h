#pragma once
// The application parameters: process-wide tuning values that are not part of the user's
// profile. They come from "app-params.json" beside the executable when that file reads as a
// whole; otherwise from the built-in copy of the same file. Inside a file that reads, a missing
// section or key takes its compiled default, which equals the built-in copy except for
// `defaultWindow` (compiled only), `thumbnailCache.maxCacheMb` (1024 against 4096) and
// `thumbnailCache.jpegQuality` (72 against 86).
//
// Keys are matched exactly (camelCase, case-sensitive); sections and records may be objects or
// positional arrays; unknown keys and the sections only the pages read (`ui`, `seek`,
// `imageSearch`, `systemMonitor`) are skipped; any failure anywhere rejects the whole text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/result.h"

namespace kel {

struct WindowParams {
  std::uint32_t width = 860;
  std::uint32_t height = 680;
  std::uint32_t min_width = 860;
  std::uint32_t min_height = 680;
  bool operator==(const WindowParams&) const = default;
};

struct WidgetParams {
  std::uint32_t width = 500;
  std::uint32_t height = 100;
  std::uint32_t min_width = 500;
  std::uint32_t min_height = 100;
  std::int32_t margin = 24;
  bool operator==(const WidgetParams&) const = default;
};

struct ThumbnailCacheParams {
  std::string folder = "thumbnail-cache";
  std::uint64_t max_cache_mb = 1024;
  std::uint64_t cleanup_every_requests = 500;
  std::uint64_t max_source_mb = 128;
  std::uint64_t max_inline_animated_mb = 32;
  std::uint32_t max_thumbnail_dimension = 400;
  std::uint8_t jpeg_quality = 72;
  bool windows_shell_cache = true;
  bool operator==(const ThumbnailCacheParams&) const = default;
};

struct BackupParams {
  std::uint64_t preflight_confirm_seconds = 8;   // read by the pages only
  std::uint8_t active_user_copy_percent = 60;    // copy pacing while the user is active
  std::uint64_t user_activity_idle_seconds = 3;  // read by the pages only
  bool operator==(const BackupParams&) const = default;
};

struct IndexingParams {
  std::uint32_t schema_version = 4;  // informational: the index fixes its own schema version
  std::string database_folder = "index-v2";
  std::uint64_t busy_timeout_ms = 3000;
  std::uint32_t wal_auto_checkpoint_pages = 1000;
  std::uint64_t memory_cache_entries = 8;
  bool migrate_legacy_json = true;
  bool keep_legacy_json_backup = true;
  bool operator==(const IndexingParams&) const = default;
};

// Sections in the order of the positional form.
struct AppParams {
  WindowParams default_window;           // "defaultWindow"
  WidgetParams auto_widget;              // "autoWidget"
  ThumbnailCacheParams thumbnail_cache;  // "thumbnailCache"
  BackupParams backup;                   // "backup"
  IndexingParams indexing;               // "indexing"
  bool operator==(const AppParams&) const = default;
};

// The process-wide parameters. The first call, from any thread, loads them (others wait for
// it); they never change afterwards, so later calls take no lock.
const AppParams& app_params();

// Builds the parameters from "app-params.json" in the executable's folder (the data folder when
// that is not writable). Never fails and reports nothing: a missing, unreadable, non-UTF-8 or
// invalid file gives the built-in copy.
AppParams load_app_params();
// The same from "app-params.json" in `folder` (an empty path counts as no file). For tests and
// tools; does not touch the process-wide parameters.
AppParams load_app_params_from(const std::filesystem::path& folder);

// Reads one AppParams from a whole JSON text; the reader's message on failure.
Result<AppParams> parse_app_params(std::string_view text);

AppParams default_app_params();
ThumbnailCacheParams default_thumbnail_cache_params();
IndexingParams default_indexing_params();

// The built-in "app-params.json" exactly as the program ships it (2,044 bytes, with the
// sections the pages read).
std::string_view builtin_app_params_text();

// `databaseFolder` with Unicode white space trimmed from both ends; "index-v2" when nothing is
// left.
std::string index_database_folder(const IndexingParams& params);

}  // namespace kel
