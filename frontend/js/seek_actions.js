// SEEK: selecting rows with the mouse and the arrow keys, opening folders and files, dragging
// items out as paths, and the context menus of rows and search hits with their file operations.
import {errorText} from './format.js';
import {withLaunchToken} from './bridge.js';
import {
  analyzer, analyzerShown, bodyOf, currentConfig, dropCurrentFolderFromCache, loadAnalyzerFolder, rowAt,
  sideExists, visibleSides,
} from './seek_view.js';
import {forgetSearchHit, hideSearchPopup, searchHitKey} from './seek_search.js';
import {noteUserActivity} from './seek_background.js';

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

const selection = {
  indices: new Set(),  // positions in analyzer.rows; -1 is the ".." row
  order: [],  // positions in the order they were added, for Ctrl-click focus
  index: null,
  side: null,
  anchorIndex: null,
  anchorSide: null,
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

// ---------- selection ----------

export function clearSelection() {
  selection.indices = new Set();
  selection.order = [];
  selection.index = null;
  selection.side = null;
  selection.anchorIndex = null;
  selection.anchorSide = null;
  paintSelection();
}

export function selectionState() {
  return selection;
}

export function selectionClassesFor(index, side) {
  if (!selection.indices.has(index)) return [];
  return side === selection.side ? ['selected', 'active-side'] : ['selected'];
}

export function paintSelection() {
  for (const tr of analyzer.page?.querySelectorAll('.analyzer-table tr[data-index], .analyzer-item-card') ?? []) {
    const index = Number(tr.dataset.index);
    const selected = selection.indices.has(index);
    tr.classList.toggle('selected', selected);
    tr.classList.toggle('active-side', selected && tr.dataset.side === selection.side);
  }
  relabelContextMenu();
}

export function selectItem(index, side, modifiers = {}) {
  if (index === -1) {
    selection.indices = new Set([-1]);
    selection.order = [-1];
    selection.index = -1;
    selection.side = side;
    selection.anchorIndex = -1;
    selection.anchorSide = side;
  } else if (modifiers.shiftKey && selection.anchorSide === side && selection.anchorIndex !== null &&
             selection.anchorIndex >= 0) {
    const [low, high] = [Math.min(selection.anchorIndex, index), Math.max(selection.anchorIndex, index)];
    selection.indices = new Set();
    selection.order = [];
    for (let i = low; i <= high; i += 1) {
      selection.indices.add(i);
      selection.order.push(i);
    }
    selection.index = index;
    selection.side = side;
  } else if ((modifiers.ctrlKey || modifiers.metaKey) && selection.side === side) {
    if (selection.indices.has(index)) {
      selection.indices.delete(index);
      selection.order = selection.order.filter((i) => i !== index);
      selection.index = selection.order.length ? selection.order[selection.order.length - 1] : null;
      if (selection.indices.size === 0) selection.side = null;
    } else {
      selection.indices.add(index);
      selection.order.push(index);
      selection.index = index;
    }
    selection.anchorIndex = index;
    selection.anchorSide = side;
  } else {
    selection.indices = new Set([index]);
    selection.order = [index];
    selection.index = index;
    selection.side = side;
    selection.anchorIndex = index;
    selection.anchorSide = side;
  }
  paintSelection();
}

function rowElementFor(index, side) {
  return bodyOf(side)?.querySelector(`tr[data-index="${index}"]`) ?? null;
}

function scrollToNearest(index, side) {
  rowElementFor(index, side)?.scrollIntoView({block: 'nearest'});
}

function presentOn(index, side) {
  const row = analyzer.rows[index];
  return index >= 0 && Boolean(row) && sideExists(row, side);
}

export function moveSelection(key) {
  const current = selection.index !== null && selection.side && presentOn(selection.index, selection.side)
    ? {index: selection.index, side: selection.side} : null;
  if (!current) {
    for (const side of visibleSides()) {
      const index = analyzer.rows.findIndex((row) => sideExists(row, side));
      if (index >= 0) {
        selectItem(index, side);
        scrollToNearest(index, side);
        return;
      }
    }
    return;
  }
  let target = current;
  if (key === 'ArrowLeft' || key === 'ArrowRight') {
    const side = key === 'ArrowLeft' ? 'source' : 'destination';
    if (!analyzer.hiddenPanels.has(side)) {
      for (let k = 0; k < analyzer.rows.length; k += 1) {
        if (presentOn(current.index + k, side)) {
          target = {index: current.index + k, side};
          break;
        }
        if (presentOn(current.index - k, side)) {
          target = {index: current.index - k, side};
          break;
        }
      }
    }
  } else {
    const step = key === 'ArrowUp' ? -1 : 1;
    for (let i = current.index + step; i >= 0 && i < analyzer.rows.length; i += step) {
      if (presentOn(i, current.side)) {
        target = {index: i, side: current.side};
        break;
      }
    }
  }
  selectItem(target.index, target.side);
  scrollToNearest(target.index, target.side);
}

function inEditable(target) {
  return Boolean(target?.closest?.('input, textarea, select, [contenteditable=""], [contenteditable="true"]'));
}

export function handleSeekKey(event) {
  if (!analyzerShown() || inEditable(event.target)) return;
  const arrows = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight'];
  if (arrows.includes(event.key) && !event.ctrlKey && !event.metaKey && !event.altKey) {
    event.preventDefault();
    moveSelection(event.key);
    return;
  }
  if (event.key === ' ' && !quickLookOffered()) {
    event.preventDefault();
    log('Quick Look is available on macOS only.');
  }
}

// ---------- rows: mouse, opening, dragging ----------

export function fullPath(side, folder, name) {
  const root = String((side === 'source' ? analyzer.sourcePath : analyzer.destinationPath) ?? '');
  const joined = [root, folder, name]
      .map((part) => String(part ?? '').replace(/\/+$/, ''))
      .filter((part) => part !== '')
      .join('/');
  return root.startsWith('/') && !joined.startsWith('/') ? `/${joined}` : joined;
}

// Every segment percent-encoded: "?", "#" and "%" in names never end or bend the path.
export function fileUri(path) {
  return `file://${String(path).split('/').map((segment) => encodeURIComponent(segment)).join('/')}`;
}

export function openRow(row, side, index) {
  if (index === -1) {
    const parts = analyzer.displayedRelPath.split('/').filter((s) => s !== '');
    parts.pop();
    analyzer.relPath = parts.join('/');
    loadAnalyzerFolder();
    return;
  }
  if (!row || !sideExists(row, side)) return;
  if (row.item_type === 'DIR') {
    analyzer.relPath = analyzer.displayedRelPath === '' ? row.name : `${analyzer.displayedRelPath}/${row.name}`;
    loadAnalyzerFolder();
    return;
  }
  runItemAction('open-item', {row, side, index, relPath: analyzer.displayedRelPath});
}

function rowFromEvent(event, side) {
  const tr = event.target.closest?.('tr[data-index], .analyzer-item-card');
  if (!tr || tr.dataset.side !== side) return null;
  const index = Number(tr.dataset.index);
  return {tr, index, row: rowAt(index)};
}

function modifiersOf(event) {
  return {shiftKey: event.shiftKey, ctrlKey: event.ctrlKey, metaKey: event.metaKey};
}

export function bindRowEvents(body, side) {
  if (!body) return;
  body.addEventListener('click', (event) => {
    const hit = rowFromEvent(event, side);
    if (!hit) return;
    event.preventDefault();
    event.stopPropagation();
    if (byId('analyzer-search-popup')?.hidden === false) hideSearchPopup(true, false);
    selectItem(hit.index, side, modifiersOf(event));
  });
  body.addEventListener('mousedown', (event) => {
    if ((event.button === 0 || event.button === 2) && rowFromEvent(event, side)) event.stopPropagation();
  });
  body.addEventListener('dblclick', (event) => {
    const hit = rowFromEvent(event, side);
    if (!hit) return;
    selectItem(hit.index, side);
    openRow(hit.row, side, hit.index);
  });
  body.addEventListener('contextmenu', (event) => {
    const hit = rowFromEvent(event, side);
    if (!hit || hit.index === -1 || !sideExists(hit.row, side)) return;
    event.preventDefault();
    if (!(selection.side === side && selection.indices.has(hit.index))) selectItem(hit.index, side);
    showRowMenu(event, hit.row, side, hit.index);
  });
  body.addEventListener('dragstart', (event) => {
    const hit = rowFromEvent(event, side);
    if (!hit || hit.index === -1 || !sideExists(hit.row, side)) {
      event.preventDefault();
      return;
    }
    const alreadySelected = selection.side === side && selection.indices.has(hit.index);
    if (!alreadySelected || event.shiftKey || event.ctrlKey || event.metaKey) {
      selectItem(hit.index, side, modifiersOf(event));
    }
    const paths = selection.side === side
      ? [...selection.indices].sort((a, b) => a - b).filter((i) => presentOn(i, side))
          .map((i) => fullPath(side, analyzer.displayedRelPath, analyzer.rows[i].name))
      : [];
    if (paths.length === 0) {
      event.preventDefault();
      return;
    }
    event.dataTransfer.effectAllowed = 'copy';
    event.dataTransfer.setData('text/plain', paths.join('\n'));
    event.dataTransfer.setData('text/uri-list', paths.map(fileUri).join('\n'));
  });
  bindHoverCard(body, side);
}

// ---------- hover card ----------

function hoverCard() {
  let card = byId('analyzer-hover-tooltip');
  if (!card) {
    card = document.createElement('div');
    card.id = 'analyzer-hover-tooltip';
    card.className = 'analyzer-hover-tooltip';
    const title = document.createElement('div');
    title.className = 'analyzer-hover-title';
    const meta = document.createElement('div');
    meta.className = 'analyzer-hover-meta';
    card.append(title, meta);
    card.hidden = true;
    document.body.appendChild(card);
  }
  return card;
}

function placeFloating(element, x, y, offset) {
  const width = element.offsetWidth;
  const height = element.offsetHeight;
  let left = x + offset;
  let top = y + offset;
  if (left + width > window.innerWidth - MENU_MARGIN) left = x - offset - width;
  if (top + height > window.innerHeight - MENU_MARGIN) top = y - offset - height;
  element.style.left = `${Math.max(MENU_MARGIN, left)}px`;
  element.style.top = `${Math.max(MENU_MARGIN, top)}px`;
}

function bindHoverCard(body, side) {
  body.addEventListener('mousemove', (event) => {
    const hit = rowFromEvent(event, side);
    const card = hoverCard();
    if (!hit || hit.index === -1 || !sideExists(hit.row, side) || menu()?.hidden === false) {
      card.hidden = true;
      return;
    }
    card.querySelector('.analyzer-hover-title').textContent = String(hit.row.name ?? '');
    const minute = hit.row[`${side}_modified_minute`];
    card.querySelector('.analyzer-hover-meta').textContent =
        `${analyzer.services.t('modified')}: ${analyzer.services.formatModifiedMinute(minute)}`;
    card.hidden = false;
    placeFloating(card, event.clientX, event.clientY, 14);
  });
  body.addEventListener('mouseleave', () => {
    const card = byId('analyzer-hover-tooltip');
    if (card) card.hidden = true;
  });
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
  noteUserActivity();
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
  return loadAnalyzerFolder();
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
    if (item.searchItem) forgetSearchHit(item.searchKey);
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

export function initActions() {
  document.addEventListener('click', (event) => {
    const element = menu();
    if (!element || element.hidden) return;
    const button = event.target.closest?.('#analyzer-context-menu button[data-action]');
    const item = contextItem;
    hideContextMenu();
    if (button && item && !button.disabled) runItemAction(button.dataset.action, item);
  });
}
