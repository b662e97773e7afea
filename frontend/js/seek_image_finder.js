// SEEK: the image finder. "View more" on the search popup's image strip opens it: a larger grid of
// the image hits that scrolls sideways and pages further hits in with `load_more_search_results`
// as its end comes into view. It closes with Escape or the close button and gives the search popup
// back. Tiles are filled by the thumbnail pipeline (cache files only).
import {analyzer, currentConfig, search, searchFolder, searchType} from './seek_state.js';
import {normalizeHit, searchHitKey} from './seek_search_hits.js';
import {
  bindDragScroll, currentCompactMetrics, dragJustEnded, hitImagePath, imageSearchParam, rootFontPx, tileObserver,
  watchTile,
} from './seek_image_strip.js';
import {
  clearThumbnailTimers, lookupThumbnailManifest, pumpThumbnailQueue, releaseThumbnails, setThumbnailReobserver,
} from './seek_thumbnails.js';

const GRID_OBSERVER_MARGIN_PX = 320;
const MIN_ROWS = 2;
const MAX_ROWS = 24;
const CLICK_DELAY_MS = 260;

export const imageFinder = {
  compactLimit: 60,
  pageSize: 80,
  offset: 0,
  totalKnown: null,
  hasMore: false,
  loadedAll: true,
  query: '',
  fileTypeFilter: 'image',
  items: [],
  itemKeys: new Set(),
  loadingMore: false,
  thumbnailObserver: null,
  sentinelObserver: null,
  resizeObserver: null,
  dragScrollBound: false,
  session: 0,  // raised by every opening and closing; a page of hits for an older one is dropped
  clickTimer: null,
  resetDrag: null,
};

// Going to a hit, the search popup, opening a hit and its menu, handed in by the page module.
const deps = {};

const byId = (id) => document.getElementById(id);

/**
 * The finder's rows: as many rows of the strip's row height as fit the grid's height, 2 to 24,
 * in cells of the expanded aspect (4:3 by default).
 * @param {{rootFontPx?: number, paddingTop: number, paddingBottom: number, rowGap?: number, clientHeight: number,
 *          rowHeight: number, aspectWidth: number, aspectHeight: number}} input
 * @returns {{rowHeight: number, columnWidth: number, gap: number, rows: number}}
 */
export function imageFinderMetrics(input) {
  const f = Number.isFinite(input.rootFontPx) && input.rootFontPx > 0 ? input.rootFontPx : 13.5;
  const gap = Number.isFinite(input.rowGap) ? input.rowGap : 0.5 * f;
  const r = input.rowHeight;
  const columnWidth = (r * input.aspectWidth) / input.aspectHeight;
  const available = Math.max(2 * r + gap, input.clientHeight - input.paddingTop - input.paddingBottom);
  // Fractional pixels: a grid that holds exactly n rows must not come out as n - 0.0000001.
  const fit = Math.floor((available + gap) / (r + gap) + 1e-9);
  const rows = Math.min(MAX_ROWS, Math.max(MIN_ROWS, fit));
  return {rowHeight: r, columnWidth, gap, rows};
}

export function imageFinderVisible() {
  const modal = byId('image-finder-modal');
  return Boolean(modal && !modal.hidden && modal.isConnected);
}

function grid() {
  return byId('image-finder-results');
}

export function updateImageFinderLayout() {
  const results = grid();
  if (!results || !imageFinderVisible()) return;
  const style = window.getComputedStyle(results);
  const rowGap = Number.parseFloat(style.rowGap);
  const m = imageFinderMetrics({
    rootFontPx: rootFontPx(),
    paddingTop: Number.parseFloat(style.paddingTop) || 0,
    paddingBottom: Number.parseFloat(style.paddingBottom) || 0,
    rowGap: Number.isFinite(rowGap) ? rowGap : undefined,
    clientHeight: results.clientHeight,
    rowHeight: currentCompactMetrics().rowHeight,
    aspectWidth: imageSearchParam('expandedAspectWidth'),
    aspectHeight: imageSearchParam('expandedAspectHeight'),
  });
  results.style.gridTemplateRows = `repeat(${m.rows}, ${m.rowHeight.toFixed(2)}px)`;
  results.style.setProperty('--image-finder-row-height', `${m.rowHeight.toFixed(2)}px`);
  results.style.setProperty('--image-finder-column-width', `${m.columnWidth.toFixed(2)}px`);
  results.style.setProperty('--image-finder-gap', `${m.gap.toFixed(2)}px`);
}

function setStatus() {
  const status = byId('image-finder-status');
  if (!status) return;
  const n = imageFinder.items.length;
  const t = imageFinder.totalKnown;
  status.textContent = t !== null && t > n ? `${n} / ${t}+ images` : `${n} images`;
}

// ---------- tiles ----------

function thumbnailObserver() {
  imageFinder.thumbnailObserver ??= tileObserver(grid(), GRID_OBSERVER_MARGIN_PX, 'finder');
  return imageFinder.thumbnailObserver;
}

function newTile(hit) {
  const tile = document.createElement('button');
  tile.type = 'button';
  tile.className = 'image-finder-thumb';
  tile.dataset.key = searchHitKey(hit);
  tile.dataset.imagePath = hitImagePath(hit);
  tile.title = hit.name;
  return tile;
}

// Cached thumbnails show at once; the others when their tile nears the visible part of the grid.
async function fillTiles(tiles) {
  const session = imageFinder.session;
  await lookupThumbnailManifest(tiles);
  if (session !== imageFinder.session) return;
  const watcher = thumbnailObserver();
  for (const tile of tiles) {
    if (tile.isConnected) watchTile(tile, watcher);
  }
  pumpThumbnailQueue();
}

// A folder load starts a new thumbnail generation, which drops the queued and unanswered requests
// of the finder's tiles too: the tiles still without a picture ask again as they come into view.
function rewatchTiles() {
  const watcher = thumbnailObserver();
  for (const tile of grid()?.querySelectorAll('.image-finder-thumb') ?? []) watchTile(tile, watcher);
}

// Appends the hits whose key is new before the sentinel; returns how many were added.
function appendItems(hits) {
  const results = grid();
  const sentinel = byId('image-finder-sentinel');
  const tiles = [];
  for (const hit of hits) {
    const key = searchHitKey(hit);
    if (imageFinder.itemKeys.has(key)) continue;
    imageFinder.itemKeys.add(key);
    imageFinder.items.push(hit);
    if (hitImagePath(hit)) tiles.push(newTile(hit));
  }
  if (results && tiles.length > 0) {
    for (const tile of tiles) results.insertBefore(tile, sentinel?.parentElement === results ? sentinel : null);
    fillTiles(tiles);
  }
  return tiles.length;
}

// A hit deleted from the finder's menu leaves its tile at once; its key stays known, so a page
// fetched before the delete cannot bring it back.
export function forgetImageFinderHit(key) {
  const before = imageFinder.items.length;
  imageFinder.items = imageFinder.items.filter((hit) => searchHitKey(hit) !== key);
  if (imageFinder.items.length === before) return;
  if (imageFinder.totalKnown !== null && imageFinder.totalKnown > 0) imageFinder.totalKnown -= 1;
  for (const tile of grid()?.querySelectorAll('.image-finder-thumb') ?? []) {
    if (tile.dataset.key === key) tile.remove();
  }
  setStatus();
}

// ---------- paging ----------

async function loadMore() {
  if (imageFinder.loadingMore || !imageFinder.hasMore || imageFinder.loadedAll) return;
  const session = imageFinder.session;
  imageFinder.loadingMore = true;
  try {
    const answer = await analyzer.services.invoke('load_more_search_results', {request: {
      config: currentConfig(), taskIndex: analyzer.taskIndex, query: imageFinder.query, relPath: searchFolder(),
      fileTypeFilter: imageFinder.fileTypeFilter, offset: imageFinder.offset, limit: imageFinder.pageSize}});
    if (session !== imageFinder.session) return;
    const items = Array.isArray(answer?.items) ? answer.items : [];
    if (items.length === 0) {
      imageFinder.loadedAll = true;
      imageFinder.hasMore = false;
    } else {
      imageFinder.offset += items.length;
      appendItems(items.map(normalizeHit));
      imageFinder.hasMore = Boolean(answer?.hasMore ?? answer?.has_more);
      const total = Number(answer?.total);
      if (answer?.total !== undefined && answer?.total !== null && Number.isFinite(total)) imageFinder.totalKnown = total;
      imageFinder.loadedAll = !imageFinder.hasMore;
    }
    setStatus();
  } catch {
    // The grid stays as it is; the sentinel asks again when it next comes into view.
  } finally {
    if (session === imageFinder.session) {
      imageFinder.loadingMore = false;
      // A short page can leave the sentinel in view, where the observer reports no change.
      reobserveSentinel();
    }
  }
}

function reobserveSentinel() {
  const sentinel = byId('image-finder-sentinel');
  if (!sentinel || !imageFinder.sentinelObserver || imageFinder.loadedAll) return;
  imageFinder.sentinelObserver.unobserve(sentinel);
  imageFinder.sentinelObserver.observe(sentinel);
}

function observeSentinel() {
  const results = grid();
  const sentinel = document.createElement('div');
  sentinel.id = 'image-finder-sentinel';
  sentinel.className = 'image-finder-sentinel';
  sentinel.setAttribute('aria-hidden', 'true');
  results.appendChild(sentinel);
  if (typeof IntersectionObserver !== 'function') return;
  imageFinder.sentinelObserver = new IntersectionObserver((entries) => {
    if (entries.some((entry) => entry.isIntersecting)) loadMore();
  }, {root: results, threshold: 0.1});
  imageFinder.sentinelObserver.observe(sentinel);
}

// ---------- the pointer ----------

function itemByKey(key) {
  return imageFinder.items.find((hit) => searchHitKey(hit) === key) ?? null;
}

function tileHit(event) {
  const tile = event.target.closest?.('.image-finder-thumb[data-key]');
  return tile ? itemByKey(tile.dataset.key) : null;
}

function clearClickTimer() {
  if (imageFinder.clickTimer !== null) window.clearTimeout(imageFinder.clickTimer);
  imageFinder.clickTimer = null;
}

function bindFinder(results) {
  if (imageFinder.dragScrollBound) return;
  imageFinder.dragScrollBound = true;
  imageFinder.resetDrag = bindDragScroll(results);
  results.addEventListener('click', (event) => {
    if (dragJustEnded(results) || event.detail > 1) return;
    const hit = tileHit(event);
    if (!hit) return;
    clearClickTimer();
    imageFinder.clickTimer = window.setTimeout(() => {
      imageFinder.clickTimer = null;
      const session = imageFinder.session;
      deps.goToHit(hit).finally(() => {
        if (session === imageFinder.session) rewatchTiles();
      });
    }, CLICK_DELAY_MS);
  });
  results.addEventListener('dblclick', (event) => {
    if (dragJustEnded(results)) return;
    const hit = tileHit(event);
    if (!hit) return;
    clearClickTimer();
    deps.openSearchHit(hit);
  });
  results.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    const hit = tileHit(event);
    if (hit) deps.showSearchHitMenu(hit, event.clientX, event.clientY);
  });
  results.addEventListener('dragstart', (event) => event.preventDefault());
}

// ---------- opening and closing ----------

export async function openImageFinder() {
  if (imageFinderVisible()) return;
  const modal = await analyzer.pages?.loadPopupPartial('image-finder-modal');
  const results = grid();
  if (!modal || !results) return;
  imageFinder.session += 1;
  imageFinder.compactLimit = imageSearchParam('compactPopupLimit');
  imageFinder.pageSize = imageSearchParam('expandedPageSize');
  imageFinder.query = (byId('analyzer-search-input')?.value ?? '').trim();
  imageFinder.fileTypeFilter = searchType();
  imageFinder.items = [];
  imageFinder.itemKeys = new Set();
  imageFinder.hasMore = search.hasMore;
  imageFinder.loadedAll = !search.hasMore;
  imageFinder.totalKnown = search.totalMatches ? search.totalMatches : null;
  imageFinder.loadingMore = false;
  const current = [...search.results];
  // The finder stands in for the popup until it closes: the popup's search and tiles stop.
  deps.hideSearchPopup(true, false);
  results.replaceChildren();
  modal.hidden = false;
  bindFinder(results);
  updateImageFinderLayout();
  if (typeof ResizeObserver === 'function') {
    imageFinder.resizeObserver = new ResizeObserver(() => updateImageFinderLayout());
    imageFinder.resizeObserver.observe(results);
  }
  observeSentinel();
  appendItems(current);
  imageFinder.offset = imageFinder.items.length;
  setStatus();
  results.focus({preventScroll: true});
}

/** Closes the finder (when open); with `restorePopup` the search popup comes back with the focus. */
export function closeImageFinder(restorePopup) {
  if (!imageFinderVisible()) return;
  imageFinder.session += 1;
  imageFinder.loadingMore = false;
  imageFinder.sentinelObserver?.disconnect();
  imageFinder.thumbnailObserver?.disconnect();
  imageFinder.resizeObserver?.disconnect();
  imageFinder.sentinelObserver = null;
  imageFinder.thumbnailObserver = null;
  imageFinder.resizeObserver = null;
  setThumbnailReobserver('finder', null);
  clearClickTimer();
  imageFinder.resetDrag?.();
  clearThumbnailTimers('finder');
  releaseThumbnails('finder');
  byId('image-finder-modal').hidden = true;
  grid()?.replaceChildren();
  pumpThumbnailQueue();
  if (!restorePopup) return;
  if (search.results.length > 0) deps.renderSearchPopup();
  byId('analyzer-search-input')?.focus();
}

export function initImageFinder(pages, given) {
  Object.assign(deps, given);
  pages.registerImageFinder({isVisible: imageFinderVisible, close: closeImageFinder});
}
