// SEEK thumbnails: the pure rules, free of the DOM so Node can test them. The thumbnail key of a
// path, the settings with their page fallbacks, the decoded-memory budget and the memory cache's
// bound, the worker limit, the queue score and the fitting of a name to two card lines.

export const IMAGE_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'svg', 'ico', 'heic', 'heif',
                                         'raw', 'dng', 'cr2', 'cr3', 'nef', 'arw', 'raf', 'orf', 'rw2']);

// The text after the last dot, lower-cased; "" without a dot.
export function extensionOf(name) {
  const text = String(name ?? '');
  const dot = text.lastIndexOf('.');
  return dot >= 0 ? text.slice(dot + 1).toLowerCase() : '';
}

export function isImageName(name) {
  return IMAGE_EXTENSIONS.has(extensionOf(name));
}

export function isDataUrl(text) {
  return /^data:/i.test(String(text ?? ''));
}

// On Linux "\" is an ordinary name byte and case tells files apart: turning "a\b.jpg" into "a/b.jpg"
// would let it share a cached image with the file "b.jpg" of folder "a". Only runs of "/" collapse.
export function thumbnailKey(path, platform = 'linux') {
  const text = String(path ?? '');
  if (text === '' || isDataUrl(text)) return text;
  if (platform === 'windows') return text.replace(/\\/g, '/').replace(/\/{2,}/g, '/').toLowerCase();
  return text.replace(/\/{2,}/g, '/');
}

// [built-in value, page fallback]: the built-in parameters carry the first; a missing or unusable
// value in the merged parameters reads as the second.
const CACHE_DEFAULTS = {
  maxWorkers: 4, popupManifestBatch: 24, seekViewportMarginPx: 320, memoryReleaseThresholdPercent: 70,
  minMemoryMb: 128, maxMemoryMb: 384, maxThumbnailDimension: 400,
};
const SEEK_DEFAULTS = {
  thumbnailWidthPx: 128, thumbnailInitialCards: 48, thumbnailBatchCards: 64, largeFolderThumbnailCardLimit: 600,
  largeFolderThumbnailWorkers: 2,
};

function positive(value, fallback) {
  const number = Number(value);
  return value !== null && value !== '' && Number.isFinite(number) && number > 0 ? number : fallback;
}

function pick(section, defaults) {
  const out = {};
  for (const [key, fallback] of Object.entries(defaults)) out[key] = positive(section?.[key], fallback);
  return out;
}

// The thumbnail settings of merged application parameters.
export function thumbnailSettings(appParams) {
  return {...pick(appParams?.thumbnailCache, CACHE_DEFAULTS), ...pick(appParams?.seek, SEEK_DEFAULTS)};
}

// The decoded-image budget in MiB: the configured cap, lowered to what the machine offered at
// start-up (`dynamicMb`, when positive), never below the configured minimum.
export function effectiveMaxMemoryMb(settings, dynamicMb) {
  const dynamic = Number(dynamicMb);
  const cap = dynamicMb !== null && Number.isFinite(dynamic) && dynamic > 0
    ? Math.min(settings.maxMemoryMb, dynamic) : settings.maxMemoryMb;
  return Math.max(settings.minMemoryMb, cap);
}

// The start-up memory learned from `get_system_memory_info`: null when the answer has no number.
export function dynamicBudgetMb(memoryInfo) {
  const value = memoryInfo?.suggestedThumbnailMaxMb;
  const number = Number(value);
  return value !== null && value !== undefined && Number.isFinite(number) ? Math.max(128, number) : null;
}

export function releaseFloorMb(settings, dynamicMb) {
  return Math.min(settings.minMemoryMb, effectiveMaxMemoryMb(settings, dynamicMb));
}

// Decoded bytes at which a card leaving the screen drops its image.
export function releaseThresholdBytes(settings, dynamicMb) {
  const share = effectiveMaxMemoryMb(settings, dynamicMb) * settings.memoryReleaseThresholdPercent / 100;
  return Math.max(releaseFloorMb(settings, dynamicMb), share) * MIB;
}

export const MIB = 1024 * 1024;

// Entries of the memory cache: as many thumbnails as the budget holds, and a quarter more.
export function memoryCacheBound(settings, dynamicMb) {
  const perImage = Math.max(1, settings.maxThumbnailDimension ** 2 * 4);
  const fits = Math.floor((effectiveMaxMemoryMb(settings, dynamicMb) * MIB) / perImage);
  return Math.max(300, Math.min(5000, Math.floor(1.25 * fits)));
}

// Requests in flight: fewer in the thumbnail view of a large folder, at most 2 during a backup.
export function workerLimit(settings, {largeFolderThumbnails = false, backupRunning = false} = {}) {
  let limit = Math.max(1, Math.floor(settings.maxWorkers));
  if (largeFolderThumbnails) limit = Math.min(limit, Math.max(1, Math.floor(settings.largeFolderThumbnailWorkers)));
  if (backupRunning) limit = Math.min(limit, 2);
  return limit;
}

// Cards shown per panel: all of them, or the cap of a large folder.
export function cardLimit(settings, rowCount, largeFolder) {
  return largeFolder ? Math.min(rowCount, Math.max(48, settings.largeFolderThumbnailCardLimit)) : rowCount;
}

// Base of an owner's queue score: the owner in front first.
export function ownerBase(owner, {popupVisible = false, finderVisible = false} = {}) {
  if (popupVisible) return {popup: 0, finder: 200000, seek: 400000}[owner] ?? 400000;
  if (finderVisible) return {finder: 0, seek: 200000, popup: 400000}[owner] ?? 400000;
  return owner === 'seek' ? 0 : 300000;
}

// Position part of the score. `place` is null for an entry without a connected element, else
// {width, height, top, left, siblingIndex, popupTop} (popupTop only for popup entries).
export function positionScore(place) {
  if (!place) return 15000;
  if (!(place.width > 0) || !(place.height > 0)) return place.siblingIndex;
  const top = Math.max(0, place.top - (place.popupTop ?? 0));
  return Math.min(14000, Math.round(10 * top + Math.max(0, place.left) + place.siblingIndex));
}

// Lower first. A repeated request (the generation after a cache miss) waits behind first asks.
export function queueScore({owner, priority = 0, repeated = false, place = null}, front) {
  return ownerBase(owner, front) + 20000 * priority + (repeated ? 250 : 0) + positionScore(place);
}

// A name too wide for two card lines, cut in the middle: the most characters (half, rounded up,
// from the start, the rest from the end, joined by "…") whose text still fits in `lineWidth` × 2.
export function fitName(name, lineWidth, measure) {
  const text = String(name ?? '');
  const room = 2 * lineWidth;
  if (measure(text) <= room) return text;
  const chars = [...text];
  const cut = (kept) => {
    const head = Math.ceil(kept / 2);
    return `${chars.slice(0, head).join('')}…${chars.slice(chars.length - (kept - head)).join('')}`;
  };
  let low = 0;
  let high = chars.length - 1;
  let best = null;
  while (low <= high) {
    const mid = Math.floor((low + high) / 2);
    if (mid > 0 && measure(cut(mid)) <= room) {
      best = mid;
      low = mid + 1;
    } else if (mid === 0) {
      low = 1;
    } else {
      high = mid - 1;
    }
  }
  return best === null ? '…' : cut(best);
}
