// What the File Browser and Photos pages share: file kinds, sizes, paths, the API client that
// holds the sign-in token in memory only, the lock dialog and the read-only poll. Nothing touches
// the document at import time, so the pure parts also run under Node.

export const PICTURE_EXTS = ['.jpg', '.jpeg', '.png', '.gif', '.webp', '.bmp'];
export const PLAYABLE_VIDEO_EXTS = ['.mp4', '.mov', '.webm', '.m4v'];
export const PLAYABLE_AUDIO_EXTS = ['.mp3', '.wav', '.m4a', '.ogg', '.aac'];
export const DOCUMENT_EXTS = ['.pdf', '.doc', '.docx', '.xls', '.xlsx', '.ppt', '.pptx', '.txt', '.md',
  '.csv', '.rtf'];
export const MEDIA_FILTER_EXTS = ['.mp4', '.mov', '.avi', '.mkv', '.webm', '.mp3', '.flac', '.wav', '.m4a'];
const VIDEO_ICON_EXTS = ['.mp4', '.mov', '.avi', '.mkv', '.webm'];
const AUDIO_ICON_EXTS = ['.mp3', '.flac', '.wav', '.m4a'];
const ARCHIVE_EXTS = ['.zip', '.rar', '.7z', '.tar', '.gz'];

export const POLL_MS = 2000;
export const LISTING_TIMEOUT_MS = 10000;

export function hasExt(name, exts) {
  const lower = String(name).toLowerCase();
  return exts.some((ext) => lower.endsWith(ext));
}

// The icon kind of a listing entry in the File Browser.
export function iconKind(entry) {
  if (entry.is_dir) return 'folder';
  const name = baseName(entry.path);
  if (hasExt(name, PICTURE_EXTS)) return 'image';
  if (hasExt(name, DOCUMENT_EXTS)) return 'document';
  if (hasExt(name, VIDEO_ICON_EXTS)) return 'video';
  if (hasExt(name, AUDIO_ICON_EXTS)) return 'audio';
  if (hasExt(name, ARCHIVE_EXTS)) return 'archive';
  return 'other';
}

export const ICON_CLASSES = {
  folder: 'fa-solid fa-folder', image: 'fa-solid fa-file-image', document: 'fa-solid fa-file-lines',
  video: 'fa-solid fa-file-video', audio: 'fa-solid fa-file-audio', archive: 'fa-solid fa-file-zipper',
  other: 'fa-solid fa-file', up: 'fa-solid fa-arrow-up',
};

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes) {
  let value = Number(bytes) || 0;
  if (value <= 0) return '0 B';
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${Math.round(value * 100) / 100} ${UNITS[unit]}`;
}

// "/" is the only separator: "\" and ":" are ordinary characters of names on this server.
export function baseName(path) {
  const text = String(path);
  const trimmed = text.length > 1 ? text.replace(/\/+$/, '') : text;
  const cut = trimmed.lastIndexOf('/');
  return cut < 0 ? trimmed : trimmed.slice(cut + 1);
}

export function parentPath(path) {
  const parts = String(path).split('/').filter((p) => p !== '');
  parts.pop();
  return parts.length ? `/${parts.join('/')}` : '/';
}

function sameFolder(a, b) {
  const clean = (p) => String(p).replace(/\/+$/, '') || '/';
  return clean(a) === clean(b);
}

// True for "/" and for the shared root's own server path.
export function isRootPath(path, realRoot) {
  return path === '/' || path === '' || (Boolean(realRoot) && sameFolder(path, realRoot));
}

// The parent folder, never above the shared root: the root's parent is the root ("/").
export function parentWithin(path, realRoot) {
  if (isRootPath(path, realRoot)) return '/';
  const parent = parentPath(path);
  if (realRoot && (isRootPath(parent, realRoot) || !String(parent).startsWith(String(realRoot)))) {
    return '/';
  }
  return parent;
}

export function joinPath(folder, name) {
  return `${String(folder).replace(/\/+$/, '')}/${name}`;
}

// Breadcrumb elements: [{label, path, current}]. Until the root is known, the raw components;
// afterwards the root's own name, then only the components below it.
export function breadcrumbParts(currentPath, realRoot) {
  const components = (p) => String(p).split('/').filter((c) => c !== '');
  if (!realRoot) {
    const parts = components(currentPath);
    if (!parts.length) return [{label: '/', path: '/', current: true, root: false}];
    return parts.map((label, i) => ({label, path: `/${parts.slice(0, i + 1).join('/')}`,
                                     current: i === parts.length - 1, root: false}));
  }
  const rootParts = components(realRoot);
  const rootLabel = rootParts.length ? rootParts[rootParts.length - 1] : 'Root';
  const here = currentPath === '/' ? rootParts : components(currentPath);
  const inside = here.length >= rootParts.length && rootParts.every((c, i) => here[i] === c);
  const below = inside ? here.slice(rootParts.length) : [];
  const out = [{label: rootLabel, path: '/', current: below.length === 0, root: true}];
  below.forEach((label, i) => {
    out.push({label, path: `/${rootParts.concat(below.slice(0, i + 1)).join('/')}`,
              current: i === below.length - 1, root: false});
  });
  return out;
}

// Relative search results become absolute server paths under the shared root.
export function absoluteResultPath(realRoot, relative) {
  return `${String(realRoot || '').replace(/\/+$/, '')}/${String(relative).replace(/^\/+/, '')}`;
}

// A reason as the File Browser writes it after "Error: ".
export function listingErrorReason(error) {
  const message = String(error?.message ?? error);
  if (error?.timeout) return message;
  if (message.includes('JSON')) return `JSON parse error: ${message}`;
  return `${error?.name || 'Error'}: ${message}`;
}

export function query(params) {
  return Object.entries(params)
    .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(value)}`)
    .join('&');
}

// The API client. The token lives in this closure only: no storage, no cookies.
export function createApi(fetchImpl = (...args) => globalThis.fetch(...args)) {
  let token = null;
  const api = {
    get token() {
      return token;
    },
    setToken(value) {
      token = value || null;
    },
    fetch(route, params = null, init = {}) {
      const headers = {...(init.headers || {})};
      if (token) headers.Authorization = `Bearer ${token}`;
      const url = params ? `${route}?${query(params)}` : route;
      return fetchImpl(url, {...init, headers});
    },
    sendJson(method, route, body) {
      return api.fetch(route, null, {method, headers: {'Content-Type': 'application/json'},
                                     body: JSON.stringify(body)});
    },
    upload(path, file) {
      return api.fetch('/api/upload', {path}, {method: 'POST',
        headers: {'Content-Type': 'application/octet-stream'}, body: file});
    },
    // Links and media sources cannot carry a header; the server takes the token in the query on
    // its read routes.
    linkUrl(route, path) {
      const params = {path};
      if (token) params.token = token;
      return `${route}?${query(params)}`;
    },
    downloadUrl(path) {
      return api.linkUrl('/api/download', path);
    },
    folderZipUrl(path) {
      return api.linkUrl('/api/download-folder', path);
    },
  };
  return api;
}

// A listing request abandoned after the time-out; resolves with the parsed reply or throws an
// Error whose message is the reason the pages show.
export async function fetchListing(api, path, {onLocked} = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), LISTING_TIMEOUT_MS);
  try {
    let response;
    try {
      response = await api.fetch('/api/files', {path}, {signal: controller.signal});
    } catch (error) {
      if (controller.signal.aborted) {
        const timeout = new Error('Request timed out. Check path or permissions.');
        timeout.timeout = true;
        throw timeout;
      }
      throw error;
    }
    if (response.status === 401) {
      onLocked?.();
      const locked = new Error('Server locked. Please enter password.');
      locked.status = 401;
      throw locked;
    }
    if (response.status === 403) {
      const refused = new Error('Server is read-only. Write operations are disabled.');
      refused.status = 403;
      throw refused;
    }
    const type = response.headers.get('content-type') || '';
    if (!type.includes('application/json')) {
      throw new Error(`Server returned non-JSON (content-type: ${type})`);
    }
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

export async function fetchThumbnail(api, path) {
  const response = await api.fetch('/api/thumbnails', {path});
  if (!response.ok) throw new Error(`thumbnail ${response.status}`);
  const body = await response.json();
  const uri = String(body?.data_uri || '');
  // Only an image data URL may become a picture source.
  if (!uri.startsWith('data:image/')) throw new Error('no thumbnail');
  return uri;
}

function lockDialogMarkup() {
  const overlay = document.createElement('div');
  overlay.id = 'lock-overlay';
  overlay.className = 'lock-overlay';
  overlay.hidden = true;
  const dialog = document.createElement('div');
  dialog.className = 'lock-dialog';
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  const title = document.createElement('h2');
  title.textContent = 'Server Locked';
  const text = document.createElement('p');
  text.textContent = 'Enter password to access this server';
  const field = document.createElement('input');
  field.id = 'lock-password';
  field.type = 'password';
  field.placeholder = 'Password';
  field.autocomplete = 'current-password';
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'lock-unlock';
  button.textContent = 'Unlock';
  const error = document.createElement('div');
  error.id = 'lock-error';
  error.className = 'lock-error';
  dialog.append(iconElement('fa-solid fa-lock lock-icon'), title, text, field, button, error);
  overlay.appendChild(dialog);
  document.body.appendChild(overlay);
  return {overlay, field, button, error};
}

// The lock dialog of both pages. `onUnlocked` runs after a good password.
export function initLockDialog(api, onUnlocked) {
  const {overlay, field, button, error} = lockDialogMarkup();
  async function unlock() {
    const password = field.value;
    if (!password) return;
    try {
      const response = await api.sendJson('POST', '/api/auth/server-password', {password});
      const body = await response.json();
      if (body?.status === 'ok' && body.token) {
        api.setToken(String(body.token));
        field.value = '';
        error.textContent = '';
        overlay.hidden = true;
        onUnlocked();
      } else {
        error.textContent = 'Invalid password';
      }
    } catch {
      error.textContent = 'Failed to authenticate';
    }
  }
  button.addEventListener('click', unlock);
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') unlock();
  });
  return {
    show() {
      overlay.hidden = false;
      field.focus();
    },
  };
}

// The search field of both pages: searches 300 ms after the last keystroke, at once on Enter
// and on a change of the kind selector (when there is text); Escape and the close button close.
export function bindSearchField({input, kind, close, run, onClose, debounceMs = 300}) {
  let timer = null;
  const cancel = () => clearTimeout(timer);
  const runNow = () => {
    cancel();
    run();
  };
  input.addEventListener('input', () => {
    cancel();
    timer = setTimeout(run, debounceMs);
  });
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') runNow();
    else if (event.key === 'Escape') onClose();
  });
  close.addEventListener('click', () => onClose());
  kind.addEventListener('change', () => {
    if (input.value) runNow();
  });
  return {cancel};
}

// Shows a floating menu at the pointer, kept inside the window.
export function placeMenu(menu, x, y) {
  menu.hidden = false;
  const {width, height} = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(4, Math.min(x, window.innerWidth - width - 4))}px`;
  menu.style.top = `${Math.max(4, Math.min(y, window.innerHeight - height - 4))}px`;
}

// Polls the server settings at once and every POLL_MS; the root's data-read-only follows them.
export function startReadOnlyPoll(api, onChange = () => {}) {
  const root = document.documentElement;
  async function poll() {
    try {
      const response = await api.fetch('/api/server-config');
      if (!response.ok) return;
      const body = await response.json();
      if (typeof body?.read_only !== 'boolean') return;
      const value = body.read_only ? 'true' : 'false';
      if (root.dataset.readOnly !== value) {
        root.dataset.readOnly = value;
        onChange(body.read_only);
      }
    } catch {
      // The last known state stays.
    }
  }
  poll();
  return setInterval(poll, POLL_MS);
}

export function isReadOnly() {
  return document.documentElement.dataset.readOnly === 'true';
}

// A touch that rests on `element` for `ms` calls `onPress()` (selecting by a long press). The press
// ends early on any of `endEvents`, and, with `moveLimitPx`, on a touch that moves further. Answers
// a check for the click that follows: true once after a long press, for the click to be ignored.
export function bindLongPress(element, ms, onPress, {endEvents = ['pointerup', 'pointercancel'],
                                                     moveLimitPx = null} = {}) {
  let timer = null;
  let pressed = false;
  element.addEventListener('pointerdown', (event) => {
    if (event.pointerType !== 'touch') return;
    pressed = false;
    timer = setTimeout(() => {
      pressed = true;
      onPress();
    }, ms);
  });
  const cancel = () => clearTimeout(timer);
  for (const name of endEvents) element.addEventListener(name, cancel);
  if (moveLimitPx !== null) {
    element.addEventListener('pointermove', (event) => {
      const moved = Math.abs(event.movementX) > moveLimitPx || Math.abs(event.movementY) > moveLimitPx;
      if (event.pointerType === 'touch' && moved) cancel();
    });
  }
  return () => {
    if (!pressed) return false;
    pressed = false;
    return true;
  };
}

// The body of a rename of `path` to the name the user types; null when the server is read-only
// (`readOnlyText` is shown then) or no name is given.
export function askRename(path, readOnlyText) {
  if (isReadOnly()) {
    window.alert(readOnlyText);
    return null;
  }
  const name = window.prompt('New name:', baseName(path));
  if (!name) return null;
  const parent = path.slice(0, Math.max(0, path.lastIndexOf('/')));
  return {from: path, to: joinPath(parent, name)};
}

// The body of a delete of `paths` once the user confirms; null when there is nothing to delete,
// the server is read-only (`readOnlyText` is shown then) or the user declines.
export function askDelete(paths, readOnlyText) {
  if (!paths.length) return null;
  if (isReadOnly()) {
    window.alert(readOnlyText);
    return null;
  }
  if (!window.confirm(`Delete ${paths.length} item(s)? This cannot be undone.`)) return null;
  return {paths};
}

// Asks the server for the names matching the text of `input` below `scope`, with the progress and
// a failure told through `showMessage`. Answers the text and the server's files (paths relative to
// the real root), or null when there is no text, the request failed, or the text changed or
// `stillWanted()` turned false while it ran.
export async function searchFromInput(api, input, {scope, limit, showMessage, stillWanted}) {
  const text = input.value;
  if (!text) return null;
  showMessage('Searching...');
  let body;
  try {
    const response = await api.fetch('/api/search', {q: text, scope, limit});
    body = await response.json();
  } catch (error) {
    if (input.value === text) showMessage(`Search failed: ${error?.message ?? error}`);
    return null;
  }
  if (input.value !== text || !stillWanted()) return null;
  return {text, files: Array.isArray(body?.files) ? body.files : []};
}

// Saves a link target through a temporary anchor, so the browser keeps the server's file name.
export function saveLink(url, name) {
  const anchor = document.createElement('a');
  anchor.href = url;
  anchor.download = name;
  anchor.rel = 'noopener';
  document.body.appendChild(anchor);
  anchor.click();
  anchor.remove();
}

export function iconElement(classes) {
  const icon = document.createElement('i');
  icon.className = classes;
  icon.setAttribute('aria-hidden', 'true');
  return icon;
}

// Photos gallery ------------------------------------------------------------------------------

export const GALLERY_PICTURE_EXTS = [...PICTURE_EXTS, '.heic'];
export const GALLERY_VIDEO_EXTS = PLAYABLE_VIDEO_EXTS;
export const SWIPE_MIN_PX = 60;
export const SWIPE_RATIO = 1.5;

export function mediaKind(name) {
  if (hasExt(name, GALLERY_PICTURE_EXTS)) return 'photo';
  if (hasExt(name, GALLERY_VIDEO_EXTS)) return 'video';
  return null;
}

// Grid columns of the media timeline for a density ("5" or "10") at a viewport width.
export function photoColumns(density, width) {
  const [narrow, normal, wide] = density === '10' ? [4, 6, 10] : [3, 4, 5];
  if (width <= 560) return narrow;
  if (width >= 900) return wide;
  return normal;
}

export function sortMedia(items, mode) {
  const byName = (a, b) => {
    const x = baseName(a.path).toLowerCase();
    const y = baseName(b.path).toLowerCase();
    return x < y ? -1 : x > y ? 1 : 0;
  };
  const sorted = [...items];
  if (mode === 'date-asc') sorted.sort((a, b) => (a.mtime ?? 0) - (b.mtime ?? 0));
  else if (mode === 'name-asc') sorted.sort(byName);
  else if (mode === 'name-desc') sorted.sort((a, b) => byName(b, a));
  else sorted.sort((a, b) => (b.mtime ?? 0) - (a.mtime ?? 0));
  return sorted;
}

const MONTH_FORMAT = new Intl.DateTimeFormat('en-US', {month: 'long', year: 'numeric'});
const SHORT_DATE_FORMAT = new Intl.DateTimeFormat('en-US', {month: 'short', day: 'numeric'});

export function monthLabel(date) {
  return MONTH_FORMAT.format(date);
}

export function shortDateLabel(date) {
  return SHORT_DATE_FORMAT.format(date);
}

// Month sections of already sorted media, keyed by local year and month, so a name-sorted list
// whose months interleave still yields one section per month. Sections are ordered by their
// newest item: newest first, oldest first for "date-asc". Items keep their order inside.
export function groupByMonth(sortedItems, mode) {
  const groups = new Map();
  for (const item of sortedItems) {
    const date = new Date((item.mtime ?? 0) * 1000);
    const key = `${date.getFullYear()}-${date.getMonth()}`;
    let group = groups.get(key);
    if (!group) {
      group = {key, label: monthLabel(date), items: [], newest: -Infinity, photos: 0, videos: 0};
      groups.set(key, group);
    }
    group.items.push(item);
    group.newest = Math.max(group.newest, item.mtime ?? 0);
    if (mediaKind(baseName(item.path)) === 'video') group.videos += 1;
    else group.photos += 1;
  }
  const list = [...groups.values()];
  list.sort((a, b) => (mode === 'date-asc' ? a.newest - b.newest : b.newest - a.newest));
  return list;
}

export function sectionCountText(photos, videos) {
  const parts = [];
  if (photos) parts.push(`${photos} ${photos === 1 ? 'Photo' : 'Photos'}`);
  if (videos) parts.push(`${videos} ${videos === 1 ? 'Video' : 'Videos'}`);
  return parts.join(' · ');
}

// A finished horizontal swipe: +1 steps to the next item, -1 to the previous, 0 changes nothing.
// Only at normal zoom; a zoomed picture pans instead.
export function swipeStep(dx, dy, scale = 1) {
  if (scale !== 1) return 0;
  if (Math.abs(dx) <= SWIPE_MIN_PX || Math.abs(dx) <= SWIPE_RATIO * Math.abs(dy)) return 0;
  return dx < 0 ? 1 : -1;
}

export function clampZoom(scale) {
  return Math.min(4, Math.max(1, scale));
}
