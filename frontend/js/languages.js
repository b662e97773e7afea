// The six languages of the page: the text function, the relabelling pass over
// the static markup and the language menu in the title bar.
import en from './i18n/en.js';
import vi from './i18n/vi.js';
import zh from './i18n/zh.js';
import ja from './i18n/ja.js';
import de from './i18n/de.js';
import es from './i18n/es.js';
import {setPlainLabel} from './text_flip.js';

export const SUPPORTED_LANGUAGES = [
  {code: 'en', nativeName: 'English'},
  {code: 'vi', nativeName: 'Tiếng Việt'},
  {code: 'zh', nativeName: '简体中文'},
  {code: 'ja', nativeName: '日本語'},
  {code: 'de', nativeName: 'Deutsch'},
  {code: 'es', nativeName: 'Español'},
];

export const TRANSLATIONS = {en, vi, zh, ja, de, es};

const state = {current: 'en'};
const appliedHooks = [];

export function currentLanguage() {
  return state.current;
}

// Other regions re-render their own language-dependent parts after a switch.
export function onLanguageApplied(hook) {
  appliedHooks.push(hook);
}

export function t(key, values) {
  const table = TRANSLATIONS[state.current] || en;
  const entry = Object.prototype.hasOwnProperty.call(table, key) ? table[key]
      : Object.prototype.hasOwnProperty.call(en, key) ? en[key] : key;
  return typeof entry === 'function' ? entry(values || {}) : entry;
}

export function normalizeLanguage(code) {
  return SUPPORTED_LANGUAGES.some((l) => l.code === code) ? code : 'en';
}

export function makeIcon(classes) {
  const icon = document.createElement('i');
  icon.className = classes;
  return icon;
}

// Replaces an element's content by an icon, a blank and a label, as text.
export function setIconLabel(element, iconClasses, label) {
  element.replaceChildren(makeIcon(iconClasses), document.createTextNode(` ${label}`));
}

function setTextOf(element, text) {
  if (element) element.textContent = text;
}

const byId = (id) => document.getElementById(id);

const BUTTON_LABEL_KEYS = {
  'is-running': 'pause',
  'is-pausing': 'pausing',
  'is-paused': 'resume',
};

const CONTEXT_MENU_ITEMS = {
  'open-item': ['fa-regular fa-folder', () => t('open')],
  'open-location': ['fa-regular fa-folder-open', () => t('openFileLocation')],
  'save-as': ['fa-regular fa-floppy-disk', () => t('saveAs')],
  'copy-to-source': ['fa-solid fa-arrow-left', () => t('copyToSource')],
  'copy-to-destination': ['fa-solid fa-arrow-right', () => t('copyToDestination')],
  'quick-look': ['fa-regular fa-eye', () => t('quickLook')],
  'delete': ['fa-solid fa-trash', () => t('delete')],
  'mirror': ['fa-solid fa-clone', () => 'Mirror THIS'],
  'sync': ['fa-solid fa-arrows-rotate', () => 'Sync'],
};

export function startButtonLabel(button) {
  for (const [cls, key] of Object.entries(BUTTON_LABEL_KEYS)) {
    if (button.classList.contains(cls)) return t(key);
  }
  return t('startBackup');
}

function relabelStaticTexts() {
  const headerCells = document.querySelectorAll('.path-header-row > *');
  setTextOf(headerCells[1], t('source'));
  setTextOf(headerCells[2], t('destination'));
  const cards = document.querySelectorAll('.core-panel-grid > .panel-card');
  setTextOf(cards[0]?.querySelector('.panel-title'), t('backupDetails'));
  setTextOf(cards[1]?.querySelector('.panel-title'), t('consoleMonitor'));
  setTextOf(byId('file-version-label'), t('version'));
  setTextOf(byId('exclude-pattern-label'), t('excludeNamePattern'));
  setTextOf(byId('task-scheduler-label'), t('taskScheduler'));
  setTextOf(byId('auto-widget-title'), t('preparingTask'));
  setTextOf(byId('auto-widget-message'), t('preparingAuto'));
  for (const [id, key] of [['recovery-shortcut-btn', 'seekShortcutLabel'],
                           ['duplicate-shortcut-btn', 'duplicateShortcutLabel']]) {
    const button = byId(id);
    if (!button) continue;
    setTextOf(button.querySelector('.shortcut-button-label'), t(key));
    button.setAttribute('aria-label', t(key));
  }
  setTextOf(byId('analyzer-modal')?.querySelector('.analyzer-title, h2, h3'), t('analyzerTitle'));
  for (const [id, key] of [['search-filter-all', 'searchAllFiles'],
                           ['search-filter-document', 'searchDocuments'],
                           ['search-filter-image', 'searchImages'],
                           ['search-filter-media', 'searchMedia']]) {
    setTextOf(byId(id), t(key));
  }
  const scope = byId('analyzer-search-scope');
  setTextOf(scope?.querySelector('[data-value="folder"]'), t('searchFromFolder'));
  setTextOf(scope?.querySelector('[data-value="backup"]'), t('searchFromBackup'));
  for (const [bodyId, key] of [['analyzer-src-body', 'sourceItemName'],
                               ['analyzer-dst-body', 'destinationItemName']]) {
    const table = byId(bodyId)?.closest('table');
    setTextOf(table?.querySelector('[data-sort="name"]'), t(key));
  }
  for (const header of document.querySelectorAll('.analyzer-table [data-sort="percent"]')) {
    header.textContent = t('percentParent');
  }
  for (const [id, titleKey, subtitleKey] of [
    ['task-picker-modal', 'selectAnalyzerTask', 'chooseAnalyzerTask'],
    ['destination-picker-modal', 'selectServerDestination', 'chooseServerDestination']]) {
    const modal = byId(id);
    setTextOf(modal?.querySelector('h2, h3, .analyzer-dialog-title'), t(titleKey));
    setTextOf(modal?.querySelector('.analyzer-path'), t(subtitleKey));
  }
  setTextOf(byId('destination-picker-cancel'), t('cancel'));
  for (const field of document.querySelectorAll('.path-config-row .txt-source')) {
    field.placeholder = t('selectSourceFolder');
  }
  for (const field of document.querySelectorAll('.path-config-row .txt-destination')) {
    field.placeholder = t('selectDestinationFolder');
  }
  const excludeInput = byId('exclude-pattern-input');
  if (excludeInput) excludeInput.placeholder = t('excludePlaceholder');
  byId('exclude-pattern-toggle')?.setAttribute('aria-label', t('toggleDefaultExclude'));
  const search = byId('analyzer-search-input');
  if (search) search.placeholder = t('searchFiles');
  byId('auto-widget-close')?.setAttribute('title', t('close'));
}

const SCHEDULE_KEYS = {'Not Set': 'notSet', 'Daily': 'daily', 'Weekly': 'weekly', 'Monthly': 'monthly'};

function relabelSchedulerOptions() {
  const select = byId('scheduler-select');
  if (!select) return;
  for (const option of select.options) {
    // The value is the English name the profile stores; fix it before the text changes.
    if (!option.hasAttribute('value')) option.value = option.textContent;
    const key = SCHEDULE_KEYS[option.value];
    option.textContent = key ? t(key) : option.value;
  }
}

function relabelUtilitiesMenu() {
  const labels = t('utilitiesItems');
  for (const item of document.querySelectorAll('.utilities-menu [data-action]')) {
    const action = item.dataset.action;
    const label = labels && typeof labels === 'object' && labels[action] ? labels[action] : action;
    const span = item.querySelector('span');
    if (span) span.textContent = label;
    else item.textContent = label;
  }
}

function relabelSearchDropdowns() {
  for (const dropdown of document.querySelectorAll('.analyzer-search-dropdown')) {
    const value = dropdown.dataset.value;
    for (const item of dropdown.querySelectorAll('[data-value]')) {
      const chosen = item.dataset.value === value;
      item.setAttribute('aria-selected', chosen ? 'true' : 'false');
      if (chosen) setTextOf(dropdown.querySelector('[data-dropdown-label]'), item.textContent);
    }
  }
}

function relabelContextMenu() {
  const menu = byId('analyzer-context-menu');
  if (!menu) return;
  for (const button of menu.querySelectorAll('button[data-action]')) {
    const known = CONTEXT_MENU_ITEMS[button.dataset.action];
    if (known) setIconLabel(button, known[0], known[1]());
    else setIconLabel(button, '', button.textContent.trim());
  }
}

function relabelRowButtons() {
  for (const button of document.querySelectorAll('.btn-action-trigger')) {
    if (button.classList.contains('btn-delete-row')) setIconLabel(button, 'fa-solid fa-trash', t('delete'));
    else setIconLabel(button, 'fa-solid fa-plus', t('add'));
  }
}

function relabelStartButton() {
  const button = byId('btn-start-backup');
  if (button) setPlainLabel(button, startButtonLabel(button));
}

function relabelWindowsOnly() {
  const onWindows = document.documentElement.dataset.platform === 'windows';
  for (const element of document.querySelectorAll('.windows-only')) {
    element.title = onWindows ? '' : t('windowsOnly');
  }
}

function markMenuSelection() {
  for (const item of document.querySelectorAll('#language-menu [data-lang]')) {
    item.classList.toggle('selected', item.dataset.lang === state.current);
  }
}

export function applyLanguage(code) {
  state.current = normalizeLanguage(code);
  const root = document.documentElement;
  root.setAttribute('lang', state.current);
  root.dataset.language = state.current;
  const button = byId('language-toggle-btn');
  if (button) {
    button.textContent = state.current.toUpperCase();
    button.title = t('switchLanguage');
  }
  markMenuSelection();
  relabelStaticTexts();
  relabelSchedulerOptions();
  for (const hook of appliedHooks) hook(state.current);
  relabelUtilitiesMenu();
  relabelSearchDropdowns();
  relabelContextMenu();
  relabelRowButtons();
  relabelStartButton();
  relabelWindowsOnly();
}

export function hideAllSelectPopups(except) {
  for (const popup of document.querySelectorAll('.select-popup')) {
    if (popup !== except) popup.hidden = true;
  }
}

// `onChosen` runs after a different language has been applied (the profile save).
export function initLanguageMenu(onChosen) {
  const menu = byId('language-menu');
  const button = byId('language-toggle-btn');
  const container = byId('window-container') || document.body;
  if (!menu || !button) return;
  menu.replaceChildren(...SUPPORTED_LANGUAGES.map(({code, nativeName}) => {
    const item = document.createElement('li');
    item.dataset.lang = code;
    item.setAttribute('role', 'option');
    item.textContent = nativeName;
    return item;
  }));
  button.addEventListener('mousedown', (event) => {
    event.preventDefault();
    event.stopPropagation();
    if (!menu.hidden) {
      menu.hidden = true;
      return;
    }
    hideAllSelectPopups(menu);
    const buttonBox = button.getBoundingClientRect();
    const containerBox = container.getBoundingClientRect();
    menu.style.top = `${buttonBox.bottom - containerBox.top + 6}px`;
    menu.style.right = `${containerBox.right - buttonBox.right}px`;
    menu.style.left = 'auto';
    menu.hidden = false;
  });
  menu.addEventListener('mousedown', (event) => {
    const item = event.target.closest('[data-lang]');
    if (!item) return;
    event.preventDefault();
    menu.hidden = true;
    if (item.dataset.lang !== state.current) {
      applyLanguage(item.dataset.lang);
      onChosen?.();
    }
  });
  document.addEventListener('mousedown', (event) => {
    if (menu.hidden) return;
    if (button.contains(event.target) || menu.contains(event.target)) return;
    menu.hidden = true;
  });
}
