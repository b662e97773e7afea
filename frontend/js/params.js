// Page parameters: the built-in set, the merge with app-params.json beside the
// executable, and the style variables and font scale taken from them.

export const BUILTIN_APP_PARAMS = Object.freeze({
  autoWidget: {width: 500, height: 100, minWidth: 500, minHeight: 100, margin: 24},
  ui: {windowRadius: '14px', baseFontPx: 14, fileNameFontPercent: 90, fontScalePercent: 100},
  backup: {preflightConfirmSeconds: 8, activeUserCopyPercent: 60, userActivityIdleSeconds: 3},
  systemMonitor: {activeRefreshMs: 1000, idleRefreshMs: 10000},
  indexing: {
    schemaVersion: 4, databaseFolder: 'index-v2', busyTimeoutMs: 3000,
    walAutoCheckpointPages: 1000, memoryCacheEntries: 8, migrateLegacyJson: true,
    keepLegacyJsonBackup: true,
  },
  seek: {
    thumbnailWidthPx: 128, folderMemoryCacheEntries: 32, progressiveRenderThreshold: 400,
    progressiveInitialRows: 180, progressiveBatchRows: 160, thumbnailInitialCards: 48,
    thumbnailBatchCards: 64, largeFolderThreshold: 10000, largeFolderVirtualRowHeightPx: 34,
    largeFolderVirtualOverscanRows: 30, largeFolderThumbnailCardLimit: 600,
    largeFolderThumbnailWorkers: 2, largeFolderBackgroundIdleMs: 5000, backgroundIdleMs: 900,
  },
  imageSearch: {
    compactPopupLimit: 60, expandedPageSize: 80, compactRadius: '0.55rem',
    expandedRadius: '0.65rem', scrollbarTrackRadius: '999px', compactMinImageAreaPx: 250,
    compactMaxFormHeightRatio: 0.2, compactAspectWidth: 16, compactAspectHeight: 9,
    expandedAspectWidth: 4, expandedAspectHeight: 3, expandedMaxTileGrowthPx: 0,
  },
  thumbnailCache: {
    folder: 'thumbnail-cache', maxCacheMb: 4096, cleanupEveryRequests: 500, maxSourceMb: 128,
    maxInlineAnimatedMb: 32, minMemoryMb: 128, maxMemoryMb: 512, maxWorkers: 8,
    popupManifestBatch: 24, seekViewportMarginPx: 320, memoryReleaseThresholdPercent: 70,
    maxThumbnailDimension: 400, jpegQuality: 86, windowsShellCache: true,
  },
});

export const FONT_SCALE_STORAGE_KEY = 'kelVorantFontScalePercent';

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Objects merge key by key; every other value (arrays and null included)
// replaces the base's. `base` is never changed.
export function mergeParams(base, override) {
  if (!isPlainObject(override)) return base;
  const result = {...base};
  for (const [key, value] of Object.entries(override)) {
    if (isPlainObject(value)) {
      result[key] = mergeParams(isPlainObject(base?.[key]) ? base[key] : {}, value);
    } else {
      result[key] = value;
    }
  }
  return result;
}

// A numeric parameter counts only when it is a finite number above 0.
export function positiveNumber(value, fallback) {
  const n = Number(value);
  return value !== null && value !== '' && Number.isFinite(n) && n > 0 ? n : fallback;
}

export function section(params, name) {
  return isPlainObject(params?.[name]) ? params[name] : {};
}

export function clampFontScalePercent(value) {
  const n = typeof value === 'string' && value.trim() === '' ? NaN : Number(value);
  if (value === null || value === undefined || !Number.isFinite(n)) return 100;
  return Math.min(140, Math.max(80, Math.round(n)));
}

export function applyStyleVariables(params, root = document.documentElement) {
  const ui = section(params, 'ui');
  const seek = section(params, 'seek');
  const imageSearch = section(params, 'imageSearch');
  const style = root.style;
  if (typeof ui.windowRadius === 'string' && ui.windowRadius !== '') {
    style.setProperty('--window-radius', ui.windowRadius);
  }
  style.setProperty('--app-base-font-size', `${positiveNumber(ui.baseFontPx, 14)}px`);
  style.setProperty('--app-font-scale', String(clampFontScalePercent(ui.fontScalePercent ?? 100) / 100));
  style.setProperty('--file-name-font-scale',
                    String(clampFontScalePercent(ui.fileNameFontPercent ?? 100) / 100));
  style.setProperty('--seek-thumbnail-width', `${positiveNumber(seek.thumbnailWidthPx, 128)}px`);
  const radii = [
    ['--image-search-compact-radius', imageSearch.compactRadius],
    ['--image-search-expanded-radius', imageSearch.expandedRadius],
    ['--image-search-scrollbar-track-radius', imageSearch.scrollbarTrackRadius],
  ];
  for (const [name, value] of radii) {
    if (value !== undefined && value !== null && value !== '') style.setProperty(name, String(value));
  }
}

function storedFontScale() {
  try {
    return window.localStorage.getItem(FONT_SCALE_STORAGE_KEY);
  } catch {
    return null;
  }
}

export function storeFontScale(percent) {
  try {
    window.localStorage.setItem(FONT_SCALE_STORAGE_KEY, String(percent));
  } catch {
    // Storage can be unavailable (private profile); the scale still applies.
  }
}

export function currentFontScalePercent(params) {
  const stored = storedFontScale();
  if (stored !== null && stored !== '') return clampFontScalePercent(stored);
  const fromParams = section(params, 'ui').fontScalePercent;
  return clampFontScalePercent(fromParams ?? 100);
}

// The profile's font scale: the stored value only when it is a usable number.
export function profileFontScalePercent(params) {
  const stored = Number(storedFontScale());
  if (storedFontScale() !== null && Number.isFinite(stored) && stored > 0) return stored;
  const fromParams = Number(section(params, 'ui').fontScalePercent);
  return Number.isFinite(fromParams) && fromParams > 0 ? fromParams : 100;
}

export function applyFontScalePercent(percent, root = document.documentElement) {
  root.style.setProperty('--app-font-scale', String(clampFontScalePercent(percent) / 100));
}
