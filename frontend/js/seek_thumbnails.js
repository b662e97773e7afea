// SEEK thumbnails: the one pipeline behind the panels' thumbnail view, the search popup's image strip
// and the image finder. It keeps recent answers in a memory cache (and the paths without an image in
// a negative cache), looks whole batches up in the thumbnail cache's manifest, queues single requests
// by owner, priority and place on screen and starts at most the worker limit of them, accounts the
// memory of decoded images against the budget, re-checks cached thumbnails in the background and
// writes the trace lines. Images come only from the thumbnail cache (or an answer's data URL).
//
// How a consumer uses it (the image strip and the finder):
//   - A tile is any element inside `#analyzer-search-popup` (owner "popup") or `#image-finder-modal`
//     (owner "finder"); the owner, and with it the priority, follows from where the element sits, so
//     a tile must be in its container before it is queued. Give the tile its title (the file name,
//     as an attribute): it becomes the image's alt text.
//   - Ask for a whole page of tiles first with `lookupThumbnailManifest(tiles)` (each tile carries
//     `data-image-path`): tiles whose thumbnail is cached are shown at once. Then call
//     `enqueueThumbnail(tile, path)` for each tile; the ones already shown or in memory cost nothing.
//   - While the popup is shown its tiles go first and panel requests start only one at a time behind
//     them; finder tiles go before the panels while the finder is shown. Nothing else to mark.
//   - Images shown through the pipeline are registered for the memory budget on load. An image the
//     consumer makes itself is registered with `noteDecodedImage(img, owner)`.
//   - A consumer that fills tiles from an IntersectionObserver registers
//     `setThumbnailReobserver(owner, (tile) => observer.observe(tile))`, so a tile whose image the
//     budget released loads again when it comes back into view.
//   - On close: `releaseThumbnails(owner)`, then `clearThumbnailTimers(owner)` and the consumer's own
//     observers; queued entries of a hidden owner are dropped by the next pump.
//   - `clearThumbnailMemory()` empties the memory cache (a search cleared or hidden with clearing);
//     `forgetThumbnail(path)` drops one path (a deleted item).
import {analyzer, isLargeFolder} from './seek_view.js';
import {yieldBackgroundIndex} from './seek_background.js';
import {
  effectiveMaxMemoryMb, isDataUrl, memoryCacheBound, MIB, queueScore, releaseFloorMb, thumbnailKey,
  thumbnailSettings, workerLimit,
} from './thumbnail_rules.js';

const BUDGET_CHECK_MS = 80;
const VERIFY_DELAY_MS = 3000;
const VERIFY_RETRY_MS = 1500;
const VERIFY_QUIET_MS = 1200;
const VERIFY_ACTIVITY_DELAY_MS = 2500;
const VERIFY_BATCH = 32;
const VERIFY_PAUSE_MS = 120;
const OWNERS = ['popup', 'seek', 'finder'];

export const thumbs = {
  cache: new Map(),  // key -> {src, fallback, tier}; oldest first
  negative: new Set(),
  // Keys the verification found stale: the in-memory manifest would hand the old image back, so
  // they skip it until a request brings a fresh one.
  stale: new Set(),
  queue: [],
  active: 0,
  activeByOwner: {popup: 0, seek: 0, finder: 0},
  manifestActive: 0,
  decoded: new Map(),  // img -> {bytes, owner, lastUsed}; oldest first
  decodedBytes: 0,
  budgetTimer: null,
  generation: 0,
  verifyPending: new Map(),  // key -> {imagePath, button, generation}
  verifyTimer: null,
  verifyRunId: 0,
  lastActivityAt: 0,
  trace: null,
  renderStartedAt: 0,
  firstPaintGeneration: -1,
  reobservers: new Map(),  // owner -> (element) => void
  timers: new Map(),  // owner -> Set of timer ids
};

const services = () => analyzer.services;
const log = (line) => services()?.appendConsoleLog(line);
const byId = (id) => document.getElementById(id);

export function settings() {
  return thumbnailSettings(services()?.appParams);
}

function dynamicBudget() {
  return services()?.thumbnailMemoryBudgetMb ?? null;
}

export function budgetBytes() {
  return effectiveMaxMemoryMb(settings(), dynamicBudget()) * MIB;
}

export function releaseFloorBytes() {
  return releaseFloorMb(settings(), dynamicBudget()) * MIB;
}

function platform() {
  return services()?.currentPlatform === 'windows' ? 'windows' : 'linux';
}

export function keyOf(path) {
  return thumbnailKey(path, platform());
}

function backupRunning() {
  return services()?.backupButtonState?.value === 'running';
}

function shown(element) {
  return Boolean(element) && element.isConnected && !element.hidden;
}

export function ownerVisible(owner) {
  if (owner === 'popup') return shown(byId('analyzer-search-popup'));
  if (owner === 'finder') return shown(byId('image-finder-modal'));
  return Boolean(analyzer.page) && analyzer.viewMode === 'thumbnail';
}

export function ownerOf(element) {
  if (element?.closest?.('#analyzer-search-popup')) return 'popup';
  if (element?.closest?.('#image-finder-modal')) return 'finder';
  return 'seek';
}

// ---------- timers of an owner ----------

// A timer that `clearThumbnailTimers(owner)` cancels; it forgets itself when it fires.
export function thumbnailTimer(owner, callback, ms) {
  const set = thumbs.timers.get(owner) ?? new Set();
  thumbs.timers.set(owner, set);
  const id = window.setTimeout(() => {
    set.delete(id);
    callback();
  }, ms);
  set.add(id);
  return id;
}

export function clearThumbnailTimers(owner) {
  for (const id of thumbs.timers.get(owner) ?? []) window.clearTimeout(id);
  thumbs.timers.delete(owner);
}

// ---------- memory and negative caches ----------

export function storeThumbnail(key, source) {
  thumbs.cache.delete(key);
  thumbs.cache.set(key, source);
  const bound = memoryCacheBound(settings(), dynamicBudget());
  while (thumbs.cache.size > bound) thumbs.cache.delete(thumbs.cache.keys().next().value);
}

// The cached source of a path, moved to the newest place; null when not in memory.
export function cachedThumbnail(path) {
  const key = keyOf(path);
  const source = thumbs.cache.get(key);
  if (!source) return null;
  thumbs.cache.delete(key);
  thumbs.cache.set(key, source);
  return source;
}

export function isNegative(path) {
  return thumbs.negative.has(keyOf(path));
}

export function clearThumbnailMemory() {
  thumbs.cache.clear();
}

export function forgetThumbnail(path) {
  thumbs.cache.delete(keyOf(path));
  thumbs.negative.delete(keyOf(path));
}

function sourceOf(answer) {
  const path = answer?.path ?? answer?.filePath ?? null;
  const dataUrl = answer?.data_url ?? answer?.dataUrl ?? null;
  const tier = String(answer?.cache_source ?? answer?.cacheSource ?? '');
  if (typeof path === 'string' && path !== '') {
    return {src: services().convertFileSrc(path), fallback: typeof dataUrl === 'string' && dataUrl ? dataUrl : null,
            tier};
  }
  if (typeof dataUrl === 'string' && dataUrl !== '') return {src: dataUrl, fallback: null, tier};
  return null;
}

// ---------- showing ----------

function isCard(element) {
  return element.classList?.contains('analyzer-item-card');
}

function markShown(element, path) {
  element.dataset.thumbPath = path;
  element.dataset.thumbQueued = '1';
}

function clearMark(element) {
  if (!element) return;
  delete element.dataset.thumbQueued;
  delete element.dataset.thumbPath;
}

export function showThumbnail(element, path, source, preview = null) {
  if (!element?.isConnected) return;
  if (isCard(element)) showInCard(element, source, preview);
  else showInTile(element, path, source);
}

function newImage(alt) {
  const img = document.createElement('img');
  img.loading = 'lazy';
  img.decoding = 'async';
  img.draggable = false;
  img.alt = alt;
  return img;
}

function showInTile(tile, path, source) {
  if (!tile.isConnected || tile.dataset.thumbPath !== path) return;
  const img = newImage(tile.title || tile.getAttribute('aria-label') || '');
  let fellBack = false;
  img.onload = () => {
    img.classList.add('loaded');
    tile.classList.add('has-loaded-image');
    tile.classList.toggle('landscape', img.naturalWidth > 1.18 * img.naturalHeight);
    tile.classList.toggle('portrait', img.naturalHeight > 1.18 * img.naturalWidth);
    noteDecodedImage(img, ownerOf(tile));
  };
  img.onerror = () => {
    if (fellBack || !source.fallback) return;
    fellBack = true;
    img.src = source.fallback;
  };
  img.src = source.src;
  tile.replaceChildren(img);
}

function showInCard(card, source, preview) {
  const holder = preview ?? card.querySelector('.analyzer-thumb-preview');
  if (!holder) return;
  let img = holder.querySelector('img');
  if (!img) {
    img = newImage(card.title || '');
    img.className = 'analyzer-thumb-img';
    holder.appendChild(img);
  }
  // A data URL needs no request: it goes first.
  const [first, second] = isDataUrl(source.fallback) ? [source.fallback, source.src] : [source.src, source.fallback];
  let failures = 0;
  img.onload = () => {
    img.classList.add('loaded');
    holder.classList.add('has-image');
    noteDecodedImage(img, 'seek');
  };
  img.onerror = () => {
    failures += 1;
    if (failures === 1 && second) {
      img.src = second;
      return;
    }
    forgetDecoded(img);
    img.remove();
    holder.classList.remove('has-image');
  };
  if (img.getAttribute('src') !== first) img.src = first;
}

// ---------- queueing and pumping ----------

function dropQueued(element) {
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
  if (thumbs.queue.some((entry) => entry.button)) yieldBackgroundIndex();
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

function traceOf(generation) {
  return thumbs.trace && thumbs.trace.generation === generation ? thumbs.trace : null;
}

function countTier(trace, tier) {
  if (!trace) return;
  if (tier === 'disk-cache') trace.diskHits += 1;
  else if (/shell/i.test(tier)) trace.shellHits += 1;
  else if (tier === 'generated') trace.generated += 1;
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

// ---------- the manifest ----------

/**
 * Looks the elements' `data-image-path` up in the thumbnail manifest, batch by batch, and shows the
 * elements whose thumbnail is cached (cards in their preview, tiles without an image yet).
 * @param {Iterable<HTMLElement>} elements
 * @returns {Promise<number>} how many elements were shown from the manifest.
 */
export async function lookupThumbnailManifest(elements) {
  thumbs.manifestActive += 1;
  yieldBackgroundIndex();
  let shownCount = 0;
  try {
    const groups = new Map();
    for (const element of elements) {
      const path = element?.dataset?.imagePath;
      if (!path || isDataUrl(path)) continue;
      const key = keyOf(path);
      if (thumbs.cache.has(key) || thumbs.stale.has(key)) continue;
      if (!groups.has(key)) groups.set(key, {path, elements: []});
      groups.get(key).elements.push(element);
    }
    const list = [...groups.values()];
    const size = Math.max(1, Math.floor(settings().popupManifestBatch));
    for (let i = 0; i < list.length; i += size) {
      const batch = list.slice(i, i + size);
      if (!batch.some((group) => group.elements.some((element) => element.isConnected))) break;
      let entries = [];
      try {
        entries = await services().invoke('analyzer_thumbnail_manifest_cached',
                                          {request: {paths: batch.map((group) => group.path)}});
      } catch {
        entries = [];
      }
      for (const entry of Array.isArray(entries) ? entries : []) {
        const sourcePath = entry?.source_path ?? entry?.sourcePath;
        const cachePath = entry?.cache_path ?? entry?.cachePath;
        if (!sourcePath || !cachePath || thumbs.stale.has(keyOf(sourcePath))) continue;
        storeThumbnail(keyOf(sourcePath), {src: services().convertFileSrc(cachePath), fallback: null,
                                           tier: 'disk-cache'});
        thumbs.negative.delete(keyOf(sourcePath));
      }
      for (const group of batch) {
        const source = thumbs.cache.get(keyOf(group.path));
        if (!source) continue;
        for (const element of group.elements) {
          if (!element.isConnected) continue;
          if (!isCard(element) && element.querySelector('img')) continue;
          markShown(element, group.path);
          dropQueued(element);
          showThumbnail(element, group.path, source);
          shownCount += 1;
        }
      }
    }
  } finally {
    thumbs.manifestActive -= 1;
  }
  return shownCount;
}

// ---------- decoded memory ----------

function forgetDecoded(img) {
  const entry = thumbs.decoded.get(img);
  if (!entry) return;
  thumbs.decoded.delete(img);
  thumbs.decodedBytes -= entry.bytes;
}

/**
 * Counts a loaded image against the decoded-memory budget (natural width × height × 4 bytes).
 * @param {HTMLImageElement} img
 * @param {'seek'|'popup'|'finder'} owner
 */
export function noteDecodedImage(img, owner) {
  forgetDecoded(img);
  const bytes = Math.max(0, img.naturalWidth * img.naturalHeight * 4) || 0;
  thumbs.decoded.set(img, {bytes, owner, lastUsed: performance.now()});
  thumbs.decodedBytes += bytes;
  if (owner === 'seek' && thumbs.firstPaintGeneration !== thumbs.generation && thumbs.trace &&
      thumbs.trace.generation === thumbs.generation) {
    thumbs.firstPaintGeneration = thumbs.generation;
    const trace = thumbs.trace;
    log(`SEEK first thumbnail painted in ${Math.round(performance.now() - thumbs.renderStartedAt)} ms.`);
    log(`SEEK Thumbnail Trace > First paint sources: memory ${trace.memoryHits}, disk ${trace.diskHits}, ` +
        `desktop thumbnails ${trace.shellHits}, generated ${trace.generated}, cache miss ${trace.cacheMisses}, ` +
        `failed ${trace.failures}.`);
    logCpu('first paint');
  }
  if (thumbs.budgetTimer === null) {
    thumbs.budgetTimer = window.setTimeout(() => {
      thumbs.budgetTimer = null;
      enforceBudget();
    }, BUDGET_CHECK_MS);
  }
}

function nearScreen(img, margin) {
  if (!img.isConnected || img.closest('[hidden]')) return false;
  const rect = img.getBoundingClientRect();
  if (rect.width === 0 && rect.height === 0 && img.offsetParent === null) return false;
  return rect.bottom >= -margin && rect.top <= window.innerHeight + margin &&
      rect.right >= -margin && rect.left <= window.innerWidth + margin;
}

function holderOf(img) {
  return img.closest('.analyzer-item-card') ?? img.parentElement;
}

export function releaseImage(img) {
  const entry = thumbs.decoded.get(img);
  forgetDecoded(img);
  const holder = holderOf(img);
  const preview = img.parentElement;
  img.onload = null;
  img.onerror = null;
  img.remove();
  preview?.classList.remove('has-image', 'has-loaded-image', 'landscape', 'portrait');
  if (!holder) return;
  holder.classList.remove('has-loaded-image', 'landscape', 'portrait');
  clearMark(holder);
  if (holder.isConnected) thumbs.reobservers.get(entry?.owner ?? ownerOf(holder))?.(holder);
}

// Oldest first, never an image near the screen; one pass over a snapshot, so it always ends.
export function enforceBudget() {
  for (const img of [...thumbs.decoded.keys()]) {
    if (!img.isConnected) forgetDecoded(img);
  }
  const limit = budgetBytes();
  if (thumbs.decodedBytes <= limit) return;
  const margin = Math.max(window.innerHeight, 600);
  const oldestFirst = [...thumbs.decoded.entries()].sort((a, b) => a[1].lastUsed - b[1].lastUsed);
  for (const [img] of oldestFirst) {
    if (thumbs.decodedBytes <= limit) break;
    if (nearScreen(img, margin)) continue;
    releaseImage(img);
  }
}

/**
 * Trims the decoded images of one owner, oldest first, down to the release floor.
 * @param {'seek'|'popup'|'finder'} owner
 */
export function releaseThumbnails(owner) {
  const floor = releaseFloorBytes();
  for (const img of [...thumbs.decoded.keys()]) {
    if (!img.isConnected) forgetDecoded(img);
  }
  if (thumbs.decodedBytes <= floor) return;
  const oldestFirst = [...thumbs.decoded.entries()].filter(([, entry]) => entry.owner === owner)
      .sort((a, b) => a[1].lastUsed - b[1].lastUsed);
  for (const [img] of oldestFirst) {
    if (thumbs.decodedBytes <= floor) break;
    releaseImage(img);
  }
}

/**
 * Registers how an owner observes its elements again after the budget released their image.
 * @param {'seek'|'popup'|'finder'} owner
 * @param {((element: HTMLElement) => void)|null} observe
 */
export function setThumbnailReobserver(owner, observe) {
  if (observe) thumbs.reobservers.set(owner, observe);
  else thumbs.reobservers.delete(owner);
}

// ---------- generations, trace ----------

// A folder load or a view switch: older requests are dropped, the queue emptied.
export function newThumbnailGeneration() {
  thumbs.generation += 1;
  thumbs.queue = [];
  return thumbs.generation;
}

export function startThumbnailTrace() {
  thumbs.trace = {generation: thumbs.generation, memoryHits: 0, diskHits: 0, shellHits: 0, generated: 0,
                  cacheMisses: 0, failures: 0, completed: 0, completedLogged: false};
  thumbs.renderStartedAt = performance.now();
}

// A card shown from memory on entering the screen counts by the tier its image came from.
export function countMemoryShow(source) {
  const trace = traceOf(thumbs.generation);
  if (!trace) return;
  if (source.tier === 'disk-cache') trace.diskHits += 1;
  else if (/shell/i.test(source.tier)) trace.shellHits += 1;
  else trace.memoryHits += 1;
}

export function thumbnailWorkBusy({visibleOnly = false} = {}) {
  if (thumbs.manifestActive > 0 || thumbs.active > 0) return true;
  return thumbs.queue.some((entry) => (visibleOnly
    ? entry.button && entry.priority <= 1 && ownerVisible(entry.owner) : entry.owner === 'seek'));
}

export function checkTraceCompletion() {
  const trace = traceOf(thumbs.generation);
  if (!trace || trace.completedLogged) return;
  if (thumbs.manifestActive > 0 || thumbs.active > 0 || thumbs.queue.some((entry) => entry.owner === 'seek')) return;
  trace.completedLogged = true;
  log(`SEEK Thumbnail Trace > Visible batch complete: ${trace.completed} generated/cache requests; ` +
      `memory ${trace.memoryHits}, disk ${trace.diskHits}, desktop thumbnails ${trace.shellHits}, ` +
      `generated ${trace.generated}, cache miss ${trace.cacheMisses}, failed ${trace.failures}.`);
  logCpu('visible batch complete');
}

// The process's CPU and memory, when this build can tell them; silent otherwise.
export async function logCpu(reason) {
  let answer;
  try {
    answer = await services().invoke('get_process_cpu_usage', {});
  } catch {
    return;
  }
  const cpu = answer?.cpuPercent ?? answer?.cpu_percent;
  if (typeof cpu !== 'number' || !Number.isFinite(cpu)) return;
  const memory = answer?.memoryMb ?? answer?.memory_mb;
  const ram = typeof memory === 'number' && Number.isFinite(memory) ? `, RAM ${Math.round(memory)} MB` : '';
  log(`SEEK Thumbnail Trace > App CPU ${cpu.toFixed(1)}%${ram} (${reason}).`);
}

// ---------- verification of cached thumbnails ----------

/**
 * Schedules a background check that the cached thumbnails of these cards still match their files.
 * @param {Iterable<HTMLElement>} cards elements with `data-image-path`.
 */
export function scheduleVerification(cards) {
  let added = false;
  for (const card of cards) {
    const path = card?.dataset?.imagePath;
    if (!path || isDataUrl(path)) continue;
    thumbs.verifyPending.set(keyOf(path), {imagePath: path, button: card, generation: thumbs.generation});
    added = true;
  }
  if (added) restartVerificationWait(VERIFY_DELAY_MS);
}

function restartVerificationWait(ms) {
  if (thumbs.verifyTimer !== null) window.clearTimeout(thumbs.verifyTimer);
  const generation = thumbs.generation;
  thumbs.verifyTimer = window.setTimeout(() => {
    thumbs.verifyTimer = null;
    startVerification(generation);
  }, ms);
}

// The user's turn: a running check stops at its next batch and the wait starts again.
export function noteThumbnailUserActivity(restart = false) {
  thumbs.lastActivityAt = performance.now();
  if (!restart) return;
  thumbs.verifyRunId += 1;
  if (thumbs.verifyPending.size > 0) restartVerificationWait(VERIFY_ACTIVITY_DELAY_MS);
}

function verificationAbandoned(generation) {
  return generation !== thumbs.generation || !ownerVisible('seek');
}

function startVerification(generation) {
  if (verificationAbandoned(generation)) return;
  const userActive = performance.now() - thumbs.lastActivityAt < VERIFY_QUIET_MS;
  if (backupRunning() || thumbnailWorkBusy({visibleOnly: true}) || userActive) {
    thumbs.verifyTimer = window.setTimeout(() => {
      thumbs.verifyTimer = null;
      startVerification(generation);
    }, VERIFY_RETRY_MS);
    return;
  }
  runVerification(generation);
}

async function runVerification(generation) {
  thumbs.verifyRunId += 1;
  const runId = thumbs.verifyRunId;
  const entries = [...thumbs.verifyPending.entries()].filter(([, entry]) => entry.generation === generation);
  for (const [key] of entries) thumbs.verifyPending.delete(key);
  let valid = 0;
  let stale = 0;
  let checked = 0;
  const putBack = (from) => {
    for (const [key, entry] of entries.slice(from)) {
      if (!thumbs.verifyPending.has(key)) thumbs.verifyPending.set(key, entry);
    }
  };
  const stopped = () => runId !== thumbs.verifyRunId || generation !== thumbs.generation || backupRunning();
  for (let i = 0; i < entries.length; i += VERIFY_BATCH) {
    if (stopped()) {
      putBack(i);
      if (generation === thumbs.generation) restartVerificationWait(VERIFY_ACTIVITY_DELAY_MS);
      return;
    }
    const batch = entries.slice(i, i + VERIFY_BATCH);
    let answer = [];
    try {
      answer = await services().invoke('analyzer_thumbnail_manifest',
                                       {request: {paths: batch.map(([, entry]) => entry.imagePath)}});
    } catch {
      answer = [];
    }
    const fresh = new Set((Array.isArray(answer) ? answer : [])
        .filter((entry) => (entry?.cache_path ?? entry?.cachePath))
        .map((entry) => keyOf(entry?.source_path ?? entry?.sourcePath ?? '')));
    const requeued = [];
    for (const [key, entry] of batch) {
      checked += 1;
      if (fresh.has(key)) {
        valid += 1;
        continue;
      }
      stale += 1;
      // Only an image taken from the cache is outdated; a card not made yet is merely missing, and
      // an image sent inline (a small GIF) has no cache entry to be checked.
      const held = thumbs.cache.get(key);
      thumbs.cache.delete(key);
      if (!held || isDataUrl(held.src) || held.tier === 'source') continue;
      thumbs.stale.add(key);
      if (entry.button?.isConnected && entry.generation === thumbs.generation &&
          entry.button.querySelector('img')) {
        requeued.push(entry.button);
      }
    }
    // A card showing an outdated image asks again at once: that request makes the new one.
    for (const card of requeued) {
      clearMark(card);
      queueCard(card, 1);
    }
    if (requeued.length > 0) pumpThumbnailQueue();
    if (i + VERIFY_BATCH < entries.length) {
      await new Promise((resolve) => thumbnailTimer('seek', resolve, VERIFY_PAUSE_MS));
    }
  }
  log(`SEEK Thumbnail Trace > Background fingerprint verification complete: ${valid} valid, ${stale} ` +
      `stale/missing (${checked} checked in throttled batches).`);
}

// ---------- closing ----------

/**
 * Forgets everything of a closed page: queue, verification, timers, decoded images of the page's
 * own owners. The memory cache stays warm for the next opening.
 */
export function resetThumbnails() {
  newThumbnailGeneration();
  thumbs.verifyRunId += 1;
  thumbs.verifyPending.clear();
  if (thumbs.verifyTimer !== null) window.clearTimeout(thumbs.verifyTimer);
  thumbs.verifyTimer = null;
  if (thumbs.budgetTimer !== null) window.clearTimeout(thumbs.budgetTimer);
  thumbs.budgetTimer = null;
  for (const owner of OWNERS) clearThumbnailTimers(owner);
  for (const [img, entry] of [...thumbs.decoded.entries()]) {
    if (!img.isConnected || entry.owner !== 'finder') forgetDecoded(img);
  }
  thumbs.trace = null;
}
