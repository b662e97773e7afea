// SEEK's rows under the mouse: a click selects, a double click opens a folder (or the file with
// its program), the context menu opens on the row, a drag carries the selected items out as paths
// and file URIs, and a card beside the pointer tells when an item was modified.
import {analyzer, selection} from './seek_state.js';
import {fileUri, fullPath, presentOn, rowAt, sideExists} from './seek_rows.js';

const MENU_MARGIN = 8;
const deps = {};

const byId = (id) => document.getElementById(id);

function menu() {
  return byId('analyzer-context-menu');
}

export function openRow(row, side, index) {
  if (index === -1) {
    const parts = analyzer.displayedRelPath.split('/').filter((s) => s !== '');
    parts.pop();
    analyzer.relPath = parts.join('/');
    deps.loadAnalyzerFolder();
    return;
  }
  if (!row || !sideExists(row, side)) return;
  if (row.item_type === 'DIR') {
    analyzer.relPath = analyzer.displayedRelPath === '' ? row.name : `${analyzer.displayedRelPath}/${row.name}`;
    deps.loadAnalyzerFolder();
    return;
  }
  deps.runItemAction('open-item', {row, side, index, relPath: analyzer.displayedRelPath});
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
    if (byId('analyzer-search-popup')?.hidden === false) deps.hideSearchPopup(true, false);
    deps.selectItem(hit.index, side, modifiersOf(event));
  });
  body.addEventListener('mousedown', (event) => {
    if ((event.button === 0 || event.button === 2) && rowFromEvent(event, side)) event.stopPropagation();
  });
  body.addEventListener('dblclick', (event) => {
    const hit = rowFromEvent(event, side);
    if (!hit) return;
    deps.selectItem(hit.index, side);
    openRow(hit.row, side, hit.index);
  });
  body.addEventListener('contextmenu', (event) => {
    const hit = rowFromEvent(event, side);
    if (!hit || hit.index === -1 || !sideExists(hit.row, side)) return;
    event.preventDefault();
    if (!(selection.side === side && selection.indices.has(hit.index))) deps.selectItem(hit.index, side);
    deps.showRowMenu(event, hit.row, side, hit.index);
  });
  body.addEventListener('dragstart', (event) => {
    const hit = rowFromEvent(event, side);
    if (!hit || hit.index === -1 || !sideExists(hit.row, side)) {
      event.preventDefault();
      return;
    }
    const alreadySelected = selection.side === side && selection.indices.has(hit.index);
    if (!alreadySelected || event.shiftKey || event.ctrlKey || event.metaKey) {
      deps.selectItem(hit.index, side, modifiersOf(event));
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

// Selecting, the search popup, loading a folder, the row menu and opening an item, from the page module.
export function initRowEvents(given) {
  Object.assign(deps, given);
}
