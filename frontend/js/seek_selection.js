// SEEK's selection: rows chosen with the mouse (Shift for a range, Ctrl for one more) and moved
// with the arrow keys within a side or across to the other.
import {analyzer, analyzerShown, bodyOf, selection, visibleSides} from './seek_state.js';
import {presentOn, sideExists} from './seek_rows.js';

const deps = {};

const log = (line) => analyzer.services.appendConsoleLog(line);

function quickLookOffered() {
  return analyzer.services.currentPlatform === 'macos';
}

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

export function paintSelection() {
  for (const tr of analyzer.page?.querySelectorAll('.analyzer-table tr[data-index], .analyzer-item-card') ?? []) {
    const index = Number(tr.dataset.index);
    const selected = selection.indices.has(index);
    tr.classList.toggle('selected', selected);
    tr.classList.toggle('active-side', selected && tr.dataset.side === selection.side);
  }
  deps.relabelContextMenu();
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

// The context menu follows the selection in its labels.
export function initSelection(given) {
  Object.assign(deps, given);
}
