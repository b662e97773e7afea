// The "Backup Details" panel: kept versions, exclusion patterns and schedule.
import {errorText} from './format.js';
import {hideAllSelectPopups, onLanguageApplied, t} from './languages.js';

export const DEFAULT_EXCLUDE_PATTERNS = [
  'FOUND.nnn', '._*', '.DS_Store', 'Thumbs.db', 'desktop.ini', '$RECYCLE.BIN',
  'System Volume Information', '.Spotlight-V100', '.Trashes', '.fseventsd', '.TemporaryItems',
  '.backup_index', '.backup_index.json', 'kelVORANT_Central.log', '*.tmp', '*.temp', '~$*',
  '.~lock.*', 'Logs',
];
export const DEFAULT_SCHEDULE_TIME = '17:00';
export const MIN_VERSIONS = 1;
export const MAX_VERSIONS = 99;

const WEEKDAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];

let services = null;
const customSelectRefreshers = [];
// Set while the Default toggle is being pressed, so the field's focus-out it
// causes neither normalises nor saves.
let togglePressPending = false;

const byId = (id) => document.getElementById(id);

export function getExcludeInput() {
  return byId('exclude-pattern-input');
}

export function uniqueExcludePatterns(list) {
  const seen = new Set();
  const result = [];
  for (const entry of list || []) {
    const pattern = String(entry ?? '').trim();
    if (pattern === '' || seen.has(pattern)) continue;
    seen.add(pattern);
    result.push(pattern);
  }
  return result;
}

export function splitPatternText(text) {
  return String(text || '').split(',').map((p) => p.trim()).filter((p) => p !== '');
}

export function splitDefaultAndCustomExcludePatterns(list) {
  const defaults = [];
  const custom = [];
  const lowerDefaults = new Set(DEFAULT_EXCLUDE_PATTERNS.map((p) => p.toLowerCase()));
  for (const entry of list || []) {
    const pattern = String(entry ?? '').trim();
    if (pattern === '') continue;
    (lowerDefaults.has(pattern.toLowerCase()) ? defaults : custom).push(pattern);
  }
  return {defaults, custom};
}

export function defaultExcludesEnabled() {
  return getExcludeInput()?.dataset.defaultEnabled !== '0';
}

export function renderExcludePatternControl() {
  const control = byId('exclude-pattern-control');
  const input = getExcludeInput();
  if (!control || !input) return;
  control.classList.toggle('default-off', input.dataset.defaultEnabled === '0');
  const label = control.querySelector('.exclude-pattern-label');
  if (label) label.textContent = t('excludeDefaultTag');
  const toggle = byId('exclude-pattern-toggle');
  if (toggle) {
    toggle.setAttribute('aria-label', t('toggleDefaultExclude'));
    toggle.title = t('toggleDefaultExclude');
  }
}

export function collectExcludePatterns() {
  const custom = splitPatternText(getExcludeInput()?.value);
  const on = defaultExcludesEnabled();
  return {
    excludePatterns: uniqueExcludePatterns(on ? [...DEFAULT_EXCLUDE_PATTERNS, ...custom] : custom),
    excludeDefaultCleared: !on,
  };
}

export function applyExcludePatterns(patterns, cleared) {
  const input = getExcludeInput();
  if (!input) return;
  const list = Array.isArray(patterns) ? patterns : [];
  const {defaults, custom} = splitDefaultAndCustomExcludePatterns(list);
  const on = list.length > 0 ? defaults.length > 0 : !cleared;
  input.value = custom.join(', ');
  input.dataset.defaultEnabled = on ? '1' : '0';
  renderExcludePatternControl();
}

async function toggleDefaultExcludes() {
  const log = services.appendConsoleLog;
  log('[Exclude] toggle clicked');
  const input = getExcludeInput();
  if (!input || input.disabled) {
    log('[Exclude] toggle aborted, input missing or disabled');
    return;
  }
  const old = input.dataset.defaultEnabled;
  const next = old === '0' ? '1' : '0';
  input.dataset.defaultEnabled = next;
  log(`[Exclude] toggled from ${old === undefined ? 'undefined' : old} to ${next}`);
  renderExcludePatternControl();
  try {
    const config = services.collectBackupConfig();
    log(`[Exclude] DEBUG patterns=${JSON.stringify(config.excludePatterns)}, cleared=${config.excludeDefaultCleared}`);
    await services.invoke('save_profile_quiet', {config});
    log('[Exclude] save_profile_quiet success');
  } catch (error) {
    log(`[Exclude] save error: ${errorText(error)}`);
  } finally {
    log('[Exclude] save done');
  }
}

// ----- version count -----

export function adjustFileVersion(step) {
  const field = byId('file-version-number');
  if (!field) return;
  const current = Number.parseInt(field.value, 10);
  const base = Number.isNaN(current) ? 1 : current;
  field.value = String(Math.min(MAX_VERSIONS, Math.max(MIN_VERSIONS, base + step)));
  services.scheduleProfileSave();
}

// ----- schedule -----

function schedulerSelect() {
  return byId('scheduler-select');
}

function detailSelect() {
  return byId('scheduler-detail-select');
}

function refreshCustomSelects() {
  for (const refresh of customSelectRefreshers) refresh();
}

function bindCustomSelect(select, trigger, popup) {
  if (!select || !trigger || !popup) return;
  const refresh = () => {
    popup.replaceChildren(...[...select.options].map((option) => {
      const item = document.createElement('li');
      item.dataset.value = option.value;
      item.setAttribute('role', 'option');
      item.textContent = option.textContent;
      item.classList.toggle('selected', option.value === select.value);
      return item;
    }));
    trigger.textContent = select.selectedOptions[0]?.textContent ?? '';
  };
  customSelectRefreshers.push(refresh);
  trigger.addEventListener('mousedown', (event) => {
    event.preventDefault();
    event.stopPropagation();
    if (popup.hidden) {
      hideAllSelectPopups(popup);
      refresh();
      popup.hidden = false;
    } else {
      popup.hidden = true;
    }
  });
  popup.addEventListener('mousedown', (event) => {
    const item = event.target.closest('li[data-value]');
    if (!item) return;
    event.preventDefault();
    select.value = item.dataset.value;
    select.dispatchEvent(new Event('change', {bubbles: true}));
    popup.hidden = true;
    refresh();
  });
  document.addEventListener('mousedown', (event) => {
    if (popup.hidden || trigger.contains(event.target) || popup.contains(event.target)) return;
    popup.hidden = true;
  });
  select.addEventListener('change', refresh);
  new MutationObserver(refresh).observe(select, {childList: true});
  refresh();
}

function addOption(select, value, text) {
  const option = document.createElement('option');
  option.value = value;
  option.textContent = text;
  select.appendChild(option);
}

export function syncMonthlyDayPicker() {
  const parsed = Number.parseInt(detailSelect()?.value, 10);
  const day = Number.isNaN(parsed) ? 1 : Math.min(31, Math.max(1, parsed));
  const toggle = byId('scheduler-month-toggle');
  if (toggle) toggle.textContent = `${t('dayOfMonth')} ${day}`;
  const grid = byId('scheduler-month-grid');
  if (!grid) return;
  const buttons = [];
  for (let d = 1; d <= 31; d += 1) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = `scheduler-month-day${d === day ? ' selected' : ''}`;
    button.dataset.day = String(d);
    button.textContent = String(d);
    buttons.push(button);
  }
  grid.replaceChildren(...buttons);
}

export function syncSchedulerTimeControl() {
  const wrapper = document.querySelector('.time-wrapper');
  const field = byId('time-picker');
  const scheduled = (schedulerSelect()?.value || 'Not Set') !== 'Not Set';
  if (wrapper) wrapper.hidden = !scheduled;
  if (!field) return;
  field.disabled = !scheduled;
  if (scheduled && field.value.trim() === '') field.value = DEFAULT_SCHEDULE_TIME;
}

export function updateSchedulerDetailControl(detail) {
  const select = detailSelect();
  const base = schedulerSelect()?.value || 'Not Set';
  const wrapper = document.querySelector('.scheduler-detail-wrapper');
  const monthPicker = document.querySelector('.scheduler-month-picker');
  if (!select) return;
  select.replaceChildren();
  if (base === 'Weekly') {
    for (const day of WEEKDAYS) addOption(select, day, t(day.toLowerCase()));
    select.value = detail && WEEKDAYS.includes(detail) ? detail : 'Monday';
    if (wrapper) wrapper.hidden = false;
    if (monthPicker) monthPicker.hidden = true;
  } else if (base === 'Monthly') {
    for (let d = 1; d <= 31; d += 1) addOption(select, String(d), `${t('dayOfMonth')} ${d}`);
    select.value = detail ? String(detail) : '1';
    if (!select.value) select.value = '1';
    if (wrapper) wrapper.hidden = true;
    if (monthPicker) monthPicker.hidden = false;
    syncMonthlyDayPicker();
  } else {
    if (wrapper) wrapper.hidden = true;
    if (monthPicker) monthPicker.hidden = true;
  }
  syncSchedulerTimeControl();
}

export function parseScheduleText(text) {
  const trimmed = String(text ?? 'Not Set').trim();
  const upper = trimmed.toUpperCase();
  const weekday = WEEKDAYS.find((d) => d.toUpperCase() === upper);
  if (weekday) return {base: 'Weekly', detail: weekday};
  if (upper.startsWith('MONTHLY')) {
    const colon = trimmed.indexOf(':');
    const parsed = colon >= 0 ? Number.parseInt(trimmed.slice(colon + 1), 10) : NaN;
    const day = Number.isNaN(parsed) ? 1 : Math.min(31, Math.max(1, parsed));
    return {base: 'Monthly', detail: String(day)};
  }
  if (upper === 'WEEKLY') return {base: 'Weekly', detail: 'Sunday'};
  if (upper === 'DAILY') return {base: 'Daily', detail: null};
  return {base: 'Not Set', detail: null};
}

export function applySchedulerValue(text) {
  const {base, detail} = parseScheduleText(text);
  const select = schedulerSelect();
  if (select) select.value = base;
  updateSchedulerDetailControl(detail);
  syncSchedulerTimeControl();
  refreshCustomSelects();
}

export function scheduleText() {
  const base = schedulerSelect()?.value || 'Not Set';
  const detail = detailSelect()?.value || '';
  if (base === 'Weekly') return detail || 'Sunday';
  if (base === 'Monthly') return `Monthly:${detail || '1'}`;
  return base;
}

export function scheduleTime() {
  return (byId('time-picker')?.value ?? '').trim();
}

export function setScheduleTime(text) {
  const field = byId('time-picker');
  if (field) field.value = text;
}

export function shiftTimeText(text, minutes) {
  const [hourText, minuteText] = String(text ?? '').split(':');
  let hour = Number.parseInt(hourText, 10);
  let minute = Number.parseInt(minuteText, 10);
  if (Number.isNaN(hour)) hour = 17;
  if (Number.isNaN(minute)) minute = 0;
  const total = 60 * hour + minute + minutes;
  const h = Math.floor((((total % 1440) + 1440) % 1440) / 60);
  const m = ((total % 60) + 60) % 60;
  return `${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}`;
}

export function adjustScheduledTime(minutes) {
  const field = byId('time-picker');
  if (!field) return;
  field.value = shiftTimeText(field.value, minutes);
  services.scheduleProfileSave();
}

function initMonthPicker() {
  const picker = document.querySelector('.scheduler-month-picker');
  const toggle = byId('scheduler-month-toggle');
  const grid = byId('scheduler-month-grid');
  if (!picker || !toggle || !grid) return;
  toggle.addEventListener('click', (event) => {
    event.stopPropagation();
    grid.hidden = !grid.hidden;
  });
  grid.addEventListener('click', (event) => {
    const day = event.target.closest('.scheduler-month-day');
    if (!day) return;
    const select = detailSelect();
    if (select) select.value = day.dataset.day;
    syncMonthlyDayPicker();
    grid.hidden = true;
    refreshCustomSelects();
    services.scheduleProfileSave(0);
  });
  document.addEventListener('click', (event) => {
    if (!picker.contains(event.target)) grid.hidden = true;
  });
}

function initExcludeControl() {
  const input = getExcludeInput();
  const toggle = byId('exclude-pattern-toggle');
  toggle?.addEventListener('mousedown', () => {
    togglePressPending = true;
  });
  toggle?.addEventListener('click', () => {
    togglePressPending = false;
    toggleDefaultExcludes();
  });
  input?.addEventListener('focusout', () => {
    const causedByToggle = togglePressPending;
    togglePressPending = false;
    if (causedByToggle) return;
    input.value = splitPatternText(input.value).join(', ');
    services.scheduleProfileSave(0);
  });
  renderExcludePatternControl();
}

export function initBackupDetails(serviceRecord) {
  services = serviceRecord;
  byId('version-dec')?.addEventListener('click', () => adjustFileVersion(-1));
  byId('version-inc')?.addEventListener('click', () => adjustFileVersion(1));
  byId('time-inc')?.addEventListener('click', () => adjustScheduledTime(15));
  byId('time-dec')?.addEventListener('click', () => adjustScheduledTime(-15));
  initExcludeControl();
  initMonthPicker();
  const panel = document.querySelector('.details-panel');
  panel?.addEventListener('input', (event) => {
    if (event.target.matches('input, textarea')) services.scheduleProfileSave();
  });
  panel?.addEventListener('change', (event) => {
    if (event.target === schedulerSelect()) {
      updateSchedulerDetailControl(null);
      syncSchedulerTimeControl();
    }
    if (event.target.matches('input, select, textarea')) services.scheduleProfileSave(0);
  });
  onLanguageApplied(() => {
    refreshCustomSelects();
    renderExcludePatternControl();
  });
}

// The custom drop-downs bind last in the start-up order.
export function initSchedulerDropdowns() {
  bindCustomSelect(schedulerSelect(), byId('scheduler-select-trigger'), byId('scheduler-select-popup'));
  bindCustomSelect(detailSelect(), byId('scheduler-detail-select-trigger'),
                   byId('scheduler-detail-select-popup'));
}
