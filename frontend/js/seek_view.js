// SEEK: one task's Source and Destination side by side, one folder level at a time. This module
// holds the page's state record (shared with the search, actions and background modules), opens a
// task, loads a folder from both sides, merges and sorts the rows, keeps recent folders in memory,
// renders the list (progressively, or as virtual rows for very large folders), the breadcrumb with
// the index health dot, the view and panel switches and the slow-side mark.
import {errorText} from './format.js';
import {SEEK_HIDDEN_PANELS_KEY, SEEK_VIEW_MODE_KEY} from './profile_form.js';
import {
  applyPendingSearchFocus, bindSearchControls, clearSearch, clearSearchState, hideSearchPopup, initSearch,
  resetSearch,
} from './seek_search.js';
import {
  bindRowEvents, clearSelection, handleSeekKey, hideContextMenu, initActions, relabelContextMenu,
  selectionClassesFor,
} from './seek_actions.js';
import {forgetBackgroundFolder, scheduleBackgroundIndex, trackInteractions} from './seek_background.js';
import {
  initThumbnailView, refreshCardSizes, renderThumbnailView, renderThumbnailViews, resetThumbnailViews,
  switchToThumbnailView, thumbnailFolderLoad,
} from './seek_thumbnail_view.js';
import {newThumbnailGeneration, resetThumbnails} from './seek_thumbnails.js';

const SIDES = ['source', 'destination'];
const SLOW_LOAD_MS = 600;
const IMAGE_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'svg', 'ico', 'heic', 'heif', 'raw']);
const DOCUMENT_EXTENSIONS = new Set(['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'txt', 'md', 'csv', 'rtf']);
const VIDEO_EXTENSIONS = new Set(['mp4', 'mov', 'avi', 'mkv', 'webm', 'm4v', 'flv', 'wmv']);
const AUDIO_EXTENSIONS = new Set(['mp3', 'wav', 'm4a', 'ogg', 'flac', 'aac', 'wma']);
const NAME_COLLATOR = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});

export const analyzer = {
  services: null,
  pages: null,
  page: null,  // the injected page root while SEEK is open
  taskIndex: 0,
  relPath: '',
  displayedRelPath: '',
  sourcePath: '',
  destinationPath: '',
  sortColumn: 'name',
  sortAscending: true,
  rows: [],
  sideRows: {source: [], destination: []},
  sideReady: {source: false, destination: false},
  sourceTotal: 0,
  destinationTotal: 0,
  indexedMetricsReady: false,
  viewMode: 'list',
  hiddenPanels: new Set(),
  lastRenderLogKey: '',
  rowRenderGeneration: 0,
  virtualRowRenderFrame: null,
  browserRequestId: 0,
  folderResultCache: new Map(),
  indexHealth: {status: 'stale', detail: 'Index status has not been checked.'},
  sideLoadTimings: {source: 0, destination: 0},
  slowPanelSide: null,
  scrollEcho: null,  // the wrap whose scroll was set by the other one
};

const byId = (id) => document.getElementById(id);
const t = (key, values) => analyzer.services.t(key, values);
const log = (line) => analyzer.services.appendConsoleLog(line);

export function seekParam(key, fallback, minimum = 0) {
  const value = Number(analyzer.services?.appParams?.seek?.[key]);
  const chosen = Number.isFinite(value) && value > 0 ? value : fallback;
  return Math.max(minimum, chosen);
}

export function largeFolderSize() {
  return seekParam('largeFolderThreshold', 10000, 1000);
}

export function isLargeFolder(rowCount = analyzer.rows.length) {
  return rowCount >= largeFolderSize();
}

export function analyzerModal() {
  return analyzer.page?.querySelector('#analyzer-modal') ?? null;
}

export function analyzerShown() {
  const modal = analyzerModal();
  return Boolean(modal && !modal.hidden && modal.isConnected);
}

export function currentConfig() {
  return analyzer.services.collectBackupConfig();
}

function readStoredViewMode() {
  try {
    return window.localStorage.getItem(SEEK_VIEW_MODE_KEY) === 'thumbnail' ? 'thumbnail' : 'list';
  } catch {
    return 'list';
  }
}

function readStoredHiddenPanels() {
  try {
    const parsed = JSON.parse(window.localStorage.getItem(SEEK_HIDDEN_PANELS_KEY) ?? '[]');
    return new Set(Array.isArray(parsed) ? parsed.filter((s) => SIDES.includes(s)) : []);
  } catch {
    return new Set();
  }
}

function storeViewState() {
  try {
    window.localStorage.setItem(SEEK_VIEW_MODE_KEY, analyzer.viewMode);
    window.localStorage.setItem(SEEK_HIDDEN_PANELS_KEY, JSON.stringify([...analyzer.hiddenPanels]));
  } catch {
    // storage refused: the choice lasts for this page only
  }
}

// ---------- rows: sizes, merge, sort ----------

export function sideExists(row, side) {
  return side === 'source' ? Boolean(row?.source_exists) : Boolean(row?.destination_exists);
}

export function sizeKnown(row, side) {
  const flag = row?.[`${side}_size_known`];
  if (typeof flag === 'boolean') return flag;
  return row?.item_type !== 'DIR';
}

export function sizeText(row, side) {
  return sizeKnown(row, side) ? analyzer.services.formatBytes(row?.[`${side}_size`] ?? 0) : '…';
}

export function percentText(row, side) {
  const value = Number(row?.[`${side}_percent`] ?? 0);
  return `${(Number.isFinite(value) ? value : 0).toFixed(1)}%`;
}

function absentSide(row, side) {
  return {...row, [`${side}_exists`]: false, [`${side}_size`]: 0, [`${side}_size_known`]: false,
          [`${side}_modified_minute`]: 0, [`${side}_percent`]: 0};
}

export function mergeSides(sourceRows, destinationRows) {
  const src = Array.isArray(sourceRows) ? sourceRows : [];
  const dst = Array.isArray(destinationRows) ? destinationRows : [];
  if (src.length === 0 && dst.length === 0) return [];
  if (dst.length === 0) return src.map((row) => absentSide(row, 'destination'));
  if (src.length === 0) return dst.map((row) => absentSide(row, 'source'));
  const byName = new Map(dst.map((row) => [row.name, row]));
  const merged = [];
  const seen = new Set();
  for (const row of src) {
    seen.add(row.name);
    const other = byName.get(row.name);
    if (!other) {
      merged.push(absentSide(row, 'destination'));
      continue;
    }
    const both = {...row, source_exists: true, destination_exists: true,
                  item_type: row.item_type || 'FILE'};
    for (const key of ['size', 'size_known', 'modified_minute', 'percent']) {
      both[`destination_${key}`] = other[`destination_${key}`];
    }
    const bothKnown = sizeKnown(both, 'source') && sizeKnown(both, 'destination');
    if (both.item_type === 'DIR' && !bothKnown) both.status = 'FOLDER';
    else if (Number(both.source_size ?? 0) !== Number(both.destination_size ?? 0) ||
             Number(both.source_modified_minute ?? 0) !== Number(both.destination_modified_minute ?? 0)) {
      both.status = 'CHANGED';
    } else both.status = 'MATCH';
    merged.push(both);
  }
  for (const row of dst) {
    if (!seen.has(row.name)) merged.push(absentSide(row, 'source'));
  }
  return merged;
}

function rowSortSize(row) {
  const source = Number(row.source_size);
  return source > 0 ? source : Number(row.destination_size) || 0;
}

export function sortRows(rows, column = analyzer.sortColumn, ascending = analyzer.sortAscending) {
  const byName = (a, b) => NAME_COLLATOR.compare(String(a.name), String(b.name));
  if (column === 'size' || column === 'percent') {
    rows.sort((a, b) => {
      const order = rowSortSize(a) - rowSortSize(b) || byName(a, b);
      return ascending ? order : -order;
    });
  } else {
    rows.sort((a, b) => {
      const folders = (b.item_type === 'DIR') - (a.item_type === 'DIR');
      if (folders !== 0) return folders;
      return ascending ? byName(a, b) : -byName(a, b);
    });
  }
  return rows;
}

function allSizesKnown(rows) {
  return rows.every((row) => SIDES.every((side) => !sideExists(row, side) || sizeKnown(row, side)));
}

// ---------- folder memory cache ----------

function taskPaths(taskIndex) {
  const task = currentConfig()?.backupPaths?.[taskIndex];
  return {source: task?.source ?? '', destination: task?.destination ?? ''};
}

export function folderCacheKey(taskIndex, relPath) {
  const {source, destination} = taskPaths(taskIndex);
  return `${taskIndex}|${source}|${destination}|${relPath}`;
}

const deepCopy = (value) => JSON.parse(JSON.stringify(value));

export function storeFolderResult(result) {
  const taskIndex = Number(result?.task_index ?? result?.taskIndex ?? analyzer.taskIndex);
  const relPath = result?.current_rel_path ?? result?.currentRelPath ?? '';
  const key = folderCacheKey(taskIndex, relPath);
  const cache = analyzer.folderResultCache;
  cache.delete(key);
  if ((result?.rows?.length ?? 0) >= largeFolderSize()) return;
  cache.set(key, deepCopy(result));
  const limit = seekParam('folderMemoryCacheEntries', 32, 4);
  while (cache.size > limit) cache.delete(cache.keys().next().value);
}

function lookupFolderResult(key) {
  const cache = analyzer.folderResultCache;
  if (!cache.has(key)) return null;
  const entry = cache.get(key);
  cache.delete(key);
  cache.set(key, entry);
  return deepCopy(entry);
}

export function dropCurrentFolderFromCache() {
  analyzer.folderResultCache.delete(folderCacheKey(analyzer.taskIndex, analyzer.relPath));
}

// ---------- opening a task and loading folders ----------

export function openAnalyzerTask(taskIndex) {
  analyzer.taskIndex = taskIndex;
  analyzer.relPath = '';
  analyzer.displayedRelPath = '';
  analyzer.viewMode = 'list';
  analyzer.hiddenPanels = new Set();
  storeViewState();
  clearSearchState();
  hideSearchPopup(true, true);
  analyzer.pages.hideTaskPicker();
  setIndexHealth('updating', 'Checking index status…');
  refreshIndexHealth();
  runSideBenchmark(taskIndex);
  loadAnalyzerFolder();
}

async function runSideBenchmark(taskIndex) {
  let answer;
  try {
    answer = await analyzer.services.invoke('benchmark_seek_read_speed', {config: currentConfig(), taskIndex});
  } catch {
    return;
  }
  if (taskIndex !== analyzer.taskIndex || !answer?.sourceSampled || !answer?.destinationSampled) return;
  const rate = (value) => Math.max(0, Number(value) || 0);
  const source = rate(answer.sourceBytesPerSecond);
  const destination = rate(answer.destinationBytesPerSecond);
  if (source <= 0 || destination <= 0) return;
  clearSlowMark();
  if (source < destination) markSlow('source');
  else if (destination < source) markSlow('destination');
}

function setHeaders() {
  const {formatBytes} = analyzer.services;
  const src = byId('analyzer-src-status');
  const dst = byId('analyzer-dst-status');
  if (src) src.textContent = `SRC: ${formatBytes(analyzer.sourceTotal)}`;
  if (dst) dst.textContent = `DST: ${formatBytes(analyzer.destinationTotal)}`;
}

function measureLoad(startedAt) {
  const elapsed = performance.now() - startedAt;
  const visible = SIDES.filter((side) => !analyzer.hiddenPanels.has(side));
  if (visible.length === 1) {
    analyzer.sideLoadTimings[visible[0]] = elapsed;
    if (elapsed > SLOW_LOAD_MS) markSlow(visible[0]);
  }
}

function logRendered() {
  const key = `${analyzer.taskIndex}|${analyzer.relPath}|${analyzer.rows.length}|` +
      `${analyzer.sourceTotal}|${analyzer.destinationTotal}`;
  if (key === analyzer.lastRenderLogKey) return;
  analyzer.lastRenderLogKey = key;
  log(`SRC DST Compare and RECOVERY success: ${analyzer.rows.length} item(s).`);
}

function analyzerRequest(side) {
  return {config: currentConfig(), taskIndex: analyzer.taskIndex, relPath: analyzer.relPath,
          sortColumn: analyzer.sortColumn, sortAscending: analyzer.sortAscending, side};
}

export async function loadAnalyzerFolder() {
  const startedAt = performance.now();
  analyzer.browserRequestId += 1;
  const requestId = analyzer.browserRequestId;
  const modal = analyzerModal();
  modal?.classList.add('is-navigating');
  thumbnailFolderLoad();
  analyzer.rowRenderGeneration += 1;
  analyzer.indexedMetricsReady = false;
  clearSlowMark();

  const cached = lookupFolderResult(folderCacheKey(analyzer.taskIndex, analyzer.relPath));
  if (cached) {
    showAnalyzerResult(cached, true);
    measureLoad(startedAt);
    log(`SEEK memory-cached folder displayed in ${Math.round(performance.now() - startedAt)} ms.`);
    modal?.classList.remove('is-navigating');
    return;
  }

  analyzer.rows = [];
  analyzer.sideRows = {source: [], destination: []};
  analyzer.sideReady = {source: false, destination: false};
  clearSelection();
  analyzer.sourceTotal = 0;
  analyzer.destinationTotal = 0;
  if (modal) modal.hidden = false;
  updateSwitches();
  renderBreadcrumb();
  setHeaders();
  byId('analyzer-src-body')?.replaceChildren();
  byId('analyzer-dst-body')?.replaceChildren();

  const requestedPath = analyzer.relPath;
  const current = () => requestId === analyzer.browserRequestId;
  const load = async (side) => {
    let result;
    try {
      result = await analyzer.services.invoke('analyze_space_indexed', {request: analyzerRequest(side)});
    } catch (error) {
      if (!current()) return;
      log(`SEEK ${side} load error: ${errorText(error)}`);
      analyzer.sideReady[side] = true;
      return;
    }
    if (!current()) return;
    analyzer.displayedRelPath = requestedPath;
    if (typeof result?.source === 'string') analyzer.sourcePath = result.source;
    if (typeof result?.destination === 'string') analyzer.destinationPath = result.destination;
    analyzer.sideRows[side] = Array.isArray(result?.rows) ? result.rows : [];
    analyzer.sideReady[side] = true;
    if (side === 'source') analyzer.sourceTotal = Number(result?.source_total ?? 0);
    else analyzer.destinationTotal = Number(result?.destination_total ?? 0);
    setHeaders();
    const other = side === 'source' ? 'destination' : 'source';
    if (analyzer.sideReady[other]) {
      analyzer.rows = sortRows(mergeSides(analyzer.sideRows.source, analyzer.sideRows.destination));
      renderRows(true);
    } else {
      // The first side shows at once; the other panel stays empty until its own reply.
      analyzer.rows = sortRows(side === 'source' ? mergeSides(analyzer.sideRows.source, [])
                                                 : mergeSides([], analyzer.sideRows.destination));
      renderRows(true, side);
    }
  };
  await Promise.all([load('source'), load('destination')]);
  if (!current()) return;
  analyzer.displayedRelPath = requestedPath;
  analyzer.rows = sortRows(mergeSides(analyzer.sideRows.source, analyzer.sideRows.destination));
  analyzer.indexedMetricsReady = allSizesKnown(analyzer.rows);
  renderRows(true);
  relabelContextMenu();
  applyPendingSearchFocus();
  bindScrollSync();
  logRendered();
  measureLoad(startedAt);
  modal?.classList.remove('is-navigating');
  scheduleBackgroundIndex();
}

export function showAnalyzerResult(result, metricsReady) {
  storeFolderResult(result);
  analyzer.rows = Array.isArray(result?.rows) ? result.rows : [];
  analyzer.taskIndex = Number(result?.task_index ?? result?.taskIndex ?? analyzer.taskIndex);
  const relPath = result?.current_rel_path ?? result?.currentRelPath ?? '';
  analyzer.relPath = relPath;
  analyzer.displayedRelPath = relPath;
  if (typeof result?.source === 'string') analyzer.sourcePath = result.source;
  if (typeof result?.destination === 'string') analyzer.destinationPath = result.destination;
  analyzer.sourceTotal = Number(result?.source_total ?? 0);
  analyzer.destinationTotal = Number(result?.destination_total ?? 0);
  clearSelection();
  analyzer.indexedMetricsReady = Boolean(metricsReady);
  sortRows(analyzer.rows);
  const modal = analyzerModal();
  if (modal) modal.hidden = false;
  updateSwitches();
  renderBreadcrumb();
  setHeaders();
  for (const side of SIDES) {
    if (analyzer.hiddenPanels.has(side)) bodyOf(side)?.replaceChildren();
  }
  for (const wrap of tableWraps()) wrap.scrollTop = 0;
  if (analyzer.hiddenPanels.size < 2) renderRows(true);
  relabelContextMenu();
  applyPendingSearchFocus();
  bindScrollSync();
  logRendered();
  scheduleBackgroundIndex();
}

// Folds a fresh whole result into the rows on screen without a reload.
export function applyIndexedResult(result) {
  const fresh = Array.isArray(result?.rows) ? result.rows : [];
  const shown = new Set(analyzer.rows.map((row) => row.name));
  analyzer.sourceTotal = Number(result?.source_total ?? analyzer.sourceTotal);
  analyzer.destinationTotal = Number(result?.destination_total ?? analyzer.destinationTotal);
  if (fresh.length !== analyzer.rows.length || fresh.some((row) => !shown.has(row.name))) {
    const positions = tableWraps().map((wrap) => wrap.scrollTop);
    analyzer.rows = fresh;
    analyzer.indexedMetricsReady = true;
    setHeaders();
    sortRows(analyzer.rows);
    renderRows(false);
    tableWraps().forEach((wrap, i) => {
      wrap.scrollTop = positions[i] ?? 0;
    });
    return;
  }
  const byName = new Map(fresh.map((row) => [row.name, row]));
  analyzer.rows = analyzer.rows.map((row) => ({...row, ...byName.get(row.name)}));
  analyzer.indexedMetricsReady = true;
  setHeaders();
  if (analyzer.sortColumn === 'size' || analyzer.sortColumn === 'percent') {
    sortRows(analyzer.rows);
    renderRows(false);
    return;
  }
  for (const tr of analyzer.page?.querySelectorAll('tr[data-index]') ?? []) {
    const index = Number(tr.dataset.index);
    const side = tr.dataset.side;
    const row = analyzer.rows[index];
    if (index < 0 || !row || !sideExists(row, side)) continue;
    const cells = tr.children;
    if (cells[1]) {
      cells[1].classList.toggle('analyzer-size-pending', !sizeKnown(row, side));
      cells[1].textContent = sizeText(row, side);
    }
    if (cells[2]) cells[2].textContent = percentText(row, side);
  }
  refreshCardSizes();
}

// ---------- rendering ----------

export function bodyOf(side) {
  return byId(side === 'source' ? 'analyzer-src-body' : 'analyzer-dst-body');
}

export function tableWraps() {
  return [...(analyzer.page?.querySelectorAll('.analyzer-table-wrap') ?? [])];
}

function wrapOf(side) {
  return analyzer.page?.querySelector(`.analyzer-table-wrap[data-side="${side}"]`) ?? null;
}

export function visibleSides() {
  return SIDES.filter((side) => !analyzer.hiddenPanels.has(side));
}

export function typeIcon(row) {
  const icon = document.createElement('i');
  let classes;
  let title;
  if (row.item_type === 'DIR') {
    classes = 'file-folder fa-solid fa-folder';
    title = 'Folder';
  } else if (row.source_is_link === true || row.destination_is_link === true) {
    classes = 'file-other fa-solid fa-link';
    title = 'Link (never followed)';
  } else {
    const name = String(row.name ?? '');
    const dot = name.lastIndexOf('.');
    const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
    if (IMAGE_EXTENSIONS.has(ext)) [classes, title] = ['file-image fa-regular fa-file-image', 'Image'];
    else if (DOCUMENT_EXTENSIONS.has(ext)) [classes, title] = ['file-doc fa-regular fa-file-lines', 'Document'];
    else if (VIDEO_EXTENSIONS.has(ext)) [classes, title] = ['file-media fa-solid fa-file-video', 'Multimedia'];
    else if (AUDIO_EXTENSIONS.has(ext)) [classes, title] = ['file-media fa-solid fa-file-audio', 'Multimedia'];
    else [classes, title] = ['file-other fa-regular fa-file', 'Others'];
  }
  icon.className = `analyzer-item-type-icon ${classes}`;
  icon.title = title;
  return icon;
}

const BACK_ROW = {name: '..', item_type: 'DIR', status: 'BACK', source_exists: true, destination_exists: true,
                  source_size: 0, destination_size: 0, source_percent: 0, destination_percent: 0};

function cell(text, className) {
  const td = document.createElement('td');
  if (className) td.className = className;
  if (text !== undefined) td.textContent = text;
  return td;
}

function rowElement(row, index, side) {
  const tr = document.createElement('tr');
  tr.className = `analyzer-row-${String(row.status ?? '').toLowerCase()}`;
  tr.dataset.index = String(index);
  tr.dataset.side = side;
  for (const name of selectionClassesFor(index, side)) tr.classList.add(name);
  if (index === -1) {
    const nameCell = cell();
    const span = document.createElement('span');
    span.className = 'analyzer-item-name';
    const icon = document.createElement('i');
    icon.className = 'analyzer-item-type-icon file-other fa-solid fa-folder';
    icon.title = 'Others';
    span.append(icon, document.createTextNode('..'));
    nameCell.appendChild(span);
    tr.append(nameCell, cell(''), cell(''));
    return tr;
  }
  if (sideExists(row, side)) {
    tr.draggable = true;
    const nameCell = cell();
    const span = document.createElement('span');
    span.className = 'analyzer-item-name';
    span.append(typeIcon(row), document.createTextNode(String(row.name ?? '')));
    nameCell.appendChild(span);
    const size = cell(sizeText(row, side), sizeKnown(row, side) ? '' : 'analyzer-size-pending');
    tr.append(nameCell, size, cell(percentText(row, side)));
  } else {
    tr.append(cell(t('notFound'), 'analyzer-not-found'), cell(t('notFound'), 'analyzer-not-found'), cell(''));
  }
  return tr;
}

export function rowAt(index) {
  return index === -1 ? BACK_ROW : analyzer.rows[index];
}

function spacerRow(side, height) {
  const tr = document.createElement('tr');
  tr.className = 'analyzer-virtual-spacer';
  tr.dataset.side = side;
  const td = document.createElement('td');
  td.colSpan = 3;
  td.style.height = `${Math.floor(height)}px`;
  tr.appendChild(td);
  return tr;
}

function renderVirtualRows(sides = visibleSides()) {
  const h = seekParam('largeFolderVirtualRowHeightPx', 34, 24);
  const v = seekParam('largeFolderVirtualOverscanRows', 30, 5);
  const wraps = tableWraps();
  const reference = wraps.find((wrap) => !analyzer.hiddenPanels.has(wrap.dataset.side)) ?? wraps[0];
  const s = reference?.scrollTop ?? 0;
  const viewport = Math.max(8 * h, reference?.clientHeight || 20 * h);
  const n = analyzer.rows.length;
  const first = Math.max(0, Math.floor(s / h) - v);
  const count = Math.ceil(viewport / h) + 2 * v;
  const end = Math.min(n, first + count);
  for (const side of sides) {
    if (analyzer.hiddenPanels.has(side)) continue;
    const body = bodyOf(side);
    const nodes = [];
    if (first > 0) nodes.push(spacerRow(side, first * h));
    if (analyzer.relPath !== '' && first === 0) nodes.push(rowElement(BACK_ROW, -1, side));
    for (let i = first; i < Math.min(end, n); i += 1) nodes.push(rowElement(analyzer.rows[i], i, side));
    if (n - end > 0) nodes.push(spacerRow(side, (n - end) * h));
    body.replaceChildren(...nodes);
  }
}

function whenIdle(callback) {
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(callback, {timeout: 120});
  else window.setTimeout(callback, 16);
}

// `onlySide` renders that panel alone and empties the other (a folder half loaded).
export function renderRows(clear, onlySide = null) {
  const src = byId('analyzer-src-body');
  const dst = byId('analyzer-dst-body');
  if (!src || !dst) {
    const modal = analyzerModal();
    log(`SEEK render rows skipped: srcBody=${Boolean(src)} dstBody=${Boolean(dst)} ` +
        `targetModal=${modal ? modal.tagName.toLowerCase() : 'none'} targetId=${modal?.id || 'none'}`);
    return;
  }
  if (clear) clearSelection();
  const positions = tableWraps().map((wrap) => wrap.scrollTop);
  analyzer.rowRenderGeneration += 1;
  const generation = analyzer.rowRenderGeneration;
  const sides = onlySide ? [onlySide] : visibleSides();
  if (onlySide) {
    const other = onlySide === 'source' ? 'destination' : 'source';
    if (!analyzer.hiddenPanels.has(other)) bodyOf(other).replaceChildren();
  }
  if (isLargeFolder()) {
    renderVirtualRows(sides);
  } else {
    const threshold = seekParam('progressiveRenderThreshold', 400);
    const initial = seekParam('progressiveInitialRows', 180, 1);
    const batch = seekParam('progressiveBatchRows', 160, 1);
    const progressive = analyzer.rows.length > threshold;
    for (const side of sides) {
      if (analyzer.hiddenPanels.has(side)) continue;
      const body = bodyOf(side);
      const head = [];
      if (analyzer.relPath !== '') head.push(rowElement(BACK_ROW, -1, side));
      const upTo = progressive ? initial : analyzer.rows.length;
      for (let i = 0; i < Math.min(upTo, analyzer.rows.length); i += 1) {
        head.push(rowElement(analyzer.rows[i], i, side));
      }
      body.replaceChildren(...head);
      if (!progressive) continue;
      let next = upTo;
      const appendBatch = () => {
        if (generation !== analyzer.rowRenderGeneration || analyzer.viewMode !== 'list') return;
        const fragment = document.createDocumentFragment();
        const stop = Math.min(analyzer.rows.length, next + batch);
        for (let i = next; i < stop; i += 1) fragment.appendChild(rowElement(analyzer.rows[i], i, side));
        next = stop;
        body.appendChild(fragment);
        if (next < analyzer.rows.length) whenIdle(appendBatch);
      };
      if (next < analyzer.rows.length) whenIdle(appendBatch);
    }
  }
  tableWraps().forEach((wrap, i) => {
    wrap.scrollTop = positions[i] ?? 0;
  });
  if (analyzer.viewMode === 'thumbnail') renderThumbnailViews();
}

function onWrapScroll(event) {
  const wrap = event.currentTarget;
  if (analyzer.scrollEcho === wrap) {
    analyzer.scrollEcho = null;
  } else {
    for (const other of tableWraps()) {
      if (other === wrap || other.scrollTop === wrap.scrollTop) continue;
      analyzer.scrollEcho = other;
      other.scrollTop = wrap.scrollTop;
      window.requestAnimationFrame(() => {
        analyzer.scrollEcho = null;
      });
    }
  }
  if (isLargeFolder() && analyzer.viewMode === 'list' && analyzer.virtualRowRenderFrame === null) {
    analyzer.virtualRowRenderFrame = window.requestAnimationFrame(() => {
      analyzer.virtualRowRenderFrame = null;
      if (analyzer.page && isLargeFolder()) renderVirtualRows();
    });
  }
}

function bindScrollSync() {
  for (const wrap of tableWraps()) {
    if (wrap.dataset.scrollBound === '1') continue;
    wrap.dataset.scrollBound = '1';
    wrap.addEventListener('scroll', onWrapScroll, {passive: true});
  }
}

// ---------- breadcrumb and index health ----------

export function renderBreadcrumb() {
  const nav = byId('analyzer-breadcrumb');
  if (!nav) return;
  const crumbs = [{path: '', label: `Task ${analyzer.taskIndex + 1}`}];
  if (analyzer.hiddenPanels.has('source')) crumbs[0].label += ' DST';
  else if (analyzer.hiddenPanels.has('destination')) crumbs[0].label += ' SRC';
  let path = '';
  for (const segment of analyzer.relPath.split('/').filter((s) => s !== '')) {
    path = path === '' ? segment : `${path}/${segment}`;
    crumbs.push({path, label: segment});
  }
  const nodes = [];
  crumbs.forEach((crumb, i) => {
    if (i > 0) {
      const separator = document.createElement('span');
      separator.className = 'breadcrumb-separator';
      const chevron = document.createElement('i');
      chevron.className = 'fa-solid fa-chevron-right';
      separator.appendChild(chevron);
      nodes.push(separator);
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'analyzer-crumb';
    button.dataset.relPath = crumb.path;
    button.title = `/${crumb.path}`;
    if (crumb.path === analyzer.relPath) button.classList.add('is-current');
    if (i === 0) {
      const drive = document.createElement('i');
      drive.className = 'fa-solid fa-hard-drive';
      button.appendChild(drive);
      button.appendChild(healthDot());
    }
    button.appendChild(document.createTextNode(crumb.label));
    nodes.push(button);
  });
  nav.replaceChildren(...nodes);
  nav.scrollLeft = nav.scrollWidth;
}

function healthDot() {
  const dot = document.createElement('span');
  paintHealthDot(dot);
  return dot;
}

function paintHealthDot(dot) {
  const {status, detail} = analyzer.indexHealth;
  dot.className = `analyzer-index-health-dot is-${status}`;
  dot.title = detail;
  dot.setAttribute('aria-label', `Index: ${status}`);
}

export function setIndexHealth(status, detail) {
  const known = ['ready', 'updating', 'stale', 'error'];
  const chosen = known.includes(status) ? status : 'error';
  analyzer.indexHealth = {status: chosen, detail: detail || `Index: ${chosen}`};
  const dot = analyzer.page?.querySelector('.analyzer-index-health-dot');
  if (dot) paintHealthDot(dot);
  else if (analyzerShown()) renderBreadcrumb();
}

export async function refreshIndexHealth() {
  const taskIndex = analyzer.taskIndex;
  let status;
  let detail;
  try {
    const answer = await analyzer.services.invoke('analyzer_index_health', {config: currentConfig(), taskIndex});
    status = answer?.status || 'error';
    detail = answer?.detail || 'Cannot read index status.';
  } catch (error) {
    status = 'error';
    detail = errorText(error);
  }
  if (taskIndex === analyzer.taskIndex) setIndexHealth(status, detail);
}

// ---------- switches and the slow side ----------

export function updateSwitches() {
  const grid = analyzer.page?.querySelector('.analyzer-grid');
  if (grid) {
    grid.dataset.viewMode = analyzer.viewMode;
    grid.classList.toggle('hide-source', analyzer.hiddenPanels.has('source'));
    grid.classList.toggle('hide-destination', analyzer.hiddenPanels.has('destination'));
  }
  for (const button of analyzer.page?.querySelectorAll('.analyzer-view-btn[data-view-mode]') ?? []) {
    const active = button.dataset.viewMode === analyzer.viewMode;
    button.classList.toggle('is-active', active);
    button.setAttribute('aria-pressed', String(active));
  }
  for (const button of analyzer.page?.querySelectorAll('.analyzer-panel-btn') ?? []) {
    const side = button.dataset.toggleSide;
    const other = side === 'source' ? 'destination' : 'source';
    const hidden = analyzer.hiddenPanels.has(side);
    button.classList.toggle('is-muted', hidden);
    button.disabled = !hidden && analyzer.hiddenPanels.has(other);
    button.setAttribute('aria-pressed', String(!hidden));
  }
}

function markSlow(side) {
  analyzer.slowPanelSide = side;
  analyzer.page?.querySelector(`.analyzer-panel-btn[data-toggle-side="${side}"]`)?.classList.add('is-slow');
}

function clearSlowMark() {
  analyzer.slowPanelSide = null;
  for (const button of analyzer.page?.querySelectorAll('.analyzer-panel-btn') ?? []) {
    button.classList.remove('is-slow');
  }
}

function onPanelButton(side) {
  clearSlowMark();
  const hidden = analyzer.hiddenPanels;
  if (!hidden.has(side) && hidden.size + 1 >= 2) return;
  if (hidden.has(side)) hidden.delete(side);
  else hidden.add(side);
  storeViewState();
  updateSwitches();
  renderBreadcrumb();
  // A panel shown again fills at once rather than at the next load.
  if (!hidden.has(side)) renderRows(false);
  else renderThumbnailView(side);
}

function onViewButton(mode) {
  const chosen = mode === 'thumbnail' ? mode : 'list';
  if (chosen === analyzer.viewMode) return;
  newThumbnailGeneration();
  analyzer.viewMode = chosen;
  storeViewState();
  updateSwitches();
  if (chosen === 'thumbnail') {
    switchToThumbnailView();
    return;
  }
  for (const side of SIDES) renderThumbnailView(side);
  renderRows(false);
}

function onHeaderClick(column) {
  if (column === analyzer.sortColumn) analyzer.sortAscending = !analyzer.sortAscending;
  else {
    analyzer.sortColumn = column;
    analyzer.sortAscending = true;
  }
  sortRows(analyzer.rows);
  renderRows(true);
}

function onCrumbClick(relPath) {
  if (relPath === analyzer.relPath) return;
  analyzer.relPath = relPath;
  hideSearchPopup(true, false);
  loadAnalyzerFolder();
}

function bindPage(root) {
  root.addEventListener('click', (event) => {
    const crumb = event.target.closest('#analyzer-breadcrumb [data-rel-path]');
    if (crumb) {
      onCrumbClick(crumb.dataset.relPath);
      return;
    }
    const panel = event.target.closest('.analyzer-panel-btn');
    if (panel && !panel.disabled) {
      onPanelButton(panel.dataset.toggleSide);
      return;
    }
    const view = event.target.closest('.analyzer-view-btn[data-view-mode]');
    if (view) {
      onViewButton(view.dataset.viewMode);
      return;
    }
    const header = event.target.closest('.analyzer-table th[data-sort]');
    if (header) onHeaderClick(header.dataset.sort);
  });
  for (const side of SIDES) {
    bindRowEvents(bodyOf(side), side);
    bindRowEvents(byId(side === 'source' ? 'analyzer-src-view' : 'analyzer-dst-view'), side);
  }
  const modal = root.querySelector('#analyzer-modal');
  if (modal) trackInteractions(modal);
}

// ---------- the page's life ----------

function openSeekPage({container, tasks}) {
  const modal = container.querySelector('#seek-analyzer-container > #analyzer-modal');
  if (!modal) {
    log('Analyzer error: Cannot load SEEK analyzer form.');
    return false;
  }
  analyzer.page = container;
  analyzer.lastRenderLogKey = '';
  bindPage(container);
  if (tasks.length === 1) {
    openAnalyzerTask(tasks[0].index);
  } else if (tasks.length > 1) {
    analyzer.services.hideUtilitiesMenu?.();
    analyzer.pages.showTaskPicker(tasks, (task) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'task-picker-item';
      button.dataset.taskIndex = String(task.index);
      button.append(...analyzer.pages.taskPickerEntryParts(task));
      button.addEventListener('click', () => {
        button.disabled = true;
        analyzer.pages.hideTaskPicker();
        openAnalyzerTask(task.index);
      });
      return button;
    });
  } else {
    log('Analyzer error: Add at least one valid Source/Destination task first.');
    return false;
  }
  bindSearchControls(container);
  return true;
}

export function resetAnalyzer() {
  hideContextMenu();
  resetSearch();
  analyzer.rowRenderGeneration += 1;
  analyzer.browserRequestId += 1;
  analyzer.lastRenderLogKey = '';
  if (analyzer.virtualRowRenderFrame !== null) window.cancelAnimationFrame(analyzer.virtualRowRenderFrame);
  analyzer.virtualRowRenderFrame = null;
  forgetBackgroundFolder();
  resetThumbnailViews();
  resetThumbnails();
  const modal = analyzerModal();
  if (modal) modal.hidden = true;
  if (analyzer.pages?.currentFullPage()?.id === 'seek-full-modal') analyzer.pages.closeFullPage('seek');
  analyzer.page = null;
}

export function initSeekPage(services, pages) {
  analyzer.services = services;
  analyzer.pages = pages;
  analyzer.viewMode = readStoredViewMode();
  analyzer.hiddenPanels = readStoredHiddenPanels();
  initActions();
  initSearch(services);
  initThumbnailView();
  pages.registerFullPage('seek', {
    open: openSeekPage,
    reset: resetAnalyzer,
    visibleDialog: () => (analyzerShown() ? analyzerModal() : null),
    handleKey: (event) => handleSeekKey(event),
    handleEscape: (event) => handleSearchEscape(event),
  });
}

// Escape in the search box with text clears the search and keeps the focus there.
function handleSearchEscape(event) {
  const input = byId('analyzer-search-input');
  if (!input || document.activeElement !== input || input.value === '') return false;
  event.preventDefault();
  clearSearch();
  return true;
}
