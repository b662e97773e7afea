// Pure helpers of the page, run in Node without a browser.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {escapeHtml, formatBytes, formatCompactBytes, formatModifiedMinute} from '../js/format.js';
import {BUILTIN_APP_PARAMS, clampFontScalePercent, mergeParams} from '../js/params.js';
import {consoleKindClass} from '../js/console.js';
import {parseScheduleText, shiftTimeText, splitDefaultAndCustomExcludePatterns, uniqueExcludePatterns} from '../js/backup_details.js';
import {trackShare} from '../js/backup_progress.js';
import {TRANSLATIONS} from '../js/languages.js';

test('byte sizes choose the unit by powers of 1000 and divide by 1024', () => {
  const cases = [[1023, '1.00 KB'], [1536, '1.50 KB'], [-5, '0 B'], [999, '999 B'], [1000, '0.98 KB'],
                 [NaN, '0 B'], [5 * 1024 ** 4 * 1000, '5000.00 TB']];
  for (const [n, want] of cases) assert.equal(formatBytes(n), want, `formatBytes(${n})`);
  assert.equal(formatCompactBytes(512), '512 B');
  assert.equal(formatCompactBytes(1.5 * 1024 ** 3), '1.5 GB');
});

test('modified minute reads Today, Yesterday or a short date', () => {
  const now = new Date(2026, 2, 10, 12, 0);
  const minute = (d) => Math.floor(d.getTime() / 60000);
  assert.equal(formatModifiedMinute(0, now), '');
  assert.equal(formatModifiedMinute(minute(new Date(2026, 2, 10, 8, 5)), now), 'Today 08:05');
  assert.equal(formatModifiedMinute(minute(new Date(2026, 2, 9, 23, 59)), now), 'Yesterday 23:59');
  assert.match(formatModifiedMinute(minute(new Date(2026, 2, 5, 7, 30)), now), /5.* 07:30$/);
});

test('markup characters are escaped', () => {
  assert.equal(escapeHtml(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.equal(escapeHtml(null), '');
});

test('parameters merge object by object and replace everything else', () => {
  const onlyFont = mergeParams(BUILTIN_APP_PARAMS, {ui: {baseFontPx: 16}});
  assert.equal(onlyFont.ui.baseFontPx, 16);
  assert.equal(onlyFont.ui.windowRadius, '14px');
  assert.equal(BUILTIN_APP_PARAMS.ui.baseFontPx, 14, 'the built-ins stay untouched');
  assert.equal(mergeParams(BUILTIN_APP_PARAMS, {ui: null}).ui, null);
  assert.equal(mergeParams(BUILTIN_APP_PARAMS, [1, 2]), BUILTIN_APP_PARAMS);
  assert.equal(mergeParams(BUILTIN_APP_PARAMS, 7), BUILTIN_APP_PARAMS);
  assert.deepEqual(mergeParams({}, {extra: {a: 1}}), {extra: {a: 1}});
});

test('font scale is rounded and held to 80..140', () => {
  const cases = [['200', 140], ['50', 80], ['abc', 100], [null, 100], ['', 100], [99.6, 100], [120, 120]];
  for (const [value, want] of cases) assert.equal(clampFontScalePercent(value), want, `scale ${value}`);
});

test('console lines are classed by the first matching word', () => {
  const cases = [
    ['Backup completed: 3 copied, 0 versions, 0 failed.', 'console-log-error'],
    ['Scheduler warning: crontab busy', 'console-log-warn'],
    ['Scheduler warning: write failed', 'console-log-error'],
    ['Task 1 started on 2026-03-01', 'console-log-success'],
    ['UPDATE: App is up to date.', 'console-log-update'],
    ['SERVER: HTTP service stopped.', 'console-log-info'],
  ];
  for (const [text, want] of cases) assert.equal(consoleKindClass(text), want, text);
});

test('schedule texts read back as the drop-down values', () => {
  const cases = [['friday', 'Weekly', 'Friday'], ['Monthly:45', 'Monthly', '31'], ['Monthly:x', 'Monthly', '1'],
                 ['weekly', 'Weekly', 'Sunday'], ['Hourly', 'Not Set', null], ['daily', 'Daily', null],
                 [undefined, 'Not Set', null]];
  for (const [text, base, detail] of cases) {
    assert.deepEqual(parseScheduleText(text), {base, detail}, `schedule ${text}`);
  }
});

test('time arrows wrap around midnight', () => {
  assert.equal(shiftTimeText('23:50', 15), '00:05');
  assert.equal(shiftTimeText('00:05', -15), '23:50');
  assert.equal(shiftTimeText('ab:cd', 15), '17:15');
});

test('exclusion lists keep the first of equal entries and split defaults case-blind', () => {
  assert.deepEqual(uniqueExcludePatterns([' *.tmp', '*.bak', '*.tmp', '', '*.TMP']), ['*.tmp', '*.bak', '*.TMP']);
  assert.deepEqual(splitDefaultAndCustomExcludePatterns(['thumbs.db', '*.bak', ' ']),
                   {defaults: ['thumbs.db'], custom: ['*.bak']});
});

test('task percent splits at 70 between the source and destination tracks', () => {
  assert.deepEqual(trackShare(35, 'Scanning'), {side: 'src', share: 50});
  assert.deepEqual(trackShare(85, 'Copying'), {side: 'dst', share: 50});
  assert.deepEqual(trackShare(100, 'Completed'), {side: 'dst', share: 100});
  assert.equal(Math.round(trackShare(92, 'Saving index').share), 73);
  assert.deepEqual(trackShare(90, 'Comparing'), {side: 'src', share: 100});
});

test('every language has the same keys as English', () => {
  const keys = Object.keys(TRANSLATIONS.en).sort();
  assert.equal(keys.length, 91);
  for (const [code, table] of Object.entries(TRANSLATIONS)) {
    assert.deepEqual(Object.keys(table).sort(), keys, `keys of ${code}`);
    assert.deepEqual(Object.keys(table.utilitiesItems).sort(), Object.keys(TRANSLATIONS.en.utilitiesItems).sort());
  }
  assert.equal(TRANSLATIONS.en.duplicateScanLoading({files: 12}), 'scanning 12 files');
  assert.equal(TRANSLATIONS.en.duplicateScanLoading({files: 12, path: 'D:\\x'}), 'D:\\x • scanning 12 files');
});
