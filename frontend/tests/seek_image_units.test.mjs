// The image strip's and the image finder's layout rules, run in Node without a browser.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {compactImageSearchMetrics, imageSearchParam, wheelScrollPx} from '../js/seek_image_strip.js';
import {imageFinderMetrics} from '../js/seek_image_finder.js';

const DEFAULTS = {minImageAreaPx: 250, maxThumbnailDimension: 400, maxFormHeightRatio: 0.2, aspectWidth: 16,
                  aspectHeight: 9};

const close = (actual, expected, label) => assert.ok(Math.abs(actual - expected) < 0.01,
                                                     `${label}: ${actual} is not ${expected}`);

test('the strip is two rows high, bounded by the minimum area below and the thumbnail size above', () => {
  const cases = [
    // label, root font, window height -> strip, row, column, popup height
    ['a short window keeps the minimum area', undefined, 720, 250, 122.165, 217.18, 277.135],
    ['a tall window takes a fifth of its height', undefined, 1500, 300, 147.165, 261.63, 327.135],
    ['a very tall window stops at the thumbnail size', undefined, 3000, 400, 197.165, 350.52, 427.135],
    ['a 16 px root font widens the gap and the popup', 16, 1000, 250, 121.64, 216.25, 282.16],
  ];
  for (const [label, rootFontPx, windowHeight, strip, row, column, popup] of cases) {
    const m = compactImageSearchMetrics({...DEFAULTS, rootFontPx, windowHeight});
    close(m.stripHeight, strip, `${label} (strip)`);
    close(m.rowHeight, row, `${label} (row)`);
    close(m.columnWidth, column, `${label} (column)`);
    close(m.popupHeight, popup, `${label} (popup)`);
  }
  const tiny = compactImageSearchMetrics({...DEFAULTS, minImageAreaPx: 1, maxThumbnailDimension: 1, windowHeight: 10});
  assert.equal(tiny.rowHeight, 1, 'a row is never under 1 px');
});

test('the finder fits whole rows of the strip\'s row height, 2 to 24, in 4:3 cells', () => {
  const base = {rootFontPx: undefined, paddingTop: 4, paddingBottom: 8, rowHeight: 122.165, aspectWidth: 4,
                aspectHeight: 3};
  const cases = [
    ['600 px hold four rows with the default gap', {clientHeight: 600}, 4, 6.75],
    ['the grid\'s own gap counts', {clientHeight: 600, rowGap: 20}, 4, 20],
    ['a grid lower than two rows still has two', {clientHeight: 100}, 2, 6.75],
    ['a very tall grid stops at 24 rows', {clientHeight: 5000, rowHeight: 20, rowGap: 5}, 24, 5],
    ['exactly three rows and two gaps', {clientHeight: 12 + 3 * 122.165 + 2 * 6.75}, 3, 6.75],
  ];
  for (const [label, input, rows, gap] of cases) {
    const m = imageFinderMetrics({...base, ...input});
    assert.equal(m.rows, rows, label);
    close(m.gap, gap, `${label} (gap)`);
    close(m.columnWidth, ((input.rowHeight ?? base.rowHeight) * 4) / 3, `${label} (column)`);
  }
});

test('settings fall back to their defaults unless positive finite numbers', () => {
  const cases = [[undefined, 60], [{}, 60], [{compactPopupLimit: 0}, 60], [{compactPopupLimit: -3}, 60],
                 [{compactPopupLimit: 'x'}, 60], [{compactPopupLimit: Infinity}, 60], [{compactPopupLimit: 12}, 12]];
  for (const [section, expected] of cases) {
    assert.equal(imageSearchParam('compactPopupLimit', {imageSearch: section}), expected, JSON.stringify(section));
  }
  assert.equal(imageSearchParam('expandedPageSize', {}), 80);
});

test('the wheel scrolls by the larger delta, lines as 36 px and pages as the strip width', () => {
  const cases = [
    [{deltaX: 0, deltaY: 120, deltaMode: 0}, 120],
    [{deltaX: -90, deltaY: 30, deltaMode: 0}, -90],
    [{deltaX: 0, deltaY: 3, deltaMode: 1}, 108],
    [{deltaX: 0, deltaY: -1, deltaMode: 2}, -500],
  ];
  for (const [event, expected] of cases) assert.equal(wheelScrollPx(event, 500), expected, JSON.stringify(event));
});
