// The profile form: the record built from the page's controls, how a saved
// profile is put back into them, and the page's own quiet saves.
import {errorText} from './format.js';
import {applyLanguage, currentLanguage, t} from './languages.js';
import {
  applyFontScalePercent, clampFontScalePercent, currentFontScalePercent, positiveNumber,
  profileFontScalePercent, section, storeFontScale,
} from './params.js';
import {
  applyExcludePatterns, applySchedulerValue, collectExcludePatterns, DEFAULT_SCHEDULE_TIME,
  renderExcludePatternControl, scheduleText, scheduleTime, setScheduleTime,
  syncSchedulerTimeControl,
} from './backup_details.js';
import {appendBackupRow, backupRows, renumberBackupRows, resetBackupRows, setRowValues} from './task_rows.js';

export const SEEK_VIEW_MODE_KEY = 'kelVorantAnalyzerViewMode';
export const SEEK_HIDDEN_PANELS_KEY = 'kelVorantAnalyzerHiddenPanels';
const DEFAULT_SAVE_DELAY_MS = 350;
// The profile record's own default: a new user keeps earlier versions of replaced files.
const DEFAULT_MAX_VER = 3;

let services = null;
let saveTimer = null;
// The SEEK page owns these once it exists; the profile keeps them meanwhile.
const seekState = {viewMode: 'list', hiddenPanels: []};

function pick(object, snake, camel) {
  if (!object || typeof object !== 'object') return undefined;
  return object[snake] !== undefined ? object[snake] : object[camel];
}

function parseIdentity(text) {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function storeLocal(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Local storage may be unavailable; the in-page state still holds.
  }
}

export function seekViewState() {
  return seekState;
}

export function collectBackupConfig() {
  const backupPaths = [];
  for (const row of backupRows()) {
    const source = row.querySelector('.txt-source')?.value.trim() ?? '';
    const destination = row.querySelector('.txt-destination')?.value.trim() ?? '';
    if (source === '' && destination === '') continue;
    backupPaths.push({
      source,
      destination,
      enabled: row.dataset.enabled !== 'false',
      destinationIdentity: parseIdentity(row.dataset.destinationIdentity),
    });
  }
  const versions = Number.parseInt(document.getElementById('file-version-number')?.value, 10);
  const {excludePatterns, excludeDefaultCleared} = collectExcludePatterns();
  const scheduler = scheduleText();
  const time = scheduler === 'Not Set' ? '' : (scheduleTime() || DEFAULT_SCHEDULE_TIME);
  return {
    backupPaths,
    maxVer: Number.isNaN(versions) ? DEFAULT_MAX_VER : versions,
    excludePatterns,
    excludeDefaultCleared,
    scheduler,
    time,
    theme: document.documentElement.getAttribute('data-theme') || 'dark',
    language: currentLanguage(),
    uiState: {
      fontScalePercent: profileFontScalePercent(services?.appParams),
      seek: {viewMode: seekState.viewMode || 'list', hiddenPanels: [...seekState.hiddenPanels]},
    },
  };
}

function applyTasks(tasks) {
  const first = resetBackupRows();
  if (!first || tasks.length === 0) {
    renumberBackupRows();
    return;
  }
  tasks.forEach((task, position) => {
    const source = String(task?.source ?? '');
    const destination = String(task?.destination ?? '');
    const enabled = task?.enabled !== false;
    const identity = pick(task, 'destination_identity', 'destinationIdentity') ?? null;
    const identityText = JSON.stringify(identity);
    if (position === 0) setRowValues(first, source, destination, enabled, identityText);
    else appendBackupRow(source, destination, enabled, identityText)?.classList.remove('is-new');
  });
  renumberBackupRows();
}

function applySeekState(seek) {
  const viewMode = pick(seek, 'view_mode', 'viewMode');
  if (viewMode === 'thumbnail' || viewMode === 'list') {
    seekState.viewMode = viewMode;
    storeLocal(SEEK_VIEW_MODE_KEY, viewMode);
  }
  const hidden = pick(seek, 'hidden_panels', 'hiddenPanels');
  if (Array.isArray(hidden)) {
    let panels = hidden.filter((p) => p === 'source' || p === 'destination');
    // At least one panel stays visible.
    if (panels.includes('source') && panels.includes('destination')) panels = [panels[0]];
    seekState.hiddenPanels = [...new Set(panels)];
    storeLocal(SEEK_HIDDEN_PANELS_KEY, JSON.stringify(seekState.hiddenPanels));
  }
}

async function applyDefaultWindowSize() {
  const params = services.appParams;
  const defaults = section(params, 'defaultWindow');
  const scale = positiveNumber(section(params, 'ui').fontScalePercent, 100) / 100;
  const width = Math.max(400, positiveNumber(defaults.width, 860) * scale);
  const height = Math.max(300, positiveNumber(defaults.height, 680) * scale);
  const win = services.appWindow;
  services.suspendResizeHandling(true);
  try {
    await win.unmaximize().catch(() => {});
    await win.setFullscreen(false).catch(() => {});
    await win.setSize(width, height).catch(() => {});
  } finally {
    services.suspendResizeHandling(false);
  }
}

export async function applyProfile(profile) {
  const tasks = pick(profile, 'backup_paths', 'backupPaths');
  applyTasks(Array.isArray(tasks) ? tasks : []);

  const versionField = document.getElementById('file-version-number');
  const versions = pick(profile, 'max_ver', 'maxVer');
  if (versionField) versionField.value = String(versions ?? DEFAULT_MAX_VER);

  const patterns = pick(profile, 'exclude_patterns', 'excludePatterns');
  const cleared = Boolean(profile?.exclude_default_cleared || profile?.excludeDefaultCleared);
  applyExcludePatterns(Array.isArray(patterns) ? patterns : [], cleared);

  applySchedulerValue(profile?.scheduler || 'Not Set');
  setScheduleTime(profile?.time || DEFAULT_SCHEDULE_TIME);
  syncSchedulerTimeControl();

  services.applyTheme(profile?.theme || 'dark');
  applyLanguage(profile?.language || 'en');

  const uiState = pick(profile, 'ui_state', 'uiState') || {};
  const storedScale = pick(uiState, 'font_scale_percent', 'fontScalePercent');
  const scale = clampFontScalePercent(storedScale ?? currentFontScalePercent(services.appParams));
  storeFontScale(scale);
  applySeekState(uiState.seek);
  if (services.launchMode() === 'normal') await applyDefaultWindowSize();
  applyFontScalePercent(scale);

  const seekButton = document.getElementById('recovery-shortcut-btn');
  if (seekButton) seekButton.title = t('recoveryShortcutTitle');
  versionField?.removeAttribute('max');
  renderExcludePatternControl();
}

// The page saves only over a profile it has read whole (or found absent): a save after a failed
// load would replace the user's settings with an empty form.
let profileLoad = {state: 'pending', error: ''};

export function profileSaveRefusal() {
  if (profileLoad.state === 'loaded') return null;
  if (profileLoad.state === 'failed') {
    return `Profile not saved: the saved profile could not be loaded (${profileLoad.error}).`;
  }
  return 'Profile not saved: the saved profile has not been loaded yet.';
}

export async function loadSavedProfile() {
  const log = services.appendConsoleLog;
  log('Loading saved profile from backend...');
  let profile = null;
  try {
    profile = await services.invoke('load_profile', {});
  } catch (error) {
    log(`Profile load error: ${errorText(error)}`);
    profileLoad = {state: 'failed', error: errorText(error)};
    return;
  }
  if (!profile || typeof profile !== 'object') {
    log('No saved profile found');
    profileLoad = {state: 'loaded', error: ''};
    return;
  }
  log('Profile loaded from backend, applying...');
  try {
    await applyProfile(profile);
    log('Profile applied successfully');
    profileLoad = {state: 'loaded', error: ''};
  } catch (error) {
    log(`Profile apply error: ${errorText(error)}`);
    profileLoad = {state: 'failed', error: errorText(error)};
    console.error('[App] applyProfile error:', error);
    console.error('[App] applyProfile stack:', error?.stack);
  }
}

export async function saveCurrentProfileQuietly() {
  const log = services.appendConsoleLog;
  log('[Save] saveCurrentProfileQuietly ENTER');
  let config;
  try {
    config = collectBackupConfig();
  } catch (error) {
    log(`[Save] collectBackupConfig error: ${errorText(error)}`);
    return;
  }
  log(`[Save] saveCurrentProfileQuietly called, patterns=${JSON.stringify(config.excludePatterns)}, cleared=${config.excludeDefaultCleared}`);
  try {
    const path = await services.invoke('save_profile_quiet', {config});
    log(`[Save] save_profile_quiet success, path=${path}`);
  } catch (error) {
    log(`[Save] save_profile_quiet error: ${errorText(error)}`);
  }
}

export function scheduleProfileSave(delay = DEFAULT_SAVE_DELAY_MS) {
  if (saveTimer !== null) window.clearTimeout(saveTimer);
  saveTimer = window.setTimeout(() => {
    saveTimer = null;
    saveCurrentProfileQuietly();
  }, delay);
}

export function cancelPendingProfileSave() {
  if (saveTimer !== null) window.clearTimeout(saveTimer);
  saveTimer = null;
}

export function initProfileForm(serviceRecord) {
  services = serviceRecord;
}
