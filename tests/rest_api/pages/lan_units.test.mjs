// The pure logic of the LAN pages under Node: sizes, paths and the breadcrumb, error reasons,
// the theme rule under an injected clock, photo columns, month sections and swipe thresholds.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {runInNewContext} from 'node:vm';
import * as lan from '../../../src/rest_api/pages/kelVORANT_Lan.js';

const PAGES = new URL('../../../src/rest_api/pages/', import.meta.url);

test('sizes use the largest unit that keeps the number at 1 or more', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1536, '1.5 KB'], [1572864, '1.5 MB'],
                 [3 * 1024 ** 4, '3 TB'], [1024 ** 5, '1024 TB'], [1000, '1000 B'], [1234567, '1.18 MB']];
  for (const [bytes, text] of cases) assert.equal(lan.formatSize(bytes), text, `${bytes}`);
});

test('names split on "/" only: backslashes and colons are parts of names', () => {
  assert.equal(lan.baseName('/srv/share/a\\b:c.txt'), 'a\\b:c.txt');
  assert.equal(lan.baseName('/srv/share/dir/'), 'dir');
  assert.equal(lan.joinPath('/srv/share/', ' a.txt'), '/srv/share/ a.txt');
  assert.equal(lan.parentPath('/srv/share/dir'), '/srv/share');
  assert.equal(lan.parentPath('/srv'), '/');
});

test('the parent of a folder never leaves the shared root', () => {
  const root = '/srv/backups/dest';
  assert.equal(lan.parentWithin(`${root}/a/b`, root), `${root}/a`);
  assert.equal(lan.parentWithin(`${root}/a`, root), '/');
  assert.equal(lan.parentWithin(root, root), '/');
  assert.equal(lan.parentWithin('/', root), '/');
  assert.ok(lan.isRootPath(`${root}/`, root));
  assert.ok(!lan.isRootPath(`${root}/a`, root));
});

test('the breadcrumb never shows folders above the root', () => {
  const root = '/srv/backups/dest';
  assert.deepEqual(lan.breadcrumbParts('/', null).map((p) => p.label), ['/']);
  assert.deepEqual(lan.breadcrumbParts('/a/b', null).map((p) => p.label), ['a', 'b']);
  const parts = lan.breadcrumbParts(`${root}/photos/2024`, root);
  assert.deepEqual(parts.map((p) => p.label), ['dest', 'photos', '2024']);
  assert.deepEqual(parts.map((p) => p.path), ['/', `${root}/photos`, `${root}/photos/2024`]);
  assert.deepEqual(parts.map((p) => p.current), [false, false, true]);
  assert.deepEqual(lan.breadcrumbParts('/', root).map((p) => [p.label, p.current, p.root]), [['dest', true, true]]);
  assert.deepEqual(lan.breadcrumbParts('/', '/').map((p) => p.label), ['Root']);
  // A path that is not below the root shows the root alone, never the outside folders.
  assert.deepEqual(lan.breadcrumbParts('/etc/secret', root).map((p) => p.label), ['dest']);
});

test('search results are prefixed with the real root', () => {
  assert.equal(lan.absoluteResultPath('/srv/dest', 'a/b.jpg'), '/srv/dest/a/b.jpg');
  assert.equal(lan.absoluteResultPath('/srv/dest/', '/a.jpg'), '/srv/dest/a.jpg');
  assert.equal(lan.absoluteResultPath(null, 'a.jpg'), '/a.jpg');
});

test('listing error reasons as the File Browser writes them', () => {
  assert.equal(lan.listingErrorReason(new Error('Server returned non-JSON (content-type: text/html)')),
               'JSON parse error: Server returned non-JSON (content-type: text/html)');
  assert.equal(lan.listingErrorReason(new Error('Server locked. Please enter password.')),
               'Error: Server locked. Please enter password.');
  assert.equal(lan.listingErrorReason(new TypeError('Failed to fetch')), 'TypeError: Failed to fetch');
  const timeout = new Error('Request timed out. Check path or permissions.');
  timeout.timeout = true;
  assert.equal(lan.listingErrorReason(timeout), 'Request timed out. Check path or permissions.');
});

test('icon kinds by extension, case-insensitive', () => {
  const kind = (path, is_dir = false) => lan.iconKind({path, is_dir});
  assert.equal(kind('/a/x', true), 'folder');
  assert.equal(kind('/a/P.JPG'), 'image');
  assert.equal(kind('/a/r.pdf'), 'document');
  assert.equal(kind('/a/m.mkv'), 'video');
  assert.equal(kind('/a/s.flac'), 'audio');
  assert.equal(kind('/a/z.7z'), 'archive');
  assert.equal(kind('/a/none'), 'other');
});

test('the API client sends the token as a header on fetches and in the query of links', async () => {
  const calls = [];
  const api = lan.createApi(async (url, init) => {
    calls.push({url, init});
    return {};
  });
  await api.fetch('/api/files', {path: '/a b&c'});
  assert.equal(calls[0].url, '/api/files?path=%2Fa%20b%26c');
  assert.equal(calls[0].init.headers.Authorization, undefined);
  assert.equal(api.downloadUrl('/x.jpg'), '/api/download?path=%2Fx.jpg');
  api.setToken('t0k');
  await api.sendJson('POST', '/api/files/delete', {paths: ['/x']});
  assert.equal(calls[1].init.headers.Authorization, 'Bearer t0k');
  assert.equal(calls[1].init.headers['Content-Type'], 'application/json');
  await api.upload('/f/n.bin', 'body');
  assert.equal(calls[2].init.headers['Content-Type'], 'application/octet-stream');
  assert.equal(calls[2].init.headers.Authorization, 'Bearer t0k');
  assert.equal(api.downloadUrl('/x.jpg'), '/api/download?path=%2Fx.jpg&token=t0k');
  assert.equal(api.folderZipUrl('/d'), '/api/download-folder?path=%2Fd&token=t0k');
});

function themeAt(hour, minute) {
  const source = readFileSync(new URL('kelVORANT_Theme.js', PAGES), 'utf8');
  const attributes = {};
  const timers = [];
  let now = new Date(2024, 5, 1, hour, minute);
  class FakeDate extends Date {
    constructor(...args) {
      super(...(args.length ? args : [now.getTime()]));
    }
  }
  const context = {
    document: {documentElement: {setAttribute: (k, v) => { attributes[k] = v; }}},
    Date: FakeDate,
    setInterval: (fn, ms) => timers.push({fn, ms}),
  };
  runInNewContext(source, context);
  return {
    theme: () => attributes['data-theme'],
    advanceTo(h, m) {
      now = new Date(2024, 5, 1, h, m);
      for (const t of timers) t.fn();
    },
    timers,
  };
}

test('the theme follows the local hour: dark from 19:00 to 06:59', () => {
  const cases = [[18, 59, 'light'], [19, 0, 'dark'], [6, 59, 'dark'], [7, 0, 'light'], [0, 0, 'dark'],
                 [12, 0, 'light'], [23, 59, 'dark']];
  for (const [h, m, theme] of cases) assert.equal(themeAt(h, m).theme(), theme, `${h}:${m}`);
});

test('a page left open turns dark at dusk within 15 minutes', () => {
  const page = themeAt(18, 50);
  assert.equal(page.theme(), 'light');
  assert.deepEqual(page.timers.map((t) => t.ms), [15 * 60 * 1000]);
  page.advanceTo(19, 5);
  assert.equal(page.theme(), 'dark');
});

test('photo columns by density and width', () => {
  const cases = [['5', 1000, 5], ['5', 900, 5], ['5', 899, 4], ['5', 561, 4], ['5', 560, 3], ['5', 400, 3],
                 ['10', 1000, 10], ['10', 700, 6], ['10', 400, 4]];
  for (const [density, width, columns] of cases) {
    assert.equal(lan.photoColumns(density, width), columns, `${density} at ${width}`);
  }
});

function at(y, m, d, name) {
  return {path: `/r/${name}`, mtime: new Date(y, m, d, 12).getTime() / 1000, is_dir: false};
}

test('month sections: one per month, ordered by the sort mode', () => {
  const items = [at(2024, 0, 5, 'b.jpg'), at(2024, 2, 9, 'a.jpg'), at(2024, 0, 20, 'c.mp4'),
                 at(2024, 2, 1, 'd.jpg')];
  const labels = (mode) => lan.groupByMonth(lan.sortMedia(items, mode), mode).map((g) => g.label);
  assert.deepEqual(labels('date-desc'), ['March 2024', 'January 2024']);
  assert.deepEqual(labels('date-asc'), ['January 2024', 'March 2024']);
  const byName = lan.groupByMonth(lan.sortMedia(items, 'name-asc'), 'name-asc');
  assert.deepEqual(byName.map((g) => g.label), ['March 2024', 'January 2024']);
  assert.deepEqual(byName.map((g) => g.items.map((i) => lan.baseName(i.path))), [['a.jpg', 'd.jpg'], ['b.jpg', 'c.mp4']]);
  const desc = lan.groupByMonth(lan.sortMedia(items, 'date-desc'), 'date-desc');
  assert.deepEqual(desc[1].items.map((i) => lan.baseName(i.path)), ['c.mp4', 'b.jpg']);
  assert.equal(lan.sectionCountText(desc[1].photos, desc[1].videos), '1 Photo · 1 Video');
});

test('section counts', () => {
  assert.equal(lan.sectionCountText(2, 1), '2 Photos · 1 Video');
  assert.equal(lan.sectionCountText(1, 0), '1 Photo');
  assert.equal(lan.sectionCountText(0, 3), '3 Videos');
  assert.equal(lan.shortDateLabel(new Date(2024, 0, 5)), 'Jan 5');
});

test('names sort case-insensitively', () => {
  const items = [at(2024, 0, 1, 'b.jpg'), at(2024, 0, 2, 'A.jpg'), at(2024, 0, 3, 'c.jpg')];
  assert.deepEqual(lan.sortMedia(items, 'name-asc').map((i) => lan.baseName(i.path)), ['A.jpg', 'b.jpg', 'c.jpg']);
  assert.deepEqual(lan.sortMedia(items, 'name-desc').map((i) => lan.baseName(i.path)), ['c.jpg', 'b.jpg', 'A.jpg']);
});

test('swipes step only beyond 60 px and 1.5 times the vertical movement, at normal zoom', () => {
  const cases = [[-50, 0, 1, 0], [-70, 0, 1, 1], [70, 0, 1, -1], [-60, 0, 1, 0], [-70, 47, 1, 0],
                 [-70, 46, 1, 1], [-200, 0, 2, 0]];
  for (const [dx, dy, scale, step] of cases) assert.equal(lan.swipeStep(dx, dy, scale), step, `${dx},${dy},${scale}`);
  assert.equal(lan.clampZoom(5), 4);
  assert.equal(lan.clampZoom(0.5), 1);
});

test('gallery kinds include HEIC pictures and the playable videos only', () => {
  assert.equal(lan.mediaKind('x.HEIC'), 'photo');
  assert.equal(lan.mediaKind('x.m4v'), 'video');
  assert.equal(lan.mediaKind('x.mkv'), null);
  assert.equal(lan.mediaKind('x.pdf'), null);
});
