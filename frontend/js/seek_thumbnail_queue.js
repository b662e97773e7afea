// The thumbnail request queue: entries by owner, priority and place on screen, at most the worker
// limit of requests at once, and their answers shown, cached or remembered as without an image.
import {analyzer, isLargeFolder} from './seek_state.js';
import {isDataUrl, queueScore, workerLimit} from './thumbnail_rules.js';
import {
  backupRunning, byId, clearMark, keyOf, markShown, ownerOf, ownerVisible, services, settings, thumbs,
  yieldBackgroundWork,
} from './seek_thumbnail_state.js';
import {cachedThumbnail, isNegative, sourceOf, storeThumbnail} from './seek_thumbnail_cache.js';
import {checkTraceCompletion, countTier, traceOf} from './seek_thumbnail_trace.js';
import {showThumbnail} from './seek_thumbnail_display.js';

export function dropQueued(element) {
  thumbs.queue = thumbs.queue.filter((entry) => entry.button !== element);
}

/**
 * Queues the thumbnail of `path` for a popup or finder tile (or any element); shows it at once when
 * it is in memory. Does nothing for a data URL, an element already showing this path, or a path
 * known to have no image.
 * @param {HTMLElement} element the tile to fill; its place gives the owner.
 * @param {string} path the image file's full path.
 */
export function enqueueThumbnail(element, path) {
  if (!element || !path || isDataUrl(path)) return;
  if (element.dataset.thumbPath === path && element.querySelector('img')) return;
  const source = cachedThumbnail(path);
  if (source) {
    markShown(element, path);
    showThumbnail(element, path, source);
    return;
  }
  if (isNegative(path)) return;
  markShown(element, path);
  dropQueued(element);
  const owner = ownerOf(element);
  thumbs.queue.push({button: element, imagePath: path, owner, priority: owner === 'finder' ? 2 : owner === 'popup' ? 0 : 1,
                     generation: thumbs.generation, preview: null, shellCacheOnly: owner === 'seek',
                     generationFallback: false});
  pumpThumbnailQueue();
}

// A card that left the screen before its turn gives its place up; it is queued again on return.
export function unqueueCard(card) {
  const before = thumbs.queue.length;
  dropQueued(card);
  if (thumbs.queue.length === before) return false;
  clearMark(card);
  return true;
}

// A panel card: in memory it is shown (true is returned), else queued cache-only first.
export function queueCard(card, priority) {
  const path = card.dataset.imagePath;
  if (!path || isDataUrl(path)) return false;
  const source = cachedThumbnail(path);
  if (source) {
    markShown(card, path);
    showThumbnail(card, path, source);
    return source;
  }
  if (isNegative(path)) return false;
  markShown(card, path);
  dropQueued(card);
  thumbs.queue.push({button: card, imagePath: path, owner: 'seek', priority, generation: thumbs.generation,
                     preview: card.querySelector('.analyzer-thumb-preview'), shellCacheOnly: true,
                     generationFallback: false});
  return null;
}

// Queued without an element: the answer only fills the memory cache. Such a request makes the
// thumbnail at once, since nothing would ask again after a cache miss.
export function queueWithoutElement(path, owner = 'seek', priority = 2) {
  if (!path || isDataUrl(path) || thumbs.cache.has(keyOf(path)) || isNegative(path)) return false;
  if (thumbs.queue.some((entry) => !entry.button && entry.imagePath === path)) return false;
  thumbs.queue.push({button: null, imagePath: path, owner, priority, generation: thumbs.generation, preview: null,
                     shellCacheOnly: false, generationFallback: false});
  return true;
}

function placeOf(entry, popupTop) {
  const element = entry.button;
  if (!element?.isConnected) return null;
  const rect = element.getBoundingClientRect();
  const siblingIndex = element.parentElement ? Array.prototype.indexOf.call(element.parentElement.children, element) : 0;
  return {width: rect.width, height: rect.height, top: rect.top, left: rect.left, siblingIndex,
          popupTop: entry.owner === 'popup' ? popupTop : 0};
}

export function currentWorkerLimit() {
  return workerLimit(settings(), {
    largeFolderThumbnails: analyzer.viewMode === 'thumbnail' && isLargeFolder(),
    backupRunning: backupRunning(),
  });
}

export function pumpThumbnailQueue() {
  const visible = {popup: ownerVisible('popup'), finder: ownerVisible('finder'), seek: ownerVisible('seek')};
  thumbs.queue = thumbs.queue.filter((entry) => {
    if (entry.generation !== thumbs.generation) return false;
    if (!entry.button) return true;
    return entry.button.isConnected && visible[entry.owner];
  });
  if (thumbs.queue.some((entry) => entry.button)) yieldBackgroundWork();
  const limit = currentWorkerLimit();
  if (thumbs.queue.length === 0 || thumbs.active >= limit) return;
  const front = {popupVisible: visible.popup, finderVisible: visible.finder};
  const popupTop = visible.popup ? byId('analyzer-search-popup').getBoundingClientRect().top : 0;
  const scored = thumbs.queue.map((entry) => ({
    entry,
    score: queueScore({owner: entry.owner, priority: entry.priority, repeated: entry.generationFallback,
                       place: placeOf(entry, popupTop)}, front),
  }));
  scored.sort((a, b) => a.score - b.score);
  thumbs.queue = scored.map((item) => item.entry);
  while (thumbs.active < limit && thumbs.queue.length > 0) {
    let index = 0;
    if (visible.popup) {
      index = thumbs.queue.findIndex((entry) => entry.owner === 'popup');
      // Behind the popup's tiles, one panel request at a time.
      if (index < 0 && thumbs.active - thumbs.activeByOwner.popup > 0) break;
      if (index < 0) index = 0;
    }
    const [entry] = thumbs.queue.splice(index, 1);
    startRequest(entry);
  }
}

function startRequest(entry) {
  thumbs.active += 1;
  thumbs.activeByOwner[entry.owner] += 1;
  const cacheOnly = entry.owner === 'seek' && entry.shellCacheOnly !== false;
  const request = {path: entry.imagePath, owner: entry.owner, cacheOnly};
  services().invoke('analyzer_thumbnail', {request})
      .then((answer) => onAnswer(entry, answer), (error) => onFailure(entry, error))
      .finally(() => {
        thumbs.active -= 1;
        thumbs.activeByOwner[entry.owner] -= 1;
        checkTraceCompletion();
        pumpThumbnailQueue();
      });
}

function onAnswer(entry, answer) {
  const current = entry.generation === thumbs.generation;
  const trace = traceOf(entry.generation);
  const element = entry.button;
  const cacheMiss = Boolean(answer?.cache_miss ?? answer?.cacheMiss);
  if (cacheMiss && entry.owner === 'seek') {
    if (current && element?.isConnected) {
      if (trace) trace.cacheMisses += 1;
      thumbs.queue.push({...entry, shellCacheOnly: false, generationFallback: true});
    }
    return;
  }
  const source = sourceOf(answer);
  if (!source) {
    clearMark(element);
    thumbs.negative.add(keyOf(entry.imagePath));
    console.warn('SEEK thumbnail: no source returned for', entry.imagePath);
    return;
  }
  if (!current) return;
  thumbs.stale.delete(keyOf(entry.imagePath));
  storeThumbnail(keyOf(entry.imagePath), source);
  if (trace) trace.completed += 1;
  countTier(trace, source.tier);
  if (element && ownerVisible(entry.owner) && element.dataset.thumbPath === entry.imagePath) {
    showThumbnail(element, entry.imagePath, source, entry.preview);
  }
}

function onFailure(entry, error) {
  const trace = traceOf(entry.generation);
  if (trace) trace.failures += 1;
  clearMark(entry.button);
  console.warn('SEEK thumbnail preview failed:', error);
}
