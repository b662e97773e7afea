// SEEK: the panels' thumbnail view. One card per row present on a side (the ".." card first below the
// task root), built in idle-time batches; cards near the screen ask the thumbnail pipeline for their
// image, the rest wait for their observer. Folders show a folder icon, other files an extension badge
// until (and unless) an image arrives. Names reach the cards as text and attributes only.
import {analyzer, isLargeFolder, selectionClassesFor} from './seek_state.js';
import {fullPath, sideExists, sizeText} from './seek_rows.js';
import {
  checkTraceCompletion, clearThumbnailTimers, countMemoryShow, logCpu, lookupThumbnailManifest,
  newThumbnailGeneration, pumpThumbnailQueue, queueCard, queueWithoutElement, releaseImage, releaseThumbnails,
  scheduleVerification, setThumbnailReobserver, settings, startThumbnailTrace, thumbnailTimer, thumbs, unqueueCard,
} from './seek_thumbnails.js';
import {cardLimit, extensionOf, fitName, isImageName, releaseThresholdBytes} from './thumbnail_rules.js';

const SIDES = ['source', 'destination'];
const SIDE_LABEL = {source: 'SRC', destination: 'DST'};
const BACK_INDEX = -1;

const view = {
  observers: {source: null, destination: null},
  rows: {source: null, destination: null},  // the rows array each grid was built from
  idle: new Set(),  // pending idle callbacks and fallback timers: [kind, id]
  frames: new Set(),
  pregenerating: false,
  measure: null,
};

const byId = (id) => document.getElementById(id);
const log = (line) => analyzer.services.appendConsoleLog(line);

function viewOf(side) {
  return byId(side === 'source' ? 'analyzer-src-view' : 'analyzer-dst-view');
}

function wrapOf(side) {
  return analyzer.page?.querySelector(`.analyzer-table-wrap[data-side="${side}"]`) ?? null;
}

// The scrolling box the cards sit in: the table wrap, or the view when the wrap is not displayed.
function scrollRoot(side) {
  const wrap = wrapOf(side);
  if (wrap && wrap.getClientRects().length > 0) return wrap;
  return viewOf(side);
}

export function thumbnailViewKey() {
  return `${analyzer.taskIndex}|${String(analyzer.relPath).replace(/\\/g, '/')}`;
}

function onIdle(callback) {
  const entry = [];
  const run = () => {
    view.idle.delete(entry);
    callback();
  };
  if (typeof window.requestIdleCallback === 'function') entry.push('idle', window.requestIdleCallback(run, {timeout: 120}));
  else entry.push('timer', window.setTimeout(run, 16));
  view.idle.add(entry);
}

function onFrame(callback) {
  const id = window.requestAnimationFrame(() => {
    view.frames.delete(id);
    callback();
  });
  view.frames.add(id);
}

function cancelScheduled() {
  for (const [kind, id] of view.idle) {
    if (kind === 'idle') window.cancelIdleCallback(id);
    else window.clearTimeout(id);
  }
  view.idle.clear();
  for (const id of view.frames) window.cancelAnimationFrame(id);
  view.frames.clear();
}

// ---------- cards ----------

function rootFontPx() {
  const value = parseFloat(getComputedStyle(document.documentElement).fontSize);
  return Number.isFinite(value) && value > 0 ? value : 16;
}

// Measures names in the card font; built once per render.
function nameMeasurer() {
  const style = getComputedStyle(document.documentElement);
  const root = rootFontPx();
  const width = parseFloat(style.getPropertyValue('--seek-thumbnail-width'));
  const lineWidth = Math.max(20, (Number.isFinite(width) && width > 0 ? width : 128) - 2 * 0.42 * root);
  const scale = parseFloat(style.getPropertyValue('--file-name-font-scale'));
  const family = style.getPropertyValue('--font-family').trim() || "'Inter', sans-serif";
  const context = document.createElement('canvas').getContext('2d');
  if (context) context.font = `400 ${root * (Number.isFinite(scale) && scale > 0 ? scale : 1)}px ${family}`;
  const measure = (text) => (context ? context.measureText(text).width : text.length * root * 0.6);
  return (name) => fitName(name, lineWidth, measure);
}

function placeholder(row, index) {
  if (index === BACK_INDEX || row.item_type === 'DIR') {
    const icon = document.createElement('i');
    icon.className = 'analyzer-thumb-folder fa-solid fa-folder';
    return icon;
  }
  const ext = extensionOf(row.name);
  if (ext !== '') {
    const badge = document.createElement('span');
    badge.className = 'analyzer-thumb-ext';
    badge.textContent = [...ext].slice(0, 5).join('');
    return badge;
  }
  const icon = document.createElement('i');
  icon.className = 'analyzer-thumb-file fa-regular fa-file';
  return icon;
}

function buildCard(row, index, side, fit) {
  const card = document.createElement('button');
  card.type = 'button';
  card.className = 'analyzer-item-card';
  card.dataset.index = String(index);
  card.dataset.side = side;
  const name = index === BACK_INDEX ? '..' : String(row.name ?? '');
  card.title = name;
  card.draggable = index !== BACK_INDEX;
  for (const cls of selectionClassesFor(index, side)) card.classList.add(cls);
  const preview = document.createElement('div');
  preview.className = 'analyzer-thumb-preview';
  preview.appendChild(placeholder(row, index));
  const label = document.createElement('div');
  label.className = 'analyzer-thumb-name';
  label.textContent = index === BACK_INDEX ? '..' : fit(name);
  const meta = document.createElement('div');
  meta.className = 'analyzer-thumb-meta';
  meta.textContent = index === BACK_INDEX ? '' : sizeText(row, side);
  card.append(preview, label, meta);
  if (index !== BACK_INDEX && row.item_type !== 'DIR' && isImageName(row.name)) {
    card.dataset.imagePath = fullPath(side, analyzer.relPath, row.name);
  }
  return card;
}

function imageCards(cards) {
  return cards.filter((card) => card.dataset.imagePath);
}

// ---------- observing and queueing ----------

function disconnect(side) {
  view.observers[side]?.disconnect();
  view.observers[side] = null;
}

function onCardsSeen(entries) {
  let queued = false;
  const threshold = releaseThresholdBytes(settings(), analyzer.services.thumbnailMemoryBudgetMb ?? null);
  for (const entry of entries) {
    const card = entry.target;
    if (entry.isIntersecting) {
      if (card.dataset.thumbQueued === '1') continue;
      const source = queueCard(card, 1);
      if (source) countMemoryShow(source);
      else queued = true;
      continue;
    }
    // A card scrolled past before its turn gives its place to the cards now on screen.
    if (unqueueCard(card)) continue;
    if (thumbs.decodedBytes >= threshold) {
      const img = card.querySelector('.analyzer-thumb-preview img');
      if (img) releaseImage(img);
    }
  }
  if (queued) pumpThumbnailQueue();
}

function observerFor(side) {
  if (view.observers[side]) return view.observers[side];
  if (typeof window.IntersectionObserver !== 'function') return null;
  const margin = Math.floor(settings().seekViewportMarginPx);
  view.observers[side] = new IntersectionObserver(onCardsSeen, {
    root: scrollRoot(side), rootMargin: `${margin}px 100px ${margin}px 100px`, threshold: 0.01,
  });
  return view.observers[side];
}

function observeCards(side, cards) {
  const observer = observerFor(side);
  const images = imageCards(cards).filter((card) => !card.querySelector('.analyzer-thumb-preview img'));
  if (observer) {
    for (const card of images) observer.observe(card);
    return;
  }
  // Without an observer facility every card counts as entering.
  onCardsSeen(images.map((card) => ({target: card, isIntersecting: true})));
}

function reobserve(card) {
  const side = card.dataset.side;
  if (SIDES.includes(side)) view.observers[side]?.observe(card);
}

// Cards still waiting for their frame to be queued would make an empty batch look complete.
function checkWhenQueued() {
  if (view.frames.size === 0) checkTraceCompletion();
}

// `then` runs once the cards are queued.
function queueVisibleCards(side, then = null) {
  onFrame(() => {
    const grid = viewOf(side)?.querySelector('.analyzer-thumb-grid');
    const root = scrollRoot(side);
    if (!grid || !root) return;
    const margin = settings().seekViewportMarginPx;
    const box = root.getBoundingClientRect();
    for (const card of grid.querySelectorAll('.analyzer-item-card[data-image-path]')) {
      if (card.dataset.thumbQueued === '1') continue;
      const rect = card.getBoundingClientRect();
      if (rect.bottom < box.top - margin || rect.top > box.bottom + margin ||
          rect.right < box.left - margin || rect.left > box.right + margin) continue;
      queueCard(card, 0);
    }
    pumpThumbnailQueue();
    then?.();
  });
}

// ---------- rendering ----------

function cardRows(side) {
  const present = [];
  analyzer.rows.forEach((row, index) => {
    if (sideExists(row, side)) present.push({row, index});
  });
  const limit = cardLimit(settings(), present.length, isLargeFolder());
  return present.slice(0, limit);
}

export function renderThumbnailView(side) {
  const element = viewOf(side);
  if (!element) return;
  if (analyzer.hiddenPanels.has(side)) {
    disconnect(side);
    element.replaceChildren();
    delete element.dataset.viewKey;
    view.rows[side] = null;
    element.hidden = true;
    return;
  }
  if (analyzer.viewMode !== 'thumbnail') {
    element.hidden = true;
    disconnect(side);
    return;
  }
  element.hidden = false;
  const key = thumbnailViewKey();
  const existing = element.querySelector('.analyzer-thumb-grid');
  if (existing && element.dataset.viewKey === key && view.rows[side] === analyzer.rows) {
    // Requests of the cards still waiting went with the older generation: they may ask again.
    for (const card of existing.querySelectorAll('.analyzer-item-card[data-thumb-queued]')) {
      if (card.querySelector('.analyzer-thumb-preview img')) continue;
      delete card.dataset.thumbQueued;
      delete card.dataset.thumbPath;
    }
    queueVisibleCards(side);
    observeCards(side, [...existing.children]);
    scheduleVerification(imageCards([...existing.children]));
    log(`SEEK Thumbnail Trace > ${SIDE_LABEL[side]} warm view restored from RAM.`);
    return;
  }
  disconnect(side);
  element.replaceChildren();
  const generation = thumbs.generation;
  const s = settings();
  const fit = nameMeasurer();
  const rows = cardRows(side);
  if (analyzer.relPath !== '') rows.unshift({row: {name: '..', item_type: 'DIR'}, index: BACK_INDEX});
  const grid = document.createElement('div');
  grid.className = 'analyzer-thumb-grid';
  const initial = Math.max(12, Math.floor(s.thumbnailInitialCards));
  const batch = Math.max(12, Math.floor(s.thumbnailBatchCards));
  const first = rows.slice(0, initial).map(({row, index}) => buildCard(row, index, side, fit));
  grid.append(...first);
  element.appendChild(grid);
  element.dataset.viewKey = key;
  view.rows[side] = analyzer.rows;

  const current = () => generation === thumbs.generation && analyzer.viewMode === 'thumbnail' && grid.isConnected;
  let next = initial;
  const appendBatch = () => {
    if (!current()) return;
    const cards = rows.slice(next, next + batch).map(({row, index}) => buildCard(row, index, side, fit));
    next += batch;
    grid.append(...cards);
    lookupThumbnailManifest(imageCards(cards)).then(() => {
      if (!current()) return;
      observeCards(side, cards);
      scheduleVerification(imageCards(cards));
    });
    if (next < rows.length) onIdle(appendBatch);
  };
  if (next < rows.length) onIdle(appendBatch);

  const startedAt = performance.now();
  const images = imageCards(first);
  lookupThumbnailManifest(images).then((hits) => {
    if (generation !== thumbs.generation || !element.isConnected) return;
    log(`SEEK Thumbnail Trace > ${SIDE_LABEL[side]} local manifest ready: ${hits}/${images.length} warm hit(s) ` +
        `in ${Math.round(performance.now() - startedAt)} ms.`);
    // The batch can only be complete once its visible cards are queued.
    queueVisibleCards(side, () => thumbnailTimer('seek', checkWhenQueued, 50));
    observeCards(side, first);
    scheduleVerification(images);
  });
}

// Both panels, after a folder load or a render of the rows in thumbnail view.
export function renderThumbnailViews() {
  if (analyzer.viewMode === 'thumbnail' && (!thumbs.trace || thumbs.trace.generation !== thumbs.generation)) {
    startThumbnailTrace();
  }
  for (const side of SIDES) renderThumbnailView(side);
}

// A folder load: a grid of another folder drops its images and goes; older requests are void.
export function thumbnailFolderLoad() {
  const key = thumbnailViewKey();
  const other = SIDES.some((side) => {
    const element = viewOf(side);
    return element?.dataset.viewKey !== undefined && element.dataset.viewKey !== key;
  });
  if (other) {
    releaseThumbnails('seek');
    for (const side of SIDES) {
      disconnect(side);
      const element = viewOf(side);
      element?.replaceChildren();
      if (element) delete element.dataset.viewKey;
      view.rows[side] = null;
    }
  }
  cancelScheduled();
  newThumbnailGeneration();
}

function shownCardCount(side) {
  if (analyzer.hiddenPanels.has(side)) return 0;
  return cardRows(side).length + (analyzer.relPath !== '' ? 1 : 0);
}

// The thumbnail button: both views, with the trace of what the first screen costs.
export function switchToThumbnailView() {
  const startedAt = performance.now();
  startThumbnailTrace();
  const generation = thumbs.generation;
  log('SEEK Thumbnail Trace > Click Thumbnail View button.');
  logCpu('click');
  log(`SEEK Thumbnail Trace > Execute folder list: SRC ${shownCardCount('source')}, ` +
      `DST ${shownCardCount('destination')} item(s).`);
  if (isLargeFolder()) {
    const cap = Math.max(48, Math.floor(settings().largeFolderThumbnailCardLimit));
    log(`SEEK large-folder safe mode: ${analyzer.rows.length} total item(s); Thumbnail View caps foreground ` +
        `cards at ${cap} per panel and uses fewer workers to keep UI responsive.`);
  }
  for (const side of SIDES) renderThumbnailView(side);
  onFrame(() => {
    if (generation !== thumbs.generation || analyzer.viewMode !== 'thumbnail') return;
    const cards = SIDES.filter((side) => !viewOf(side)?.hidden)
        .reduce((sum, side) => sum + (viewOf(side)?.querySelectorAll('.analyzer-item-card').length ?? 0), 0);
    log(`SEEK thumbnail viewport ready: ${cards} initial card(s) in ${Math.round(performance.now() - startedAt)} ms.`);
    log('SEEK Thumbnail Trace > Queue visible thumbnails; memory cache is checked before persistent cache/generation.');
    thumbnailTimer('seek', checkWhenQueued, 250);
  });
}

// After a background index pass in thumbnail view: the first images of the folder, made ahead.
export function pregenerateThumbnails() {
  if (view.pregenerating || analyzer.viewMode !== 'thumbnail') return;
  view.pregenerating = true;
  try {
    let queued = 0;
    for (const row of analyzer.rows) {
      if (queued >= 20) break;
      if (row.item_type === 'DIR' || !sideExists(row, 'source') || !isImageName(row.name)) continue;
      if (queueWithoutElement(fullPath('source', analyzer.relPath, row.name))) queued += 1;
    }
    if (queued > 0) pumpThumbnailQueue();
  } finally {
    view.pregenerating = false;
  }
}

// Fresh sizes of the same rows: the cards keep their images and take the new size texts.
export function refreshCardSizes() {
  for (const side of SIDES) {
    const grid = viewOf(side)?.querySelector('.analyzer-thumb-grid');
    if (!grid) continue;
    for (const card of grid.children) {
      const index = Number(card.dataset.index);
      const row = analyzer.rows[index];
      if (index < 0 || !row) continue;
      const meta = card.querySelector('.analyzer-thumb-meta');
      if (meta) meta.textContent = sizeText(row, side);
    }
    if (view.rows[side] !== null) view.rows[side] = analyzer.rows;
  }
}

export function initThumbnailView() {
  setThumbnailReobserver('seek', reobserve);
}

// The page closed: no observer, idle batch, frame or timer of the views outlives it.
export function resetThumbnailViews() {
  for (const side of SIDES) {
    disconnect(side);
    view.rows[side] = null;
  }
  cancelScheduled();
  clearThumbnailTimers('seek');
}
