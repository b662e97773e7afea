// SEEK's context menus of rows and search hits, and the file operations they start: open, open
// location, Save As, copy to the other side, delete, mirror and sync.
import {errorText} from './format.js';
import {withLaunchToken} from './bridge.js';
import {analyzer, currentConfig, selection} from './seek_state.js';
import {presentOn} from './seek_rows.js';
import {dropCurrentFolderFromCache} from './seek_folder_cache.js';
import {searchHitKey} from './seek_search_hits.js';

const deps = {};

const SIDE_LABEL = {source: 'SRC', destination: 'DST'};
const SIDE_NAME = {source: 'Source', destination: 'Destination'};
const MENU_MARGIN = 8;

const MENU_ITEMS = {
  'open-item': ['fa-regular fa-folder', () => analyzer.services.t('open')],
  'quick-look': ['fa-regular fa-eye', () => analyzer.services.t('quickLook')],
  'open-location': ['fa-regular fa-folder-open', () => analyzer.services.t('openFileLocation')],
  'save-as': ['fa-regular fa-floppy-disk', () => analyzer.services.t('saveAs')],
  'copy-to-source': ['fa-solid fa-arrow-left', () => analyzer.services.t('copyToSource')],
  'copy-to-destination': ['fa-solid fa-arrow-right', () => analyzer.services.t('copyToDestination')],
  'delete': ['fa-solid fa-trash', () => analyzer.services.t('delete')],
  'mirror': ['fa-solid fa-clone', () => 'Mirror THIS'],
  'sync': ['fa-solid fa-arrows-rotate', () => 'Sync'],
};

let contextItem = null;

const byId = (id) => document.getElementById(id);
const log = (line) => analyzer.services.appendConsoleLog(line);

function menu() {
  return byId('analyzer-context-menu');
}

function quickLookOffered() {
  return analyzer.services.currentPlatform === 'macos';
}

// ---------- context menus ----------

export function relabelContextMenu() {
  for (const button of menu()?.querySelectorAll('button[data-action]') ?? []) {
    const item = MENU_ITEMS[button.dataset.action];
    if (!item) continue;
    const icon = document.createElement('i');
    icon.className = item[0];
    button.replaceChildren(icon, document.createTextNode(` ${item[1]()}`));
  }
}

export function hideContextMenu() {
  const element = menu();
  if (element) element.hidden = true;
  contextItem = null;
}

function setEntry(action, shown, enabled = shown) {
  const button = menu()?.querySelector(`button[data-action="${action}"]`);
  if (!button) return;
  button.hidden = !shown;
  button.disabled = !enabled;
}

function placeMenu(x, y) {
  const element = menu();
  if (!element) return;
  const card = byId('analyzer-hover-tooltip');
  if (card) card.hidden = true;
  element.hidden = false;
  const width = element.offsetWidth;
  const height = element.offsetHeight;
  const left = Math.max(MENU_MARGIN, Math.min(x, window.innerWidth - MENU_MARGIN - width));
  const top = Math.max(MENU_MARGIN, Math.min(y, window.innerHeight - MENU_MARGIN - height));
  element.style.left = `${left}px`;
  element.style.top = `${top}px`;
}

export function showRowMenu(event, row, side, index) {
  if (!menu()) return;
  relabelContextMenu();
  contextItem = {row, side, index, relPath: analyzer.displayedRelPath};
  for (const action of ['open-item', 'open-location', 'save-as', 'delete']) setEntry(action, true);
  setEntry('quick-look', quickLookOffered());
  for (const button of menu().querySelectorAll('button[data-copy-side]')) {
    button.hidden = false;
    button.disabled = button.dataset.copySide !== side;
  }
  const folder = row.item_type === 'DIR';
  setEntry('mirror', folder);
  setEntry('sync', folder);
  menu().querySelector('.analyzer-context-separator')?.toggleAttribute('hidden', !folder);
  placeMenu(event.clientX, event.clientY);
}

export function showSearchHitMenu(hit, x, y) {
  if (!menu()) return;
  relabelContextMenu();
  let side;
  if (hit.source_path || hit.source_exists) side = 'source';
  else if (hit.destination_path || hit.destination_exists) side = 'destination';
  else side = selection.side || 'source';
  const relPath = String(hit.rel_path ?? '');
  const name = hit.name || relPath.split('/').pop() || '';
  const folder = hit.parent_rel_path ?? relPath.split('/').slice(0, -1).join('/');
  const row = {name, item_type: hit.item_type || 'FILE', source_exists: Boolean(hit.source_exists),
               destination_exists: Boolean(hit.destination_exists), name_key: hit.name_key,
               source_identity: hit.source_identity, destination_identity: hit.destination_identity};
  contextItem = {row, side, index: -1, searchItem: hit, searchKey: searchHitKey(hit), relPath: folder,
                 relPathKey: hit.parent_key};
  for (const action of ['copy-to-source', 'copy-to-destination', 'mirror', 'sync']) setEntry(action, false);
  menu().querySelector('.analyzer-context-separator')?.toggleAttribute('hidden', true);
  for (const action of ['open-item', 'open-location', 'delete']) setEntry(action, true);
  setEntry('save-as', row.item_type !== 'DIR');
  setEntry('quick-look', quickLookOffered() && row.item_type !== 'DIR');
  placeMenu(x, y);
}

// ---------- actions ----------

// With the exact bytes of the folder and name where the listing or search gave them (a shown name
// may have lost some), and the identity the item was listed with.
function itemRequest(item) {
  const request = {config: currentConfig(), taskIndex: analyzer.taskIndex,
                   relPath: item.relPath ?? analyzer.relPath, side: item.side, name: item.row.name};
  if (typeof item.relPathKey === 'string') request.relPathKey = item.relPathKey;
  if (typeof item.row.name_key === 'string' && item.row.name_key) request.nameKey = item.row.name_key;
  const identity = item.row.item_type === 'DIR' ? '' : item.row[`${item.side}_identity`];
  if (typeof identity === 'string' && identity) request.identity = identity;
  return request;
}

async function runCommand(command, request) {
  return analyzer.services.invoke(command, {request});
}

// A refused or failed action in the page itself, beside the console line; empty hides it.
function showRefusal(text) {
  const line = document.getElementById('analyzer-refusal');
  if (!line) return;
  line.textContent = text;
  line.hidden = text === '';
}

// The names of `rows` as the listing gave them: the exact bytes (a shown name may have lost some)
// and the identity each had on `side`, so the back end acts on those very entries.
function exactItems(rows, side) {
  const names = rows.map((row) => row.name);
  if (!rows.every((row) => typeof row.name_key === 'string' && row.name_key)) return {names};
  // A folder's identity serves mirror and sync only: copy and delete check files.
  return {names, nameKeys: rows.map((row) => row.name_key),
          identities: rows.map((row) => (row.item_type === 'DIR' ? '' : String(row[`${side}_identity`] ?? '')))};
}

async function shellAction(command, item, errorPrefix) {
  deps.noteUserActivity();
  const started = performance.now();
  try {
    const answer = await runCommand(command, itemRequest(item));
    if (answer) log(`${answer} (Shell dispatched in ${Math.round(performance.now() - started)} ms)`);
  } catch (error) {
    log(`${errorPrefix}: ${errorText(error)}`);
  }
}

export async function openSearchHit(hit) {
  const side = hit.source_exists || hit.source_path ? 'source' : 'destination';
  const request = {config: currentConfig(), taskIndex: analyzer.taskIndex,
                   relPath: hit.parent_rel_path ?? '', side, name: hit.name};
  if (typeof hit.parent_key === 'string') request.relPathKey = hit.parent_key;
  if (typeof hit.name_key === 'string' && hit.name_key) request.nameKey = hit.name_key;
  try {
    const answer = await runCommand('analyzer_open_item', request);
    if (answer) log(String(answer));
  } catch (error) {
    log(`Analyzer open item error: ${errorText(error)}`);
  }
}

// The selection checks shared by copy, delete, mirror and sync; answers the names present on the
// selected side, or null after writing the warning.
function checkedSelection(requiredSide) {
  const real = [...selection.indices].filter((i) => i >= 0).sort((a, b) => a - b);
  if (real.length === 0 || !selection.side) {
    log('Analyzer warning: Select an item first.');
    return null;
  }
  if (requiredSide && requiredSide !== selection.side) {
    log(`Analyzer warning: Select an item in the ${SIDE_NAME[requiredSide]} panel first.`);
    return null;
  }
  const present = real.filter((i) => presentOn(i, selection.side));
  if (present.length === 0) {
    log('Analyzer warning: Selected side has no item to operate on.');
    return null;
  }
  return present.map((i) => analyzer.rows[i]);
}

export function reloadAfterChange() {
  dropCurrentFolderFromCache();
  return deps.loadAnalyzerFolder();
}

async function copyAction(action) {
  const target = action === 'copy-to-source' ? 'source' : 'destination';
  const from = target === 'source' ? 'destination' : 'source';
  const rows = checkedSelection(from);
  if (!rows) return;
  const command = target === 'source' ? 'analyzer_copy_to_source' : 'analyzer_copy_to_destination';
  try {
    showRefusal('');
    const {names, nameKeys, identities} = exactItems(rows, from);
    const targetIdentities = rows.map((row) => (row.item_type === 'DIR' ? '' : String(row[`${target}_identity`] ?? '')));
    const answer = await runCommand(command, {config: currentConfig(), taskIndex: analyzer.taskIndex,
                                              relPath: analyzer.relPath, side: target, names,
                                              ...(nameKeys ? {nameKeys, identities, targetIdentities} : {})});
    log(String(answer ?? ''));
    await reloadAfterChange();
  } catch (error) {
    log(`Analyzer copy error: ${errorText(error)}`);
    showRefusal(`Copy refused: ${errorText(error)}`);
  }
}

async function deleteAction(item) {
  const side = item.side || selection.side;
  if (!side) {
    log('Analyzer warning: Select an item first.');
    return;
  }
  let names;
  let exact = {};
  if (item.searchItem) {
    names = [item.row.name];
    exact = exactItems([item.row], side);
    if (typeof item.relPathKey === 'string') exact.relPathKey = item.relPathKey;
  } else {
    const rows = checkedSelection(side);
    if (!rows) return;
    names = rows.map((row) => row.name);
    exact = exactItems(rows, side);
  }
  const label = SIDE_LABEL[side];
  const message = names.length === 1
    ? analyzer.services.t('confirmDeleteOne', {name: names[0], side: label})
    : analyzer.services.t('confirmDeleteMany', {count: names.length, side: label});
  if (!(await analyzer.pages.showConfirmDialog(message))) return;
  log(`Analyzer delete: requesting delete of ${names.length} item(s) from ${label}...`);
  try {
    showRefusal('');
    const answer = await runCommand('analyzer_delete', {
      config: currentConfig(), taskIndex: analyzer.taskIndex,
      relPath: item.searchItem ? item.relPath : analyzer.relPath, side, ...exact, names});
    log(String(answer ?? ''));
    if (item.searchItem) deps.forgetSearchHit(item.searchKey);
    await reloadAfterChange();
  } catch (error) {
    log(`Analyzer delete error: ${errorText(error)}`);
    showRefusal(`Delete refused: ${errorText(error)}`);
    await reloadAfterChange();
  }
}

// The exact bytes of a folder row below the open folder, as a key: the row's name comes from its
// own key. An open folder shown with U+FFFD may not be its real name, so none is made then and the
// back end refuses the shown text instead.
function childFolderKey(parentText, nameKey) {
  if (typeof nameKey !== 'string' || parentText.includes('\uFFFD')) return undefined;
  const name = Uint8Array.from(atob(nameKey), (c) => c.charCodeAt(0));
  const parent = new TextEncoder().encode(parentText === '' ? '' : `${parentText}/`);
  let binary = '';
  for (const b of parent) binary += String.fromCharCode(b);
  for (const b of name) binary += String.fromCharCode(b);
  return btoa(binary);
}

async function mirrorSyncAction(mode) {
  const rows = checkedSelection(null);
  if (!rows) return;
  const folder = rows[0];
  if (folder.item_type !== 'DIR') {
    log('Analyzer warning: Mirror/Sync requires a folder.');
    return;
  }
  const s = SIDE_LABEL[selection.side];
  const o = SIDE_LABEL[selection.side === 'source' ? 'destination' : 'source'];
  const text = mode === 'mirror'
    ? `Mirror ${s} will make ${o} folder exactly match ${s}. Extra files in ${o} will be moved to Trash.\n\n` +
      `Folder: ${folder.name}\nAre you sure?`
    : `Sync will copy missing/changed files both ways. No files will be deleted.\n\nFolder: ${folder.name}\n` +
      'Are you sure?';
  if (!window.confirm(text)) return;
  const relPath = analyzer.relPath === '' ? folder.name : `${analyzer.relPath}/${folder.name}`;
  const command = mode === 'mirror' ? 'analyzer_mirror_folder' : 'analyzer_sync_folder';
  const relPathKey = childFolderKey(analyzer.relPath, folder.name_key);
  try {
    const answer = await runCommand(command, {config: currentConfig(), taskIndex: analyzer.taskIndex,
                                              relPath, ...(relPathKey ? {relPathKey} : {}),
                                              side: selection.side, mode,
                                              sourceIdentity: String(folder.source_identity ?? ''),
                                              destinationIdentity: String(folder.destination_identity ?? '')});
    log(String(answer ?? ''));
    await reloadAfterChange();
  } catch (error) {
    log(`Analyzer ${mode} error: ${errorText(error)}`);
    showRefusal(`${mode === 'mirror' ? 'Mirror' : 'Sync'} refused: ${errorText(error)}`);
  }
}

export async function runItemAction(action, item) {
  if (!item || item.index === -1 && !item.searchItem) return;
  switch (action) {
    case 'open-location':
      return shellAction('analyzer_open_location', item, 'Analyzer open location error');
    case 'open-item':
      return shellAction('analyzer_open_item', item, 'Analyzer open item error');
    case 'save-as':
      return saveAs(item);
    case 'copy-to-source':
    case 'copy-to-destination':
      return copyAction(action);
    case 'delete':
      return deleteAction(item);
    case 'mirror':
    case 'sync':
      return mirrorSyncAction(action);
    case 'quick-look':
      log('Quick Look is available on macOS only.');
      return undefined;
    default:
      return undefined;
  }
}

async function saveAs(item) {
  try {
    const answer = await runCommand('analyzer_save_as', itemRequest(item));
    if (typeof answer?.download === 'string' && answer.download.startsWith('/download?')) {
      // The browser host answers with a one-time download for this tab to fetch.
      const link = document.createElement('a');
      link.href = withLaunchToken(answer.download);
      link.hidden = true;
      document.body.append(link);
      link.click();
      link.remove();
      return;
    }
    if (answer) log(String(answer));
  } catch (error) {
    log(`Analyzer Save As error: ${errorText(error)}`);
  }
}

// Removing a search hit, reloading the folder and the background pass's turn, from the page module.
export function initActions(given) {
  Object.assign(deps, given);
  document.addEventListener('click', (event) => {
    const element = menu();
    if (!element || element.hidden) return;
    const button = event.target.closest?.('#analyzer-context-menu button[data-action]');
    const item = contextItem;
    hideContextMenu();
    if (button && item && !button.disabled) runItemAction(button.dataset.action, item);
  });
}
