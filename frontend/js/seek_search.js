// SEEK: the name search. Hits come at once from the rows on screen and from the analyzer's indexed
// search (its answer and its streamed events); they are merged by their exact relative path,
// ranked and listed in a popup under the search box. Every search carries a request number; a
// newer search, a cancel or a navigation voids older answers.
import {errorText} from './format.js';
import {
  analyzer, analyzerShown, currentConfig, isLargeFolder, search, searchFolder, searchType, seekParam,
} from './seek_state.js';
import {sideExists} from './seek_rows.js';
import {normalizeHit, searchHitKey} from './seek_search_hits.js';
import {clearThumbnailMemory} from './seek_thumbnails.js';
import {
  bindImageStrip, dragJustEnded, releasePopupThumbnails, renderImageSkeleton, renderImageStrip,
} from './seek_image_strip.js';

const SEARCH_DELAY_MS = 180;
const STREAM_RENDER_MS = 80;
const IMAGE_CLICK_DELAY_MS = 260;
const LIST_LIMIT = 80;
const QUICK_ROW_LIMIT_LARGE = 2000;
const IMAGE_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'svg', 'ico', 'heic', 'heif',
                                  'raw', 'dng', 'cr2', 'cr3', 'nef', 'arw', 'raf', 'orf', 'rw2']);
const DOCUMENT_EXTENSIONS = new Set(['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'txt', 'md', 'csv', 'rtf']);
const NAME_COLLATOR = new Intl.Collator();

// The actions, selection, folder, panels and image finder, handed in by the page module.
const deps = {};

const byId = (id) => document.getElementById(id);
const log = (line) => analyzer.services.appendConsoleLog(line);

function popup() {
  return byId('analyzer-search-popup');
}

function input() {
  return byId('analyzer-search-input');
}

function compactLimit() {
  const value = Number(analyzer.services?.appParams?.imageSearch?.compactPopupLimit);
  return Number.isFinite(value) && value > 0 ? value : 60;
}

function resultLimit(type = searchType()) {
  return type === 'image' ? compactLimit() + 1 : LIST_LIMIT;
}

// ---------- folding and quick hits ----------

export function foldName(text) {
  return String(text ?? '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').replace(/[đĐ]/g, 'd')
      .toLowerCase();
}

function queryTerms(query) {
  const terms = [];
  const pattern = /"([^"]*)"|'([^']*)'|(\S+)/g;
  let match;
  while ((match = pattern.exec(query)) !== null) {
    const raw = match[1] ?? match[2] ?? match[3].replace(/["']/g, '');
    const term = foldName(raw);
    if (term !== '') terms.push(term);
  }
  return terms.map((term) => {
    if (!/[*?]/.test(term)) return {kind: 'substring', term};
    const source = term.split('').map((c) => (c === '*' ? '.*' : c === '?' ? '.' : c.replace(/[.+^${}()|[\]\\]/g, '\\$&')))
        .join('');
    return {kind: 'pattern', regex: new RegExp(`^${source}$`, 'i')};
  });
}

function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
}

function passesType(row, type) {
  if (type === 'all') return true;
  if (row.item_type === 'DIR') return false;
  if (type === 'image') return IMAGE_EXTENSIONS.has(extensionOf(row.name));
  if (type === 'document') return DOCUMENT_EXTENSIONS.has(extensionOf(row.name));
  return true;
}

function joinPath(...parts) {
  return parts.map((p) => String(p ?? '').replace(/\/+$/, '')).filter((p) => p !== '').join('/');
}

function sidePath(root, folder, name) {
  const joined = joinPath(root, folder, name);
  return String(root ?? '').startsWith('/') && !joined.startsWith('/') ? `/${joined}` : joined;
}

function quickHits(query, folder, type) {
  if (folder !== analyzer.displayedRelPath) return [];
  const terms = queryTerms(query);
  if (terms.length === 0) return [];
  const q = foldName(query.replace(/["']/g, '')).trim();
  const rows = isLargeFolder() ? analyzer.rows.slice(0, QUICK_ROW_LIMIT_LARGE) : analyzer.rows;
  const hits = [];
  for (const row of rows) {
    if (row.item_type !== 'FILE' && row.item_type !== 'DIR') continue;
    if (!passesType(row, type)) continue;
    const name = foldName(row.name);
    const relPath = joinPath(folder, row.name);
    const folded = foldName(relPath);
    const matches = terms.every((term) => (term.kind === 'pattern'
      ? term.regex.test(name) || term.regex.test(folded)
      : name.includes(term.term) || folded.includes(term.term)));
    if (!matches) continue;
    const dot = name.lastIndexOf('.');
    const stem = dot > 0 ? name.slice(0, dot) : name;
    let score = 8000;
    if (name === q || stem === q) score = 10000;
    else if (name.startsWith(q) || stem.startsWith(q)) score = 9000;
    hits.push({
      name: row.name, rel_path: relPath, parent_rel_path: folder, item_type: row.item_type,
      source_exists: sideExists(row, 'source'), destination_exists: sideExists(row, 'destination'),
      source_path: sideExists(row, 'source') ? sidePath(analyzer.sourcePath, folder, row.name) : '',
      destination_path: sideExists(row, 'destination') ? sidePath(analyzer.destinationPath, folder, row.name) : '',
      modified_minute: 0, search_score: score, direct_child: true,
      name_key: row.name_key, source_identity: row.source_identity,
      destination_identity: row.destination_identity,
    });
  }
  return hits;
}

// ---------- merging and ranking ----------

function rankHits(a, b) {
  return (b.direct_child - a.direct_child) ||
      (b.search_score - a.search_score) ||
      (b.modified_minute - a.modified_minute) ||
      NAME_COLLATOR.compare(a.name.toLowerCase(), b.name.toLowerCase()) ||
      NAME_COLLATOR.compare(String(a.rel_path).toLowerCase(), String(b.rel_path).toLowerCase());
}

export function mergeHits(incoming, type = searchType()) {
  const byKey = new Map(search.results.map((hit) => [searchHitKey(hit), hit]));
  for (const raw of incoming) {
    const hit = normalizeHit(raw);
    const key = searchHitKey(hit);
    const old = byKey.get(key);
    if (!old) {
      byKey.set(key, hit);
      continue;
    }
    byKey.set(key, {
      ...hit,
      source_exists: old.source_exists || hit.source_exists,
      destination_exists: old.destination_exists || hit.destination_exists,
      source_path: old.source_path || hit.source_path,
      destination_path: old.destination_path || hit.destination_path,
      modified_minute: Math.max(old.modified_minute, hit.modified_minute),
      search_score: Math.max(old.search_score, hit.search_score),
      direct_child: hit.direct_child || old.direct_child,
      // A side the newer hit does not know keeps the identity it was found with.
      source_identity: hit.source_identity || old.source_identity || '',
      destination_identity: hit.destination_identity || old.destination_identity || '',
    });
  }
  search.results = [...byKey.values()].sort(rankHits).slice(0, resultLimit(type));
}

// ---------- the popup ----------

function skeleton() {
  const element = popup();
  if (!element) return;
  if (searchType() === 'image') {
    element.classList.add('image-results', 'searching');
    renderImageSkeleton(element);
    element.hidden = false;
    return;
  }
  element.classList.remove('image-results');
  const notice = document.createElement('div');
  notice.className = 'analyzer-search-empty analyzer-search-notice';
  notice.textContent = analyzer.services.t('searching');
  const rows = Array.from({length: 6}, () => {
    const row = document.createElement('div');
    row.className = 'analyzer-search-item analyzer-search-skeleton';
    return row;
  });
  element.replaceChildren(notice, ...rows);
  element.hidden = false;
}

function hitButton(hit) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'analyzer-search-item';
  button.dataset.key = searchHitKey(hit);
  fillHitButton(button, hit);
  return button;
}

function hitSignature(hit) {
  return `${hit.name}\u0000${hit.rel_path}`;
}

function fillHitButton(button, hit) {
  const name = document.createElement('span');
  name.className = 'analyzer-search-name';
  name.textContent = hit.name;
  const path = document.createElement('span');
  path.className = 'analyzer-search-path';
  path.textContent = hit.rel_path ? `/${hit.rel_path}` : hit.name;
  button.replaceChildren(name, path);
  button.dataset.signature = hitSignature(hit);
}

export function renderSearchPopup() {
  const element = popup();
  if (!element) return;
  if (search.results.length === 0) {
    const notice = document.createElement('div');
    notice.className = 'analyzer-search-empty';
    notice.textContent = analyzer.services.t('noSearchResults');
    element.classList.remove('image-results', 'searching');
    element.replaceChildren(notice);
    element.hidden = false;
    return;
  }
  element.classList.remove('searching', 'image-results');
  for (const stale of element.querySelectorAll('.analyzer-search-empty, .analyzer-search-skeleton')) stale.remove();
  if (searchType() === 'image') {
    element.classList.add('image-results');
    for (const row of element.querySelectorAll('.analyzer-search-item')) row.remove();
    renderImageStrip(element, {results: search.results, hasMore: search.hasMore, limit: compactLimit(),
                               keyOf: searchHitKey});
    element.hidden = false;
    return;
  }
  for (const tile of element.querySelectorAll('.analyzer-search-thumb')) tile.remove();
  const existing = new Map([...element.querySelectorAll('.analyzer-search-item[data-key]')]
      .map((button) => [button.dataset.key, button]));
  const ordered = search.results.map((hit) => {
    const key = searchHitKey(hit);
    const button = existing.get(key);
    existing.delete(key);
    if (!button) return hitButton(hit);
    if (button.dataset.signature !== hitSignature(hit)) fillHitButton(button, hit);
    return button;
  });
  for (const button of existing.values()) button.remove();
  ordered.forEach((button, i) => {
    if (element.children[i] !== button) element.insertBefore(button, element.children[i] ?? null);
  });
  element.hidden = false;
}

function scheduleRender() {
  if (search.renderTimer !== null) return;
  search.renderTimer = window.setTimeout(() => {
    search.renderTimer = null;
    renderSearchPopup();
  }, STREAM_RENDER_MS);
}

function clearTimers() {
  if (search.timer !== null) window.clearTimeout(search.timer);
  if (search.renderTimer !== null) window.clearTimeout(search.renderTimer);
  if (search.clickTimer !== null) window.clearTimeout(search.clickTimer);
  search.timer = null;
  search.renderTimer = null;
  search.clickTimer = null;
}

function clearResults() {
  search.results = [];
  search.totalMatches = 0;
  search.hasMore = false;
}

function sendCancel() {
  analyzer.services.invoke('cancel_analyzer_search', {request: {requestId: search.requestId}}).catch(() => {});
}

export function hideSearchPopup(cancel, clearThumbnailCache) {
  if (cancel) {
    if (search.timer !== null) window.clearTimeout(search.timer);
    search.timer = null;
    if (search.renderTimer !== null) window.clearTimeout(search.renderTimer);
    search.renderTimer = null;
    if (search.clickTimer !== null) window.clearTimeout(search.clickTimer);
    search.clickTimer = null;
    search.requestId += 1;
    popup()?.setAttribute('hidden', '');
    releasePopupThumbnails(Boolean(clearThumbnailCache));
    sendCancel();
  } else if (clearThumbnailCache) {
    clearThumbnailMemory();
  }
  const element = popup();
  if (!element) return;
  element.hidden = true;
  element.classList.remove('searching', 'dragging');
}

export function scheduleSearch(delay = SEARCH_DELAY_MS) {
  if (search.timer !== null) window.clearTimeout(search.timer);
  search.timer = null;
  const text = input()?.value.trim() ?? '';
  if (text === '') {
    clearResults();
    hideSearchPopup(true, true);
    const element = popup();
    element?.replaceChildren();
    element?.classList.remove('image-results', 'searching', 'dragging');
    return;
  }
  search.timer = window.setTimeout(() => {
    search.timer = null;
    runSearch(text);
  }, delay);
}

export async function runSearch(query) {
  search.requestId += 1;
  const requestId = search.requestId;
  clearResults();
  const element = popup();
  if (element) {
    const showsHits = element.querySelector(
        '.analyzer-search-item:not(.analyzer-search-skeleton), .analyzer-search-thumb:not(.analyzer-search-skeleton)');
    if (element.hidden || !showsHits) skeleton();
    else element.classList.add('searching');
  }
  const type = searchType();
  const folder = searchFolder();
  const quick = quickHits(query, folder, type);
  if (quick.length > 0) {
    mergeHits(quick, type);
    renderSearchPopup();
  }
  let answer;
  try {
    answer = await analyzer.services.invoke('analyzer_search', {request: {
      config: currentConfig(), taskIndex: analyzer.taskIndex, requestId, relPath: folder,
      query: query.trim(), fileTypeFilter: type, limit: resultLimit(type)}});
  } catch (error) {
    log(`Analyzer search error: ${errorText(error)}`);
    return;
  }
  if (requestId !== search.requestId) return;
  mergeHits(Array.isArray(answer) ? answer : [], type);
  renderSearchPopup();
}

function onSearchEvent(event) {
  const payload = event?.payload ?? {};
  const requestId = Number(payload.requestId ?? payload.request_id ?? 0);
  if (requestId !== search.requestId) return;
  if (payload.item) {
    mergeHits([payload.item]);
    scheduleRender();
  }
  if (payload.done) {
    const total = payload.totalMatches ?? payload.total_matches;
    search.totalMatches = total === undefined || total === null ? search.results.length : Number(total);
    search.hasMore = searchType() === 'image' ? search.totalMatches > compactLimit()
      : Boolean(payload.hasMore ?? payload.has_more);
    if (search.renderTimer !== null) window.clearTimeout(search.renderTimer);
    search.renderTimer = null;
    renderSearchPopup();
  }
}

export function restartSearch() {
  if (search.timer !== null) window.clearTimeout(search.timer);
  search.timer = null;
  search.requestId += 1;
  clearResults();
  const element = popup();
  element?.replaceChildren();
  element?.classList.remove('image-results', 'searching', 'dragging');
  releasePopupThumbnails(false);
  sendCancel();
  if ((input()?.value.trim() ?? '') !== '') {
    skeleton();
    scheduleSearch(0);
  } else {
    hideSearchPopup(true, true);
  }
}

// Escape in the box: nothing is sent; a search still running finishes and its answers are dropped.
export function clearSearch() {
  clearTimers();
  search.requestId += 1;
  clearResults();
  releasePopupThumbnails(true);
  const box = input();
  if (box) {
    box.value = '';
    box.focus();
  }
  const element = popup();
  if (element) {
    element.replaceChildren();
    element.hidden = true;
    element.classList.remove('image-results', 'searching', 'dragging');
  }
}

export function clearSearchState() {
  clearResults();
  search.pendingFocus = null;
}

export function resetSearch() {
  deps.closeImageFinder(false);
  closeDropdowns();
  hideSearchPopup(true, true);
  clearResults();
  search.pendingFocus = null;
}

// ---------- hits: going there, opening, the menu ----------

function hitByKey(key) {
  return search.results.find((hit) => searchHitKey(hit) === key) ?? null;
}

export async function goToHit(hit) {
  search.pendingFocus = {name: hit.name, side: hit.source_exists ? 'source' : 'destination'};
  analyzer.relPath = hit.parent_rel_path ?? '';
  const requestId = search.requestId;
  await deps.loadAnalyzerFolder();
  // From the finder the folder changes behind it; the popup comes back when the finder closes.
  if (requestId !== search.requestId || deps.imageFinderVisible()) return;
  input()?.focus({preventScroll: true});
  if (search.results.length > 0) renderSearchPopup();
}

export function applyPendingSearchFocus() {
  const focus = search.pendingFocus;
  if (!focus) return;
  search.pendingFocus = null;
  const index = analyzer.rows.findIndex((row) => row.name === focus.name);
  if (index < 0) return;
  const side = sideExists(analyzer.rows[index], focus.side) ? focus.side
    : (focus.side === 'source' ? 'destination' : 'source');
  if (isLargeFolder()) {
    // Virtual rows: bring the row's stretch into the DOM first.
    const rowHeight = seekParam('largeFolderVirtualRowHeightPx', 34, 24);
    for (const wrap of analyzer.page?.querySelectorAll('.analyzer-table-wrap') ?? []) {
      wrap.scrollTop = Math.max(0, index * rowHeight - wrap.clientHeight / 2);
    }
    deps.renderRows(false);
  }
  deps.selectItem(index, side);
  const tr = analyzer.page?.querySelector(`.analyzer-table tr[data-index="${index}"][data-side="${side}"]`);
  tr?.scrollIntoView({block: 'center'});
}

// A deleted hit leaves the results at once, before its folder reloads.
export function forgetSearchHit(key) {
  search.results = search.results.filter((hit) => searchHitKey(hit) !== key);
  deps.forgetImageFinderHit(key);
  const element = popup();
  if (element && !element.hidden) renderSearchPopup();
}

// ---------- background mutations ----------

export function applySearchMutations(mutations) {
  for (const mutation of Array.isArray(mutations) ? mutations : []) {
    const side = (mutation.isSource ?? mutation.is_source) ? 'source' : 'destination';
    const paths = new Set((mutation.deletedPaths ?? mutation.deleted_paths ?? []).map(String));
    const prefixes = (mutation.deletedPrefixes ?? mutation.deleted_prefixes ?? [])
        .map((p) => String(p).replace(/\/+$/, ''));
    search.results = search.results.flatMap((hit) => {
      const key = searchHitKey(hit);
      const gone = paths.has(key) || prefixes.some((p) => key === p || key.startsWith(`${p}/`));
      if (!gone) return [hit];
      const left = {...hit, [`${side}_exists`]: false, [`${side}_path`]: ''};
      return left.source_exists || left.destination_exists ? [left] : [];
    });
    const upserted = mutation.upserted ?? [];
    if (upserted.length > 0) mergeHits(upserted);
  }
}

// ---------- binding ----------

function closeDropdowns(except) {
  for (const dropdown of document.querySelectorAll('.analyzer-search-dropdown')) {
    if (dropdown === except) continue;
    dropdown.classList.remove('open');
    const menu = dropdown.querySelector('.analyzer-search-dropdown-menu');
    if (menu) menu.hidden = true;
    dropdown.querySelector('.analyzer-search-dropdown-toggle')?.setAttribute('aria-expanded', 'false');
  }
}

function relabelDropdowns() {
  for (const dropdown of document.querySelectorAll('.analyzer-search-dropdown')) {
    for (const option of dropdown.querySelectorAll('[data-value]')) {
      const chosen = option.dataset.value === dropdown.dataset.value;
      option.setAttribute('aria-selected', String(chosen));
      if (chosen) {
        const label = dropdown.querySelector('[data-dropdown-label]');
        if (label) label.textContent = option.textContent;
      }
    }
  }
}

function bindDropdown(dropdown) {
  const toggle = dropdown.querySelector('.analyzer-search-dropdown-toggle');
  const menu = dropdown.querySelector('.analyzer-search-dropdown-menu');
  toggle?.addEventListener('click', () => {
    closeDropdowns(dropdown);
    const open = menu.hidden;
    menu.hidden = !open;
    dropdown.classList.toggle('open', open);
    toggle.setAttribute('aria-expanded', String(open));
  });
  toggle?.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      toggle.click();
    }
  });
  menu?.addEventListener('click', (event) => {
    const option = event.target.closest('[data-value]');
    if (!option) return;
    const changed = dropdown.dataset.value !== option.dataset.value;
    dropdown.dataset.value = option.dataset.value;
    relabelDropdowns();
    closeDropdowns();
    if (changed) restartSearch();
  });
}

function outsideSearch(event) {
  const box = input();
  const element = popup();
  const inside = (el) => {
    if (!el) return false;
    if (typeof event.clientX === 'number' && (event.clientX || event.clientY) && el.getClientRects().length) {
      const r = el.getBoundingClientRect();
      if (event.clientX >= r.left && event.clientX <= r.right && event.clientY >= r.top && event.clientY <= r.bottom) {
        return true;
      }
    }
    return event.composedPath().includes(el);
  };
  return !inside(box) && !(element && !element.hidden && inside(element));
}

const HIT_SELECTOR = '.analyzer-search-item[data-key], .analyzer-search-thumb[data-key]';
let documentBound = false;

function bindDocument() {
  if (documentBound) return;
  documentBound = true;
  document.addEventListener('pointerdown', (event) => {
    if (!event.target.closest?.('.analyzer-search-dropdown')) closeDropdowns();
  }, true);
  const hideOnOutside = (event) => {
    const element = popup();
    if (!element || element.hidden || !analyzerShown()) return;
    if (outsideSearch(event)) hideSearchPopup(true, false);
  };
  document.addEventListener('click', hideOnOutside, true);
  document.addEventListener('focusin', hideOnOutside, true);
}

export function bindSearchControls(page) {
  for (const dropdown of page.querySelectorAll('.analyzer-search-dropdown')) bindDropdown(dropdown);
  const box = page.querySelector('#analyzer-search-input');
  box?.addEventListener('input', () => scheduleSearch());
  box?.addEventListener('focus', () => {
    if (box.value.trim() !== '') {
      if (search.results.length > 0) renderSearchPopup();
      else scheduleSearch(0);
    } else {
      hideSearchPopup(true, true);
    }
  });
  const element = page.querySelector('#analyzer-search-popup');
  if (element) {
    element.addEventListener('click', (event) => {
      event.stopPropagation();
      if (dragJustEnded(element)) return;
      if (event.target.closest('.analyzer-search-thumb.view-more')) {
        deps.openImageFinder();
        return;
      }
      const button = event.target.closest(HIT_SELECTOR);
      if (!button || event.detail > 1) return;
      const hit = hitByKey(button.dataset.key);
      if (!hit) return;
      if (search.clickTimer !== null) window.clearTimeout(search.clickTimer);
      const delay = button.classList.contains('analyzer-search-thumb') ? IMAGE_CLICK_DELAY_MS : 0;
      search.clickTimer = window.setTimeout(() => {
        search.clickTimer = null;
        goToHit(hit);
      }, delay);
    });
    element.addEventListener('dblclick', (event) => {
      if (dragJustEnded(element)) return;
      if (event.target.closest('.analyzer-search-thumb.view-more')) {
        deps.openImageFinder();
        return;
      }
      const button = event.target.closest(HIT_SELECTOR);
      const hit = button ? hitByKey(button.dataset.key) : null;
      if (!hit) return;
      if (search.clickTimer !== null) window.clearTimeout(search.clickTimer);
      search.clickTimer = null;
      deps.openSearchHit(hit);
    });
    element.addEventListener('contextmenu', (event) => {
      const button = event.target.closest(HIT_SELECTOR);
      const hit = button ? hitByKey(button.dataset.key) : null;
      event.preventDefault();
      if (hit) deps.showSearchHitMenu(hit, event.clientX, event.clientY);
    });
    element.addEventListener('dragstart', (event) => event.preventDefault());
    element.addEventListener('selectstart', (event) => event.preventDefault());
    bindImageStrip(element, {hideOutside: () => hideSearchPopup(true)});
  }
  relabelDropdowns();
  bindDocument();
}

export function initSearch(services, given) {
  Object.assign(deps, given);
  services.listen('analyzer_search_result', onSearchEvent);
}
