// The DEDUPLICATE page: scans one side of one task for duplicates, shows the groups under four
// tabs while progress events stream in, and moves chosen copies to the Trash or replaces them by
// hard links to the first file of their group (the keeper, never selectable).
//
// Progress events only change the state; drawing waits for the next animation frame, so a scan
// that finds thousands of groups a second costs one render per frame, and rows are appended, not
// rebuilt.

import {errorText} from './format.js';
import {createResultsView} from './dedup_results.js';
import {createTabsView} from './dedup_tabs.js';
import {createToolbarView} from './dedup_toolbar.js';
import {
  allGroups, camel, CATEGORIES, emptyResponse, normalizeGroup, normalizeResponse, normalizeSide,
  removePaths, selectedItems, taskLabel,
} from './dedup_state.js';

const TOTALS = ['total_files_scanned', 'total_duplicate_groups', 'total_duplicate_files',
  'total_wasted_bytes'];

function sameGroups(a, b) {
  return a.categories.every((category, i) => {
    const other = b.categories[i].groups;
    return category.groups.length === other.length &&
        category.groups.every((g, j) => g.id === other[j].id);
  });
}

export function createDedupPage(services, pages) {
  const log = services.appendConsoleLog;
  const t = services.t;
  const duplicate = {
    taskIndex: 0,
    side: 'source',
    sourceRoot: '',
    taskLabel: '',
    activeCategory: 'document',
    response: emptyResponse(),
    selectedIds: new Set(),
    loading: false,
    lastProgressLog: '',
  };
  let view = null;  // {modal, path, progressWrap, progressBar, progressText, tabs, results, toolbar}
  let frame = null;
  let rebuildPending = false;
  let scanGeneration = 0;
  // Groups that arrived by event in this scan, with their running totals: a scan may send tens of
  // thousands, and neither the duplicate test nor the totals may cost a pass over all of them.
  let streamed = {ids: new Set(), groups: 0, files: 0, wasted: 0};
  // Events travel apart from the command's reply and may still arrive after it: once the scan has
  // answered, its groups are the answer's and late events add nothing.
  let answered = false;

  const modalShown = () => Boolean(view?.modal?.isConnected && !view.modal.hidden);

  function sideRoot(taskIndex, side) {
    const task = services.collectBackupConfig?.()?.backupPaths?.[taskIndex];
    return String((side === 'destination' ? task?.destination : task?.source) ?? '');
  }

  function request(extra = {}) {
    return {
      request: {
        config: services.collectBackupConfig(),
        taskIndex: duplicate.taskIndex,
        side: duplicate.side,
        ...extra,
      },
    };
  }

  function activeCategory() {
    return duplicate.response.categories.find((c) => c.id === duplicate.activeCategory) ??
        duplicate.response.categories[0];
  }

  function updateToolbar() {
    if (!view) return;
    view.toolbar.update({
      loading: duplicate.loading,
      hasGroups: allGroups(duplicate.response).length > 0,
      selected: selectedItems(duplicate.response, duplicate.selectedIds),
    });
  }

  function statusText() {
    const response = duplicate.response;
    const groups = response.total_duplicate_groups;
    if (!duplicate.loading && groups > 0) {
      return t('duplicateScanComplete',
          {groups, bytes: services.formatBytes(response.total_wasted_bytes)});
    }
    if (duplicate.loading) {
      return `${duplicate.taskLabel} • ${t('duplicateScanLoading',
          {files: response.total_files_scanned, path: response.source_root})}`;
    }
    return `${duplicate.taskLabel}: ${t('duplicateScanNoDuplicates')}`;
  }

  function renderNow() {
    frame = null;
    if (!view) return;
    const rebuild = rebuildPending;
    rebuildPending = false;
    view.path.textContent = statusText();
    view.tabs.render(duplicate.response.categories, duplicate.activeCategory);
    view.results.render({
      category: activeCategory(),
      loading: duplicate.loading,
      selectedIds: duplicate.selectedIds,
      rebuild,
    });
    if (rebuild) view.results.syncSelection(duplicate.selectedIds);
    updateToolbar();
    if (!duplicate.loading && allGroups(duplicate.response).length > 0) view.toolbar.focus('hardlink');
  }

  // `rebuild` when groups were edited or replaced rather than appended to.
  function scheduleRender(rebuild = false) {
    if (rebuild) rebuildPending = true;
    if (frame === null) frame = window.requestAnimationFrame(renderNow);
  }

  function showProgress(percent) {
    if (!view) return;
    view.progressWrap.hidden = !duplicate.loading;
    const value = `${Math.min(100, Math.max(0, Number(percent) || 0))}%`;
    view.progressBar.style.setProperty('--duplicate-progress', value);
    view.progressText.textContent = value;
  }

  async function startDuplicateScan(taskIndex, side, picker) {
    if (picker) picker.hidden = true;
    if (picker) showRefusals([]);
    const generation = ++scanGeneration;
    duplicate.taskIndex = taskIndex;
    duplicate.side = normalizeSide(side);
    duplicate.sourceRoot = '';
    duplicate.taskLabel = taskLabel(t, duplicate.side, sideRoot(taskIndex, duplicate.side), taskIndex);
    duplicate.activeCategory = 'document';
    duplicate.response = emptyResponse();
    duplicate.selectedIds = new Set();
    duplicate.loading = true;
    duplicate.lastProgressLog = '';
    streamed = {ids: new Set(), groups: 0, files: 0, wasted: 0};
    answered = false;
    const scanning = `scanning ${duplicate.side}...`;
    if (view) {
      view.modal.hidden = false;
      view.path.textContent = `${duplicate.taskLabel}: ${scanning}`;
      showProgress(0);
      view.tabs.render(duplicate.response.categories, duplicate.activeCategory);
      view.results.render({category: activeCategory(), loading: true,
        selectedIds: duplicate.selectedIds, rebuild: true});
      updateToolbar();
    }
    try {
      const checkpoint = await services.invoke('check_duplicate_checkpoint', request());
      const has = checkpoint?.has_checkpoint ?? checkpoint?.hasCheckpoint;
      const position = checkpoint?.resume_position ?? checkpoint?.resumePosition;
      if (has && position) {
        const count = checkpoint?.scanned_count ?? checkpoint?.scannedCount ?? 0;
        log(`Clean Duplicate: found checkpoint with ${count} files scanned, resuming...`);
      }
    } catch {
      // The scan itself reads the checkpoint; this is only the console line.
    }
    log(`Clean Duplicate: ${scanning}`);
    try {
      const answer = await services.invoke('scan_duplicates', request());
      // A scan started later owns the page; this answer is stale.
      if (generation !== scanGeneration) return;
      answered = true;
      const shown = duplicate.response;
      duplicate.response = normalizeResponse(answer, duplicate.taskIndex);
      duplicate.sourceRoot = duplicate.response.source_root;
      duplicate.loading = false;
      duplicate.activeCategory =
          duplicate.response.categories.find((c) => c.groups.length > 0)?.id ?? 'document';
      showProgress(100);
      // The answer usually repeats the groups the events brought: then the rows stay.
      scheduleRender(!sameGroups(shown, duplicate.response));
      log(`Clean Duplicate: found ${duplicate.response.total_duplicate_groups} duplicate group(s).`);
    } catch (error) {
      if (generation !== scanGeneration) return;
      answered = true;
      const message = errorText(error);
      duplicate.loading = false;
      log(`Clean Duplicate error: ${message}`);
      showProgress(0);
      if (frame !== null) window.cancelAnimationFrame(frame);
      frame = null;
      if (view) {
        view.path.textContent = `${duplicate.taskLabel}: scan failed`;
        view.results.showError(message);
      }
      updateToolbar();
    }
  }

  function onProgress(event) {
    const payload = event?.payload;
    if (!payload || typeof payload !== 'object') return;
    const index = payload.task_index ?? payload.taskIndex ?? duplicate.taskIndex;
    if (Number(index) !== duplicate.taskIndex || !modalShown()) return;
    const message = typeof payload.message === 'string' ? payload.message.trim() : '';
    if (message && message !== duplicate.lastProgressLog) {
      duplicate.lastProgressLog = message;
      log(`Clean Duplicate: ${message}`);
    }
    if (answered) return;
    const response = duplicate.response;
    response.task_index = Number(index);
    const root = payload.source_root ?? payload.sourceRoot;
    if (typeof root === 'string') response.source_root = root;
    for (const key of TOTALS) {
      const value = payload[key] ?? payload[camel(key)];
      if (value !== undefined && value !== null && Number.isFinite(Number(value))) {
        response[key] = Number(value);
      }
    }
    const categoryId = payload.category_id ?? payload.categoryId;
    if (payload.group && typeof categoryId === 'string') {
      const group = normalizeGroup(payload.group);
      const category = response.categories.find((c) => c.id === categoryId.toLowerCase());
      if (category && !streamed.ids.has(`${category.id}\n${group.id}`)) {
        streamed.ids.add(`${category.id}\n${group.id}`);
        category.groups.push(group);
        if (activeCategory().groups.length === 0) duplicate.activeCategory = category.id;
        streamed.groups += 1;
        streamed.files += group.items.length;
        streamed.wasted += group.wasted_bytes !== 0 ? group.wasted_bytes
            : group.size * Math.max(0, group.items.length - 1);
        response.total_duplicate_groups = streamed.groups;
        response.total_duplicate_files = streamed.files;
        response.total_wasted_bytes = streamed.wasted;
      }
    }
    if (payload.done === true) duplicate.loading = false;
    showProgress(payload.percent);
    scheduleRender();
  }

  function autoSelectDuplicates() {
    duplicate.selectedIds = new Set();
    for (const group of allGroups(duplicate.response)) {
      group.items.slice(1).forEach((item) => duplicate.selectedIds.add(item.id));
    }
    view?.results.syncSelection(duplicate.selectedIds);
    renderNow();
    view?.toolbar.focus('delete');
  }

  async function deleteSelectedDuplicates() {
    const chosen = selectedItems(duplicate.response, duplicate.selectedIds);
    if (chosen.length === 0) return;
    const ok = await pages.showConfirmDialog(`Delete ${chosen.length} duplicate file(s)? ` +
        'This keeps the first file in each duplicate group.');
    if (!ok) return;
    const paths = chosen.map(({item}) => item.path);
    const targets = itemTargets(chosen.map(({item}) => item));
    showRefusals([]);
    try {
      const answer = await services.invoke('delete_duplicate_files',
          request(targets ? {paths, targets} : {paths}));
      const deleted = Number(answer?.deleted ?? 0);
      const skipped = Number(answer?.skipped ?? 0);
      log(`Clean Duplicate: deleted ${deleted} duplicate file(s).`);
      duplicate.selectedIds = new Set();
      if (skipped === 0) {
        removePaths(duplicate.response, paths);
        scheduleRender(true);
      }
      const errors = Array.isArray(answer?.errors) ? answer.errors.map(String) : [];
      for (const error of errors) {
        log(`Clean Duplicate delete error: ${error}`);
      }
      // Some paths stayed: only a fresh scan knows which groups still hold what.
      if (skipped > 0) startDuplicateScan(duplicate.taskIndex, duplicate.side);
      showRefusals(errors);
    } catch (error) {
      log(`Clean Duplicate delete error: ${errorText(error)}`);
      showRefusals([errorText(error)]);
    }
  }

  async function createDuplicateHardlinks() {
    autoSelectDuplicates();
    const groups = allGroups(duplicate.response)
        .map((g) => {
          const group = {keeperPath: g.items[0]?.path ?? '',
            targetPaths: g.items.slice(1).map((item) => item.path)};
          const targets = itemTargets(g.items);
          if (targets) Object.assign(group, {keeper: targets[0], targets: targets.slice(1)});
          return group;
        })
        .filter((g) => g.keeperPath && g.targetPaths.length > 0);
    if (groups.length === 0) return;
    const ok = await pages.showConfirmDialog('This will replace duplicate files with hardlinks ' +
        'to the first file in each group. Continue?', {confirmLabel: services.t('createHardlinksConfirm')});
    if (!ok) return;
    try {
      showRefusals([]);
      const answer = await services.invoke('create_duplicate_hardlinks', request({groups}));
      log(`Clean Duplicate: created ${answer?.created ?? 0} hardlink(s), ` +
          `skipped ${answer?.skipped ?? 0}.`);
      const errors = Array.isArray(answer?.errors) ? answer.errors.map(String) : [];
      for (const error of errors) log(`Clean Duplicate hardlink error: ${error}`);
      startDuplicateScan(duplicate.taskIndex, duplicate.side);
      showRefusals(errors);
    } catch (error) {
      log(`Clean Duplicate hardlink error: ${errorText(error)}`);
      showRefusals([errorText(error)]);
    }
  }

  // The items as the scan identified them (exact name bytes and file identity), so the back end
  // acts on the very files shown; none when the scan did not send them.
  function itemTargets(items) {
    if (!items.every((item) => typeof item.key === 'string' && item.key &&
        typeof item.identity === 'string' && item.identity)) return null;
    return items.map((item) => ({path: item.path, key: item.key, identity: item.identity}));
  }

  // What was refused and why, in the page itself, one line per item; empty hides it.
  function showRefusals(errors) {
    const list = view?.refusals;
    if (!list) return;
    list.replaceChildren(...errors.map((error) => {
      const line = document.createElement('li');
      line.textContent = error;
      return line;
    }));
    list.hidden = errors.length === 0;
  }

  function onResultsChange(event) {
    const check = event.target.closest?.('.duplicate-check');
    if (!check || check.disabled) return;
    if (check.checked) duplicate.selectedIds.add(check.value);
    else duplicate.selectedIds.delete(check.value);
    updateToolbar();
  }

  function onResultsClick(event) {
    const button = event.target.closest?.('.duplicate-row-delete');
    if (!button || button.disabled) return;
    const id = button.closest('.duplicate-row')?.dataset.itemId;
    if (!id) return;
    duplicate.selectedIds = new Set([id]);
    view.results.syncSelection(duplicate.selectedIds);
    renderNow();
    deleteSelectedDuplicates();
  }

  function bind(root) {
    const byId = (id) => root.querySelector(`#${id}`);
    const resultsElement = byId('duplicate-results');
    view = {
      modal: byId('duplicate-modal'),
      path: byId('duplicate-path'),
      progressWrap: byId('duplicate-progress-wrap'),
      progressBar: byId('duplicate-progress-bar'),
      progressText: byId('duplicate-progress-text'),
      tabs: createTabsView(byId('duplicate-tabs'), (id) => {
        duplicate.activeCategory = id;
        scheduleRender();
      }),
      results: createResultsView(resultsElement, services),
      toolbar: createToolbarView(root, services),
      refusals: byId('duplicate-refusals'),
    };
    resultsElement.addEventListener('change', onResultsChange);
    resultsElement.addEventListener('click', onResultsClick);
    view.toolbar.autoSelect?.addEventListener('click', autoSelectDuplicates);
    view.toolbar.hardlink?.addEventListener('click', createDuplicateHardlinks);
    view.toolbar.remove?.addEventListener('click', deleteSelectedDuplicates);
  }

  function pickerEntry(task) {
    const entry = document.createElement('div');
    entry.className = 'task-picker-item task-picker-duplicate-item';
    entry.dataset.taskIndex = String(task.index);
    const actions = document.createElement('span');
    actions.className = 'task-picker-side-actions';
    const buttons = [['source', 'duplicateSourceSide', task.source],
      ['destination', 'duplicateDestinationSide', task.destination]].map(([side, key, path]) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'task-picker-side-btn';
      button.dataset.side = side;
      button.textContent = t(key);
      button.title = path;
      button.addEventListener('click', () => {
        for (const b of buttons) b.disabled = true;
        startDuplicateScan(task.index, side, document.getElementById('task-picker-modal'));
      });
      return button;
    });
    actions.append(...buttons);
    entry.append(...pages.taskPickerEntryParts(task), actions);
    return entry;
  }

  pages.registerFullPage('dedup', {
    open({root, tasks}) {
      bind(root);
      if (tasks.length === 0) {
        log('Duplicate error: Add at least one valid Source/Destination task first.');
        return false;
      }
      if (tasks.length === 1) {
        startDuplicateScan(tasks[0].index, 'source');
      } else {
        services.hideUtilitiesMenu?.();
        pages.showTaskPicker(tasks, pickerEntry);
      }
      return true;
    },
    reset() {
      if (frame !== null) window.cancelAnimationFrame(frame);
      frame = null;
      if (view?.modal) view.modal.hidden = true;
      view = null;
    },
    visibleDialog() {
      return modalShown() ? view.modal : null;
    },
  });
  services.listen('duplicate_scan_progress', onProgress);

  return {startDuplicateScan, autoSelectDuplicates, deleteSelectedDuplicates,
    createDuplicateHardlinks, categories: CATEGORIES};
}
