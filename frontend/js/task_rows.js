// Task rows: one source/destination pair per backup task, with the task
// number that switches it on and off, folder pickers and progress tracks.
import {errorText} from './format.js';
import {makeIcon, setIconLabel, t} from './languages.js';

let services = null;
// Task index -> text of the last completed run of that task.
const lastCompletedTimes = new Map();

function rowsContainer() {
  return document.getElementById('backup-rows-container');
}

export function backupRows() {
  return [...document.querySelectorAll('#backup-rows-container .path-config-row')];
}

export function rowByIndex(index) {
  return backupRows().find((row) => row.dataset.rowIndex === String(index)) || null;
}

function isRowEnabled(row) {
  return row.dataset.enabled !== 'false';
}

function refreshRowPresentation(row) {
  const on = isRowEnabled(row);
  const number = row.querySelector('.task-number');
  row.classList.toggle('is-task-off', !on);
  if (!number) return;
  number.classList.toggle('is-off', !on);
  number.setAttribute('aria-pressed', on ? 'true' : 'false');
  number.setAttribute('aria-label', on ? 'Task enabled' : 'Task disabled');
  number.title = on ? 'Enable task' : 'Disable task';
}

function makeFieldGroup(side, value) {
  const host = document.createElement('div');
  host.className = `input-with-btn ${side}-progress-host`;
  const track = document.createElement('div');
  track.className = `${side}-progress-track`;
  const fill = document.createElement('div');
  fill.className = `${side}-progress-fill`;
  track.appendChild(fill);
  const input = document.createElement('input');
  input.type = 'text';
  input.className = side === 'src' ? 'txt-source' : 'txt-destination';
  input.placeholder = t(side === 'src' ? 'selectSourceFolder' : 'selectDestinationFolder');
  input.spellcheck = false;
  input.autocomplete = 'off';
  input.value = value;
  const browse = document.createElement('button');
  browse.type = 'button';
  browse.className = 'btn-browse';
  browse.textContent = '...';
  host.append(track, makeIcon('fa-regular fa-folder input-icon'), input, browse);
  return host;
}

function makeActionButton(kind) {
  const button = document.createElement('button');
  button.type = 'button';
  setActionButton(button, kind);
  return button;
}

function setActionButton(button, kind) {
  button.className = `btn-action-trigger ${kind === 'add' ? 'btn-add-row' : 'btn-delete-row'}`;
  if (kind === 'add') setIconLabel(button, 'fa-solid fa-plus', t('add'));
  else setIconLabel(button, 'fa-solid fa-trash', t('delete'));
}

function makeRow(source, destination, enabled, identityText) {
  const row = document.createElement('div');
  row.className = 'path-config-row';
  row.dataset.enabled = enabled ? 'true' : 'false';
  row.dataset.destinationIdentity = identityText;
  const number = document.createElement('div');
  number.className = 'task-number';
  number.setAttribute('role', 'button');
  number.tabIndex = 0;
  row.append(number, makeFieldGroup('src', source), makeFieldGroup('dst', destination),
             makeActionButton('add'));
  return row;
}

export function renumberBackupRows() {
  backupRows().forEach((row, position) => {
    row.dataset.rowIndex = String(position);
    const number = row.querySelector('.task-number');
    if (number) number.textContent = String(position + 1);
    refreshRowPresentation(row);
  });
}

export function appendBackupRow(source = '', destination = '', enabled = true, identityText = '') {
  const container = rowsContainer();
  if (!container) return null;
  const rows = backupRows();
  const last = rows[rows.length - 1];
  const lastButton = last?.querySelector('.btn-action-trigger');
  if (lastButton) setActionButton(lastButton, 'delete');
  const row = makeRow(source, destination, enabled, identityText);
  row.classList.add('is-new');
  container.appendChild(row);
  renumberBackupRows();
  return row;
}

export function removeBackupRow(row) {
  row.remove();
  const rows = backupRows();
  if (rows.length === 1) {
    const button = rows[0].querySelector('.btn-action-trigger');
    if (button) setActionButton(button, 'add');
    rows[0].dataset.rowIndex = '0';
  } else if (rows.length > 1) {
    // The last row always carries ADD, whichever row was removed.
    const button = rows[rows.length - 1].querySelector('.btn-action-trigger');
    if (button) setActionButton(button, 'add');
  }
  renumberBackupRows();
  services.scheduleProfileSave(0);
}

export function setBackupRowEnabled(row, enabled, save) {
  row.dataset.enabled = enabled ? 'true' : 'false';
  refreshRowPresentation(row);
  if (save) services.scheduleProfileSave(0);
}

export function toggleBackupRowEnabled(row) {
  setBackupRowEnabled(row, row.dataset.enabled === 'false', true);
}

// Drops every row but the first; the profile loader refills them.
export function resetBackupRows() {
  const rows = backupRows();
  for (const row of rows.slice(1)) row.remove();
  const first = rows[0];
  const button = first?.querySelector('.btn-action-trigger');
  if (button) setActionButton(button, 'add');
  return first || null;
}

export function setRowValues(row, source, destination, enabled, identityText) {
  row.querySelector('.txt-source').value = source;
  row.querySelector('.txt-destination').value = destination;
  row.dataset.enabled = enabled ? 'true' : 'false';
  row.dataset.destinationIdentity = identityText;
}

async function pickFolder(row, button) {
  const isSource = Boolean(button.closest('.src-progress-host'));
  try {
    const picked = await services.invoke('select_folder', {fieldType: isSource ? 'source' : 'destination'});
    if (typeof picked !== 'string' || picked === '') return;
    row.querySelector(isSource ? '.txt-source' : '.txt-destination').value = picked;
    if (!isSource) row.dataset.destinationIdentity = '';
    services.scheduleProfileSave(0);
  } catch (error) {
    services.appendConsoleLog(`Folder picker error: ${errorText(error)}`);
  }
}

async function copyCompletionTime(row) {
  const index = Number(row.dataset.rowIndex);
  if (!lastCompletedTimes.has(index)) {
    services.appendConsoleLog(`Copy failed: no completed timestamp for task ${index + 1}`);
    return;
  }
  const text = lastCompletedTimes.get(index);
  try {
    await services.copyTextToClipboard(text, {throwOnError: true});
    services.appendConsoleLog(`Copied into clipboard: ${text}`);
  } catch (error) {
    services.appendConsoleLog(`Copy failed: ${errorText(error)}`);
  }
}

export async function refreshLastCompletedTimes() {
  try {
    const pairs = await services.invoke('get_last_completed_timestamps', {});
    if (!Array.isArray(pairs)) return;
    for (const pair of pairs) {
      if (!Array.isArray(pair)) continue;
      const [index, text] = pair;
      if (index === null || index === undefined || !text) continue;
      lastCompletedTimes.set(Number(index), String(text));
    }
  } catch {
    // Without the times the right-click copy reports that none is known.
  }
}

export function initTaskRows(serviceRecord) {
  services = serviceRecord;
  const container = rowsContainer();
  if (!container) return;
  container.addEventListener('mousedown', (event) => {
    if (event.target.closest('.task-number')) event.preventDefault();
  });
  container.addEventListener('click', (event) => {
    const row = event.target.closest('.path-config-row');
    if (!row) return;
    if (event.target.closest('.task-number')) {
      toggleBackupRowEnabled(row);
    } else if (event.target.closest('.btn-browse')) {
      pickFolder(row, event.target.closest('.btn-browse'));
    } else if (event.target.closest('.btn-add-row')) {
      appendBackupRow('', '', true)?.scrollIntoView({block: 'nearest'});
    } else if (event.target.closest('.btn-delete-row')) {
      removeBackupRow(row);
    }
  });
  container.addEventListener('keydown', (event) => {
    const number = event.target.closest('.task-number');
    if (!number || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    if (event.repeat) return;
    toggleBackupRowEnabled(number.closest('.path-config-row'));
  });
  container.addEventListener('contextmenu', (event) => {
    const number = event.target.closest('.task-number');
    if (!number) return;
    event.preventDefault();
    copyCompletionTime(number.closest('.path-config-row'));
  });
  container.addEventListener('input', (event) => {
    const row = event.target.closest('.path-config-row');
    if (!row) return;
    if (event.target.classList.contains('txt-destination')) row.dataset.destinationIdentity = '';
    if (event.target.matches('.txt-source, .txt-destination')) services.scheduleProfileSave();
  });
  renumberBackupRows();
}
