// SEEK: the background index passes. The back-end has no timer of its own for an analyzed task;
// while a folder is shown and the user has been idle for a moment the page asks it to refresh the
// index around that folder and the running search, folds the changes into the hits and the panels,
// keeps the verified folder in memory and refreshes the health dot. Anything the user does first
// cancels the running pass; it is scheduled again afterwards.
import {REQUEST_ID_BASE} from './request_ids.js';
import {errorText} from './format.js';
import {
  analyzer, analyzerShown, currentConfig, isLargeFolder, search, searchFolder, searchType, seekParam,
} from './seek_state.js';
import {storeFolderResult} from './seek_folder_cache.js';
import {noteThumbnailUserActivity} from './seek_thumbnails.js';

const MIN_DELAY_MS = 1500;
const BACKUP_RETRY_MS = 1500;

const background = {
  key: '',
  timer: null,
  active: false,
  queued: false,
  yielded: false,
  requestId: REQUEST_ID_BASE,
  lastInteractionAt: 0,
};

// The folder, the health dot, the search and the thumbnail view, handed in by the page module.
const deps = {};

function idleNeededMs() {
  return isLargeFolder() ? seekParam('largeFolderBackgroundIdleMs', 5000) : seekParam('backgroundIdleMs', 900);
}

function folderKey() {
  return `${analyzer.taskIndex}|${analyzer.relPath}`;
}

function startTimer(delay) {
  if (background.timer !== null) window.clearTimeout(background.timer);
  background.timer = window.setTimeout(() => {
    background.timer = null;
    runBackgroundIndexPass();
  }, Math.max(0, Math.ceil(delay)));
}

export function scheduleBackgroundIndex() {
  const key = folderKey();
  if (key === background.key) return;
  background.requestId += 1;
  background.key = key;
  if (background.timer !== null) window.clearTimeout(background.timer);
  background.timer = null;
  if (background.active) {
    background.queued = true;
    return;
  }
  startTimer(isLargeFolder() ? Math.max(MIN_DELAY_MS, seekParam('largeFolderBackgroundIdleMs', 5000)) : MIN_DELAY_MS);
}

function passRequest(requestId, query) {
  return {config: currentConfig(), taskIndex: analyzer.taskIndex, relPath: analyzer.relPath, requestId,
          query, fileTypeFilter: searchType(), searchRelPath: searchFolder()};
}

function indexedRequest(request) {
  return {...request, sortColumn: analyzer.sortColumn, sortAscending: analyzer.sortAscending};
}

export async function runBackgroundIndexPass() {
  if (background.active || !analyzerShown()) return;
  if (analyzer.services.backupButtonState?.value === 'running') {
    startTimer(BACKUP_RETRY_MS);
    return;
  }
  const waitMore = idleNeededMs() - (Date.now() - background.lastInteractionAt);
  if (waitMore > 0) {
    startTimer(waitMore);
    return;
  }
  background.active = true;
  background.yielded = false;
  deps.setIndexHealth('updating', 'Index is updating in the background…');
  const startedAt = performance.now();
  const key = folderKey();
  const requestId = background.requestId;
  const query = document.getElementById('analyzer-search-input')?.value.trim() ?? '';
  const searchId = search.requestId;
  const request = passRequest(requestId, query);
  const invoke = analyzer.services.invoke;
  try {
    if (!analyzer.indexedMetricsReady) {
      invoke('analyze_space_indexed', {request: indexedRequest(request)}).then((result) => {
        if (folderKey() === key) deps.applyIndexedResult(result);
      }, () => {});
    }
    let answer;
    try {
      answer = await invoke('refresh_analyzer_background_index', {request});
    } catch (error) {
      const text = errorText(error);
      if (!/superseded/i.test(text)) deps.setIndexHealth('error', text);
      return;
    }
    if (folderKey() === key) {
      const current = document.getElementById('analyzer-search-input')?.value.trim() ?? '';
      if (query !== '' && current === query && search.requestId === searchId) {
        deps.applySearchMutations(answer?.mutations ?? []);
        const popup = document.getElementById('analyzer-search-popup');
        if (popup && !popup.hidden) deps.renderSearchPopup();
      }
    }
    try {
      const result = await invoke('analyze_space_indexed', {request: indexedRequest(request)});
      if (requestId === background.requestId && folderKey() === key) {
        storeFolderResult(result);
        deps.applyIndexedResult(result);
        analyzer.services.appendConsoleLog(
            `SEEK background index verified in ${Math.round(performance.now() - startedAt)} ms.`);
        deps.pregenerateThumbnails();
      }
    } catch {
      // a failed verification leaves the panels as they are
    }
  } finally {
    background.active = false;
    deps.refreshIndexHealth();
    if (background.yielded) {
      background.yielded = false;
      background.key = '';
      scheduleBackgroundIndex();
    } else if (background.queued) {
      background.queued = false;
      background.key = '';
      scheduleBackgroundIndex();
    }
  }
}

export function yieldBackgroundIndex() {
  if (!background.active || background.yielded) return;
  background.yielded = true;
  background.requestId += 1;
  analyzer.services.invoke('cancel_analyzer_background_index', {request: {requestId: background.requestId}})
      .catch(() => {});
}

// Opening an item or its location is the user's turn: the pass gives way and waits anew.
export function noteUserActivity() {
  background.lastInteractionAt = Date.now();
  noteThumbnailUserActivity(true);
  yieldBackgroundIndex();
}

export function trackInteractions(modal) {
  const touch = () => {
    background.lastInteractionAt = Date.now();
    noteThumbnailUserActivity();
  };
  for (const type of ['pointerdown', 'wheel', 'keydown']) {
    modal.addEventListener(type, touch, {capture: true, passive: true});
  }
}

// A folder shown again (another opening of SEEK) deserves its own pass.
export function forgetBackgroundFolder() {
  background.key = '';
  if (background.timer !== null) window.clearTimeout(background.timer);
  background.timer = null;
}

export function initBackground(given) {
  Object.assign(deps, given);
}
