// SEEK's folder: opening a task, loading a folder from both sides (from memory when it was shown
// lately), showing a whole result, and folding a fresh indexed result into the rows on screen.
// What the rest of the page does on a load is handed in by the page module.
import {errorText} from './format.js';
import {analyzer, analyzerModal, bodyOf, currentConfig, SIDES, storeViewState, tableWraps} from './seek_state.js';
import {allSizesKnown, mergeSides, percentText, sideExists, sizeKnown, sizeText, sortRows} from './seek_rows.js';
import {folderCacheKey, lookupFolderResult, storeFolderResult} from './seek_folder_cache.js';

const deps = {};

const byId = (id) => document.getElementById(id);
const log = (line) => analyzer.services.appendConsoleLog(line);

function setHeaders() {
  const {formatBytes} = analyzer.services;
  const src = byId('analyzer-src-status');
  const dst = byId('analyzer-dst-status');
  if (src) src.textContent = `SRC: ${formatBytes(analyzer.sourceTotal)}`;
  if (dst) dst.textContent = `DST: ${formatBytes(analyzer.destinationTotal)}`;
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

export function openAnalyzerTask(taskIndex) {
  analyzer.taskIndex = taskIndex;
  analyzer.relPath = '';
  analyzer.displayedRelPath = '';
  analyzer.viewMode = 'list';
  analyzer.hiddenPanels = new Set();
  storeViewState();
  deps.clearSearchState();
  deps.hideSearchPopup(true, true);
  analyzer.pages.hideTaskPicker();
  deps.setIndexHealth('updating', 'Checking index status…');
  deps.refreshIndexHealth();
  deps.runSideBenchmark(taskIndex);
  loadAnalyzerFolder();
}

export async function loadAnalyzerFolder() {
  const startedAt = performance.now();
  analyzer.browserRequestId += 1;
  const requestId = analyzer.browserRequestId;
  const modal = analyzerModal();
  modal?.classList.add('is-navigating');
  deps.thumbnailFolderLoad();
  analyzer.rowRenderGeneration += 1;
  analyzer.indexedMetricsReady = false;
  deps.clearSlowMark();

  const cached = lookupFolderResult(folderCacheKey(analyzer.taskIndex, analyzer.relPath));
  if (cached) {
    showAnalyzerResult(cached, true);
    deps.measureLoad(startedAt);
    log(`SEEK memory-cached folder displayed in ${Math.round(performance.now() - startedAt)} ms.`);
    modal?.classList.remove('is-navigating');
    return;
  }

  analyzer.rows = [];
  analyzer.sideRows = {source: [], destination: []};
  analyzer.sideReady = {source: false, destination: false};
  deps.clearSelection();
  analyzer.sourceTotal = 0;
  analyzer.destinationTotal = 0;
  if (modal) modal.hidden = false;
  deps.updateSwitches();
  deps.renderBreadcrumb();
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
      deps.renderRows(true);
    } else {
      // The first side shows at once; the other panel stays empty until its own reply.
      analyzer.rows = sortRows(side === 'source' ? mergeSides(analyzer.sideRows.source, [])
                                                 : mergeSides([], analyzer.sideRows.destination));
      deps.renderRows(true, side);
    }
  };
  await Promise.all([load('source'), load('destination')]);
  if (!current()) return;
  analyzer.displayedRelPath = requestedPath;
  analyzer.rows = sortRows(mergeSides(analyzer.sideRows.source, analyzer.sideRows.destination));
  analyzer.indexedMetricsReady = allSizesKnown(analyzer.rows);
  deps.renderRows(true);
  deps.relabelContextMenu();
  deps.applyPendingSearchFocus();
  deps.bindScrollSync();
  logRendered();
  deps.measureLoad(startedAt);
  modal?.classList.remove('is-navigating');
  deps.scheduleBackgroundIndex();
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
  deps.clearSelection();
  analyzer.indexedMetricsReady = Boolean(metricsReady);
  sortRows(analyzer.rows);
  const modal = analyzerModal();
  if (modal) modal.hidden = false;
  deps.updateSwitches();
  deps.renderBreadcrumb();
  setHeaders();
  for (const side of SIDES) {
    if (analyzer.hiddenPanels.has(side)) bodyOf(side)?.replaceChildren();
  }
  for (const wrap of tableWraps()) wrap.scrollTop = 0;
  if (analyzer.hiddenPanels.size < 2) deps.renderRows(true);
  deps.relabelContextMenu();
  deps.applyPendingSearchFocus();
  deps.bindScrollSync();
  logRendered();
  deps.scheduleBackgroundIndex();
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
    deps.renderRows(false);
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
    deps.renderRows(false);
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
  deps.refreshCardSizes();
}

// The search, breadcrumb, switches, panels, selection and background pass the page module wires in.
export function initFolder(given) {
  Object.assign(deps, given);
}
