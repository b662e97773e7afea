// The SEEK thumbnails' pure rules, run in Node without a browser: the thumbnail key, the memory
// budget and the memory cache's bound, the worker limit, the queue order and the name fitting.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {BUILTIN_APP_PARAMS} from '../js/params.js';
import {
  cardLimit, dynamicBudgetMb, effectiveMaxMemoryMb, extensionOf, fitName, isImageName, memoryCacheBound,
  positionScore, queueScore, releaseFloorMb, releaseThresholdBytes, thumbnailKey, thumbnailSettings, workerLimit,
} from '../js/thumbnail_rules.js';

const builtin = thumbnailSettings(BUILTIN_APP_PARAMS);
const MIB = 1024 * 1024;

test('the key keeps case and "\\" on Linux and collapses only runs of "/"', () => {
  const cases = [
    ['/photos//2024///IMG_1.JPG', 'linux', '/photos/2024/IMG_1.JPG'],
    ['/photos/a\\b.jpg', 'linux', '/photos/a\\b.jpg'],
    ['/Photos/A.jpg', 'linux', '/Photos/A.jpg'],
    ['C:\\Photos\\\\A.JPG', 'windows', 'c:/photos/a.jpg'],
    ['data:image/gif;base64,R0lG//AA', 'linux', 'data:image/gif;base64,R0lG//AA'],
    ['', 'linux', ''],
  ];
  for (const [path, platform, key] of cases) assert.equal(thumbnailKey(path, platform), key, path);
  // "a\b.jpg" and the file b.jpg of folder a are two images.
  assert.notEqual(thumbnailKey('/x/a\\b.jpg'), thumbnailKey('/x/a/b.jpg'));
  assert.notEqual(thumbnailKey('/x/A.jpg'), thumbnailKey('/x/a.jpg'));
});

test('the budget follows the memory the machine offers, within the configured bounds', () => {
  // get_system_memory_info suggests 2048 MiB with 4 GiB free and 384 MiB with 600 MiB free.
  const cases = [
    ['4 GiB free', {suggestedThumbnailMaxMb: 2048}, 512],
    ['600 MiB free', {suggestedThumbnailMaxMb: 384}, 384],
    ['no answer', null, 512],
    ['a suggestion of 0', {suggestedThumbnailMaxMb: 0}, 128],
    ['not a number', {suggestedThumbnailMaxMb: 'many'}, 512],
  ];
  for (const [label, info, budget] of cases) {
    assert.equal(effectiveMaxMemoryMb(builtin, dynamicBudgetMb(info)), budget, label);
  }
  assert.equal(dynamicBudgetMb({suggestedThumbnailMaxMb: 0}), 128);
  assert.equal(effectiveMaxMemoryMb(builtin, 100), 128, 'never below the minimum');
  assert.equal(releaseFloorMb(builtin, null), 128);
  assert.equal(releaseThresholdBytes(builtin, null), 512 * 0.7 * MIB);
  assert.equal(releaseThresholdBytes({...builtin, memoryReleaseThresholdPercent: 1}, null), 128 * MIB);
});

test('settings missing from the parameters take the page fallbacks', () => {
  const page = thumbnailSettings({thumbnailCache: {maxWorkers: 'x', maxMemoryMb: -5}, seek: {}});
  assert.equal(page.maxWorkers, 4);
  assert.equal(page.maxMemoryMb, 384);
  assert.equal(page.seekViewportMarginPx, 320);
  assert.equal(page.largeFolderThumbnailCardLimit, 600);
  assert.equal(builtin.maxWorkers, 8);
  assert.equal(builtin.maxMemoryMb, 512);
});

test('the memory cache holds 1,047 entries with the defaults and stays within 300 and 5000', () => {
  assert.equal(memoryCacheBound(builtin, null), 1047);
  assert.equal(memoryCacheBound(builtin, 128), 300);
  assert.equal(memoryCacheBound({...builtin, maxMemoryMb: 65536, maxThumbnailDimension: 64}, null), 5000);
});

test('the worker limit: maxWorkers, the large-folder cap, and 2 during a backup', () => {
  const cases = [
    ['idle', builtin, {}, 8],
    ['a backup runs', builtin, {backupRunning: true}, 2],
    ['a large folder in thumbnail view', builtin, {largeFolderThumbnails: true}, 2],
    ['a large folder allowing 3 workers', {...builtin, largeFolderThumbnailWorkers: 3}, {largeFolderThumbnails: true}, 3],
    ['a backup with one worker configured', {...builtin, maxWorkers: 1}, {backupRunning: true}, 1],
    ['a large folder with 1 worker during a backup', {...builtin, largeFolderThumbnailWorkers: 1},
     {largeFolderThumbnails: true, backupRunning: true}, 1],
  ];
  for (const [label, settings, state, limit] of cases) assert.equal(workerLimit(settings, state), limit, label);
  assert.equal(cardLimit(builtin, 10000, true), 600);
  assert.equal(cardLimit(builtin, 10000, false), 10000);
  assert.equal(cardLimit({...builtin, largeFolderThumbnailCardLimit: 10}, 10000, true), 48);
});

test('the queue serves the owner in front first, first asks before repeated ones, top rows first', () => {
  const place = (top, left = 0, siblingIndex = 0) => ({width: 100, height: 100, top, left, siblingIndex});
  const popupOpen = {popupVisible: true};
  const popupTile = queueScore({owner: 'popup', priority: 0, place: place(500)}, popupOpen);
  const card = queueScore({owner: 'seek', priority: 0, place: place(0)}, popupOpen);
  assert.ok(popupTile < card, 'popup tiles before panel cards while the popup is shown');
  const finderOpen = {finderVisible: true};
  assert.ok(queueScore({owner: 'finder', priority: 2, place: place(900)}, finderOpen) <
            queueScore({owner: 'seek', priority: 0, place: place(0)}, finderOpen));
  const first = queueScore({owner: 'seek', priority: 0, place: place(40)}, {});
  const repeat = queueScore({owner: 'seek', priority: 0, repeated: true, place: place(40)}, {});
  assert.equal(repeat - first, 250);
  assert.ok(queueScore({owner: 'seek', priority: 1, place: place(0)}, {}) >
            queueScore({owner: 'seek', priority: 0, place: place(1000)}, {}));
  assert.equal(positionScore(null), 15000);
  assert.equal(positionScore({width: 0, height: 0, top: 99, left: 9, siblingIndex: 7}), 7);
  assert.equal(positionScore(place(3000)), 14000);
  assert.equal(positionScore({...place(130, 20, 3), popupTop: 100}), 323);
});

test('image extensions and names fitted to two lines', () => {
  assert.equal(extensionOf('a.b.JPEG'), 'jpeg');
  assert.equal(extensionOf('README'), '');
  assert.ok(isImageName('x.CR3'));
  assert.ok(!isImageName('x.txt'));
  const measure = (text) => [...text].length * 10;
  assert.equal(fitName('short.jpg', 100, measure), 'short.jpg');
  const long = `${'a'.repeat(30)}${'b'.repeat(30)}.jpg`;
  const fitted = fitName(long, 100, measure);
  assert.equal([...fitted].length, 20);
  assert.ok(fitted.startsWith('aaaaaaaaaa') && fitted.endsWith('b.jpg') && fitted.includes('…'));
  assert.equal(fitName('abcdef', 0.1, measure), '…');
});
