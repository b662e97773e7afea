// The widget window: a progress ring, a phase label, one detail line and a close button. It only
// listens to the back-end's events and calls three commands; every failure is absorbed.

import {invoke, listen} from './bridge.js';
import {detailLine, fieldsOf, movedPastThreshold, ringState, shownPercent, themeName} from './widget_ring.js';

const root = document.documentElement;
const card = document.getElementById('copyWidget');
const arc = document.getElementById('progressRingArc');
const value = document.getElementById('progressValue');
const label = document.getElementById('widgetLabel');
const path = document.getElementById('widgetPath');
const closeButton = document.getElementById('widgetClose');

const query = new URLSearchParams(location.search);

function hasShell() {
  if (globalThis.webkit?.messageHandlers?.kel) return true;
  if (query.get('token')) return true;
  try {
    return Boolean(sessionStorage.getItem('kelvorant-token'));
  } catch {
    return false;
  }
}

function setTheme(theme) {
  root.dataset.theme = themeName(theme);
}

function setRing(percent, phase) {
  const {offset, text} = ringState(shownPercent(percent, phase));
  arc.style.strokeDashoffset = String(offset);
  value.textContent = text;
}

function onWidgetProgress(payload) {
  const {percent, phase, source, destination} = fieldsOf(payload);
  setRing(percent, phase);
  label.textContent = phase || 'Copying';
  path.textContent = detailLine(source, destination);
}

function onBackupProgress(payload) {
  const {percent, phase} = fieldsOf(payload);
  setRing(percent, phase);
  label.textContent = phase || 'Working';
}

function onConsoleLog(payload) {
  if (typeof payload === 'string' && payload !== '') path.textContent = payload;
}

function onWidgetTheme(payload) {
  const theme = payload && typeof payload === 'object' ? payload.theme : undefined;
  if (typeof theme === 'string' && theme !== '') setTheme(theme);
}

// Dragging the frameless window without swallowing clicks: only a move past the threshold with
// the primary button held hands the pointer to the window manager.
let pressedAt = null;

card.addEventListener('pointerdown', (event) => {
  if (event.button !== 0 || closeButton.contains(event.target)) return;
  pressedAt = {x: event.screenX, y: event.screenY};
});
window.addEventListener('pointermove', (event) => {
  if (!pressedAt) return;
  if (!movedPastThreshold(pressedAt, {x: event.screenX, y: event.screenY})) return;
  pressedAt = null;
  invoke('plugin:window|start_dragging').catch(() => {});
});
window.addEventListener('pointerup', () => {
  pressedAt = null;
});

card.addEventListener('dblclick', (event) => {
  if (closeButton.contains(event.target)) return;
  invoke('restore_main_window').catch(() => {});
});
closeButton.addEventListener('click', (event) => {
  event.stopPropagation();
  invoke('quit_app').catch(() => {});
});

function startDemo() {
  let percent = 0;
  path.textContent = 'C:\\FOLDER1\\FOLDER1.1';
  setInterval(() => {
    percent = (percent + 7) % 101;
    const phase = percent < 100 ? 'Copying' : 'Completed';
    label.textContent = phase;
    const {offset, text} = ringState(percent);
    arc.style.strokeDashoffset = String(offset);
    value.textContent = text;
  }, 600);
}

function start() {
  const theme = query.get('theme');
  if (theme) {
    setTheme(theme);
  } else {
    setTheme(globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
  }
  setRing(0, '');
  label.textContent = 'Preparing';
  path.textContent = '';

  if (!hasShell()) {
    document.body.classList.add('preview-anchor');
    if (location.search.includes('demo')) startDemo();
    return;
  }
  invoke('get_platform')
    .then((platform) => {
      if (typeof platform === 'string' && platform) root.dataset.platform = platform;
    })
    .catch(() => {});
  listen('widget_theme', onWidgetTheme);
  listen('widget_progress', onWidgetProgress);
  listen('backup_progress', onBackupProgress);
  listen('console_log', onConsoleLog);
}

start();
