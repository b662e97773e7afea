// Handle of the main window: the shell's built-in window commands, sent
// through the bridge under their "plugin:window|..." keys.
import {invoke, listen} from './bridge.js';

const LABEL = 'main';

function windowCommand(name, extra = {}) {
  return invoke(`plugin:window|${name}`, {label: LABEL, ...extra});
}

export const appWindow = {
  label: LABEL,
  show: () => windowCommand('show'),
  minimize: () => windowCommand('minimize'),
  maximize: () => windowCommand('maximize'),
  unmaximize: () => windowCommand('unmaximize'),
  isMaximized: () => windowCommand('is_maximized'),
  isFullscreen: () => windowCommand('is_fullscreen'),
  setFullscreen: (value) => windowCommand('set_fullscreen', {value: Boolean(value)}),
  innerSize: () => windowCommand('inner_size'),
  scaleFactor: () => windowCommand('scale_factor'),
  setSize: (width, height) =>
    windowCommand('set_size', {value: {type: 'Logical', width, height}}),
  startDragging: () => windowCommand('start_dragging'),
  // status "normal" with a whole percent, or "none" to clear the taskbar bar.
  setProgressBar: (status, progress) =>
    windowCommand('set_progress_bar',
                  {value: status === 'normal' ? {status, progress: Math.round(progress)} : {status}}),
  // The shell reports the window's own close request (for example Alt+F4)
  // instead of closing, so the page can save first.
  onCloseRequested: (handler) => listen('window_close_requested', handler),
  // The web view resizes with the window, so the document's own event serves.
  onResized: (handler) => {
    window.addEventListener('resize', handler);
    return () => window.removeEventListener('resize', handler);
  },
};

export function getCurrentWindow() {
  return appWindow;
}

export function writeClipboardText(text) {
  return invoke('plugin:clipboard-manager|write_text', {label: LABEL, text: String(text)})
      .catch((error) => {
        // The browser host has no shell clipboard; the page's own API is the fallback there.
        if (navigator.clipboard?.writeText) return navigator.clipboard.writeText(String(text));
        throw error;
      });
}
