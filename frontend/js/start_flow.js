// The START button and its states, the start flow with the destination
// preflight, and the answers to the engine's low-space question.
import {errorText, formatBytes} from './format.js';
import {t} from './languages.js';
import {animateTextFlip} from './text_flip.js';

const STATES = {
  idle: {key: 'startBackup', cls: null, enabled: true},
  running: {key: 'pause', cls: 'is-running', enabled: true},
  pausing: {key: 'pausing', cls: 'is-pausing', enabled: false},
  paused: {key: 'resume', cls: 'is-paused', enabled: true},
};
const PREFLIGHT_RETRY_DELAY_MS = 1200;
const TASKBAR_CLEAR_DELAY_MS = 700;

let services = null;
let activeBackupProfile = null;

const startButton = () => document.getElementById('btn-start-backup');
const delay = (ms) => new Promise((resolve) => window.setTimeout(resolve, ms));

function pick(object, snake, camel) {
  if (!object || typeof object !== 'object') return undefined;
  return object[camel] !== undefined ? object[camel] : object[snake];
}

export function activeProfile() {
  return activeBackupProfile;
}

function hideResultOrbs() {
  const orbs = document.getElementById('backup-result-orbs');
  if (!orbs) return;
  orbs.hidden = true;
  orbs.classList.remove('revealed');
}

export function setBackupButtonState(state, {fromStartFlow = false} = {}) {
  const value = Object.prototype.hasOwnProperty.call(STATES, state) ? state : 'idle';
  services.backupButtonState.value = value;
  services.systemMonitorBackupRunning.value = value !== 'idle';
  if (!fromStartFlow) services.scheduleSystemMonitorRefresh?.(0);
  if (value === 'running') hideResultOrbs();
  const button = startButton();
  if (button) {
    const look = STATES[value];
    button.classList.remove('is-running', 'is-pausing', 'is-paused');
    if (look.cls) button.classList.add(look.cls);
    button.disabled = !look.enabled;
    animateTextFlip(button, t(look.key));
  }
  if (value === 'idle') {
    window.setTimeout(() => {
      if (services.backupButtonState.value === 'idle') services.clearTaskbarProgress();
    }, TASKBAR_CLEAR_DELAY_MS);
  }
}

function storeIdentity(config, index, identity) {
  const camel = Array.isArray(config.backupPaths);
  const tasks = camel ? config.backupPaths : config.backup_paths;
  if (!Array.isArray(tasks) || index < 0 || index >= tasks.length) return;
  tasks[index][camel ? 'destinationIdentity' : 'destination_identity'] = identity;
  const row = [...document.querySelectorAll('#backup-rows-container .path-config-row')]
      .find((r) => r.dataset.rowIndex === String(index));
  if (row) row.dataset.destinationIdentity = JSON.stringify(identity);
}

function preflightDialog(item, n) {
  const message = String(item.message ?? '');
  switch (item.status) {
    case 'permission_denied':
      return {
        title: `Task ${n}: Permission denied`, message,
        options: [{value: 'cancel', label: 'Cancel backup'}], defaultValue: 'cancel',
      };
    case 'disconnected':
      return {
        title: `Task ${n}: Destination disconnected`,
        message: `${message}\nWaiting will check the drive/network share again.`,
        options: [{value: 'wait', label: 'Waiting'}, {value: 'cancel', label: 'Cancel'}],
        defaultValue: 'wait',
      };
    default: {
      const identity = pick(item, 'current_identity', 'currentIdentity') || {};
      const label = identity.volumeLabel || identity.volumeId || 'Unknown';
      return {
        title: `Task ${n}: Destination drive changed`,
        message: `${message}\nRoot: ${identity.root ?? ''}\nVolume: ${label}`,
        options: [{value: 'continue', label: 'Continue'}, {value: 'cancel', label: 'Cancel'}],
        defaultValue: 'continue',
      };
    }
  }
}

export async function runBackupPreflight(config) {
  for (;;) {
    let answer;
    try {
      answer = await services.invoke('backup_preflight', {config});
    } catch (error) {
      services.appendConsoleLog(`Backup preflight error: ${errorText(error)}`);
      return false;
    }
    const items = Array.isArray(answer) ? answer : (answer?.items ?? []);
    let retry = false;
    for (const item of items) {
      const index = Number(pick(item, 'task_index', 'taskIndex') ?? 0);
      const n = index + 1;
      const status = item?.status;
      if (status === 'permission_denied') {
        await services.showTimedBackupDecision(preflightDialog(item, n));
        return false;
      }
      if (status === 'disconnected') {
        const choice = await services.showTimedBackupDecision(preflightDialog(item, n));
        if (choice === 'cancel') return false;
        retry = true;
        break;
      }
      if (status === 'identity_changed') {
        const choice = await services.showTimedBackupDecision(preflightDialog(item, n));
        if (choice === 'cancel') return false;
      }
      const identity = pick(item, 'current_identity', 'currentIdentity');
      if (identity) storeIdentity(config, index, identity);
    }
    if (!retry) return true;
    await delay(PREFLIGHT_RETRY_DELAY_MS);
  }
}

async function startBackup() {
  const log = services.appendConsoleLog;
  log('Starting backup...');
  log('[Backup] startBackup enter');
  try {
    setBackupButtonState('running', {fromStartFlow: true});
    log('[Backup] setBackupButtonState running done');
  } catch (error) {
    log(`[Backup] setBackupButtonState running error: ${errorText(error)}`);
  }
  if (!document.getElementById('backup-rows-container')) {
    log('[Backup] rows container not found');
  } else {
    try {
      services.resetBackupProgress();
      log('[Backup] resetBackupProgress done');
    } catch (error) {
      log(`[Backup] resetBackupProgress error: ${errorText(error)}`);
    }
  }
  let config;
  try {
    config = services.collectBackupConfig();
  } catch (error) {
    log(`[Backup] collectBackupConfig error: ${errorText(error)}`);
    setBackupButtonState('idle');
    return;
  }
  log(`[Backup] collectBackupConfig done, paths=${config.backupPaths.length}`);
  log('[Backup] about to call runBackupPreflight');
  let go;
  try {
    go = await runBackupPreflight(config);
  } catch (error) {
    log(`[Backup] runBackupPreflight error: ${errorText(error)}`);
    go = false;
  }
  log(`[Backup] runBackupPreflight done=${go}`);
  if (!go) {
    log('Backup cancelled by destination preflight.');
    setBackupButtonState('idle');
    services.clearTaskbarProgress();
    return;
  }
  log('[Backup] about to save_profile');
  try {
    await services.invoke('save_profile', {config});
  } catch (error) {
    log(`Profile save error: ${errorText(error)}`);
  }
  log('[Backup] save_profile done');
  log('[Backup] about to configure_scheduler');
  try {
    await services.invoke('configure_scheduler', {config});
  } catch (error) {
    log(`Scheduler warning: ${errorText(error)}`);
  }
  log('[Backup] configure_scheduler done');
  activeBackupProfile = config;
  log('[Backup] about to invoke start_backup');
  try {
    await services.invoke('start_backup', {config});
  } catch (error) {
    log(`Backup error: ${errorText(error)}`);
    setBackupButtonState('idle');
    services.clearTaskbarProgress();
  }
  log('[Backup] startBackup done');
}

async function onStartButtonClick() {
  switch (services.backupButtonState.value) {
    case 'running':
      setBackupButtonState('pausing');
      try {
        await services.invoke('pause_backup', {});
      } catch (error) {
        services.appendConsoleLog(`Backup pause error: ${errorText(error)}`);
        setBackupButtonState('running');
      }
      break;
    case 'paused':
      try {
        await services.invoke('resume_backup', {});
      } catch (error) {
        services.appendConsoleLog(`Backup resume error: ${errorText(error)}`);
      }
      break;
    case 'pausing':
      break;
    default:
      await startBackup();
  }
}

async function answerCapacityWarning(payload) {
  const index = Number(pick(payload, 'task_index', 'taskIndex') ?? 0);
  const n = (Number.isFinite(index) ? index : 0) + 1;
  const required = formatBytes(pick(payload, 'required_bytes', 'requiredBytes') ?? 0);
  const available = formatBytes(pick(payload, 'available_bytes', 'availableBytes') ?? 0);
  const choice = await services.showTimedBackupDecision({
    title: `Task ${n}: Low destination space`,
    message: `Compare completed.\nRequired: ${required}\nAvailable: ${available}`,
    options: [
      {value: 'continue', label: 'Continue'},
      {value: 'cleanup', label: 'Delete oldest version'},
      {value: 'cancel', label: 'Cancel'},
    ],
    defaultValue: 'continue',
  });
  let decision = choice;
  if (choice === 'cleanup') {
    try {
      const text = await services.invoke('cleanup_one_oldest_version',
                                         {config: activeBackupProfile, taskIndex: index});
      services.appendConsoleLog(String(text ?? ''));
    } catch (error) {
      services.appendConsoleLog(`Cleanup error: ${errorText(error)}`);
    }
    decision = 'recheck';
  }
  try {
    await services.invoke('resolve_backup_capacity', {decision});
  } catch (error) {
    services.appendConsoleLog(`Capacity decision error: ${errorText(error)}`);
  }
}

export function initStartFlow(serviceRecord) {
  services = serviceRecord;
  startButton()?.addEventListener('click', onStartButtonClick);
  services.listen('backup_status', (event) => setBackupButtonState(event?.payload || 'idle'));
  services.listen('backup_capacity_warning', (event) => answerCapacityWarning(event?.payload || {}));
}
