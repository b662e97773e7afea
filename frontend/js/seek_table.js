// SEEK's list panels: the rows of both sides rendered at once, progressively for long folders, or
// as virtual rows for very large ones, and the two panels scrolling together.
import {analyzer, analyzerModal, bodyOf, isLargeFolder, seekParam, selectionClassesFor, tableWraps, visibleSides}
  from './seek_state.js';
import {BACK_ROW, percentText, sideExists, sizeKnown, sizeText} from './seek_rows.js';

const deps = {};

const IMAGE_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'svg', 'ico', 'heic', 'heif', 'raw']);
const DOCUMENT_EXTENSIONS = new Set(['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'txt', 'md', 'csv', 'rtf']);
const VIDEO_EXTENSIONS = new Set(['mp4', 'mov', 'avi', 'mkv', 'webm', 'm4v', 'flv', 'wmv']);
const AUDIO_EXTENSIONS = new Set(['mp3', 'wav', 'm4a', 'ogg', 'flac', 'aac', 'wma']);

const byId = (id) => document.getElementById(id);
const t = (key, values) => analyzer.services.t(key, values);
const log = (line) => analyzer.services.appendConsoleLog(line);

export function typeIcon(row) {
  const icon = document.createElement('i');
  let classes;
  let title;
  if (row.item_type === 'DIR') {
    classes = 'file-folder fa-solid fa-folder';
    title = 'Folder';
  } else if (row.source_is_link === true || row.destination_is_link === true) {
    classes = 'file-other fa-solid fa-link';
    title = 'Link (never followed)';
  } else {
    const name = String(row.name ?? '');
    const dot = name.lastIndexOf('.');
    const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
    if (IMAGE_EXTENSIONS.has(ext)) [classes, title] = ['file-image fa-regular fa-file-image', 'Image'];
    else if (DOCUMENT_EXTENSIONS.has(ext)) [classes, title] = ['file-doc fa-regular fa-file-lines', 'Document'];
    else if (VIDEO_EXTENSIONS.has(ext)) [classes, title] = ['file-media fa-solid fa-file-video', 'Multimedia'];
    else if (AUDIO_EXTENSIONS.has(ext)) [classes, title] = ['file-media fa-solid fa-file-audio', 'Multimedia'];
    else [classes, title] = ['file-other fa-regular fa-file', 'Others'];
  }
  icon.className = `analyzer-item-type-icon ${classes}`;
  icon.title = title;
  return icon;
}

function cell(text, className) {
  const td = document.createElement('td');
  if (className) td.className = className;
  if (text !== undefined) td.textContent = text;
  return td;
}

function rowElement(row, index, side) {
  const tr = document.createElement('tr');
  tr.className = `analyzer-row-${String(row.status ?? '').toLowerCase()}`;
  tr.dataset.index = String(index);
  tr.dataset.side = side;
  for (const name of selectionClassesFor(index, side)) tr.classList.add(name);
  if (index === -1) {
    const nameCell = cell();
    const span = document.createElement('span');
    span.className = 'analyzer-item-name';
    const icon = document.createElement('i');
    icon.className = 'analyzer-item-type-icon file-other fa-solid fa-folder';
    icon.title = 'Others';
    span.append(icon, document.createTextNode('..'));
    nameCell.appendChild(span);
    tr.append(nameCell, cell(''), cell(''));
    return tr;
  }
  if (sideExists(row, side)) {
    tr.draggable = true;
    const nameCell = cell();
    const span = document.createElement('span');
    span.className = 'analyzer-item-name';
    span.append(typeIcon(row), document.createTextNode(String(row.name ?? '')));
    nameCell.appendChild(span);
    const size = cell(sizeText(row, side), sizeKnown(row, side) ? '' : 'analyzer-size-pending');
    tr.append(nameCell, size, cell(percentText(row, side)));
  } else {
    tr.append(cell(t('notFound'), 'analyzer-not-found'), cell(t('notFound'), 'analyzer-not-found'), cell(''));
  }
  return tr;
}

function spacerRow(side, height) {
  const tr = document.createElement('tr');
  tr.className = 'analyzer-virtual-spacer';
  tr.dataset.side = side;
  const td = document.createElement('td');
  td.colSpan = 3;
  td.style.height = `${Math.floor(height)}px`;
  tr.appendChild(td);
  return tr;
}

function renderVirtualRows(sides = visibleSides()) {
  const h = seekParam('largeFolderVirtualRowHeightPx', 34, 24);
  const v = seekParam('largeFolderVirtualOverscanRows', 30, 5);
  const wraps = tableWraps();
  const reference = wraps.find((wrap) => !analyzer.hiddenPanels.has(wrap.dataset.side)) ?? wraps[0];
  const s = reference?.scrollTop ?? 0;
  const viewport = Math.max(8 * h, reference?.clientHeight || 20 * h);
  const n = analyzer.rows.length;
  const first = Math.max(0, Math.floor(s / h) - v);
  const count = Math.ceil(viewport / h) + 2 * v;
  const end = Math.min(n, first + count);
  for (const side of sides) {
    if (analyzer.hiddenPanels.has(side)) continue;
    const body = bodyOf(side);
    const nodes = [];
    if (first > 0) nodes.push(spacerRow(side, first * h));
    if (analyzer.relPath !== '' && first === 0) nodes.push(rowElement(BACK_ROW, -1, side));
    for (let i = first; i < Math.min(end, n); i += 1) nodes.push(rowElement(analyzer.rows[i], i, side));
    if (n - end > 0) nodes.push(spacerRow(side, (n - end) * h));
    body.replaceChildren(...nodes);
  }
}

function whenIdle(callback) {
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(callback, {timeout: 120});
  else window.setTimeout(callback, 16);
}

// `onlySide` renders that panel alone and empties the other (a folder half loaded).
export function renderRows(clear, onlySide = null) {
  const src = byId('analyzer-src-body');
  const dst = byId('analyzer-dst-body');
  if (!src || !dst) {
    const modal = analyzerModal();
    log(`SEEK render rows skipped: srcBody=${Boolean(src)} dstBody=${Boolean(dst)} ` +
        `targetModal=${modal ? modal.tagName.toLowerCase() : 'none'} targetId=${modal?.id || 'none'}`);
    return;
  }
  if (clear) deps.clearSelection();
  const positions = tableWraps().map((wrap) => wrap.scrollTop);
  analyzer.rowRenderGeneration += 1;
  const generation = analyzer.rowRenderGeneration;
  const sides = onlySide ? [onlySide] : visibleSides();
  if (onlySide) {
    const other = onlySide === 'source' ? 'destination' : 'source';
    if (!analyzer.hiddenPanels.has(other)) bodyOf(other).replaceChildren();
  }
  if (isLargeFolder()) {
    renderVirtualRows(sides);
  } else {
    const threshold = seekParam('progressiveRenderThreshold', 400);
    const initial = seekParam('progressiveInitialRows', 180, 1);
    const batch = seekParam('progressiveBatchRows', 160, 1);
    const progressive = analyzer.rows.length > threshold;
    for (const side of sides) {
      if (analyzer.hiddenPanels.has(side)) continue;
      const body = bodyOf(side);
      const head = [];
      if (analyzer.relPath !== '') head.push(rowElement(BACK_ROW, -1, side));
      const upTo = progressive ? initial : analyzer.rows.length;
      for (let i = 0; i < Math.min(upTo, analyzer.rows.length); i += 1) {
        head.push(rowElement(analyzer.rows[i], i, side));
      }
      body.replaceChildren(...head);
      if (!progressive) continue;
      let next = upTo;
      const appendBatch = () => {
        if (generation !== analyzer.rowRenderGeneration || analyzer.viewMode !== 'list') return;
        const fragment = document.createDocumentFragment();
        const stop = Math.min(analyzer.rows.length, next + batch);
        for (let i = next; i < stop; i += 1) fragment.appendChild(rowElement(analyzer.rows[i], i, side));
        next = stop;
        body.appendChild(fragment);
        if (next < analyzer.rows.length) whenIdle(appendBatch);
      };
      if (next < analyzer.rows.length) whenIdle(appendBatch);
    }
  }
  tableWraps().forEach((wrap, i) => {
    wrap.scrollTop = positions[i] ?? 0;
  });
  if (analyzer.viewMode === 'thumbnail') deps.renderThumbnailViews();
}

function onWrapScroll(event) {
  const wrap = event.currentTarget;
  if (analyzer.scrollEcho === wrap) {
    analyzer.scrollEcho = null;
  } else {
    for (const other of tableWraps()) {
      if (other === wrap || other.scrollTop === wrap.scrollTop) continue;
      analyzer.scrollEcho = other;
      other.scrollTop = wrap.scrollTop;
      window.requestAnimationFrame(() => {
        analyzer.scrollEcho = null;
      });
    }
  }
  if (isLargeFolder() && analyzer.viewMode === 'list' && analyzer.virtualRowRenderFrame === null) {
    analyzer.virtualRowRenderFrame = window.requestAnimationFrame(() => {
      analyzer.virtualRowRenderFrame = null;
      if (analyzer.page && isLargeFolder()) renderVirtualRows();
    });
  }
}

export function bindScrollSync() {
  for (const wrap of tableWraps()) {
    if (wrap.dataset.scrollBound === '1') continue;
    wrap.dataset.scrollBound = '1';
    wrap.addEventListener('scroll', onWrapScroll, {passive: true});
  }
}

// The selection, cleared by a fresh render, and the thumbnail panels, which follow the rows while the
// thumbnail view is shown.
export function initTable(given) {
  Object.assign(deps, given);
}
