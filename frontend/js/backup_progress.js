// Per-task progress tracks, the taskbar progress, the result orbs with their
// popups, and the retry of failed items.
import {errorText, formatBytes} from './format.js';
import {t} from './languages.js';

// The engine's task percent covers scanning and comparing up to 70 and
// copying and saving from 70 to 100; each track shows its own band in full.
const COPY_BAND_START = 70;
const DESTINATION_PHASES = new Set(['Copying', 'Saving index', 'Completed']);
const NAMED_CATEGORIES = ['path_too_long', 'locked', 'permission_denied', 'disconnected'];

let services = null;
const progressByTask = new Map();
let latestSummary = null;

function pick(object, snake, camel) {
  if (!object || typeof object !== 'object') return undefined;
  return object[camel] !== undefined ? object[camel] : object[snake];
}

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

function clampedPercent(value) {
  const n = Number(value);
  return Number.isFinite(n) ? clamp(n, 0, 100) : 0;
}

export function trackShare(percent, phase) {
  const destination = DESTINATION_PHASES.has(phase);
  const share = destination
      ? (percent - COPY_BAND_START) / (100 - COPY_BAND_START) * 100
      : percent / COPY_BAND_START * 100;
  return {side: destination ? 'dst' : 'src', share: clamp(share, 0, 100)};
}

function setRowBackupProgress(index, percent, phase) {
  const row = [...document.querySelectorAll('#backup-rows-container .path-config-row')]
      .find((r) => r.dataset.rowIndex === String(index));
  if (!row) return;
  const {side, share} = trackShare(percent, phase);
  const host = row.querySelector(`.${side}-progress-host`);
  if (!host) return;
  const rounded = Math.round(share);
  host.classList.toggle('has-progress', share > 0);
  host.classList.toggle('is-complete', share >= 100);
  const fill = host.querySelector(`.${side}-progress-fill`);
  if (fill) fill.style.width = `${share}%`;
  host.title = phase ? `${phase}: ${rounded}%` : `${rounded}%`;
  const field = host.querySelector(side === 'src' ? '.txt-source' : '.txt-destination');
  field?.setAttribute('aria-label', `${t(side === 'src' ? 'source' : 'destination')} ${rounded}%`);
}

export function updateTaskbarProgress(percent, status = 'normal') {
  services.appWindow.setProgressBar(status, percent).catch(() => {});
}

export function clearTaskbarProgress() {
  services.appWindow.setProgressBar('none').catch(() => {});
}

export function handleBackupProgress(payload) {
  if (!payload || typeof payload !== 'object') return;
  const index = Number(pick(payload, 'task_index', 'taskIndex') ?? 0);
  const totalTasks = Math.max(1, Number(pick(payload, 'total_tasks', 'totalTasks') ?? 1) || 1);
  const percent = clampedPercent(payload.percent);
  const phase = typeof payload.phase === 'string' ? payload.phase : '';
  setRowBackupProgress(index, percent, phase);
  progressByTask.set(index, percent);
  let sum = 0;
  for (const value of progressByTask.values()) sum += clampedPercent(value);
  updateTaskbarProgress(Math.round(clamp(sum / totalTasks, 0, 100)), 'normal');
  if (services.launchMode() === 'auto-widget') {
    document.getElementById('widget-progress-ring')?.setAttribute('stroke-dasharray', `${percent}, 100`);
    const text = document.getElementById('widget-progress-text');
    if (text) text.textContent = `${Math.round(percent)}%`;
  }
}

export function resetBackupProgress() {
  progressByTask.clear();
  for (const host of document.querySelectorAll('.src-progress-host, .dst-progress-host')) {
    host.classList.remove('has-progress', 'is-complete');
    host.removeAttribute('title');
    const fill = host.querySelector('.src-progress-fill, .dst-progress-fill');
    if (fill) fill.style.width = '0%';
  }
  updateTaskbarProgress(0, 'none');
}

function failureCounts(items) {
  const counts = {total: items.length, path_too_long: 0, locked: 0, permission_denied: 0, disconnected: 0};
  for (const item of items) {
    const category = item?.category || 'copy_error';
    if (NAMED_CATEGORIES.includes(category)) counts[category] += 1;
  }
  const named = NAMED_CATEGORIES.reduce((sum, c) => sum + counts[c], 0);
  counts.other = Math.max(0, counts.total - named);
  return counts;
}

function appendLine(box, ...parts) {
  const line = document.createElement('div');
  line.append(...parts);
  box.appendChild(line);
}

function failedItemsOf(summary) {
  const items = pick(summary, 'failed_items', 'failedItems');
  return Array.isArray(items) ? items : [];
}

export function latestBackupSummary() {
  return latestSummary;
}

export function renderBackupResultOrbs(summary) {
  if (!summary || typeof summary !== 'object') return;
  latestSummary = summary;
  const orbs = document.getElementById('backup-result-orbs');
  if (!orbs) return;
  const copied = Number(pick(summary, 'copied_bytes', 'copiedBytes') ?? 0);
  const newFiles = pick(summary, 'new_file_count', 'newFileCount') ?? 0;
  const changedFiles = pick(summary, 'changed_file_count', 'changedFileCount') ?? 0;
  const successPopup = document.getElementById('backup-success-popup');
  if (successPopup) {
    successPopup.replaceChildren();
    appendLine(successPopup, `Total copied: ${formatBytes(copied)}`);
    appendLine(successPopup, `New files: ${newFiles}`);
    appendLine(successPopup, `Changed files: ${changedFiles}`);
  }
  const counts = failureCounts(failedItemsOf(summary));
  const details = document.getElementById('backup-warning-details');
  if (details) {
    details.replaceChildren();
    if (counts.total > 0) {
      const link = document.createElement('button');
      link.type = 'button';
      link.className = 'backup-failed-list-link';
      link.textContent = 'View list';
      appendLine(details, `Total failed files: ${counts.total} (`, link, ')');
      appendLine(details, `Path too long: ${counts.path_too_long}`);
      appendLine(details, `Locked files: ${counts.locked}`);
      appendLine(details, `Read permission: ${counts.permission_denied}`);
      appendLine(details, `Disconnected: ${counts.disconnected}`);
      appendLine(details, `Other errors: ${counts.other}`);
    } else {
      appendLine(details, 'All failed files were copied successfully.');
    }
  }
  const warningItem = orbs.querySelector('.warning-item');
  if (warningItem) warningItem.hidden = counts.total === 0;
  const retry = document.getElementById('backup-retry-btn');
  if (retry) {
    retry.textContent = 'Retry';
    retry.classList.toggle('complete', counts.total === 0);
    retry.disabled = counts.total === 0;
  }
  orbs.hidden = false;
  orbs.classList.remove('revealed');
  window.requestAnimationFrame(() => orbs.classList.add('revealed'));
}

export async function retryFailedBackupItems() {
  const retry = document.getElementById('backup-retry-btn');
  const items = failedItemsOf(latestSummary);
  if (items.length === 0 || retry?.disabled) return;
  if (retry) {
    retry.disabled = true;
    retry.textContent = 'Copying 0%';
  }
  let result;
  try {
    result = await services.invoke('retry_failed_backup_items', {items});
  } catch (error) {
    services.appendConsoleLog(`Retry failed files error: ${errorText(error)}`);
    if (retry) {
      retry.disabled = false;
      retry.textContent = 'Retry again';
    }
    return;
  }
  const base = latestSummary || {};
  const number = (object, snake, camel) => Number(pick(object, snake, camel) ?? 0) || 0;
  const remaining = failedItemsOf(result);
  const merged = {
    copied_bytes: number(base, 'copied_bytes', 'copiedBytes') + number(result, 'copied_bytes', 'copiedBytes'),
    new_file_count: number(base, 'new_file_count', 'newFileCount'),
    changed_file_count: number(base, 'changed_file_count', 'changedFileCount') +
        number(result, 'changed_file_count', 'changedFileCount'),
    success_count: number(base, 'success_count', 'successCount'),
    failed_items: remaining,
  };
  renderBackupResultOrbs(merged);
  services.appendConsoleLog(
      `Retry complete: ${number(result, 'success_count', 'successCount')} copied, ${remaining.length} still failed.`);
}

async function viewFailedList() {
  if (services.isBrowserHost()) {
    services.viewInBrowserTab('failed-list');
    return;
  }
  try {
    await services.invoke('view_failed_backup_file', {});
  } catch (error) {
    services.appendConsoleLog(`View failed-file list error: ${errorText(error)}`);
  }
}

export function initBackupProgress(serviceRecord) {
  services = serviceRecord;
  services.listen('backup_progress', (event) => handleBackupProgress(event?.payload));
  services.listen('backup_summary', (event) => {
    renderBackupResultOrbs(event?.payload);
    services.refreshLastCompletedTimes();
  });
  services.listen('backup_retry_progress', (event) => {
    const retry = document.getElementById('backup-retry-btn');
    if (retry && retry.disabled) retry.textContent = `Copying ${clampedPercent(event?.payload?.percent)}%`;
  });
  document.getElementById('backup-retry-btn')?.addEventListener('click', retryFailedBackupItems);
  document.getElementById('backup-warning-details')?.addEventListener('click', (event) => {
    if (event.target.closest('.backup-failed-list-link')) viewFailedList();
  });
}
