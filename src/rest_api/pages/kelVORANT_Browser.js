// The File Browser page: places, the folder in thumbnail or detail view, selection, the context
// menu, search, the media overlay, downloads, uploads, rename and delete. Every name that comes
// from the server goes into the page as text, never as markup.
import {
  absoluteResultPath, askDelete, askRename, baseName, bindLongPress, bindSearchField, breadcrumbParts,
  createApi, DOCUMENT_EXTS, fetchListing, fetchThumbnail, formatSize, hasExt, ICON_CLASSES, iconElement,
  iconKind, initLockDialog, isReadOnly, isRootPath, listingErrorReason, MEDIA_FILTER_EXTS, parentWithin,
  PICTURE_EXTS, placeMenu, PLAYABLE_AUDIO_EXTS, PLAYABLE_VIDEO_EXTS, saveLink, searchFromInput,
  startReadOnlyPoll,
} from './kelVORANT_Lan.js';

const DOUBLE_CLICK_MS = 350;
const LONG_PRESS_MS = 500;
const SEARCH_DEBOUNCE_MS = 300;
const SEARCH_LIMIT = 200;

const api = createApi();
const state = {
  currentPath: '/',
  realRoot: null,
  view: 'thumb',
  selected: new Set(),
  entries: new Map(),
  contextPath: null,
  lastClick: {path: null, time: 0},
  searching: false,
};

const $ = (id) => document.getElementById(id);
const content = $('content');
// A locked server refused the places too: they are asked for again with the new token.
const lock = initLockDialog(api, () => {
  openFolder(state.currentPath);
  loadPlaces();
});

function showMessage(text) {
  const message = document.createElement('div');
  message.className = 'fb-message';
  message.textContent = text;
  content.replaceChildren(message);
}

function renderBreadcrumb() {
  const nav = $('breadcrumb');
  nav.replaceChildren();
  breadcrumbParts(state.currentPath, state.realRoot).forEach((part, i) => {
    if (i > 0) {
      const sep = document.createElement('span');
      sep.className = 'fb-crumb-sep';
      sep.textContent = '/';
      nav.appendChild(sep);
    }
    const crumb = document.createElement('button');
    crumb.type = 'button';
    crumb.className = part.current ? 'fb-crumb current' : 'fb-crumb';
    if (part.root) crumb.appendChild(iconElement('fa-solid fa-hard-drive'));
    crumb.appendChild(document.createTextNode(part.root ? ` ${part.label}` : part.label));
    if (part.current) crumb.setAttribute('aria-current', 'page');
    else crumb.addEventListener('click', () => openFolder(part.path));
    nav.appendChild(crumb);
  });
}

function refreshToolbar() {
  const readOnly = isReadOnly();
  for (const id of ['btn-delete', 'btn-rename', 'btn-upload']) $(id).disabled = readOnly;
  $('btn-view-thumb').classList.toggle('active', state.view === 'thumb');
  $('btn-view-detail').classList.toggle('active', state.view === 'detail');
}

function refreshSelection() {
  for (const element of content.querySelectorAll('[data-path]')) {
    element.classList.toggle('selected', state.selected.has(element.dataset.path));
  }
}

function loadTileThumbnail(box, path) {
  fetchThumbnail(api, path).then((uri) => {
    const img = document.createElement('img');
    img.alt = '';
    img.src = uri;
    box.replaceChildren(img);
  }).catch(() => {});
}

function itemElement(entry, view, {back = false} = {}) {
  const name = back ? '..' : baseName(entry.path);
  const icon = iconElement(ICON_CLASSES[back ? 'up' : iconKind(entry)]);
  const element = document.createElement('div');
  if (view === 'thumb') {
    element.className = 'fb-tile';
    const box = document.createElement('div');
    box.className = 'fb-tile-box';
    box.appendChild(icon);
    const label = document.createElement('div');
    label.className = 'fb-tile-name';
    label.textContent = name;
    element.append(box, label);
    if (!back && !entry.is_dir && hasExt(name, PICTURE_EXTS)) loadTileThumbnail(box, entry.path);
  } else {
    element.className = 'fb-row';
    const label = document.createElement('span');
    label.className = 'fb-row-name';
    label.textContent = name;
    const size = document.createElement('span');
    size.className = 'fb-row-size';
    size.textContent = back ? '' : formatSize(entry.size);
    element.append(icon, label, size);
  }
  element.title = name;
  if (back) {
    element.classList.add('fb-back');
    element.addEventListener('click', () => openFolder(parentWithin(state.currentPath, state.realRoot)));
    return element;
  }
  element.dataset.path = entry.path;
  bindItem(element, entry);
  return element;
}

function renderItems(entries, view, withBack) {
  state.entries = new Map(entries.map((entry) => [entry.path, entry]));
  const container = document.createElement('div');
  container.className = view === 'thumb' ? 'fb-grid' : 'fb-rows';
  if (withBack) container.appendChild(itemElement({path: '..'}, view, {back: true}));
  for (const entry of entries) container.appendChild(itemElement(entry, view));
  content.replaceChildren(container);
  refreshSelection();
}

async function openFolder(path) {
  state.currentPath = path || '/';
  renderBreadcrumb();
  refreshToolbar();
  let reply;
  try {
    reply = await fetchListing(api, state.currentPath, {onLocked: () => lock.show()});
  } catch (error) {
    showMessage(`Error: ${listingErrorReason(error)}`);
    return;
  }
  if (path !== state.currentPath && !(path === '' && state.currentPath === '/')) return;
  if (!Array.isArray(reply?.files)) {
    const message = reply?.message || 'Unknown error';
    showMessage(reply?.status === 'error' ? `Server error: ${message}` : message);
    return;
  }
  if (!state.realRoot && (path === '/' || path === '') && reply.folder?.path) {
    state.realRoot = String(reply.folder.path);
    renderBreadcrumb();
  }
  const withBack = !isRootPath(state.currentPath, state.realRoot);
  if (!reply.files.length && !withBack) {
    showMessage('Empty folder');
    state.entries = new Map();
    return;
  }
  renderItems(reply.files, state.view, withBack);
  if (!reply.files.length) {
    const empty = document.createElement('div');
    empty.className = 'fb-message';
    empty.textContent = 'Empty folder';
    content.appendChild(empty);
  }
}

function reload() {
  return openFolder(state.currentPath);
}

// Selection and activation --------------------------------------------------------------------

function activate(entry) {
  state.lastClick = {path: null, time: 0};
  if (entry.is_dir) {
    if (state.searching) closeSearch({reload: false});
    openFolder(entry.path);
  } else {
    openFile(entry);
  }
}

function bindItem(element, entry) {
  const afterLongPress = bindLongPress(element, LONG_PRESS_MS, () => toggleSelected(entry.path),
                                       {moveLimitPx: 4});
  element.addEventListener('click', (event) => {
    if (afterLongPress()) return;
    const now = Date.now();
    if (event.ctrlKey || event.metaKey) {
      toggleSelected(entry.path);
      state.lastClick = {path: null, time: 0};
      return;
    }
    const last = state.lastClick;
    if (last.path === entry.path && now - last.time < DOUBLE_CLICK_MS) {
      activate(entry);
      return;
    }
    if (!(state.selected.size > 1 && state.selected.has(entry.path))) {
      state.selected = new Set([entry.path]);
      refreshSelection();
    }
    state.lastClick = {path: entry.path, time: now};
  });
  element.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    if (!state.selected.has(entry.path)) {
      state.selected = new Set([entry.path]);
      refreshSelection();
    }
    showContextMenu(entry.path, event.clientX, event.clientY);
  });
}

function toggleSelected(path) {
  if (state.selected.has(path)) state.selected.delete(path);
  else state.selected.add(path);
  refreshSelection();
}

function entryFor(path) {
  return state.entries.get(path) ?? {path, is_dir: false, size: 0};
}

function singleSelection() {
  return state.selected.size === 1 ? entryFor([...state.selected][0]) : null;
}

// Context menu -------------------------------------------------------------------------------

function showContextMenu(path, x, y) {
  state.contextPath = path;
  placeMenu($('context-menu'), x, y);
}

function hideContextMenu() {
  $('context-menu').hidden = true;
}

$('context-menu').addEventListener('click', (event) => {
  const action = event.target.closest('button')?.dataset.action;
  if (!action || state.contextPath === null) return;
  const entry = entryFor(state.contextPath);
  hideContextMenu();
  if (action === 'open') openItem(entry);
  else if (action === 'download') downloadItem(entry);
  else if (action === 'rename') renameItem(entry);
  else if (action === 'delete') deletePaths([entry.path]);
});

document.addEventListener('click', (event) => {
  if (!event.target.closest('#context-menu')) hideContextMenu();
}, true);

// Opening, media and downloads ---------------------------------------------------------------

function openItem(entry) {
  if (entry.is_dir) activate(entry);
  else openFile(entry);
}

function openFile(entry) {
  const name = baseName(entry.path);
  if (hasExt(name, PLAYABLE_VIDEO_EXTS) || hasExt(name, PLAYABLE_AUDIO_EXTS)) {
    showMedia(entry);
    return;
  }
  window.open(api.downloadUrl(entry.path), '_blank', 'noopener');
}

function showMedia(entry) {
  const name = baseName(entry.path);
  const stage = $('media-stage');
  const video = hasExt(name, PLAYABLE_VIDEO_EXTS);
  const player = document.createElement(video ? 'video' : 'audio');
  player.controls = true;
  player.autoplay = true;
  player.playsInline = true;
  player.src = api.downloadUrl(entry.path);
  if (video) {
    stage.replaceChildren(player);
  } else {
    const label = document.createElement('div');
    label.className = 'media-audio-name';
    label.textContent = name;
    stage.replaceChildren(iconElement('fa-solid fa-music media-audio-icon'), label, player);
  }
  $('media-overlay').hidden = false;
  player.play?.()?.catch?.(() => {});
}

function closeMedia() {
  const overlay = $('media-overlay');
  if (overlay.hidden) return;
  for (const player of overlay.querySelectorAll('video, audio')) {
    player.pause();
    player.removeAttribute('src');
    player.load();
  }
  $('media-stage').replaceChildren();
  overlay.hidden = true;
}

$('media-close').addEventListener('click', closeMedia);
$('media-overlay').addEventListener('click', (event) => {
  if (event.target === $('media-overlay')) closeMedia();
});

function downloadItem(entry) {
  const name = baseName(entry.path);
  if (entry.is_dir) saveLink(api.folderZipUrl(entry.path), `${name}.zip`);
  else saveLink(api.downloadUrl(entry.path), name);
}

// Writing ------------------------------------------------------------------------------------

function refusalText(status) {
  if (status === 403) return 'Server is read-only.';
  if (status === 401) return 'Server is locked.';
  return null;
}

async function sendWrite(method, route, body) {
  let response;
  try {
    response = await api.sendJson(method, route, body);
  } catch (error) {
    window.alert(`${error?.name || 'Error'}: ${error?.message ?? error}`);
    return;
  }
  const refusal = refusalText(response.status);
  if (refusal) {
    window.alert(refusal);
    return;
  }
  state.selected.clear();
  reload();
}

function renameItem(entry) {
  const body = askRename(entry.path, 'Server is read-only. Rename is disabled.');
  if (body) sendWrite('PUT', '/api/files/rename', body);
}

function deletePaths(paths) {
  const body = askDelete(paths, 'Server is read-only. Delete is disabled.');
  if (body) sendWrite('POST', '/api/files/delete', body);
}

async function uploadFiles(files) {
  const folder = state.currentPath.replace(/\/+$/, '');
  const results = await Promise.all(files.map(async (file) => {
    try {
      const response = await api.upload(`${folder}/${file.name}`, file);
      return {file, status: response.status, ok: response.ok};
    } catch {
      return {file, status: 0, ok: false};
    }
  }));
  const failure = results.find((r) => !r.ok);
  if (failure) {
    window.alert(refusalText(failure.status) ?? `Upload failed for ${failure.file.name}`);
    return;
  }
  reload();
}

$('upload-input').addEventListener('change', (event) => {
  const files = [...event.target.files];
  event.target.value = '';
  if (files.length) uploadFiles(files);
});

// Toolbar ------------------------------------------------------------------------------------

$('btn-open').addEventListener('click', () => {
  if (state.selected.size === 0) reload();
  else if (state.selected.size > 1) window.alert('Please select one item to open.');
  else openItem(singleSelection());
});
$('btn-download').addEventListener('click', () => {
  if (state.selected.size > 1) window.alert('Please select one item to download.');
  else if (state.selected.size === 1) downloadItem(singleSelection());
});
$('btn-rename').addEventListener('click', () => {
  if (state.selected.size !== 1) window.alert('Select exactly one item to rename.');
  else renameItem(singleSelection());
});
$('btn-delete').addEventListener('click', () => deletePaths([...state.selected]));
$('btn-upload').addEventListener('click', () => {
  if (isReadOnly()) window.alert('Server is read-only. Upload is disabled.');
  else $('upload-input').click();
});
for (const [id, view] of [['btn-view-thumb', 'thumb'], ['btn-view-detail', 'detail']]) {
  $(id).addEventListener('click', () => {
    state.view = view;
    refreshToolbar();
    reload();
  });
}

// Search -------------------------------------------------------------------------------------

const KIND_FILTERS = {
  documents: (name) => hasExt(name, DOCUMENT_EXTS),
  images: (name) => hasExt(name, PICTURE_EXTS),
  media: (name) => hasExt(name, MEDIA_FILTER_EXTS),
};

function openSearch() {
  state.searching = true;
  $('address-bar').hidden = true;
  $('search-bar').hidden = false;
  $('search-input').value = '';
  showMessage('Type to search files and folders');
  $('search-input').focus();
}

function closeSearch({reload: again = true} = {}) {
  search.cancel();
  state.searching = false;
  $('search-bar').hidden = true;
  $('address-bar').hidden = false;
  if (again) reload();
}

async function runSearch() {
  // The kind chosen when the search starts is the one its hits are filtered by.
  const kind = $('search-kind').value;
  const found = await searchFromInput(api, $('search-input'), {
    scope: state.currentPath, limit: SEARCH_LIMIT, showMessage, stillWanted: () => state.searching});
  if (!found) return;
  const filter = KIND_FILTERS[kind];
  const results = found.files
    .map((entry) => ({...entry, path: absoluteResultPath(state.realRoot, entry.path)}))
    .filter((entry) => !filter || (!entry.is_dir && filter(baseName(entry.path))));
  if (!results.length) {
    showMessage(`No results for "${found.text}"`);
    return;
  }
  renderItems(results, kind === 'images' ? 'thumb' : 'detail', false);
}

const search = bindSearchField({input: $('search-input'), kind: $('search-kind'), close: $('search-close'),
                                run: runSearch, onClose: () => closeSearch(), debounceMs: SEARCH_DEBOUNCE_MS});
$('btn-search').addEventListener('click', () => (state.searching ? closeSearch() : openSearch()));

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') {
    closeMedia();
    hideContextMenu();
  }
});

// Start --------------------------------------------------------------------------------------

async function loadPlaces() {
  try {
    const response = await api.fetch('/api/places');
    if (!response.ok) return;
    const places = await response.json();
    if (!Array.isArray(places)) return;
    const list = $('places');
    list.replaceChildren();
    for (const place of places) {
      const item = document.createElement('li');
      item.className = 'fb-place';
      const name = document.createElement('span');
      name.className = 'fb-place-name';
      name.textContent = String(place?.name ?? '');
      const size = document.createElement('span');
      size.className = 'fb-place-size';
      size.textContent = formatSize(place?.size);
      item.append(iconElement('fa-solid fa-folder'), name, size);
      item.title = String(place?.name ?? '');
      item.addEventListener('click', () => openFolder(String(place?.path ?? '/')));
      list.appendChild(item);
    }
  } catch {
    // The list stays empty.
  }
}

loadPlaces();
startReadOnlyPoll(api, refreshToolbar);
openFolder('/');
