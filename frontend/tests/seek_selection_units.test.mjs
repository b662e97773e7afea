// SEEK's selection module on its own, in Node: a small state (four rows, some on one side only) and
// no page. The arrow keys must land on rows that exist on the side they move to; Shift and Ctrl
// must build the sets the file operations then act on.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {analyzer, selection} from '../js/seek_state.js';
import {initSelection, moveSelection, selectItem} from '../js/seek_selection.js';

globalThis.document ??= {getElementById: () => null};

const row = (name, source, destination) => ({name, item_type: 'FILE', source_exists: source,
                                             destination_exists: destination});
// a: both sides, b: Source only, c: Destination only, d: both sides
const ROWS = [row('a', true, true), row('b', true, false), row('c', false, true), row('d', true, true)];

let relabels = 0;
initSelection({relabelContextMenu: () => { relabels += 1; }});

function fakeState({rows = ROWS, hidden = [], at = null} = {}) {
  analyzer.page = null;
  analyzer.rows = rows;
  analyzer.hiddenPanels = new Set(hidden);
  Object.assign(selection, {indices: new Set(), order: [], index: null, side: null, anchorIndex: null,
                            anchorSide: null});
  if (at) selectItem(at.index, at.side);
}

const chosen = () => ({index: selection.index, side: selection.side, indices: [...selection.indices]});

test('the arrow keys move to the nearest row that exists on the side they land on', () => {
  const cases = [
    {name: 'nothing selected: the first row of the first shown side', key: 'ArrowDown', to: [0, 'source']},
    {name: 'nothing selected, Source hidden', hidden: ['source'], key: 'ArrowDown', to: [0, 'destination']},
    {name: 'down within Source', at: [0, 'source'], key: 'ArrowDown', to: [1, 'source']},
    {name: 'down skips a row absent from Source', at: [1, 'source'], key: 'ArrowDown', to: [3, 'source']},
    {name: 'down skips a row absent from Destination', at: [0, 'destination'], key: 'ArrowDown',
      to: [2, 'destination']},
    {name: 'up at the top stays', at: [0, 'source'], key: 'ArrowUp', to: [0, 'source']},
    {name: 'down at the end stays', at: [3, 'destination'], key: 'ArrowDown', to: [3, 'destination']},
    {name: 'right to the nearest Destination row', at: [1, 'source'], key: 'ArrowRight', to: [2, 'destination']},
    {name: 'left prefers the row below when both are as near', at: [2, 'destination'], key: 'ArrowLeft',
      to: [3, 'source']},
    {name: 'right into a hidden panel stays', hidden: ['destination'], at: [1, 'source'], key: 'ArrowRight',
      to: [1, 'source']},
  ];
  for (const c of cases) {
    fakeState({hidden: c.hidden, at: c.at && {index: c.at[0], side: c.at[1]}});
    const before = relabels;
    moveSelection(c.key);
    const [index, side] = c.to;
    assert.deepEqual(chosen(), {index, side, indices: [index]}, c.name);
    assert.ok(relabels > before, `${c.name}: the menu follows the selection`);
  }
});

test('Shift selects a range on one side; Ctrl adds and removes single rows', () => {
  fakeState({at: {index: 0, side: 'source'}});
  selectItem(3, 'source', {shiftKey: true});
  assert.deepEqual(chosen(), {index: 3, side: 'source', indices: [0, 1, 2, 3]});

  selectItem(1, 'source', {ctrlKey: true});
  assert.deepEqual(chosen(), {index: 3, side: 'source', indices: [0, 2, 3]});
  selectItem(3, 'source', {ctrlKey: true});
  assert.deepEqual(chosen(), {index: 2, side: 'source', indices: [0, 2]});

  // Ctrl on the other side starts a new selection there rather than mixing the sides.
  selectItem(2, 'destination', {ctrlKey: true});
  assert.deepEqual(chosen(), {index: 2, side: 'destination', indices: [2]});
  // Shift from an anchor on the other side is a plain click.
  selectItem(0, 'source', {shiftKey: true});
  assert.deepEqual(chosen(), {index: 0, side: 'source', indices: [0]});
});
