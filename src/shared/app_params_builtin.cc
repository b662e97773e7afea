/*
 * Holds the default settings as one JSON text compiled into the program and hands it out as a
 * view. The literal is raw, so its quotes need no escapes; it ends with one newline after the
 * closing brace. Nothing is parsed here, so a slip in the JSON shows only when the text is read.
 * Plain numbers stand beside strings that carry a unit, such as 14 and "14px", so an edited value
 * should keep its JSON type.
 */
#include "shared/app_params.h"

namespace kel {
namespace {

// Shipped as the program's own "app-params.json"; the pages read the sections the back end
// skips. Kept byte for byte: it is also what gets exported beside the executable.
constexpr std::string_view kBuiltinAppParams = R"~({
  "autoWidget": {
    "width": 500,
    "height": 100,
    "minWidth": 500,
    "minHeight": 100,
    "margin": 24
  },
  "ui": {
    "windowRadius": "14px",
    "baseFontPx": 14,
    "fileNameFontPercent": 90,
    "fontScalePercent": 100
  },
  "backup": {
    "preflightConfirmSeconds": 8,
    "activeUserCopyPercent": 60,
    "userActivityIdleSeconds": 3
  },
  "systemMonitor": {
    "activeRefreshMs": 1000,
    "idleRefreshMs": 10000
  },
  "indexing": {
    "schemaVersion": 4,
    "databaseFolder": "index-v2",
    "busyTimeoutMs": 3000,
    "walAutoCheckpointPages": 1000,
    "memoryCacheEntries": 8,
    "migrateLegacyJson": true,
    "keepLegacyJsonBackup": true
  },
  "seek": {
    "thumbnailWidthPx": 128,
    "folderMemoryCacheEntries": 32,
    "progressiveRenderThreshold": 400,
    "progressiveInitialRows": 180,
    "progressiveBatchRows": 160,
    "thumbnailInitialCards": 48,
    "thumbnailBatchCards": 64,
    "largeFolderThreshold": 10000,
    "largeFolderVirtualRowHeightPx": 34,
    "largeFolderVirtualOverscanRows": 30,
    "largeFolderThumbnailCardLimit": 600,
    "largeFolderThumbnailWorkers": 2,
    "largeFolderBackgroundIdleMs": 5000,
    "backgroundIdleMs": 900
  },
  "imageSearch": {
    "compactPopupLimit": 60,
    "expandedPageSize": 80,
    "compactRadius": "0.55rem",
    "expandedRadius": "0.65rem",
    "scrollbarTrackRadius": "999px",
    "compactMinImageAreaPx": 250,
    "compactMaxFormHeightRatio": 0.2,
    "compactAspectWidth": 16,
    "compactAspectHeight": 9,
    "expandedAspectWidth": 4,
    "expandedAspectHeight": 3,
    "expandedMaxTileGrowthPx": 0
  },
  "thumbnailCache": {
    "folder": "thumbnail-cache",
    "maxCacheMb": 4096,
    "cleanupEveryRequests": 500,
    "maxSourceMb": 128,
    "maxInlineAnimatedMb": 32,
    "minMemoryMb": 128,
    "maxMemoryMb": 512,
    "maxWorkers": 8,
    "popupManifestBatch": 24,
    "seekViewportMarginPx": 320,
    "memoryReleaseThresholdPercent": 70,
    "maxThumbnailDimension": 400,
    "jpegQuality": 86,
    "windowsShellCache": true
  }
}
)~";

}  // namespace

// The view points at static storage, so it stays valid for the life of the process and a call
// copies nothing. Its size leaves out the terminating null.
std::string_view builtin_app_params_text() { return kBuiltinAppParams; }

}  // namespace kel
