// The UTILITIES menu of the "Backup Details" panel, and the update check and
// installation behind Shift on the theme button. The tools are the back-end's;
// this module starts them and reports what they answered.
import {errorText} from './format.js';
import {t} from './languages.js';
import {appendBackupRow, backupRows, renumberBackupRows, setBackupRowEnabled} from './task_rows.js';
import {refreshThemeButton} from './title_bar.js';

const CLEAR_INDEX = 'Clear Index for REBUILT';
const CLEAR_INDEX_AND_THUMBNAILS = 'Clear Index & Thumbnail';
const AUTO_USER = 'Auto Config User Backup';

let services = null;
const update = {known: false, version: ''};

const byId = (id) => document.getElementById(id);

function log(line) {
  services.appendConsoleLog(line);
}

// Runs one command; a rejection is only recorded on the developer console.
async function quietly(command, args, doneLine) {
  try {
    await services.invoke(command, args);
    if (doneLine) log(doneLine);
  } catch (error) {
    console.warn(`${command} failed:`, error);
  }
}

// The browser host cannot start a program on the desktop: the log opens in a tab of its own.
async function viewLogFile() {
  if (services.isBrowserHost()) {
    services.viewInBrowserTab('log');
    return;
  }
  try {
    await services.invoke('view_log_file', {});
  } catch (error) {
    log(`View log file error: ${errorText(error)}`);
  }
}

async function autoConfigUserBackup() {
  const prefix = 'Auto Config User Backup';
  log(`${prefix}: detecting current user folders...`);
  let folders = [];
  try {
    folders = await services.invoke('auto_config_user_backup_paths', {});
  } catch (error) {
    log(`${prefix} error: ${errorText(error)}`);
  }
  if (!Array.isArray(folders) || folders.length === 0) {
    log(`${prefix}: no user folders were found.`);
    return;
  }
  folders.forEach((folder, i) => {
    let row = null;
    if (i === 0) {
      row = backupRows().find((r) => r.querySelector('.txt-source').value.trim() === '' &&
                                     r.querySelector('.txt-destination').value.trim() === '') || null;
    }
    row ||= appendBackupRow('', '', true);
    if (!row) return;
    row.querySelector('.txt-source').value = String(folder);
    row.querySelector('.txt-destination').value = '';
    setBackupRowEnabled(row, true, false);
    log(`${prefix}: prepared row ${i + 1}.`);
    log(`${prefix}: source set to ${folder}`);
    log(`${prefix}: destination left blank.`);
  });
  renumberBackupRows();
  services.scheduleProfileSave(0);
  log(`${prefix}: profile auto-save requested.`);
  log(`${prefix}: added ${folders.length} source folder(s).`);
}

const ACTIONS = {
  [CLEAR_INDEX]: () => quietly('clear_index', {config: services.collectBackupConfig()},
                               'Analyzer index cleared for rebuild.'),
  [CLEAR_INDEX_AND_THUMBNAILS]: () => quietly('clear_index_and_thumbnail',
                                              {config: services.collectBackupConfig()},
                                              'Analyzer index and thumbnail cache cleared.'),
  'Delete Oldest File Version': () => quietly('delete_oldest', {config: services.collectBackupConfig()},
                                              'Oldest file version deletion completed.'),
  'View Log File': viewLogFile,
  [AUTO_USER]: autoConfigUserBackup,
  'Delete TEMP File in Windows.': () => quietly('delete_temp_files', {}, 'Windows TEMP files deleted.'),
  'Auto Config Windows': () => quietly('auto_config_windows', {}, 'Windows auto-config completed.'),
};

function labelFor(action) {
  const labels = t('utilitiesItems');
  return labels && typeof labels === 'object' && labels[action] ? labels[action] : action;
}

function setItemAction(item, action) {
  item.dataset.action = action;
  const span = item.querySelector('span');
  (span || item).textContent = labelFor(action);
}

export function hideUtilitiesMenu() {
  const menu = byId('utilities-menu');
  if (menu) menu.hidden = true;
  byId('utilities-trigger')?.classList.remove('active');
}

function toggleMenu(event) {
  event.stopPropagation();
  const menu = byId('utilities-menu');
  if (!menu) return;
  const first = menu.querySelector('li[data-action]');
  if (first) setItemAction(first, event.shiftKey ? CLEAR_INDEX_AND_THUMBNAILS : CLEAR_INDEX);
  menu.hidden = !menu.hidden;
  byId('utilities-trigger').classList.toggle('active', !menu.hidden);
}

function showShiftLook() {
  const button = byId('theme-toggle-btn');
  if (!button) return;
  const icon = document.createElement('i');
  icon.className = 'fa-solid fa-download';
  button.replaceChildren(icon);
  button.title = update.known ? `Update available: ${update.version} (Click to install)` : 'Check for updates';
}

function refreshLook() {
  refreshThemeButton(update.known ? update.version : null);
}

// Shift+click on the theme button: check, and install when a newer version is offered.
export async function checkAndInstallUpdate() {
  const button = byId('theme-toggle-btn');
  if (button) button.disabled = true;
  try {
    const status = await services.invoke('check_for_update', {});
    if (status?.has_update === true) {
      update.known = true;
      update.version = String(status.version ?? '');
      log(`UPDATE: Downloading ${status.file_name}...`);
      const answer = await services.invoke('perform_update', {});
      log(`UPDATE: ${answer?.message ?? 'Update completed'}`);
    } else {
      update.known = false;
      log('UPDATE: App is up to date.');
    }
  } catch (error) {
    log(`UPDATE: Check failed - ${errorText(error)}`);
  } finally {
    if (button) button.disabled = false;
    refreshLook();
  }
}

export function initUtilitiesMenu(pageServices) {
  services = pageServices;
  services.hideUtilitiesMenu = hideUtilitiesMenu;
  services.installUpdate = checkAndInstallUpdate;
  const menu = byId('utilities-menu');
  byId('utilities-trigger')?.addEventListener('click', toggleMenu);
  menu?.addEventListener('click', (event) => {
    event.stopPropagation();
    const item = event.target.closest('li[data-action]');
    if (!item) return;
    hideUtilitiesMenu();
    ACTIONS[item.dataset.action]?.();
  });
  document.addEventListener('click', () => {
    if (menu && !menu.hidden) hideUtilitiesMenu();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Shift') showShiftLook();
  });
  document.addEventListener('keyup', (event) => {
    if (event.key === 'Shift') refreshLook();
  });
  services.listen('update_status', (event) => {
    if (event.payload?.has_update !== true) return;
    update.known = true;
    update.version = String(event.payload.version ?? '');
    refreshLook();
  });
  services.listen('update_progress', (event) => log(`UPDATE: ${event.payload?.message ?? ''}`));
}
