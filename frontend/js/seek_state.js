// SEEK's state, at the bottom of the page's modules: the record of the open page (task, folder,
// rows, view, panels), the search's record and the selection, with the readers every part of the
// page shares (settings, the page's elements, the search controls' choices, the view kept between
// openings). The feature modules read and change these records; this module imports none of them.
import {REQUEST_ID_BASE} from './request_ids.js';
import {SEEK_HIDDEN_PANELS_KEY, SEEK_VIEW_MODE_KEY} from './profile_form.js';

export const SIDES = ['source', 'destination'];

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

export const search = {
  results: [],
  requestId: REQUEST_ID_BASE,
  totalMatches: 0,
  hasMore: false,
  timer: null,
  renderTimer: null,
  clickTimer: null,
  pendingFocus: null,
};

export const selection = {
  indices: new Set(),  // positions in analyzer.rows; -1 is the ".." row
  order: [],  // positions in the order they were added, for Ctrl-click focus
  index: null,
  side: null,
  anchorIndex: null,
  anchorSide: null,
};

const byId = (id) => document.getElementById(id);

// ---------- settings and the page ----------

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

export function bodyOf(side) {
  return byId(side === 'source' ? 'analyzer-src-body' : 'analyzer-dst-body');
}

export function tableWraps() {
  return [...(analyzer.page?.querySelectorAll('.analyzer-table-wrap') ?? [])];
}

export function visibleSides() {
  return SIDES.filter((side) => !analyzer.hiddenPanels.has(side));
}

export function selectionClassesFor(index, side) {
  if (!selection.indices.has(index)) return [];
  return side === selection.side ? ['selected', 'active-side'] : ['selected'];
}

// ---------- the search controls ----------

export function searchType() {
  return byId('analyzer-search-type')?.dataset.value || 'all';
}

function searchScope() {
  return byId('analyzer-search-scope')?.dataset.value || 'folder';
}

export function searchFolder() {
  return searchScope() === 'backup' ? '' : analyzer.relPath;
}

// ---------- the view kept between openings ----------

export function readStoredViewMode() {
  try {
    return window.localStorage.getItem(SEEK_VIEW_MODE_KEY) === 'thumbnail' ? 'thumbnail' : 'list';
  } catch {
    return 'list';
  }
}

export function readStoredHiddenPanels() {
  try {
    const parsed = JSON.parse(window.localStorage.getItem(SEEK_HIDDEN_PANELS_KEY) ?? '[]');
    return new Set(Array.isArray(parsed) ? parsed.filter((s) => SIDES.includes(s)) : []);
  } catch {
    return new Set();
  }
}

export function storeViewState() {
  try {
    window.localStorage.setItem(SEEK_VIEW_MODE_KEY, analyzer.viewMode);
    window.localStorage.setItem(SEEK_HIDDEN_PANELS_KEY, JSON.stringify([...analyzer.hiddenPanels]));
  } catch {
    // storage refused: the choice lasts for this page only
  }
}
