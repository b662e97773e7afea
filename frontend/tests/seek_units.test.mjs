// SEEK's pure helpers, run in Node without a browser: the compare merge, the row order, file URIs
// and name folding.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {fileUri, mergeSides, sortRows} from '../js/seek_rows.js';
import {foldName} from '../js/seek_search.js';

const side = (name, fields) => ({name, item_type: 'FILE', source_exists: true, destination_exists: true,
                                 source_size_known: true, destination_size_known: true, ...fields});

test('the merge recomputes the status of names on both sides and keeps one-sided rows as they came', () => {
  const cases = [
    ['same size and minute', {source_size: 5, source_modified_minute: 9}, {destination_size: 5, destination_modified_minute: 9}, 'MATCH'],
    ['another size', {source_size: 5, source_modified_minute: 9}, {destination_size: 6, destination_modified_minute: 9}, 'CHANGED'],
    ['another minute', {source_size: 5, source_modified_minute: 9}, {destination_size: 5, destination_modified_minute: 8}, 'CHANGED'],
    ['a folder of unknown size', {item_type: 'DIR', source_size_known: false}, {item_type: 'DIR'}, 'FOLDER'],
    ['a folder of known sizes', {item_type: 'DIR', source_size: 7}, {item_type: 'DIR', destination_size: 7}, 'MATCH'],
  ];
  for (const [label, src, dst, status] of cases) {
    const [row] = mergeSides([side('x', src)], [side('x', dst)]);
    assert.equal(row.status, status, label);
  }
  const rows = mergeSides([side('A.txt', {status: 'NEW', source_size: 1})],
                          [side('a.txt', {status: 'MISSING', destination_size: 2})]);
  assert.deepEqual(rows.map((r) => [r.name, r.status, r.source_exists, r.destination_exists]),
                   [['A.txt', 'NEW', true, false], ['a.txt', 'MISSING', false, true]]);
  assert.equal(rows[0].destination_size, 0);
  assert.deepEqual(mergeSides([], [side('d', {status: 'MISSING'})]).map((r) => r.source_exists), [false]);
});

test('rows sort folders first by name in both directions, and by size with the Destination as fallback', () => {
  const rows = () => [side('file10'), side('Zeta', {item_type: 'DIR'}), side('file2'), side('alpha', {item_type: 'DIR'})];
  assert.deepEqual(sortRows(rows(), 'name', true).map((r) => r.name), ['alpha', 'Zeta', 'file2', 'file10']);
  assert.deepEqual(sortRows(rows(), 'name', false).map((r) => r.name), ['Zeta', 'alpha', 'file10', 'file2']);
  const sized = [side('big', {source_size: 0, destination_size: 900}), side('dir', {item_type: 'DIR', source_size: 500}),
                 side('small', {source_size: 3})];
  assert.deepEqual(sortRows(sized, 'size', true).map((r) => r.name), ['small', 'dir', 'big']);
  assert.deepEqual(sortRows(sized, 'percent', false).map((r) => r.name), ['big', 'dir', 'small']);
});

test('file URIs encode every path segment, so "?", "#" and "%" stay in the name', () => {
  assert.equal(fileUri('/home/u/what?#100%.txt'), 'file:///home/u/what%3F%23100%25.txt');
  assert.equal(fileUri('/a b/c\\d:e'), 'file:///a%20b/c%5Cd%3Ae');
  assert.equal(decodeURIComponent(new URL(fileUri('/x/what?#100%.txt')).pathname), '/x/what?#100%.txt');
});

test('names fold accents, đ and case for matching', () => {
  assert.equal(foldName('Đặng ÄÖÜ Café'), 'dang aou cafe');
});
