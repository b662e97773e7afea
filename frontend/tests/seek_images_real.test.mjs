// SEEK's image search against the browser host of the real back-end, on real JPEGs the test makes
// with Chromium's canvas: the popup's image strip (its limit and "View more" tile, drag scrolling,
// going to a hit), the image finder paging the rest in, Escape, the popup's lead over the panels'
// thumbnail requests, and a hostile file name. Runs when the program is built (KELVORANT_BIN).
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {existsSync, mkdirSync, utimesSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {available, onProgramPage, openProgramPage, programSuite, recordSearchEnds, searchAndWaitForTheEnd}
  from './real_program.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>.jpg';
const SAME_TIME = new Date(Date.now() - 3600 * 1000);

describe('SEEK image search on the real back-end', {skip: available ? false : 'KELVORANT_BIN not built'}, () => {
  let jpegs = [];
  let fixture = 0;

  const suite = programSuite('/tmp/kel-seek-images-');
  before(async () => {
    // A few JPEGs of mixed sizes and orientations, encoded by the browser's canvas.
    const page = await suite.browser.newPage();
    jpegs = (await page.evaluate(() => Array.from({length: 6}, (_, i) => {
      const canvas = document.createElement('canvas');
      canvas.width = i % 2 === 0 ? 480 : 240;
      canvas.height = i % 2 === 0 ? 270 : 360;
      const g = canvas.getContext('2d');
      g.fillStyle = `hsl(${i * 60} 70% 50%)`;
      g.fillRect(0, 0, canvas.width, canvas.height);
      g.fillStyle = '#fff';
      g.fillRect(20, 20, canvas.width / 3, canvas.height / 3);
      return canvas.toDataURL('image/jpeg', 0.8).split(',')[1];
    }))).map((b64) => Buffer.from(b64, 'base64'));
    await page.close();
  });

  // A task whose Source holds `names` as JPEGs in `folder`; the Destination is empty.
  function taskWithImages(names, folder = '') {
    fixture += 1;
    const root = join(suite.home, `t${fixture}`);
    const source = join(root, 'src');
    const destination = join(root, 'dst');
    mkdirSync(join(source, folder), {recursive: true});
    mkdirSync(destination, {recursive: true});
    names.forEach((name, i) => {
      const path = join(source, folder, name);
      writeFileSync(path, jpegs[i % jpegs.length]);
      utimesSync(path, SAME_TIME, SAME_TIME);
    });
    return {source, destination};
  }

  const numbered = (count, prefix = 'pic') => Array.from({length: count},
                                                         (_, i) => `${prefix}-${String(i + 1).padStart(3, '0')}.jpg`);

  async function openPage() {
    const page = await openProgramPage(suite.browser, suite.url, {setup: (p) => {
      p.__dialogs = [];
      p.on('dialog', (dialog) => {
        p.__dialogs.push(dialog.message());
        dialog.dismiss();
      });
      return recordSearchEnds(p);
    }});
    await page.waitForFunction(() => document.getElementById('image-finder-modal').dataset.popupLoaded === 'true');
    return page;
  }

  const onPage = (t, needed, body) => onProgramPage(t, openPage, needed, body);

  async function openSeek(page, task) {
    await page.fill('.path-config-row:nth-of-type(2) .txt-source', task.source);
    await page.fill('.path-config-row:nth-of-type(2) .txt-destination', task.destination);
    await page.click('#recovery-shortcut-btn');
    await page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
        .some((l) => /^SRC DST Compare and RECOVERY success/.test(l.textContent)));
  }

  async function choose(page, dropdown, value) {
    await page.click(`#${dropdown} .analyzer-search-dropdown-toggle`);
    await page.click(`#${dropdown} [data-value="${value}"]`);
  }

  // Types an image search and waits for it to end (its answer and its stream's final event, which
  // settles the totals); returns the tiles' keys and whether the "View more" tile is there.
  async function imageSearch(page, text) {
    await searchAndWaitForTheEnd(page, text);
    await page.waitForFunction(() => {
      const popup = document.getElementById('analyzer-search-popup');
      return !popup.hidden && popup.classList.contains('image-results') && !popup.classList.contains('searching') &&
          !popup.querySelector('.analyzer-search-skeleton');
    });
    return page.$eval('#analyzer-search-popup', (popup) => ({
      keys: [...popup.querySelectorAll('.analyzer-search-thumb[data-key]')].map((tile) => tile.dataset.key),
      viewMore: popup.querySelectorAll('.analyzer-search-thumb.view-more').length,
    }));
  }

  const currentFolder = (page) => page.getAttribute('#analyzer-breadcrumb .is-current', 'data-rel-path');

  test('strip: 61 images give 60 tiles and View more; a drag scrolls without going anywhere; a click goes to the file',
       (t) => onPage(t, ['analyzer_search', 'analyzer_thumbnail'], async (page) => {
    const task = taskWithImages(numbered(61), 'photos');
    await openSeek(page, task);
    const asked = [];
    page.on('request', (request) => {
      if (request.url().includes('/ipc/analyzer_thumbnail')) asked.push(JSON.parse(request.postData()).request.path);
    });
    await choose(page, 'analyzer-search-type', 'image');
    await choose(page, 'analyzer-search-scope', 'backup');
    const strip = await imageSearch(page, 'pic');
    assert.equal(strip.keys.length, 60);
    assert.equal(new Set(strip.keys).size, 60);
    assert.equal(strip.viewMore, 1);
    // The first tiles get their pictures from the thumbnail cache.
    await page.waitForSelector('#analyzer-search-popup .analyzer-search-thumb[data-key] img.loaded');
    const src = await page.getAttribute('#analyzer-search-popup .analyzer-search-thumb[data-key] img.loaded', 'src');
    assert.match(src, /^\/thumb\?/);
    // "View more" shows over the next hit's picture, from the cache too.
    await page.$eval('#analyzer-search-popup', (p) => {
      p.scrollLeft = p.scrollWidth;
    });
    await page.waitForSelector('#analyzer-search-popup .view-more .view-more-bg img.loaded');
    assert.equal(await page.getAttribute('#analyzer-search-popup .view-more .view-more-bg', 'data-image-path'),
                 join(task.source, 'photos', 'pic-061.jpg'));
    await page.$eval('#analyzer-search-popup', (p) => {
      p.scrollLeft = 0;
    });

    const box = await page.$eval('#analyzer-search-popup .analyzer-search-thumb[data-key]', (tile) => {
      const r = tile.getBoundingClientRect();
      return {x: r.left + r.width / 2, y: r.top + r.height / 2};
    });
    assert.equal(await page.$eval('#analyzer-search-popup', (p) => p.scrollLeft), 0);
    await page.mouse.move(box.x, box.y);
    await page.mouse.down();
    for (let i = 1; i <= 6; i += 1) await page.mouse.move(box.x - i * 10, box.y);
    await page.mouse.up();
    assert.ok(await page.$eval('#analyzer-search-popup', (p) => p.scrollLeft) >= 50, 'the strip scrolled');
    await page.waitForTimeout(700);
    assert.equal(await currentFolder(page), '', 'the drag did not go to a hit');
    assert.equal(await page.isVisible('#analyzer-search-popup'), true);

    // The strip is rendered again as the search's events stream in: no picture is asked twice.
    assert.ok(asked.length > 0);
    assert.equal(new Set(asked).size, asked.length, `${asked.length} requests: ${asked.map((p) => p.split("/").pop()).join(" ")}`);

    // A plain click goes to the hit: its folder opens with the file selected.
    await page.$eval('#analyzer-search-popup', (p) => {
      p.scrollLeft = 0;
    });
    await page.waitForTimeout(200);
    await page.click('#analyzer-search-popup .analyzer-search-thumb[data-key="photos/pic-002.jpg"]');
    await page.waitForFunction(() => document.querySelector('#analyzer-breadcrumb .is-current')?.dataset.relPath ===
        'photos');
    await page.waitForSelector('#analyzer-src-body tr.selected.active-side');
    assert.equal(await page.textContent('#analyzer-src-body tr.selected.active-side .analyzer-item-name'), 'pic-002.jpg');
  }));

  test('while the strip is open, panel thumbnail requests start one at a time behind the popup\'s',
       (t) => onPage(t, ['analyzer_search', 'analyzer_thumbnail'], async (page) => {
    await openSeek(page, taskWithImages(numbered(90)));
    // Slower answers keep requests in flight long enough to be seen side by side.
    await page.route('**/ipc/analyzer_thumbnail', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 150));
      await route.continue();
    });
    const events = [];
    const owners = new Map();
    page.on('request', (request) => {
      if (!request.url().includes('/ipc/analyzer_thumbnail')) return;
      const owner = JSON.parse(request.postData()).request.owner;
      owners.set(request, owner);
      events.push({type: 'start', owner});
    });
    const ended = (request) => {
      if (owners.has(request)) events.push({type: 'end', owner: owners.get(request)});
    };
    page.on('requestfinished', ended);
    page.on('requestfailed', ended);

    await page.click('.analyzer-view-btn[data-view-mode="thumbnail"]');
    await page.waitForFunction(() => document.querySelectorAll('.analyzer-item-card').length > 20);
    await choose(page, 'analyzer-search-type', 'image');
    await page.fill('#analyzer-search-input', 'pic');
    const popupStarted = () => events.findIndex((e) => e.type === 'start' && e.owner === 'popup');
    const seekAfterPopup = () => (popupStarted() < 0 ? 0
      : events.slice(popupStarted()).filter((e) => e.type === 'start' && e.owner === 'seek').length);
    for (let i = 0; i < 100 && seekAfterPopup() < 4; i += 1) await page.waitForTimeout(100);
    assert.equal(await page.isVisible('#analyzer-search-popup'), true);
    assert.ok(popupStarted() >= 0, 'the popup asked for thumbnails');
    assert.ok(seekAfterPopup() >= 4, `panel requests went on behind the popup (${seekAfterPopup()})`);

    const inFlight = {popup: 0, seek: 0, finder: 0};
    let popupPeak = 0;
    events.forEach((event, i) => {
      if (event.type === 'end') {
        inFlight[event.owner] -= 1;
        return;
      }
      if (i > popupStarted() && event.owner === 'seek') {
        assert.equal(inFlight.seek, 0, `panel request ${i} started beside another panel request`);
      }
      inFlight[event.owner] += 1;
      popupPeak = Math.max(popupPeak, inFlight.popup);
    });
    assert.ok(popupPeak > 1, 'the popup\'s tiles had several requests in flight');
  }));

  test('strip: exactly 60 images give no View more tile',
       (t) => onPage(t, ['analyzer_search'], async (page) => {
    await openSeek(page, taskWithImages(numbered(60)));
    await choose(page, 'analyzer-search-type', 'image');
    const strip = await imageSearch(page, 'pic');
    assert.equal(strip.keys.length, 60);
    assert.equal(strip.viewMore, 0);
  }));

  test('finder: a click goes to the file behind it, and the tiles still waiting for pictures get them',
       (t) => onPage(t, ['analyzer_search', 'analyzer_thumbnail'], async (page) => {
    await openSeek(page, taskWithImages(numbered(80), 'album'));
    await choose(page, 'analyzer-search-type', 'image');
    await choose(page, 'analyzer-search-scope', 'backup');
    await imageSearch(page, 'pic');
    // Slow answers: the click below comes while most tiles still wait for theirs.
    await page.route('**/ipc/analyzer_thumbnail', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      await route.continue();
    });
    await page.click('#analyzer-search-popup .analyzer-search-thumb.view-more');
    await page.waitForSelector('#image-finder-modal:not([hidden])');
    await page.click('#image-finder-results .image-finder-thumb[data-key="album/pic-003.jpg"]');
    await page.waitForFunction(() => document.querySelector('#analyzer-breadcrumb .is-current')?.dataset.relPath ===
        'album');
    await page.waitForSelector('#analyzer-src-body tr.selected.active-side');
    assert.equal(await page.textContent('#analyzer-src-body tr.selected.active-side .analyzer-item-name'), 'pic-003.jpg');
    assert.equal(await page.isVisible('#image-finder-modal'), true, 'the finder stays open');
    // Every tile in view ends with its picture.
    await page.waitForFunction(() => {
      const grid = document.getElementById('image-finder-results');
      const box = grid.getBoundingClientRect();
      const inView = [...grid.querySelectorAll('.image-finder-thumb')].filter((tile) => {
        const r = tile.getBoundingClientRect();
        return r.right > box.left && r.left < box.right;
      });
      return inView.length > 0 && inView.every((tile) => tile.querySelector('img.loaded'));
    }, null, {timeout: 20000});
  }));

  test('finder: a picture deleted from its menu leaves the grid and the count at once',
       (t) => onPage(t, ['analyzer_search', 'load_more_search_results', 'analyzer_delete'], async (page) => {
    const names = numbered(70, 'gone');
    const task = taskWithImages(names);
    await openSeek(page, task);
    await choose(page, 'analyzer-search-type', 'image');
    assert.equal((await imageSearch(page, 'gone')).viewMore, 1);
    await page.click('#analyzer-search-popup .analyzer-search-thumb.view-more');
    await page.waitForSelector('#image-finder-modal:not([hidden])');
    const victim = 'gone-002.jpg';
    const tile = `#image-finder-results .image-finder-thumb[data-key="${victim}"]`;
    await page.waitForSelector(tile);
    const before = Number((await page.textContent('#image-finder-status')).split(' ')[0]);

    await page.click(tile, {button: 'right'});
    await page.click('#analyzer-context-menu button[data-action="delete"]');
    await page.waitForSelector('#duplicate-confirm-modal:not([hidden])');
    await page.click('#duplicate-confirm-ok');
    await page.waitForSelector(tile, {state: 'detached'});
    assert.equal(existsSync(join(task.source, victim)), false, 'the file left the Source');
    const status = await page.textContent('#image-finder-status');
    assert.equal(Number(status.split(' ')[0]), before - 1, status);
    assert.match(status, /^\d+ \/ 69\+ images$|^69 images$/);
    assert.equal(await page.$$eval('#image-finder-results .image-finder-thumb', (l) => l.length), before - 1);
  }));

  test('finder: View more pages 150 images in without repeats; Escape gives the popup back; a hostile name stays text',
       (t) => onPage(t, ['analyzer_search', 'load_more_search_results', 'analyzer_thumbnail'], async (page) => {
    const names = [...numbered(149), HOSTILE];
    await openSeek(page, taskWithImages(names));
    await choose(page, 'analyzer-search-type', 'image');
    const strip = await imageSearch(page, 'jpg');
    assert.equal(strip.keys.length, 60);
    assert.equal(strip.viewMore, 1);
    // The hostile name is the strip's first hit (punctuation sorts first): its title and alt are text.
    await page.waitForSelector(`#analyzer-search-popup .analyzer-search-thumb[title="${HOSTILE}"] img.loaded`);
    assert.equal(await page.getAttribute(`#analyzer-search-popup .analyzer-search-thumb[title="${HOSTILE}"] img`, 'alt'),
                 HOSTILE);

    const pages = [];
    page.on('request', (request) => {
      if (request.url().includes('/ipc/load_more_search_results')) pages.push(JSON.parse(request.postData()));
    });
    await page.click('#analyzer-search-popup .analyzer-search-thumb.view-more');
    await page.waitForSelector('#image-finder-modal:not([hidden])');
    assert.match(await page.textContent('#image-finder-status'), /^\d+ \/ 150\+ images$/);
    const first = Number((await page.textContent('#image-finder-status')).split(' ')[0]);
    assert.ok(first >= 60 && first < 150, `first status count ${first}`);
    assert.equal(await page.isVisible('#analyzer-search-popup'), false, 'the finder stands in for the popup');

    // Scrolling to the end brings the sentinel into view, page after page.
    for (let i = 0; i < 20; i += 1) {
      if ((await page.textContent('#image-finder-status')) === '150 images') break;
      await page.$eval('#image-finder-results', (grid) => {
        grid.scrollLeft = grid.scrollWidth;
      });
      await page.waitForTimeout(300);
    }
    assert.equal(await page.textContent('#image-finder-status'), '150 images');
    assert.ok(pages.length >= 1, 'load_more_search_results was asked');
    assert.equal(pages[0].request.offset, first);
    assert.equal(pages[0].request.fileTypeFilter, 'image');
    assert.equal(pages[0].request.query, 'jpg');
    const keys = await page.$$eval('#image-finder-results .image-finder-thumb', (tiles) => tiles.map((x) => x.dataset.key));
    assert.equal(keys.length, 150);
    assert.deepEqual([...new Set(keys)].sort(), [...names].sort());
    const hostile = await page.$(`#image-finder-results .image-finder-thumb[title="${HOSTILE}"]`);
    assert.ok(hostile, 'the hostile name is a title in the finder');
    await hostile.scrollIntoViewIfNeeded();
    await page.waitForSelector(`#image-finder-results .image-finder-thumb[title="${HOSTILE}"] img.loaded`);
    assert.equal(await page.getAttribute(`#image-finder-results .image-finder-thumb[title="${HOSTILE}"] img`, 'alt'),
                 HOSTILE);

    await page.keyboard.press('Escape');
    await page.waitForSelector('#image-finder-modal', {state: 'hidden'});
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'analyzer-search-input');
    assert.equal(await page.isVisible('#analyzer-search-popup'), true);
    assert.equal(await page.$$eval('#image-finder-results > *', (l) => l.length), 0, 'the closed finder is emptied');
    assert.equal(await page.isVisible('#analyzer-modal'), true, 'Escape closed the finder only');
    assert.deepEqual(page.__dialogs, []);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);

    // The close button stays within reach and closes the finder before anything else.
    await page.click('#analyzer-search-popup .analyzer-search-thumb.view-more');
    await page.waitForSelector('#image-finder-modal:not([hidden])');
    await page.click('#close-btn');
    await page.waitForSelector('#image-finder-modal', {state: 'hidden'});
    assert.equal(await page.isVisible('#analyzer-search-popup'), true);
    assert.equal(await page.isVisible('#analyzer-modal'), true, 'the close button closed the finder only');
  }));
});
