// SEEK: the search popup's image strip. For the type "Images" the popup shows the first hits as a
// horizontal strip of thumbnails in two rows, with a "View more" tile that opens the image finder
// when more images match. The strip scrolls by dragging and by the wheel; a tile asks for its
// thumbnail once it comes near the popup's visible part. Images come from the thumbnail pipeline,
// which serves only thumbnail-cache files.
import {analyzer} from './seek_state.js';
import {
  cachedThumbnail, clearThumbnailMemory, clearThumbnailTimers, enqueueThumbnail, pumpThumbnailQueue,
  releaseThumbnails, setThumbnailReobserver, settings as thumbnailSettings, thumbs,
} from './seek_thumbnails.js';

const IMAGE_SEARCH_DEFAULTS = {
  compactPopupLimit: 60, expandedPageSize: 80, compactMinImageAreaPx: 250, compactMaxFormHeightRatio: 0.2,
  compactAspectWidth: 16, compactAspectHeight: 9, expandedAspectWidth: 4, expandedAspectHeight: 3,
};
const FALLBACK_FONT_PX = 13.5;
const DRAG_THRESHOLD_PX = 5;
const DRAG_CLICK_GUARD_MS = 120;
const WHEEL_LINE_PX = 36;
const POPUP_OBSERVER_MARGIN_PX = 180;
const SKELETON_TILES = 10;

const byId = (id) => document.getElementById(id);

/**
 * A setting of the `imageSearch` parameters; a value that is missing or not a positive finite
 * number takes the built-in default.
 */
export function imageSearchParam(key, appParams = analyzer.services?.appParams) {
  const value = Number(appParams?.imageSearch?.[key]);
  return Number.isFinite(value) && value > 0 ? value : IMAGE_SEARCH_DEFAULTS[key];
}

/**
 * The strip's measures in px: two rows of 16:9 cells (by default) whose height follows the window,
 * bounded below by the minimum image area and above by the thumbnail size.
 * @param {{rootFontPx?: number, windowHeight: number, minImageAreaPx: number, maxThumbnailDimension: number,
 *          maxFormHeightRatio: number, aspectWidth: number, aspectHeight: number}} input
 * @returns {{gap: number, stripHeight: number, rowHeight: number, columnWidth: number, popupHeight: number}}
 */
export function compactImageSearchMetrics(input) {
  const f = Number.isFinite(input.rootFontPx) && input.rootFontPx > 0 ? input.rootFontPx : FALLBACK_FONT_PX;
  const gap = 0.42 * f;
  const stripHeight = Math.max(input.minImageAreaPx,
                               Math.min(input.maxThumbnailDimension, input.windowHeight * input.maxFormHeightRatio));
  const rowHeight = Math.max(1, (stripHeight - gap) / 2);
  const columnWidth = (rowHeight * input.aspectWidth) / input.aspectHeight;
  const popupHeight = stripHeight + 0.86 * f + 0.5 * f + 0.65 * f;
  return {gap, stripHeight, rowHeight, columnWidth, popupHeight};
}

export function rootFontPx() {
  const value = Number.parseFloat(window.getComputedStyle(document.documentElement).fontSize);
  return Number.isFinite(value) && value > 0 ? value : FALLBACK_FONT_PX;
}

function windowHeight() {
  const container = document.querySelector('.window-container');
  const height = container?.getBoundingClientRect().height ?? 0;
  return height > 0 ? height : window.innerHeight;
}

// The strip's metrics for the window as it is now; the finder sizes its rows from them too.
export function currentCompactMetrics() {
  return compactImageSearchMetrics({
    rootFontPx: rootFontPx(),
    windowHeight: windowHeight(),
    minImageAreaPx: imageSearchParam('compactMinImageAreaPx'),
    maxThumbnailDimension: thumbnailSettings().maxThumbnailDimension,
    maxFormHeightRatio: imageSearchParam('compactMaxFormHeightRatio'),
    aspectWidth: imageSearchParam('compactAspectWidth'),
    aspectHeight: imageSearchParam('compactAspectHeight'),
  });
}

const px = (value) => `${value.toFixed(2)}px`;

export function updateAnalyzerImageSearchPopupLayout() {
  const popup = byId('analyzer-search-popup');
  if (!popup) return;
  const m = currentCompactMetrics();
  popup.style.setProperty('--image-search-compact-row-height', px(m.rowHeight));
  popup.style.setProperty('--image-search-compact-column-width', px(m.columnWidth));
  popup.style.setProperty('--image-search-compact-gap', px(m.gap));
  popup.style.setProperty('--image-search-compact-popup-height', px(m.popupHeight));
}

// ---------- drag and wheel scrolling (shared with the finder) ----------

/** The horizontal scroll of one wheel event: the larger delta, lines as 36 px, pages as the width. */
export function wheelScrollPx(event, pageWidth) {
  const dx = Number(event.deltaX) || 0;
  const dy = Number(event.deltaY) || 0;
  const delta = Math.abs(dx) > Math.abs(dy) ? dx : dy;
  if (event.deltaMode === 1) return delta * WHEEL_LINE_PX;
  if (event.deltaMode === 2) return delta * pageWidth;
  return delta;
}


/**
 * Drag and wheel scrolling of a horizontal strip. `enabled()` says whether a press may start a
 * drag; `onRelease(event, dragged)` runs when a press ends. After a drag `data-drag-moved` stays
 * "1" for a moment, so the click that ends the drag can be told apart. Returns `reset()`, which
 * ends a drag and cancels its pending timer.
 */
export function bindDragScroll(element, {enabled = () => true, onRelease = () => {}} = {}) {
  let press = null;  // {pointerId, x, scrollLeft, dragging}
  let guardTimer = null;
  element.dataset.dragMoved = '0';
  const end = (event) => {
    if (!press || (event && event.pointerId !== press.pointerId)) return;
    const dragged = press.dragging;
    press = null;
    element.classList.remove('dragging');
    if (event && element.hasPointerCapture?.(event.pointerId)) element.releasePointerCapture(event.pointerId);
    if (dragged) {
      if (guardTimer !== null) window.clearTimeout(guardTimer);
      guardTimer = window.setTimeout(() => {
        guardTimer = null;
        element.dataset.dragMoved = '0';
      }, DRAG_CLICK_GUARD_MS);
    }
    if (event) onRelease(event, dragged);
  };
  element.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || !enabled()) return;
    press = {pointerId: event.pointerId, x: event.clientX, scrollLeft: element.scrollLeft, dragging: false};
    element.dataset.dragMoved = '0';
  });
  element.addEventListener('pointermove', (event) => {
    if (!press || event.pointerId !== press.pointerId) return;
    const dx = event.clientX - press.x;
    if (!press.dragging) {
      if (Math.abs(dx) <= DRAG_THRESHOLD_PX) return;
      press.dragging = true;
      element.classList.add('dragging');
      element.dataset.dragMoved = '1';
      element.setPointerCapture?.(event.pointerId);
    }
    element.scrollLeft = press.scrollLeft - dx;
  });
  for (const type of ['pointerup', 'pointercancel', 'pointerleave', 'lostpointercapture']) {
    element.addEventListener(type, end);
  }
  element.addEventListener('wheel', (event) => {
    if (event.ctrlKey || !enabled() || element.scrollWidth <= element.clientWidth) return;
    event.preventDefault();
    element.scrollLeft += wheelScrollPx(event, element.clientWidth);
  }, {passive: false});
  return function reset() {
    press = null;
    element.classList.remove('dragging');
    if (guardTimer !== null) window.clearTimeout(guardTimer);
    guardTimer = null;
    element.dataset.dragMoved = '0';
  };
}

export function dragJustEnded(element) {
  return element?.dataset.dragMoved === '1';
}

// ---------- tiles ----------

const strip = {
  observer: null,
  resetDrag: null,
};

/**
 * An observer that queues a tile's thumbnail once the tile comes within `marginPx` of `root`'s
 * visible part; tiles whose picture the memory budget released are observed again. Null where
 * the browser has no IntersectionObserver (the caller then queues at once).
 */
export function tileObserver(root, marginPx, owner) {
  if (!root || typeof IntersectionObserver !== 'function') return null;
  const watcher = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      const tile = entry.target;
      watcher.unobserve(tile);
      if (tile.isConnected && tile.dataset.imagePath) enqueueThumbnail(tile, tile.dataset.imagePath);
    }
  }, {root, rootMargin: `${marginPx}px`, threshold: 0.01});
  setThumbnailReobserver(owner, (tile) => watcher.observe(tile));
  return watcher;
}

function observer() {
  strip.observer ??= tileObserver(byId('analyzer-search-popup'), POPUP_OBSERVER_MARGIN_PX, 'popup');
  return strip.observer;
}

/**
 * Shows a tile's thumbnail from memory at once, else queues it when `watcher` sees the tile. A tile
 * already queued or asked for in this thumbnail generation is left to its answer; a folder load
 * starts a new generation, which drops those requests, so the tile is watched again.
 */
export function watchTile(tile, watcher) {
  const path = tile.dataset.imagePath;
  if (!path || tile.querySelector('img')) return;
  const generation = String(thumbs.generation);
  if (tile.dataset.thumbQueued === '1' && tile.dataset.thumbPath === path &&
      tile.dataset.watchGeneration === generation) return;
  tile.dataset.watchGeneration = generation;
  if (cachedThumbnail(path) || !watcher) enqueueThumbnail(tile, path);
  else watcher.observe(tile);
}

/** The image shown for a hit: its Source-side file, else its Destination-side one. */
export function hitImagePath(hit) {
  return hit?.source_path || hit?.destination_path || '';
}

function clearTileImage(tile) {
  tile.replaceChildren();
  tile.classList.remove('landscape', 'portrait', 'has-loaded-image');
  delete tile.dataset.thumbPath;
  delete tile.dataset.thumbQueued;
}

function newTile(key) {
  const tile = document.createElement('button');
  tile.type = 'button';
  tile.className = 'analyzer-search-thumb';
  tile.dataset.key = key;
  return tile;
}

// "View more" over the picture of the next hit; the background is filled like any tile.
function viewMoreTile(shownCount, backgroundPath) {
  const tile = document.createElement('button');
  tile.type = 'button';
  tile.className = 'analyzer-search-thumb view-more';
  tile.dataset.action = 'view-more';
  tile.dataset.backgroundPath = backgroundPath;
  tile.title = 'View more';
  tile.classList.toggle('portrait', shownCount % 2 === 0);
  const background = document.createElement('div');
  background.className = 'view-more-bg';
  if (backgroundPath) background.dataset.imagePath = backgroundPath;
  const overlay = document.createElement('div');
  overlay.className = 'view-more-overlay';
  const text = document.createElement('span');
  text.className = 'view-more-text';
  text.textContent = 'View more';
  tile.append(background, overlay, text);
  return tile;
}

/**
 * Renders the ranked hits as the strip: the first `limit` as tiles (reused by key, in order) and,
 * when more match, the "View more" tile over the image of the next hit.
 */
export function renderImageStrip(popup, {results, hasMore, limit, keyOf: hitKey}) {
  updateAnalyzerImageSearchPopupLayout();
  const shown = results.slice(0, limit);
  const existing = new Map([...popup.querySelectorAll('.analyzer-search-thumb[data-key]')]
      .map((tile) => [tile.dataset.key, tile]));
  const tiles = shown.map((hit) => {
    const key = hitKey(hit);
    const tile = existing.get(key) ?? newTile(key);
    existing.delete(key);
    const path = hitImagePath(hit);
    if (tile.title !== hit.name) tile.title = hit.name;
    if ((tile.dataset.imagePath ?? '') !== path) {
      strip.observer?.unobserve(tile);
      clearTileImage(tile);
      tile.dataset.imagePath = path;
    }
    return tile;
  });
  for (const tile of existing.values()) {
    strip.observer?.unobserve(tile);
    tile.remove();
  }
  let viewMore = null;
  if (hasMore && shown.length > 0) {
    const path = hitImagePath(results[limit] ?? shown[shown.length - 1]);
    const old = popup.querySelector(':scope > .analyzer-search-thumb.view-more');
    const portrait = shown.length % 2 === 0;
    viewMore = old?.dataset.backgroundPath === path && old.classList.contains('portrait') === portrait ? old
      : viewMoreTile(shown.length, path);
  }
  for (const stale of popup.querySelectorAll(':scope > :not(.analyzer-search-thumb[data-key])')) {
    if (stale !== viewMore) stale.remove();
  }
  tiles.forEach((tile, i) => {
    if (popup.children[i] !== tile) popup.insertBefore(tile, popup.children[i] ?? null);
  });
  if (viewMore && popup.lastElementChild !== viewMore) popup.appendChild(viewMore);
  for (const tile of tiles) watchTile(tile, observer());
  const background = viewMore?.querySelector('.view-more-bg[data-image-path]');
  if (background) watchTile(background, null);
  pumpThumbnailQueue();
}

/** Placeholder tiles while an image search runs. */
export function renderImageSkeleton(popup) {
  updateAnalyzerImageSearchPopupLayout();
  const tiles = Array.from({length: SKELETON_TILES}, (_, i) => {
    const tile = document.createElement('div');
    tile.className = 'analyzer-search-thumb analyzer-search-skeleton';
    tile.classList.toggle('landscape', i % 5 === 1);
    tile.classList.toggle('portrait', i % 7 === 3);
    return tile;
  });
  popup.replaceChildren(...tiles);
}

/**
 * Lets go of the popup's thumbnails: its observer and queued requests, its decoded images, its
 * timers, and with `clearMemory` the thumbnail memory cache.
 */
export function releasePopupThumbnails(clearMemory) {
  strip.observer?.disconnect();
  strip.observer = null;
  setThumbnailReobserver('popup', null);
  strip.resetDrag?.();
  clearThumbnailTimers('popup');
  releaseThumbnails('popup');
  if (clearMemory) clearThumbnailMemory();
  // Queued popup entries leave at the next pump once the popup is hidden; emptied tiles leave now.
  pumpThumbnailQueue();
}

/**
 * Drag and wheel scrolling of the popup while it shows images; a drag that ends outside the popup
 * hides it through `hideOutside()`.
 */
export function bindImageStrip(popup, {hideOutside}) {
  strip.resetDrag = bindDragScroll(popup, {
    enabled: () => popup.classList.contains('image-results'),
    onRelease: (event, dragged) => {
      if (!dragged || event.type === 'pointerleave' || event.type === 'lostpointercapture') return;
      const r = popup.getBoundingClientRect();
      const inside = event.clientX >= r.left && event.clientX <= r.right && event.clientY >= r.top &&
          event.clientY <= r.bottom;
      if (!inside) hideOutside();
    },
  });
}
