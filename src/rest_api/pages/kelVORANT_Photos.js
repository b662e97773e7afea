// The Photos page: albums from sub-folders, the folder's pictures and videos in month sections,
// a full-screen viewer with touch gestures, search, selection, upload, rename and delete.
// Every name that comes from the server goes into the page as text, never as markup.
import {
  absoluteResultPath, askDelete, askRename, baseName, bindLongPress, bindSearchField, clampZoom, createApi,
  fetchListing, fetchThumbnail, GALLERY_PICTURE_EXTS, groupByMonth, hasExt, iconElement, initLockDialog,
  isReadOnly, isRootPath, listingErrorReason, mediaKind, parentWithin, photoColumns, placeMenu, saveLink,
  searchFromInput, sectionCountText, shortDateLabel, sortMedia, startReadOnlyPoll, swipeStep,
} from './kelVORANT_Lan.js';

const PLACEHOLDER_TILES = 24;
const LONG_PRESS_MS = 500;
const SEARCH_DEBOUNCE_MS = 300;
const SEARCH_LIMIT = 300;
const LAZY_MARGIN = '600px 0px';
const TAP_MS = 300;
const TAP_SLOP_PX = 6;
const DOUBLE_TAP_MS = 320;

const api = createApi();
const state = {
  currentPath: '/',
  realRoot: null,
  folders: [],
  media: [],
  searchResults: null,
  density: '5',
  sort: 'date-desc',
  selected: new Set(),
  contextItem: null,
  viewerList: [],
  viewerIndex: new Map(),
};

const $ = (id) => document.getElementById(id);
const content = $('content');
const lock = initLockDialog(api, () => openFolder(state.currentPath));
let thumbObserver = null;

function message(text) {
  const element = document.createElement('div');
  element.className = 'ph-message';
  element.textContent = text;
  return element;
}

function showMessage(text) {
  resetObservers();
  content.replaceChildren(message(text));
  $('month-indicator').hidden = true;
}

function resetObservers() {
  thumbObserver?.disconnect();
  thumbObserver = new IntersectionObserver(onTilesNear, {root: content, rootMargin: LAZY_MARGIN});
}

function onTilesNear(records) {
  for (const record of records) {
    if (!record.isIntersecting) continue;
    thumbObserver.unobserve(record.target);
    loadThumbnail(record.target);
  }
}

function loadThumbnail(tile) {
  fetchThumbnail(api, tile.dataset.path).then((uri) => {
    const img = document.createElement('img');
    img.alt = '';
    img.addEventListener('load', () => {
      tile.classList.toggle('hero-wide', tile.classList.contains('hero') && img.naturalWidth > img.naturalHeight);
    });
    img.src = uri;
    tile.querySelector('.ph-kind-icon')?.remove();
    tile.prepend(img);
  }).catch(() => {});
}

function applyColumns() {
  const columns = photoColumns(state.density, window.innerWidth);
  for (const grid of content.querySelectorAll('.ph-grid')) grid.style.setProperty('--cols', String(columns));
}

// Listing --------------------------------------------------------------------------------------

function showPlaceholders() {
  resetObservers();
  const grid = document.createElement('div');
  grid.className = 'ph-grid';
  for (let i = 0; i < PLACEHOLDER_TILES; i += 1) {
    const tile = document.createElement('div');
    tile.className = 'ph-tile placeholder-tile';
    grid.appendChild(tile);
  }
  content.replaceChildren(grid);
  applyColumns();
}

function refreshBackPill() {
  const atRoot = isRootPath(state.currentPath, state.realRoot);
  $('back-pill').hidden = atRoot;
  $('back-name').textContent = atRoot ? '' : baseName(state.currentPath) || 'Photos';
}

async function openFolder(path) {
  state.currentPath = path || '/';
  state.selected.clear();
  state.searchResults = null;
  refreshDock();
  refreshBackPill();
  showPlaceholders();
  let reply;
  try {
    reply = await fetchListing(api, state.currentPath, {onLocked: () => lock.show()});
  } catch (error) {
    if (error?.status === 401) return;
    showMessage(`Error: ${error?.status === 403 ? 'Server is read-only.' : listingErrorReason(error)}`);
    return;
  }
  if (path !== state.currentPath) return;
  if (!Array.isArray(reply?.files)) {
    showMessage(reply?.message || 'Server error');
    return;
  }
  if (!state.realRoot && state.currentPath === '/' && reply.folder?.path) {
    state.realRoot = String(reply.folder.path);
    refreshBackPill();
  }
  state.folders = reply.files.filter((entry) => entry.is_dir);
  state.media = reply.files.filter((entry) => !entry.is_dir && mediaKind(baseName(entry.path)));
  render();
}

// Rendering -------------------------------------------------------------------------------------

function render() {
  resetObservers();
  state.viewerList = [];
  const nodes = [];
  if (state.searchResults) {
    const sorted = sortMedia(state.searchResults, state.sort);
    nodes.push(mediaGrid(sorted, false));
  } else {
    if (!state.folders.length && !state.media.length) {
      showMessage('No photos or videos here yet');
      return;
    }
    if (state.folders.length) nodes.push(...albumSection(state.folders));
    for (const group of groupByMonth(sortMedia(state.media, state.sort), state.sort)) {
      nodes.push(sectionHeader(group), mediaGrid(group.items, true));
    }
  }
  content.replaceChildren(...nodes);
  state.viewerIndex = new Map(state.viewerList.map((item, i) => [item.path, i]));
  applyColumns();
  refreshSelection();
  refreshMonthIndicator();
}

function albumSection(folders) {
  const heading = document.createElement('h2');
  heading.className = 'ph-heading';
  heading.textContent = 'Albums';
  const row = document.createElement('div');
  row.className = 'ph-albums';
  for (const folder of folders) {
    const album = document.createElement('div');
    album.className = 'ph-album';
    album.dataset.path = folder.path;
    const cover = document.createElement('div');
    cover.className = 'ph-album-cover empty';
    cover.appendChild(iconElement('fa-solid fa-image'));
    const name = document.createElement('div');
    name.className = 'ph-album-name';
    name.textContent = baseName(folder.path);
    album.append(cover, name);
    album.title = baseName(folder.path);
    album.addEventListener('click', () => openFolder(folder.path));
    album.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      showMenu($('context-menu'), event.clientX, event.clientY);
      state.contextItem = {...folder, album: true};
    });
    row.appendChild(album);
    loadMosaic(cover, folder.path);
  }
  return [heading, row];
}

async function loadMosaic(cover, path) {
  try {
    const reply = await fetchListing(api, path);
    const pictures = (reply?.files ?? [])
      .filter((entry) => !entry.is_dir && hasExt(baseName(entry.path), GALLERY_PICTURE_EXTS))
      .slice(0, 4);
    if (!pictures.length) return;
    const uris = await Promise.all(pictures.map((p) => fetchThumbnail(api, p.path).catch(() => null)));
    const images = uris.filter(Boolean).map((uri) => {
      const img = document.createElement('img');
      img.alt = '';
      img.src = uri;
      return img;
    });
    if (!images.length) return;
    cover.className = images.length === 1 ? 'ph-album-cover single' : 'ph-album-cover';
    cover.replaceChildren(...images);
  } catch {
    // The album keeps its icon.
  }
}

function sectionHeader(group) {
  const head = document.createElement('div');
  head.className = 'ph-section-head';
  head.dataset.month = group.label;
  const title = document.createElement('h3');
  title.className = 'ph-section-title';
  title.textContent = group.label;
  const count = document.createElement('span');
  count.className = 'ph-section-count';
  count.textContent = sectionCountText(group.photos, group.videos);
  head.append(title, count);
  return head;
}

function mediaGrid(items, withHero) {
  const grid = document.createElement('div');
  grid.className = 'ph-grid';
  items.forEach((item, i) => grid.appendChild(mediaTile(item, withHero && i === 0)));
  return grid;
}

function mediaTile(item, hero) {
  state.viewerList.push(item);
  const video = mediaKind(baseName(item.path)) === 'video';
  const tile = document.createElement('div');
  tile.className = hero ? 'ph-tile hero' : 'ph-tile';
  tile.dataset.path = item.path;
  tile.title = baseName(item.path);
  const icon = iconElement(video ? 'fa-solid fa-film ph-kind-icon' : 'fa-solid fa-image ph-kind-icon');
  const check = document.createElement('span');
  check.className = 'ph-check';
  check.appendChild(iconElement('fa-solid fa-check'));
  tile.append(icon, check);
  if (video) tile.appendChild(iconElement('fa-solid fa-play ph-play'));
  if (hero) {
    const caption = document.createElement('span');
    caption.className = 'ph-hero-date';
    caption.textContent = shortDateLabel(new Date((item.mtime ?? 0) * 1000));
    tile.appendChild(caption);
  }
  bindTile(tile, item, check);
  thumbObserver.observe(tile);
  return tile;
}

function refreshSelection() {
  for (const tile of content.querySelectorAll('.ph-tile[data-path]')) {
    tile.classList.toggle('selected', state.selected.has(tile.dataset.path));
  }
  refreshDock();
}

function refreshDock() {
  const count = state.selected.size;
  $('dock-browse').hidden = count > 0;
  $('dock-selection').hidden = count === 0;
  $('selection-count').textContent = String(count);
  for (const button of document.querySelectorAll('.ph-density')) {
    button.classList.toggle('active', button.dataset.density === state.density);
  }
}

function toggleSelected(path) {
  if (state.selected.has(path)) state.selected.delete(path);
  else state.selected.add(path);
  refreshSelection();
}

function bindTile(tile, item, check) {
  const afterLongPress = bindLongPress(tile, LONG_PRESS_MS, () => {
    navigator.vibrate?.(12);
    toggleSelected(item.path);
  }, {endEvents: ['pointerup', 'pointercancel', 'pointerleave']});
  tile.addEventListener('click', (event) => {
    if (afterLongPress()) return;
    if (event.target.closest('.ph-check') === check || event.ctrlKey || event.metaKey) {
      toggleSelected(item.path);
      return;
    }
    openViewer(state.viewerIndex.get(item.path) ?? 0);
  });
  tile.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    state.contextItem = item;
    showMenu($('context-menu'), event.clientX, event.clientY);
  });
}

// Month indicator --------------------------------------------------------------------------------

function refreshMonthIndicator() {
  const indicator = $('month-indicator');
  const headers = [...content.querySelectorAll('.ph-section-head')];
  if (!headers.length) {
    indicator.hidden = true;
    return;
  }
  const top = content.getBoundingClientRect().top;
  let current = headers[0];
  for (const header of headers) {
    if (header.getBoundingClientRect().top <= top) current = header;
  }
  indicator.textContent = current.dataset.month;
  indicator.hidden = false;
}

content.addEventListener('scroll', refreshMonthIndicator, {passive: true});
window.addEventListener('resize', applyColumns);

// Menus ------------------------------------------------------------------------------------------

function showMenu(menu, x, y) {
  hideMenus();
  placeMenu(menu, x, y);
}

function hideMenus() {
  $('context-menu').hidden = true;
  $('sort-menu').hidden = true;
}

document.addEventListener('click', (event) => {
  if (!event.target.closest('.ph-menu') && !event.target.closest('#btn-more')) hideMenus();
}, true);

$('btn-more').addEventListener('click', () => {
  const menu = $('sort-menu');
  if (!menu.hidden) {
    hideMenus();
    return;
  }
  hideMenus();
  menu.hidden = false;
  for (const button of menu.querySelectorAll('button')) {
    button.classList.toggle('current', button.dataset.sort === state.sort);
  }
  const anchor = $('btn-more').getBoundingClientRect();
  const {width, height} = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(4, anchor.right - width)}px`;
  menu.style.top = `${Math.max(4, anchor.top - height - 8)}px`;
});

$('sort-menu').addEventListener('click', (event) => {
  const sort = event.target.closest('button')?.dataset.sort;
  if (!sort) return;
  state.sort = sort;
  hideMenus();
  render();
});

$('context-menu').addEventListener('click', (event) => {
  const action = event.target.closest('button')?.dataset.action;
  const item = state.contextItem;
  if (!action || !item) return;
  hideMenus();
  if (action === 'open') {
    if (item.album) openFolder(item.path);
    else openViewer(state.viewerIndex.get(item.path) ?? 0);
  } else if (action === 'download') {
    if (item.album) saveLink(api.folderZipUrl(item.path), `${baseName(item.path)}.zip`);
    else saveLink(api.downloadUrl(item.path), baseName(item.path));
  } else if (action === 'rename') {
    renameItem(item);
  } else if (action === 'delete') {
    deletePaths([item.path]);
  }
});

for (const button of document.querySelectorAll('.ph-density')) {
  button.addEventListener('click', () => {
    state.density = button.dataset.density;
    refreshDock();
    render();
  });
}

$('back-pill').addEventListener('click', () => openFolder(parentWithin(state.currentPath, state.realRoot)));

// Selection group ------------------------------------------------------------------------------

$('btn-clear-selection').addEventListener('click', () => {
  state.selected.clear();
  refreshSelection();
});

$('btn-download-selected').addEventListener('click', async () => {
  for (const path of [...state.selected]) {
    saveLink(api.downloadUrl(path), baseName(path));
    // Browsers drop downloads started in one burst; one after the other keeps them all.
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
});

$('btn-delete-selected').addEventListener('click', async () => {
  await deletePaths([...state.selected]);
  state.selected.clear();
  refreshSelection();
});

// Writing ---------------------------------------------------------------------------------------

async function sendWrite(method, route, body) {
  try {
    const response = await api.sendJson(method, route, body);
    if (response.status === 403) {
      window.alert('Server is read-only.');
      return;
    }
  } catch {
    // Any other outcome reloads the folder, as the server may have done part of the work.
  }
  await openFolder(state.currentPath);
}

function renameItem(item) {
  const body = askRename(item.path, 'Server is read-only.');
  if (body) sendWrite('PUT', '/api/files/rename', body);
}

async function deletePaths(paths) {
  const body = askDelete(paths, 'Server is read-only.');
  if (body) await sendWrite('POST', '/api/files/delete', body);
}

$('btn-upload').addEventListener('click', () => {
  if (isReadOnly()) window.alert('Server is read-only.');
  else $('upload-input').click();
});

$('upload-input').addEventListener('change', async (event) => {
  const files = [...event.target.files];
  event.target.value = '';
  if (!files.length) return;
  const folder = state.currentPath.replace(/\/+$/, '');
  const results = await Promise.all(files.map((file) => api.upload(`${folder}/${file.name}`, file)
    .then((response) => ({file, ok: response.ok}), () => ({file, ok: false}))));
  const failure = results.find((r) => !r.ok);
  if (failure) {
    window.alert(`Upload failed for ${failure.file.name}`);
    return;
  }
  openFolder(state.currentPath);
});

// Search ----------------------------------------------------------------------------------------

function openSearch() {
  $('search-bar').hidden = false;
  $('search-input').value = '';
  showMessage('Type to search photos and videos');
  $('search-input').focus();
}

function closeSearch() {
  search.cancel();
  $('search-bar').hidden = true;
  openFolder(state.currentPath);
}

async function runSearch() {
  const found = await searchFromInput(api, $('search-input'), {
    scope: state.currentPath, limit: SEARCH_LIMIT, showMessage, stillWanted: () => !$('search-bar').hidden});
  if (!found) return;
  const kind = $('search-kind').value;
  const results = found.files
    .filter((entry) => !entry.is_dir)
    .map((entry) => ({...entry, path: absoluteResultPath(state.realRoot, entry.path)}))
    .filter((entry) => {
      const found = mediaKind(baseName(entry.path));
      return found && (kind === 'all' || (kind === 'photos') === (found === 'photo'));
    });
  if (!results.length) {
    showMessage(`No results for "${found.text}"`);
    return;
  }
  state.searchResults = results;
  render();
}

$('btn-search').addEventListener('click', () => {
  if ($('search-bar').hidden) openSearch();
  else $('search-input').focus();
});
const search = bindSearchField({input: $('search-input'), kind: $('search-kind'), close: $('search-close'),
                                run: runSearch, onClose: closeSearch, debounceMs: SEARCH_DEBOUNCE_MS});

// Viewer ----------------------------------------------------------------------------------------

const viewer = {
  index: -1,
  scale: 1,
  panX: 0,
  panY: 0,
  pointers: new Map(),
  pinch: null,
  multiTouch: false,
  lastTap: 0,
  tapTimer: null,
};

function viewerMedia() {
  return $('viewer-stage').firstElementChild;
}

function applyZoom() {
  const media = viewerMedia();
  if (media) media.style.transform = `translate(${viewer.panX}px, ${viewer.panY}px) scale(${viewer.scale})`;
  $('viewer').dataset.zoom = String(viewer.scale);
}

function resetZoom() {
  viewer.scale = 1;
  viewer.panX = 0;
  viewer.panY = 0;
  applyZoom();
}

function releaseViewerMedia() {
  for (const player of $('viewer-stage').querySelectorAll('video')) {
    player.pause();
    player.removeAttribute('src');
    player.load();
  }
  $('viewer-stage').replaceChildren();
}

function showViewerItem(index) {
  const list = state.viewerList;
  if (index < 0 || index >= list.length) return;
  viewer.index = index;
  const item = list[index];
  const name = baseName(item.path);
  releaseViewerMedia();
  let media;
  if (mediaKind(name) === 'video') {
    media = document.createElement('video');
    media.controls = true;
    media.autoplay = true;
    media.playsInline = true;
  } else {
    media = document.createElement('img');
    media.alt = '';
    media.draggable = false;
  }
  media.src = api.downloadUrl(item.path);
  $('viewer-stage').appendChild(media);
  if (media.tagName === 'VIDEO') media.play?.()?.catch?.(() => {});
  $('viewer-counter').textContent = `${index + 1} / ${list.length}`;
  $('viewer-name').textContent = name;
  $('viewer-date').textContent = new Date((item.mtime ?? 0) * 1000).toLocaleString();
  $('viewer-prev').disabled = index === 0;
  $('viewer-next').disabled = index === list.length - 1;
  resetZoom();
}

function openViewer(index) {
  if (!state.viewerList.length) return;
  hideMenus();
  $('viewer').hidden = false;
  $('viewer').classList.remove('controls-hidden');
  document.body.classList.add('viewer-open');
  showViewerItem(index);
}

function closeViewer() {
  if ($('viewer').hidden) return;
  clearTimeout(viewer.tapTimer);
  releaseViewerMedia();
  $('viewer').hidden = true;
  document.body.classList.remove('viewer-open');
  viewer.index = -1;
}

function step(delta) {
  showViewerItem(viewer.index + delta);
}

function toggleControls() {
  $('viewer').classList.toggle('controls-hidden');
}

$('viewer-close').addEventListener('click', closeViewer);
$('viewer-prev').addEventListener('click', () => step(-1));
$('viewer-next').addEventListener('click', () => step(1));
$('viewer-download').addEventListener('click', () => {
  const item = state.viewerList[viewer.index];
  if (item) saveLink(api.downloadUrl(item.path), baseName(item.path));
});

document.addEventListener('keydown', (event) => {
  if ($('viewer').hidden) {
    if (event.key === 'Escape') hideMenus();
    return;
  }
  if (event.key === 'Escape') closeViewer();
  else if (event.key === 'ArrowLeft') step(-1);
  else if (event.key === 'ArrowRight') step(1);
});

const stage = $('viewer-stage');

function pinchDistance() {
  const [a, b] = [...viewer.pointers.values()];
  return Math.hypot(a.x - b.x, a.y - b.y);
}

function onTap() {
  const now = Date.now();
  if (now - viewer.lastTap <= DOUBLE_TAP_MS) {
    clearTimeout(viewer.tapTimer);
    viewer.lastTap = 0;
    viewer.scale = viewer.scale === 1 ? 2 : 1;
    if (viewer.scale === 1) {
      viewer.panX = 0;
      viewer.panY = 0;
    }
    applyZoom();
    return;
  }
  viewer.lastTap = now;
  clearTimeout(viewer.tapTimer);
  viewer.tapTimer = setTimeout(toggleControls, TAP_MS);
}

stage.addEventListener('pointerdown', (event) => {
  if (event.target.closest('button')) return;
  const point = {x: event.clientX, y: event.clientY, startX: event.clientX, startY: event.clientY,
                 startTime: Date.now(), type: event.pointerType};
  viewer.pointers.set(event.pointerId, point);
  if (viewer.pointers.size === 1) viewer.multiTouch = false;
  if (viewer.pointers.size === 2) {
    viewer.multiTouch = true;
    viewer.pinch = {distance: Math.max(1, pinchDistance()), scale: viewer.scale};
  }
});

stage.addEventListener('pointermove', (event) => {
  const point = viewer.pointers.get(event.pointerId);
  if (!point) return;
  const dx = event.clientX - point.x;
  const dy = event.clientY - point.y;
  point.x = event.clientX;
  point.y = event.clientY;
  if (viewer.pointers.size === 2 && viewer.pinch) {
    viewer.scale = clampZoom(viewer.pinch.scale * (pinchDistance() / viewer.pinch.distance));
    if (viewer.scale === 1) {
      viewer.panX = 0;
      viewer.panY = 0;
    }
    applyZoom();
  } else if (viewer.pointers.size === 1 && viewer.scale > 1 && point.type !== 'mouse') {
    viewer.panX += dx;
    viewer.panY += dy;
    applyZoom();
  }
});

function endPointer(event) {
  const point = viewer.pointers.get(event.pointerId);
  if (!point) return;
  viewer.pointers.delete(event.pointerId);
  if (viewer.pointers.size < 2) viewer.pinch = null;
  if (event.type === 'pointercancel' || viewer.multiTouch) return;
  const dx = event.clientX - point.startX;
  const dy = event.clientY - point.startY;
  const still = Math.hypot(dx, dy) <= TAP_SLOP_PX;
  if (point.type === 'mouse') {
    if (still && !event.target.closest('video')) toggleControls();
    return;
  }
  const direction = swipeStep(dx, dy, viewer.scale);
  if (direction) {
    step(direction);
    return;
  }
  if (still && Date.now() - point.startTime < TAP_MS) onTap();
}

stage.addEventListener('pointerup', endPointer);
stage.addEventListener('pointercancel', endPointer);

// Start -----------------------------------------------------------------------------------------

startReadOnlyPoll(api);
openFolder('/');
