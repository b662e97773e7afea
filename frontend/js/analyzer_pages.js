// The main window's popups and full pages: the loader of their markup fragments, the opening and
// closing of the full pages (SEEK, DEDUPLICATE) with their task pickers, the destination picker,
// the confirm dialog, the Escape key and the close button's order of closing.
//
// A full page plugs in with registerFullPage(kind, page), page being
//   open({container, root, tasks})  after the fragment's root is in its container; tasks are the
//                                   valid analyzer tasks. Returns false to close the page again.
//   reset()                         after the page has closed (also when it closed itself).
//   visibleDialog()                 the page's dialog element while it is shown, else null.
// The page's own code decides what a picked task does; pickers are built with showTaskPicker().

import {errorText} from './format.js';
import {applyLanguage, currentLanguage} from './languages.js';
import {initSeekPage, updateAnalyzerImageSearchPopupLayout, updateImageFinderLayout} from './seek_page.js';

export const POPUP_PARTIALS = {
  'task-picker-modal': 'popups/task-picker.html',
  'destination-picker-modal': 'popups/destination-picker.html',
  'duplicate-confirm-modal': 'popups/duplicate-confirm.html',
  'image-finder-modal': 'popups/image-finder.html',
  'analyzer-context-menu': 'popups/analyzer-context.html',
};

export const FULL_PAGES = {
  seek: {fragment: 'popups/seek.html', root: 'seek-page-root', container: 'seek-full-modal'},
  dedup: {fragment: 'popups/dedup.html', root: 'dedup-page-root', container: 'dedup-full-modal'},
};

const ESCAPE_HOLD_MS = 500;
const CLOSE_ANIMATION_MS = 420;

const byId = (id) => document.getElementById(id);

function isShown(element) {
  return Boolean(element) && !element.hidden && element.isConnected;
}

function fragmentUrl(path) {
  return new URL(`../${path}`, import.meta.url).href;
}

async function fetchFragmentText(path) {
  const response = await fetch(fragmentUrl(path));
  if (!response.ok) return null;
  return response.text();
}

function parseTemplate(text) {
  const template = document.createElement('template');
  template.innerHTML = text.trim();
  return template.content;
}

export async function loadPopupPartial(id) {
  const placeholder = byId(id);
  if (placeholder?.dataset.popupLoaded === 'true') return placeholder;
  const path = POPUP_PARTIALS[id];
  if (!path) return null;
  try {
    const text = await fetchFragmentText(path);
    if (text === null) return null;
    const content = parseTemplate(text);
    const element = content.getElementById?.(id) ?? content.firstElementChild;
    if (!element || !placeholder) return null;
    if (placeholder.dataset.popupLoaded === 'true') return placeholder;
    if (element.id === id) {
      const classes = element.getAttribute('class');
      if (classes) placeholder.setAttribute('class', classes);
      placeholder.replaceChildren(...element.childNodes);
    } else {
      placeholder.appendChild(element);
    }
    placeholder.dataset.popupLoaded = 'true';
    return placeholder;
  } catch (error) {
    console.warn(`[PopupManager] Failed to load popup partial ${path}:`, error);
    return null;
  }
}

// Markup injected after the language pass gets its texts now.
function relabelInjected() {
  applyLanguage(currentLanguage());
}

export async function loadAllPopupPartials() {
  const loaded = await Promise.all(Object.keys(POPUP_PARTIALS).map((id) => loadPopupPartial(id)));
  relabelInjected();
  return loaded;
}

// Flies `element` into `button` along a bent path, shrinking and fading; resolves when done.
export function animateIntoCloseButton(element, button, duration = CLOSE_ANIMATION_MS) {
  return new Promise((resolve) => {
    if (!element || !button || element.hidden) {
      resolve();
      return;
    }
    const from = element.getBoundingClientRect();
    const to = button.getBoundingClientRect();
    if (from.width <= 0 || from.height <= 0) {
      resolve();
      return;
    }
    const ex = from.left + from.width / 2;
    const ey = from.top + from.height / 2;
    const bx = to.left + to.width / 2;
    const by = to.top + to.height / 2;
    const dx = bx - ex;
    const dy = by - ey;
    const m = Math.max(1, Math.hypot(dx, dy));
    const h = (Math.atan2(dy, dx) * 180) / Math.PI;
    const bend = Math.min(120, 0.22 * m);
    const cx = (ex + bx) / 2 + (-dy / m) * bend;
    const cy = (ey + by) / 2 + (dx / m) * bend;
    const w = Math.max(0.02, Math.min(to.width / from.width, to.height / from.height));
    const keys = ['transition', 'transform', 'opacity', 'willChange', 'transformOrigin', 'pointerEvents'];
    const saved = Object.fromEntries(keys.map((k) => [k, element.style[k]]));
    Object.assign(element.style, {transformOrigin: 'center center', willChange: 'transform, opacity',
                                  pointerEvents: 'none', transition: 'none'});
    const start = performance.now();
    let finished = false;
    const finish = () => {
      if (finished) return;
      finished = true;
      Object.assign(element.style, saved);
      resolve();
    };
    const safety = window.setTimeout(finish, duration + 150);
    const frame = (now) => {
      if (finished) return;
      const a = Math.min(1, (now - start) / duration);
      const r = a < 0.9 ? 0.94 * (a / 0.9) ** 4 : 0.94 + 0.06 * (1 - (1 - (a - 0.9) / 0.1) ** 3);
      const px = (1 - r) ** 2 * ex + 2 * (1 - r) * r * cx + r ** 2 * bx;
      const py = (1 - r) ** 2 * ey + 2 * (1 - r) * r * cy + r ** 2 * by;
      const sx = a < 0.22 ? 1 + (0.09 * a) / 0.22 : 1.09 - (1.09 - w) * ((a - 0.22) / 0.78) ** 4;
      const sy = 1 - (1 - w) * a ** 4;
      element.style.opacity = String(a < 0.78 ? 1 : Math.max(0, 1 - (a - 0.78) / 0.22));
      element.style.transform = `translate(${px - ex}px, ${py - ey}px) rotate(${h}deg) ` +
          `scaleX(${sx}) scaleY(${sy}) rotate(${-h}deg)`;
      if (a >= 1) {
        window.clearTimeout(safety);
        finish();
      } else {
        window.requestAnimationFrame(frame);
      }
    };
    window.requestAnimationFrame(frame);
  });
}

// The number and both paths of a task, as the pickers show them; text only.
export function taskPickerEntryParts(task, t) {
  const number = document.createElement('span');
  number.className = 'task-number';
  number.textContent = String(task.index + 1);
  const paths = document.createElement('span');
  paths.className = 'task-picker-paths';
  for (const [key, path] of [['source', task.source], ['destination', task.destination]]) {
    const line = document.createElement('span');
    line.className = 'task-picker-path-line';
    line.title = path;
    const label = document.createElement('strong');
    label.textContent = t(key);
    line.append(label, document.createTextNode(`: ${path}`));
    paths.appendChild(line);
  }
  return [number, paths];
}

export function createAnalyzerPages(services) {
  const log = services.appendConsoleLog;
  const pages = new Map();  // kind -> plugged-in page
  let currentFullPage = null;  // the open container
  let escapeHoldTimer = null;
  let imageFinder = null;  // {isVisible(), close(restorePopup)} once the image finder plugs in

  function validAnalyzerTasks() {
    const config = services.collectBackupConfig?.() ?? {};
    const paths = Array.isArray(config.backupPaths) ? config.backupPaths : [];
    const tasks = [];
    paths.forEach((task, index) => {
      const source = typeof task?.source === 'string' ? task.source : '';
      const destination = typeof task?.destination === 'string' ? task.destination : '';
      if (source !== '' && destination !== '') tasks.push({index, source, destination});
    });
    return tasks;
  }

  function hideContextMenu() {
    const menu = byId('analyzer-context-menu');
    if (menu) menu.hidden = true;
    for (const page of pages.values()) page.contextMenuHidden?.();
  }

  function taskPickerVisible() {
    return isShown(byId('task-picker-modal'));
  }

  function hideTaskPicker() {
    const picker = byId('task-picker-modal');
    if (picker) picker.hidden = true;
  }

  // Fills the picker with one entry per element `buildEntry(task)` makes, in task order.
  function showTaskPicker(tasks, buildEntry) {
    const picker = byId('task-picker-modal');
    const list = byId('task-picker-list');
    if (!picker || !list) return false;
    list.replaceChildren(...tasks.map((task) => buildEntry(task)));
    picker.hidden = false;
    return true;
  }

  function closeFullPage(kind) {
    if (!currentFullPage) return;
    for (const [name, spec] of Object.entries(FULL_PAGES)) {
      if (kind && kind !== name) continue;
      if (currentFullPage?.id !== spec.container) continue;
      currentFullPage.replaceChildren();
      currentFullPage.hidden = true;
      currentFullPage = null;
    }
  }

  function resetPages() {
    for (const page of pages.values()) {
      try {
        page.reset?.();
      } catch (error) {
        console.error('[App] page reset failed:', error);
      }
    }
  }

  async function openFullPage(kind) {
    const spec = FULL_PAGES[kind];
    const container = spec ? byId(spec.container) : null;
    if (!container) return;
    try {
      if (currentFullPage) {
        closeFullPage();
        resetPages();
      }
      const text = await fetchFragmentText(spec.fragment);
      if (text === null) return;
      const root = parseTemplate(text).querySelector('#seek-page-root, #dedup-page-root');
      if (!root) return;
      container.replaceChildren(root);
      relabelInjected();
      container.hidden = false;
      currentFullPage = container;
      const page = pages.get(kind);
      if (!page) return;
      const kept = await page.open({container, root, tasks: validAnalyzerTasks()});
      if (kept === false) {
        closeFullPage(kind);
        resetPages();
      }
    } catch (error) {
      console.warn(`[App] Failed to open full popup ${kind}:`, error);
    }
  }

  function visibleDialog() {
    for (const page of pages.values()) {
      const dialog = page.visibleDialog?.();
      if (dialog) return dialog;
    }
    return null;
  }

  async function closeEverything() {
    const dialog = visibleDialog();
    const target = currentFullPage ?? dialog;
    await animateIntoCloseButton(target, byId('close-btn'));
    closeFullPage();
    resetPages();
  }

  async function closeTopmostPopup() {
    hideContextMenu();
    if (imageFinder?.isVisible()) {
      imageFinder.close(true);
      return true;
    }
    if (taskPickerVisible()) {
      hideTaskPicker();
      if (currentFullPage) await closeEverything();
      return true;
    }
    if (currentFullPage || visibleDialog()) {
      await closeEverything();
      return true;
    }
    return false;
  }

  // `confirmLabel` names the confirming button when the action is not a deletion.
  function showConfirmDialog(message, {confirmLabel = null} = {}) {
    const modal = byId('duplicate-confirm-modal');
    const text = byId('duplicate-confirm-message');
    const ok = byId('duplicate-confirm-ok');
    const cancel = byId('duplicate-confirm-cancel');
    if (!modal || !text || !ok || !cancel) return Promise.resolve(window.confirm(message));
    return new Promise((resolve) => {
      let answered = false;
      const onKey = (event) => {
        window.removeEventListener('keydown', onKey, true);
        // The first key belongs to the dialog alone, never to the page's own keys.
        event.preventDefault();
        event.stopPropagation();
        if (event.key === 'Escape') answer(false);
        else if (event.key === 'Enter') answer(true);
      };
      const answer = (value) => {
        if (answered) return;
        answered = true;
        window.removeEventListener('keydown', onKey, true);
        modal.hidden = true;
        ok.textContent = markupLabel;
        // Fresh buttons drop every listener of this question.
        ok.replaceWith(ok.cloneNode(true));
        cancel.replaceWith(cancel.cloneNode(true));
        resolve(value);
      };
      text.textContent = String(message ?? '');
      const markupLabel = ok.textContent;
      if (confirmLabel) ok.textContent = confirmLabel;
      modal.hidden = false;
      ok.addEventListener('click', () => answer(true));
      cancel.addEventListener('click', () => answer(false));
      window.addEventListener('keydown', onKey, true);
      window.setTimeout(() => {
        if (!answered) ok.focus();
      }, 0);
    });
  }

  async function pickShareDestination() {
    let profile = null;
    try {
      profile = await services.invoke('load_profile', {});
    } catch (error) {
      console.error('Failed to load profile for destination picker', error);
    }
    const paths = Array.isArray(profile?.backup_paths) ? profile.backup_paths
        : Array.isArray(profile?.backupPaths) ? profile.backupPaths : [];
    const seen = new Set();
    const candidates = [];
    paths.forEach((task, index) => {
      const destination = typeof task?.destination === 'string' ? task.destination : '';
      const key = destination.trim();
      if (key === '' || seen.has(key)) return;
      seen.add(key);
      candidates.push({index, destination});
    });
    if (candidates.length === 0) {
      log(`SERVER ERROR: ${services.t('noServerDestinationConfigured')}`);
      return null;
    }
    if (candidates.length === 1) return candidates[0].index;
    const modal = await loadPopupPartial('destination-picker-modal');
    const list = byId('destination-picker-list');
    const cancel = byId('destination-picker-cancel');
    if (!modal || !list || !cancel) return candidates[0].index;
    return new Promise((resolve) => {
      const finish = (value) => {
        modal.hidden = true;
        list.removeEventListener('click', onPick);
        cancel.removeEventListener('click', onCancel);
        resolve(value);
      };
      const onPick = (event) => {
        const item = event.target.closest('.task-picker-item');
        if (item && list.contains(item)) finish(Number(item.dataset.taskIndex));
      };
      const onCancel = () => finish(null);
      list.replaceChildren(...candidates.map(({index, destination}) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'task-picker-item';
        button.dataset.taskIndex = String(index);
        const number = document.createElement('span');
        number.className = 'task-number';
        number.textContent = String(index + 1);
        const path = document.createElement('span');
        path.className = 'task-picker-paths';
        path.title = destination;
        path.textContent = destination;
        button.append(number, path);
        return button;
      }));
      list.addEventListener('click', onPick);
      cancel.addEventListener('click', onCancel);
      modal.hidden = false;
    });
  }

  function clearEscapeHold() {
    if (escapeHoldTimer !== null) window.clearTimeout(escapeHoldTimer);
    escapeHoldTimer = null;
    byId('close-btn')?.classList.remove('esc-hold-active');
  }

  function onKeyDown(event) {
    const zoomKeys = ['+', '=', 'NumpadAdd', '-', 'NumpadSubtract', '0', 'Numpad0'];
    if (event.ctrlKey && !event.metaKey && !event.altKey &&
        (zoomKeys.includes(event.key) || zoomKeys.includes(event.code))) {
      event.preventDefault();
      return;
    }
    if (event.key === 'Escape') {
      for (const page of pages.values()) {
        if (page.handleEscape?.(event)) return;
      }
      event.preventDefault();
      hideContextMenu();
      if (imageFinder?.isVisible()) {
        imageFinder.close(true);
        return;
      }
      if (taskPickerVisible()) {
        closeTopmostPopup();
        return;
      }
      byId('close-btn')?.classList.add('esc-hold-active');
      if (escapeHoldTimer !== null) return;
      escapeHoldTimer = window.setTimeout(async () => {
        escapeHoldTimer = null;
        byId('close-btn')?.classList.remove('esc-hold-active');
        if (!(await closeTopmostPopup())) services.requestAppQuit?.();
      }, ESCAPE_HOLD_MS);
      return;
    }
    for (const page of pages.values()) page.handleKey?.(event);
  }

  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('keyup', (event) => {
    if (event.key === 'Escape') clearEscapeHold();
  });
  document.addEventListener('contextmenu', (event) => {
    if (event.target.closest?.('.analyzer-context-menu, .task-number')) return;
    event.preventDefault();
  }, true);
  for (const [id, kind] of [['recovery-shortcut-btn', 'seek'], ['duplicate-shortcut-btn', 'dedup']]) {
    byId(id)?.addEventListener('click', () => {
      openFullPage(kind).catch((error) => log(`Analyzer error: ${errorText(error)}`));
    });
  }

  const api = {
    openFullPage,
    closeFullPage,
    closeTopmostPopup,
    showConfirmDialog,
    pickShareDestination,
    validAnalyzerTasks,
    loadPopupPartial,
    showTaskPicker,
    hideTaskPicker,
    taskPickerEntryParts: (task) => taskPickerEntryParts(task, services.t),
    animateIntoCloseButton,
    hideContextMenu,
    currentFullPage: () => currentFullPage,
    registerFullPage(kind, page) {
      pages.set(kind, page);
    },
    registerImageFinder(finder) {
      imageFinder = finder;
    },
    // The image strip and the finder size their tiles from the window's height.
    relayoutImageSearch() {
      updateAnalyzerImageSearchPopupLayout();
      updateImageFinderLayout();
    },
  };
  initSeekPage(services, api);
  return api;
}
