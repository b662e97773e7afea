// The DEDUPLICATE page's pure state helpers, run in Node without a browser.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {
  normalizeResponse, recomputeTotals, removePaths, selectedItems, shortenPath, taskLabel,
} from '../js/dedup_state.js';

const t = (key) => ({duplicateSourceSide: 'SRC', duplicateDestinationSide: 'DST'}[key] ?? key);

test('a scan answer in either key style becomes the four categories in their order', () => {
  const answer = {
    taskIndex: 2, sourceRoot: '/data', totalDuplicateGroups: 1, total_wasted_bytes: 5,
    categories: [
      {id: 'IMAGE', groups: [{fingerprint: 'f1', size: 5, wastedBytes: 5,
        items: [{path: '/data/a.jpg', relPath: 'a.jpg', isKeeper: true}, {path: '/data/b.jpg', name: 'b.jpg'}]}]},
      {id: 'weird', label: 'Weird', groups: [{id: 'x', items: []}]},
    ],
  };
  const r = normalizeResponse(answer, 0);
  assert.deepEqual(r.categories.map((c) => c.id), ['document', 'image', 'multimedia', 'others']);
  assert.equal(r.task_index, 2);
  assert.equal(r.source_root, '/data');
  assert.equal(r.total_duplicate_groups, 1);
  const group = r.categories[1].groups[0];
  assert.equal(group.id, 'f1');
  assert.equal(group.wasted_bytes, 5);
  assert.deepEqual(group.items.map((i) => [i.id, i.rel_path, i.size, i.is_keeper]),
                   [['/data/a.jpg', 'a.jpg', 5, true], ['/data/b.jpg', 'b.jpg', 5, false]]);
});

test('task labels take the last component of the side root', () => {
  const cases = [
    ['source', '/home/me/Photos/', 0, 'SRC: Photos'],
    ['destination', 'D:\\Backup\\\\', 1, 'DST: Backup'],
    ['source', '', 3, 'SRC 4'],
    ['source', '///', 0, 'SRC: ///'],
  ];
  for (const [side, root, index, want] of cases) assert.equal(taskLabel(t, side, root, index), want);
});

test('paths over 74 characters keep their first 31 and last 40', () => {
  const long = `/${'a'.repeat(40)}/${'b'.repeat(40)}`;
  assert.equal(shortenPath('x'.repeat(74)), 'x'.repeat(74));
  assert.equal(shortenPath(long), `${long.slice(0, 31)}...${long.slice(-40)}`);
});

test('keepers are never selected; removed paths drop groups left with one file', () => {
  const r = normalizeResponse({categories: [{id: 'document', groups: [
    {id: 'g1', size: 10, items: [{path: '/k'}, {path: '/a'}, {path: '/b'}]},
    {id: 'g2', size: 4, items: [{path: '/k2'}, {path: '/c'}]},
  ]}]}, 0);
  const chosen = selectedItems(r, new Set(['/k', '/a', '/c']));
  assert.deepEqual(chosen.map(({item}) => item.path), ['/a', '/c']);
  removePaths(r, ['/a', '/c']);
  assert.deepEqual(r.categories[0].groups.map((g) => g.items.map((i) => i.path)), [['/k', '/b']]);
  assert.equal(r.total_duplicate_groups, 1);
  assert.equal(r.total_duplicate_files, 2);
  assert.equal(r.total_wasted_bytes, 10);
  recomputeTotals(r);
  assert.equal(r.total_wasted_bytes, 10);
});
