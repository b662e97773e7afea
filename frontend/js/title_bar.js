// The frameless window's own chrome: title-bar buttons, theme switch,
// dragging, resizing and the maximised (flat) look.
import {errorText} from './format.js';

const THEMES = ['dark', 'light'];
const ZOOM_EFFECT_MS = 420;
const RESIZE_SETTLE_MS = 180;
export const PRODUCT_PAGE_URL = 'https://kelvorant.app/';

const NO_DRAG_SELECTOR = [
  'button', 'input', 'select', 'textarea', 'a', '[role="button"]', '.utilities-menu',
  '.utilities-menu li', '.time-spinners', '.console-box', '.analyzer-dialog',
  '.image-finder-dialog', '.analyzer-context-menu',
].join(', ');
const SCROLLING_BOXES = '.backup-rows-container, .console-box, .analyzer-table-wrap';

export function applyTheme(theme) {
  const root = document.documentElement;
  let chosen = theme;
  const host = window.location.hostname;
  if (host === 'localhost' || host === '127.0.0.1') {
    const preview = new URLSearchParams(window.location.search).get('theme');
    if (preview === 'light' || preview === 'dark') chosen = preview;
  }
  root.setAttribute('data-theme', chosen);
}

export function refreshThemeButton(updateVersion = null) {
  const button = document.getElementById('theme-toggle-btn');
  if (!button) return;
  const dark = document.documentElement.getAttribute('data-theme') === 'dark';
  const icon = document.createElement('i');
  icon.className = dark ? 'fa-solid fa-circle-half-stroke' : 'fa-solid fa-moon';
  button.replaceChildren(icon);
  button.classList.toggle('update-available', Boolean(updateVersion));
  if (updateVersion) button.title = `Update available: ${updateVersion} (Shift+Click to install)`;
  else button.title = dark ? 'Theme: Dark. Click for Light.' : 'Theme: Light. Click for Dark.';
}

function playZoomEffect(kind) {
  const root = document.documentElement;
  root.classList.remove('window-zooming-in', 'window-zooming-out');
  root.classList.add(kind);
  window.setTimeout(() => root.classList.remove(kind), ZOOM_EFFECT_MS);
}

async function askBoolean(promiseFactory) {
  try {
    return Boolean(await promiseFactory());
  } catch {
    return false;
  }
}

export async function updateFlatWindowClass(appWindow) {
  const flat = (await askBoolean(appWindow.isMaximized)) || (await askBoolean(appWindow.isFullscreen));
  document.documentElement.classList.toggle('is-window-flat', flat);
}

function onScrollBar(event) {
  const box = event.target.closest?.(SCROLLING_BOXES);
  if (!box) return false;
  const width = box.offsetWidth - box.clientWidth;
  return width > 0 && event.clientX >= box.getBoundingClientRect().right - width;
}

function initDragging(appWindow) {
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.detail > 1) return;
    if (event.target.closest?.(NO_DRAG_SELECTOR)) return;
    if (onScrollBar(event)) return;
    appWindow.startDragging().catch(() => {});
  });
}

function initSpotlight() {
  const buttons = ['btn-start-backup', 'recovery-shortcut-btn', 'duplicate-shortcut-btn']
      .map((id) => document.getElementById(id))
      .concat([document.getElementById('utilities-trigger')])
      .filter(Boolean);
  for (const button of buttons) {
    button.addEventListener('pointermove', (event) => {
      const box = button.getBoundingClientRect();
      button.style.setProperty('--spotlight-x', `${event.clientX - box.left}px`);
      button.style.setProperty('--spotlight-y', `${event.clientY - box.top}px`);
    });
    button.addEventListener('pointerleave', () => {
      button.style.removeProperty('--spotlight-x');
      button.style.removeProperty('--spotlight-y');
    });
  }
}

export function initTitleBar(services) {
  const {appWindow, appendConsoleLog: log} = services;
  const byId = (id) => document.getElementById(id);

  byId('info-btn')?.addEventListener('click', async () => {
    // A browser tab opens the page itself, in the click, where no pop-up blocker stops it.
    if (services.isBrowserHost?.()) {
      window.open(PRODUCT_PAGE_URL, '_blank', 'noopener,noreferrer');
      return;
    }
    try {
      await services.invoke('open_external_url', {url: PRODUCT_PAGE_URL});
    } catch (error) {
      window.open(PRODUCT_PAGE_URL, '_blank', 'noopener,noreferrer');
      console.warn('info-btn open error:', error);
      log(`Could not open ${PRODUCT_PAGE_URL}: ${errorText(error)}`);
    }
  });

  byId('theme-toggle-btn')?.addEventListener('click', (event) => {
    if (event.shiftKey && services.installUpdate) {
      services.installUpdate();
      return;
    }
    const current = document.documentElement.getAttribute('data-theme');
    const index = THEMES.indexOf(current);
    const next = index < 0 ? 'dark' : THEMES[(index + 1) % THEMES.length];
    applyTheme(next);
    services.saveCurrentProfileQuietly();
    refreshThemeButton();
  });

  byId('minimize-btn')?.addEventListener('click', () => {
    log('[Window] minimize clicked');
    appWindow.minimize().catch((error) => log(`[Window] minimize error: ${errorText(error)}`));
  });

  byId('maximize-btn')?.addEventListener('click', async () => {
    log('[Window] maximize clicked');
    if (await askBoolean(appWindow.isMaximized)) {
      playZoomEffect('window-zooming-out');
      await appWindow.unmaximize().catch(() => {});
    } else {
      await services.invoke('save_profile_quiet', {config: services.collectBackupConfig()}).catch(() => {});
      playZoomEffect('window-zooming-in');
      await appWindow.maximize().catch(() => {});
    }
    await updateFlatWindowClass(appWindow);
  });

  byId('close-btn')?.addEventListener('click', async (event) => {
    log(`[Window] close clicked, shift=${event.shiftKey}`);
    if (event.shiftKey) {
      try {
        const folder = await services.invoke('export_external_ui_assets', {});
        log(`UI SKIN: Exported editable CSS/JSON to ${folder}`);
      } catch (error) {
        log(`UI SKIN: Export failed - ${errorText(error)}`);
      }
      return;
    }
    const closedPopup = services.closeTopmostPopup ? await services.closeTopmostPopup() : false;
    if (!closedPopup) services.requestAppQuit();
  });

  initDragging(appWindow);
  initSpotlight();
  refreshThemeButton();
}

// Resizes are coalesced: layout work once per frame, the flat-window check
// once the resizing has settled.
export function initResizeHandling(services) {
  let generation = 0;
  let frameRequested = false;
  let settleTimer = null;
  services.appWindow.onResized(() => {
    generation += 1;
    if (services.launchMode() === 'auto-widget' || services.resizeHandlingSuspended()) return;
    if (!frameRequested) {
      frameRequested = true;
      window.requestAnimationFrame(() => {
        frameRequested = false;
        services.fitSystemMonitorChips?.();
        services.relayoutImageSearch?.();
      });
    }
    const seen = generation;
    if (settleTimer !== null) window.clearTimeout(settleTimer);
    settleTimer = window.setTimeout(() => {
      settleTimer = null;
      if (seen === generation) updateFlatWindowClass(services.appWindow);
    }, RESIZE_SETTLE_MS);
  });
  return () => {
    if (settleTimer !== null) window.clearTimeout(settleTimer);
    settleTimer = null;
  };
}
