// The monitor chips of the "Backup Details" panel: one transfer chip, then one
// chip per volume that holds a task folder, from the back-end's
// get_system_monitor. The page polls on its own timer and only picks the chips,
// their texts, icons and bars; every figure is the back-end's.
import {errorText} from './format.js';

const DEFAULT_ACTIVE_REFRESH_MS = 1000;
const DEFAULT_IDLE_REFRESH_MS = 10000;
const WARNING_USAGE = 85;
const CAUTION_USAGE = 60;

const STORAGE_ICONS = {
  network: 'fa-network-wired',
  external: 'fa-usb',
  thunderbolt: 'fa-bolt',
  ssd: 'fa-microchip',
  hdd: 'fa-hard-drive',
};

let services = null;
let timer = null;
// The previous poll's copy figures while a copy runs: {taskIndex, copiedBytes, atMs}.
let transferSample = null;

const container = () => document.getElementById('system-monitor');

function rate(value) {
  const n = Number(value);
  return Number.isFinite(n) ? Math.max(0, n) : 0;
}

function pick(object, camel, snake) {
  return object?.[camel] ?? object?.[snake];
}

function positiveOr(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

function refreshDelay() {
  const params = services.appParams?.systemMonitor || {};
  return services.systemMonitorBackupRunning?.value
    ? positiveOr(params.activeRefreshMs, DEFAULT_ACTIVE_REFRESH_MS)
    : positiveOr(params.idleRefreshMs, DEFAULT_IDLE_REFRESH_MS);
}

function perSecond(bytes) {
  return `${services.formatCompactBytes(bytes)}/s`;
}

function readWriteText(read, write) {
  return `R ${perSecond(read)} · W ${perSecond(write)}`;
}

// The copy rate the page measures itself from two polls of the same copy.
function measuredCopyRate(transfer, nowMs) {
  const active = Boolean(transfer.active);
  const taskIndex = Number(pick(transfer, 'taskIndex', 'task_index')) || 0;
  const copied = rate(pick(transfer, 'copiedBytes', 'copied_bytes'));
  let measured = 0;
  if (active && transferSample && transferSample.taskIndex === taskIndex &&
      transferSample.copiedBytes <= copied) {
    const seconds = Math.max(0.001, (nowMs - transferSample.atMs) / 1000);
    measured = (copied - transferSample.copiedBytes) / seconds;
  }
  transferSample = active ? {taskIndex, copiedBytes: copied, atMs: nowMs} : null;
  return measured;
}

export function buildTransferChip(snapshot, nowMs) {
  const transfer = snapshot?.backupTransfer || {};
  const rd = rate(snapshot?.ioReadBytesPerSecond);
  const wr = rate(snapshot?.ioWriteBytesPerSecond);
  const rx = rate(snapshot?.networkReceiveBytesPerSecond);
  const tx = rate(snapshot?.networkTransmitBytesPerSecond);
  const storage = Array.isArray(snapshot?.storage) ? snapshot.storage : [];
  const measured = measuredCopyRate(transfer, nowMs);
  const chip = {classes: ['io'], icon: 'fa-arrow-right-arrow-left', usage: 0, tooltip: ''};

  if (transfer.active) {
    const n = (Number(pick(transfer, 'taskIndex', 'task_index')) || 0) + 1;
    const sourceNet = Boolean(pick(transfer, 'sourceNetwork', 'source_network'));
    const destinationNet = Boolean(pick(transfer, 'destinationNetwork', 'destination_network'));
    if (sourceNet || destinationNet) {
      let systemRate = rx;
      chip.title = `T${n} NET DOWN`;
      chip.icon = 'fa-download';
      if (sourceNet && destinationNet) {
        systemRate = Math.min(rx, tx);
        chip.title = `T${n} NET I/O`;
        chip.icon = 'fa-arrow-right-arrow-left';
      } else if (destinationNet) {
        systemRate = tx;
        chip.title = `T${n} NET UP`;
        chip.icon = 'fa-upload';
      }
      chip.classes = ['io', 'network'];
      chip.value = perSecond(measured > 0 ? measured : systemRate);
      chip.meta = measured > 0 ? 'kelVORANT' : 'SYSTEM NETWORK';
      return chip;
    }
    chip.title = `T${n} DISK I/O`;
    chip.value = readWriteText(rd, wr);
    chip.meta = 'TASK DISKS';
    return chip;
  }
  if (storage.some((entry) => entry?.isNetwork)) {
    chip.classes = ['io', 'network'];
    chip.icon = 'fa-network-wired';
    chip.title = 'SYSTEM NET';
    chip.value = readWriteText(rx, tx);
    chip.meta = 'ALL APPS';
    return chip;
  }
  chip.title = 'DISK I/O';
  chip.value = readWriteText(rd, wr);
  chip.meta = 'TASK DISKS';
  return chip;
}

export function buildStorageChip(entry) {
  const {formatBytes, formatCompactBytes} = services;
  const total = rate(entry?.totalBytes);
  const used = rate(entry?.usedBytes);
  const usage = total > 0 ? Math.min(100, (used / total) * 100) : 0;
  const refs = Array.isArray(entry?.taskRefs) && entry.taskRefs.length > 0
    ? entry.taskRefs.join(' + ')
    : `T${entry?.taskNumber} ${entry?.role}`;
  const r = rate(entry?.readBytesPerSecond);
  const w = rate(entry?.writeBytesPerSecond);
  const hasIo = r > 0 || w > 0;
  const kind = String(entry?.storageKind ?? '');
  const label = entry?.label || (entry?.isNetwork ? 'NETWORK' : 'DISK');
  const meta = [kind.toUpperCase(), entry?.deviceName ?? '', hasIo ? readWriteText(r, w) : '']
    .filter((part) => part !== '').join(' · ');
  let tooltip = `${refs} · ${entry?.label}: ${formatBytes(used)} used of ${formatBytes(total)}`;
  if (hasIo) tooltip += ` — R ${formatBytes(r)}/s, W ${formatBytes(w)}/s`;
  return {
    classes: ['storage'],
    icon: STORAGE_ICONS[kind.toLowerCase()] || 'fa-database',
    title: `${refs} · ${label}`,
    value: `${formatCompactBytes(used)} / ${formatCompactBytes(total)}`,
    meta,
    usage,
    tooltip,
  };
}

function textDiv(className, text) {
  const div = document.createElement('div');
  div.className = className;
  div.textContent = text;
  return div;
}

function renderChip(chip) {
  const element = document.createElement('div');
  element.classList.add('system-stat-chip', ...chip.classes);
  if (chip.usage >= WARNING_USAGE) element.classList.add('warning');
  else if (chip.usage >= CAUTION_USAGE) element.classList.add('caution');
  if (chip.tooltip) element.title = chip.tooltip;
  const icon = document.createElement('i');
  icon.className = `fa-solid ${chip.icon}`;
  const box = document.createElement('div');
  box.className = 'system-stat-text';
  box.append(textDiv('system-stat-title', chip.title), textDiv('system-stat-value', chip.value));
  if (chip.meta) box.append(textDiv('system-stat-meta', chip.meta));
  const bar = document.createElement('div');
  bar.className = 'system-stat-bar';
  const fill = document.createElement('span');
  fill.style.width = `${Math.max(0, Math.min(100, chip.usage))}%`;
  bar.append(fill);
  element.append(icon, box, bar);
  return element;
}

export function fitSystemMonitorChips() {
  const chips = [...(container()?.querySelectorAll('.system-stat-chip') || [])];
  if (chips.length === 0) return;
  for (const chip of chips) {
    chip.style.minHeight = '';
    chip.style.display = 'none';
  }
  let tallest = 0;
  for (const chip of chips) {
    chip.style.display = '';
    tallest = Math.max(tallest, chip.getBoundingClientRect().height);
  }
  if (tallest > 0) for (const chip of chips) chip.style.minHeight = `${tallest}px`;
}

async function poll() {
  const box = container();
  if (!box || document.hidden) return;
  let snapshot;
  try {
    snapshot = await services.invoke('get_system_monitor', {config: services.collectBackupConfig()});
  } catch (error) {
    services.appendConsoleLog(`[SystemMonitor] get_system_monitor error: ${errorText(error)}`);
    return;
  }
  if (snapshot === null || snapshot === undefined) return;
  const chips = [buildTransferChip(snapshot, performance.now())];
  for (const entry of Array.isArray(snapshot.storage) ? snapshot.storage : []) {
    chips.push(buildStorageChip(entry));
  }
  box.replaceChildren(...chips.map(renderChip));
  window.requestAnimationFrame(fitSystemMonitorChips);
}

export function scheduleSystemMonitorRefresh(delay) {
  if (services.launchMode() === 'auto-widget') return;
  window.clearTimeout(timer);
  const wait = Math.max(0, delay ?? refreshDelay());
  timer = window.setTimeout(async () => {
    timer = null;
    await poll();
    // Only after the answer: a slow back-end lowers the poll rate instead of piling up calls.
    if (timer === null) scheduleSystemMonitorRefresh();
  }, wait);
}

export function initSystemMonitor(pageServices) {
  services = pageServices;
  services.startSystemMonitor = () => scheduleSystemMonitorRefresh(0);
  services.scheduleSystemMonitorRefresh = scheduleSystemMonitorRefresh;
  services.fitSystemMonitorChips = fitSystemMonitorChips;
  const box = container();
  if (box && typeof ResizeObserver === 'function') {
    // Only a change of width re-fits: the fitting itself changes the height.
    let width = -1;
    new ResizeObserver(([entry]) => {
      if (entry.contentRect.width === width) return;
      width = entry.contentRect.width;
      fitSystemMonitorChips();
    }).observe(box);
  }
}
