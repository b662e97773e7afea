// SEEK's page module, on top of the page's modules: it opens and closes the page, binds the
// page's buttons, and wires the features together. The features (folder, table, breadcrumb,
// switches, selection, row events, actions, search, image finder, thumbnail view, background pass)
// import only the state and shared helpers; whatever one needs of another is handed to it here.
import {
  analyzer, analyzerModal, analyzerShown, bodyOf, readStoredHiddenPanels, readStoredViewMode, SIDES, storeViewState,
} from './seek_state.js';
import {sortRows} from './seek_rows.js';
import {applyIndexedResult, initFolder, loadAnalyzerFolder, openAnalyzerTask} from './seek_folder.js';
import {bindScrollSync, initTable, renderRows} from './seek_table.js';
import {refreshIndexHealth, renderBreadcrumb, setIndexHealth} from './seek_breadcrumb.js';
import {clearSlowMark, measureLoad, runSideBenchmark, updateSwitches} from './seek_switches.js';
import {clearSelection, handleSeekKey, initSelection, selectItem} from './seek_selection.js';
import {bindRowEvents, initRowEvents} from './seek_row_events.js';
import {
  hideContextMenu, initActions, openSearchHit, relabelContextMenu, runItemAction, showRowMenu, showSearchHitMenu,
} from './seek_actions.js';
import {
  applyPendingSearchFocus, applySearchMutations, bindSearchControls, clearSearch, clearSearchState, forgetSearchHit,
  goToHit, hideSearchPopup, initSearch, renderSearchPopup, resetSearch,
} from './seek_search.js';
import {
  closeImageFinder, forgetImageFinderHit, imageFinderVisible, initImageFinder, openImageFinder,
} from './seek_image_finder.js';
import {
  initThumbnailView, pregenerateThumbnails, refreshCardSizes, renderThumbnailView, renderThumbnailViews,
  resetThumbnailViews, switchToThumbnailView, thumbnailFolderLoad,
} from './seek_thumbnail_view.js';
import {
  forgetBackgroundFolder, initBackground, noteUserActivity, scheduleBackgroundIndex, trackInteractions,
  yieldBackgroundIndex,
} from './seek_background.js';
import {newThumbnailGeneration, resetThumbnails, setBackgroundYield} from './seek_thumbnails.js';

export {updateImageFinderLayout} from './seek_image_finder.js';
export {updateAnalyzerImageSearchPopupLayout} from './seek_image_strip.js';

const byId = (id) => document.getElementById(id);
const log = (line) => analyzer.services.appendConsoleLog(line);

// ---------- the page's buttons ----------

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

// Each feature reaches the others only through what it is handed here.
function wireFeatures(services) {
  initTable({clearSelection, renderThumbnailViews});
  initSelection({relabelContextMenu});
  initRowEvents({selectItem, hideSearchPopup, loadAnalyzerFolder, showRowMenu, runItemAction});
  initFolder({
    clearSearchState, hideSearchPopup, applyPendingSearchFocus, setIndexHealth, refreshIndexHealth, renderBreadcrumb,
    runSideBenchmark, measureLoad, clearSlowMark, updateSwitches, thumbnailFolderLoad, refreshCardSizes,
    clearSelection, renderRows, bindScrollSync, relabelContextMenu, scheduleBackgroundIndex,
  });
  initBackground({
    applyIndexedResult, refreshIndexHealth, setIndexHealth, applySearchMutations, renderSearchPopup,
    pregenerateThumbnails,
  });
  setBackgroundYield(yieldBackgroundIndex);
  initActions({forgetSearchHit, loadAnalyzerFolder, noteUserActivity});
  initSearch(services, {
    openSearchHit, showSearchHitMenu, selectItem, loadAnalyzerFolder, renderRows, closeImageFinder,
    forgetImageFinderHit, imageFinderVisible, openImageFinder,
  });
  initThumbnailView();
}

export function initSeekPage(services, pages) {
  analyzer.services = services;
  analyzer.pages = pages;
  analyzer.viewMode = readStoredViewMode();
  analyzer.hiddenPanels = readStoredHiddenPanels();
  wireFeatures(services);
  pages.registerFullPage('seek', {
    open: openSeekPage,
    reset: resetAnalyzer,
    visibleDialog: () => (analyzerShown() ? analyzerModal() : null),
    handleKey: (event) => handleSeekKey(event),
    handleEscape: (event) => handleSearchEscape(event),
  });
  initImageFinder(pages, {goToHit, hideSearchPopup, renderSearchPopup, openSearchHit, showSearchHitMenu});
}

// Escape in the search box with text clears the search and keeps the focus there.
function handleSearchEscape(event) {
  const input = byId('analyzer-search-input');
  if (!input || document.activeElement !== input || input.value === '') return false;
  event.preventDefault();
  clearSearch();
  return true;
}
