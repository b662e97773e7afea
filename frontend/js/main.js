// Start-up of the main page: parameters, the service record handed to every
// region, the start-up order, showing the window and the auto-widget card.
import * as bridge from './bridge.js';
import {appWindow, getCurrentWindow, writeClipboardText} from './app_window.js';
import {appendConsoleLog} from './console.js';
import {errorText, escapeHtml, formatBytes, formatCompactBytes, formatModifiedMinute} from './format.js';
import {currentLanguage, initLanguageMenu, t} from './languages.js';
import {
  applyFontScalePercent, applyStyleVariables, BUILTIN_APP_PARAMS, currentFontScalePercent,
  mergeParams,
} from './params.js';
import {initBackupDetails, initSchedulerDropdowns} from './backup_details.js';
import {initSystemMonitor} from './system_monitor.js';
import {initUtilitiesMenu} from './utilities_menu.js';
import {initTaskRows, refreshLastCompletedTimes} from './task_rows.js';
import {
  cancelPendingProfileSave, collectBackupConfig, initProfileForm, loadSavedProfile,
  profileSaveRefusal, saveCurrentProfileQuietly, scheduleProfileSave,
} from './profile_form.js';
import {initStartFlow, runBackupPreflight} from './start_flow.js';
import {showTimedBackupDecision} from './decision_dialog.js';
import {
  clearTaskbarProgress, handleBackupProgress, initBackupProgress, renderBackupResultOrbs,
  resetBackupProgress, retryFailedBackupItems, updateTaskbarProgress,
} from './backup_progress.js';
import {applyTheme, initResizeHandling, initTitleBar, updateFlatWindowClass} from './title_bar.js';
import {initUserActivity} from './user_activity.js';
import {createQuitFlow} from './quit_flow.js';
import {initHostDialogs} from './host_dialogs.js';
import {initServerSwitches} from './server_switches.js';
import {createAnalyzerPages, loadAllPopupPartials} from './analyzer_pages.js';
import {createDedupPage} from './dedup_page.js';

const FONT_WAIT_MS = 1000;
const REVEAL_FALLBACK_MS = 2000;
const REVEAL_MS = 260;

const root = document.documentElement;
const page = {
  appParams: BUILTIN_APP_PARAMS,
  launchMode: 'normal',
  platform: 'unknown',
  resizeSuspended: false,
  thumbnailMemoryBudgetMb: null,
};

window.addEventListener('error', (event) => {
  console.error('[Global] Uncaught error:', event.error ?? event.message);
  if (event.error?.stack) console.error('[Global] Stack:', event.error.stack);
});
window.addEventListener('unhandledrejection', (event) => {
  console.error('[Global] Unhandled rejection:', event.reason);
  if (event.reason?.stack) console.error('[Global] Stack:', event.reason.stack);
});

async function loadExternalUiAssets() {
  let assets;
  try {
    assets = await bridge.invoke('load_external_ui_assets', {});
  } catch {
    console.warn('External UI assets unavailable, using builtin skin.');
    return;
  }
  if (assets?.appParamsJson !== null && assets?.appParamsJson !== undefined) {
    try {
      page.appParams = mergeParams(BUILTIN_APP_PARAMS, JSON.parse(assets.appParamsJson));
    } catch {
      console.warn('External app-params.json is invalid, using builtin params.');
    }
  }
  if (assets?.appSkinCss !== null && assets?.appSkinCss !== undefined) {
    const style = document.createElement('style');
    style.id = 'external-kelvorant-skin-css';
    style.textContent = String(assets.appSkinCss);
    document.head.appendChild(style);
  }
  if (assets?.directory) console.info(`kelVORANT external UI assets: ${assets.directory}`);
}

// The page's modules take an event as {event, payload}; the bridge hands over (payload, name).
function listen(name, handler) {
  return bridge.listen(name, (payload, eventName = name) => handler({event: eventName, payload}));
}

function copyTextToClipboard(text, {throwOnError = false} = {}) {
  return writeClipboardText(text).catch((error) => {
    if (throwOnError) throw error;
    console.warn('Clipboard copy failed:', error);
  });
}

// Text only: the page never parses strings as markup.
function setText(selector, text) {
  const element = document.querySelector(selector);
  if (element) element.textContent = text;
}

function setPlaceholder(selector, text) {
  const element = document.querySelector(selector);
  if (element) element.placeholder = text;
}

function convertFileSrc(path) {
  return typeof bridge.convertFileSrc === 'function' ? bridge.convertFileSrc(path) : '';
}

const PROFILE_SAVES = new Set(['save_profile', 'save_profile_quiet']);

const services = {
  invoke: (command, args = {}) => {
    const refusal = PROFILE_SAVES.has(command) ? profileSaveRefusal() : null;
    return refusal ? Promise.reject(refusal) : bridge.invoke(command, args);
  },
  listen,
  appendConsoleLog,
  t,
  escapeHtml,
  formatBytes,
  formatCompactBytes,
  formatModifiedMinute,
  setText,
  setPlaceholder,
  fileUri: (path) => (path ? convertFileSrc(path) : ''),
  isBrowserHost: bridge.isBrowserHost,
  // In the browser host: a file of the program's own ("log", "failed-list") read-only in a new tab.
  viewInBrowserTab: (name) => {
    window.open(bridge.withLaunchToken(`/host/view?${new URLSearchParams({name})}`), '_blank', 'noopener');
  },
  convertFileSrc,
  copyTextToClipboard,
  get currentPlatform() {
    return page.platform;
  },
  appWindow,
  getCurrentWindow,
  get appParams() {
    return page.appParams;
  },
  get thumbnailMemoryBudgetMb() {
    return page.thumbnailMemoryBudgetMb;
  },
  backupButtonState: {value: 'idle'},
  systemMonitorBackupRunning: {value: false},
  launchMode: () => page.launchMode,
  currentLanguage,
  collectBackupConfig,
  scheduleProfileSave,
  saveCurrentProfileQuietly,
  loadSavedProfile,
  refreshLastCompletedTimes,
  runBackupPreflight,
  showTimedBackupDecision: (request) => showTimedBackupDecision(request, page.appParams),
  handleBackupProgress,
  resetBackupProgress,
  updateTaskbarProgress,
  clearTaskbarProgress,
  renderBackupResultOrbs,
  retryFailedBackupItems,
  applyTheme,
  applyFontScalePercent,
  suspendResizeHandling: (suspended) => {
    page.resizeSuspended = suspended;
  },
  resizeHandlingSuspended: () => page.resizeSuspended,
  cancelPendingTimers: () => {
    cancelPendingProfileSave();
    cancelResizeTimer();
  },
};

const quitFlow = createQuitFlow(services);
services.requestAppQuit = quitFlow.quitApplication;
let cancelResizeTimer = () => {};

async function showAppWindow() {
  try {
    await appWindow.show();
  } catch (error) {
    appendConsoleLog(`Window show error: ${errorText(error)}`);
  }
  bridge.invoke('reapply_rounded_corners', {}).catch((error) => {
    appendConsoleLog(`reapply_rounded_corners error: ${errorText(error)}`);
  });
  window.requestAnimationFrame(() => window.requestAnimationFrame(() => {
    root.classList.remove('startup-pending');
    root.classList.add('startup-revealing');
    window.setTimeout(() => root.classList.remove('startup-revealing'), REVEAL_MS);
  }));
}

function enterAutoWidgetLayout() {
  document.getElementById('auto-widget-card').hidden = false;
  document.querySelector('.app-content').hidden = true;
  document.querySelector('.app-header').hidden = true;
}

function leaveAutoWidgetLayout() {
  const card = document.getElementById('auto-widget-card');
  if (!card || card.hidden) return;
  card.hidden = true;
  document.querySelector('.app-content').hidden = false;
  document.querySelector('.app-header').hidden = false;
}

async function initializeApp() {
  try {
    const query = new URLSearchParams(window.location.search);
    if (query.get('mode') === 'auto-widget') {
      page.launchMode = 'auto-widget';
    } else {
      const mode = await bridge.invoke('get_launch_mode', {}).catch(() => 'normal');
      page.launchMode = mode === 'auto-widget' ? 'auto-widget' : 'normal';
    }
    if (page.launchMode === 'auto-widget') enterAutoWidgetLayout();

    const platform = await bridge.invoke('get_platform', {}).catch(() => 'unknown');
    page.platform = typeof platform === 'string' && platform ? platform : 'unknown';
    root.dataset.platform = page.platform;

    try {
      const memory = await bridge.invoke('get_system_memory_info', {});
      const suggested = Number(memory?.suggestedThumbnailMaxMb);
      if (memory?.suggestedThumbnailMaxMb !== null && Number.isFinite(suggested)) {
        page.thumbnailMemoryBudgetMb = Math.max(128, suggested);
      }
    } catch (error) {
      console.warn('Failed to get thumbnail memory limit:', error);
    }
    bridge.invoke('warm_thumbnail_manifest', {}).catch(() => {});
    await loadSavedProfile();
  } catch (error) {
    appendConsoleLog(`Startup warning: ${errorText(error)}${error?.stack ? `\nStack: ${error.stack}` : ''}`);
  }
  if (page.launchMode === 'normal') await showAppWindow();
  loadAllPopupPartials();
  if (page.launchMode === 'normal') services.startSystemMonitor?.();
  bridge.invoke('check_for_update', {}).catch(() => {});
}

function waitForFonts() {
  const fontsReady = document.fonts?.ready ?? Promise.resolve();
  return Promise.race([fontsReady, new Promise((r) => window.setTimeout(r, FONT_WAIT_MS))]);
}

async function start() {
  root.classList.add('startup-pending');
  await loadExternalUiAssets();
  applyStyleVariables(page.appParams);
  applyFontScalePercent(currentFontScalePercent(page.appParams));

  const icon = document.getElementById('titlebar-app-icon');
  if (icon) icon.src = new URL('../icons/app-icon.svg', import.meta.url).href;

  // The first listener opens the event stream, on which the host re-sends the live backup state
  // at once: every listener is registered in this one synchronous stretch, so none misses it.
  listen('console_log', (event) => appendConsoleLog(event.payload));
  listen('widget_restored', leaveAutoWidgetLayout);
  initHostDialogs();

  initProfileForm(services);
  initTaskRows(services);
  initBackupProgress(services);
  initStartFlow(services);
  initBackupDetails(services);
  initSystemMonitor(services);
  initUtilitiesMenu(services);
  initServerSwitches(services);
  initTitleBar(services);
  initLanguageMenu(() => saveCurrentProfileQuietly());
  cancelResizeTimer = initResizeHandling(services);
  services.releaseWindowCloseRequest = appWindow.onCloseRequested(() => services.requestAppQuit());
  initSchedulerDropdowns();
  initUserActivity(services);
  const pages = createAnalyzerPages(services);
  createDedupPage(services, pages);
  services.closeTopmostPopup = pages.closeTopmostPopup;
  services.showConfirmDialog = pages.showConfirmDialog;
  services.pickShareDestination = pages.pickShareDestination;
  services.relayoutImageSearch = pages.relayoutImageSearch;
  refreshLastCompletedTimes();
  updateFlatWindowClass(appWindow);
  document.getElementById('auto-widget-close')?.addEventListener('click', () => services.requestAppQuit());

  await waitForFonts();
  window.requestAnimationFrame(() => initializeApp());
  window.setTimeout(() => {
    if (page.launchMode === 'normal' && root.classList.contains('startup-pending')) showAppWindow();
  }, REVEAL_FALLBACK_MS);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
