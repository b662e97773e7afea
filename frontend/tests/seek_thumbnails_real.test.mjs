// SEEK's thumbnail view against the browser host of the real back-end: photos made by Chromium's
// canvas, asked cache-only first and then generated, shown from the thumbnail cache (a small GIF
// from its data URL), shown again after a reload from the manifest without a new cache file, never
// more requests in flight than the worker limit, a rewritten photo found stale and shown anew, and a
// hostile file name kept as text. Runs when the program is built (KELVORANT_BIN names it).
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {existsSync, mkdirSync, readdirSync, utimesSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {available, onProgramPage, openProgramPage, programSuite} from './real_program.mjs';

const COMMANDS = ['analyzer_thumbnail', 'analyzer_thumbnail_manifest', 'analyzer_thumbnail_manifest_cached'];
const HOSTILE = '<img src=x onerror=alert(1)>.jpg';
// A 2×2 GIF: small enough to come back inline as a data URL.
const GIF = Buffer.from('R0lGODlhAgACAPAAAP8AAAAAACH5BAAAAAAALAAAAAACAAIAAAIChFEAOw==', 'base64');
const SIZES = [[640, 480], [480, 640], [1024, 768], [300, 300], [900, 1600], [1600, 900], [120, 90], [2000, 1500]];

describe('SEEK thumbnails on the real back-end', {skip: available ? false : 'KELVORANT_BIN not built'}, () => {
  const suite = programSuite('/tmp/kel-thumbs-');

  const cacheFiles = () => {
    const dir = join(suite.home, 'localappdata', 'kelVORANT', 'thumbnail-cache');
    return existsSync(dir) ? readdirSync(dir).filter((name) => /\.(jpg|png)$/.test(name)).sort() : [];
  };

  // Encoded by Chromium: each picture its own colour, size and orientation.
  async function encode(type, sizes, seed = 0) {
    const page = await suite.browser.newPage();
    try {
      const urls = await page.evaluate(([kind, list, offset]) => list.map(([w, h], i) => {
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        const g = canvas.getContext('2d');
        g.fillStyle = `hsl(${(i + offset) * 37 % 360} 70% 50%)`;
        g.fillRect(0, 0, w, h);
        g.fillStyle = '#fff';
        g.fillRect(w / 4, h / 4, w / 2, h / 8);
        return canvas.toDataURL(kind, 0.8);
      }), [type, sizes, seed]);
      return urls.map((url) => Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
    } finally {
      await page.close();
    }
  }

  const newTask = suite.newTask;

  // Every thumbnail request with its body, and how many were in flight at most.
  function watchThumbnailRequests(page) {
    page.__dialogs = [];
    page.on('dialog', (dialog) => {
      page.__dialogs.push(dialog.message());
      dialog.dismiss();
    });
    const wire = {calls: [], inFlight: 0, most: 0};
    const isThumb = (request) => new URL(request.url()).pathname === '/ipc/analyzer_thumbnail';
    page.on('request', (request) => {
      if (!isThumb(request)) return;
      wire.calls.push(JSON.parse(request.postData())?.request ?? {});
      wire.inFlight += 1;
      wire.most = Math.max(wire.most, wire.inFlight);
    });
    page.on('response', (response) => {
      if (isThumb(response.request())) wire.inFlight -= 1;
    });
    page.on('requestfailed', (request) => {
      if (isThumb(request)) wire.inFlight -= 1;
    });
    page.__wire = wire;
  }

  const onPage = (t, body) => onProgramPage(t, () => openProgramPage(suite.browser, suite.url, {
    contextOptions: {viewport: {width: 1400, height: 2400}}, setup: watchThumbnailRequests,
  }), COMMANDS, body);

  const lines = (page) => page.$$eval('.console-log-entry', (l) => l.map((x) => x.textContent));

  async function waitForLine(page, pattern, count = 1, timeout = 60000) {
    await page.waitForFunction(([source, flags, n]) => [...document.querySelectorAll('.console-log-entry')]
        .filter((l) => new RegExp(source, flags).test(l.textContent)).length >= n,
    [pattern.source, pattern.flags, count], {timeout});
  }

  async function openSeek(page, task) {
    await page.fill('.path-config-row:nth-of-type(2) .txt-source', task.source);
    await page.fill('.path-config-row:nth-of-type(2) .txt-destination', task.destination);
    await page.click('#recovery-shortcut-btn');
    await waitForLine(page, /^SRC DST Compare and RECOVERY success/);
  }

  // Card facts of the Source panel once every image card shows a loaded image.
  async function loadedCards(page, imageCount) {
    await page.waitForFunction((n) => {
      const cards = [...document.querySelectorAll('#analyzer-src-view .analyzer-item-card[data-image-path]')];
      return cards.length === n && cards.every((card) => card.querySelector('img.loaded')?.naturalWidth > 0);
    }, imageCount, {timeout: 90000});
    return page.$$eval('#analyzer-src-view .analyzer-item-card', (cards) => cards.map((card) => ({
      title: card.title,
      imagePath: card.dataset.imagePath ?? null,
      src: card.querySelector('img')?.getAttribute('src') ?? null,
      alt: card.querySelector('img')?.alt ?? null,
      ext: card.querySelector('.analyzer-thumb-ext')?.textContent ?? null,
      folder: Boolean(card.querySelector('.analyzer-thumb-folder')),
    })));
  }

  test('photos are asked cache-only, then made, shown from the cache, and come from the manifest after a reload',
       async (t) => {
    const task = newTask();
    const jpegs = await encode('image/jpeg', Array.from({length: 40}, (_, i) => SIZES[i % SIZES.length]));
    const jpegNames = jpegs.map((_, i) => `photo ${String(i + 1).padStart(2, '0')}.jpg`);
    jpegs.forEach((bytes, i) => writeFileSync(join(task.source, jpegNames[i]), bytes));
    const [png] = await encode('image/png', [[800, 600]], 7);
    writeFileSync(join(task.source, 'chart.png'), png);
    writeFileSync(join(task.source, 'tiny.gif'), GIF);
    writeFileSync(join(task.source, 'notes.txt'), 'plain text');
    mkdirSync(join(task.source, 'Album'));

    await onPage(t, async (page) => {
      await openSeek(page, task);
      await page.click('.analyzer-view-btn[data-view-mode="thumbnail"]');
      const cards = await loadedCards(page, 42);
      const byTitle = new Map(cards.map((card) => [card.title, card]));
      for (const name of [...jpegNames, 'chart.png']) {
        assert.match(byTitle.get(name).src, /^\/thumb\?/, `${name} comes from the thumbnail cache`);
      }
      assert.match(byTitle.get('tiny.gif').src, /^data:image\/gif/);
      assert.equal(byTitle.get('notes.txt').ext, 'txt');
      assert.equal(byTitle.get('notes.txt').imagePath, null);
      assert.ok(byTitle.get('Album').folder, 'a folder card shows the folder icon');

      // Each photo: first cache-only, then the request that makes it.
      const wire = page.__wire;
      for (const name of [...jpegNames, 'chart.png']) {
        const asks = wire.calls.filter((call) => call.path === join(task.source, name));
        assert.deepEqual(asks.map((call) => [call.owner, call.cacheOnly]), [['seek', true], ['seek', false]], name);
      }
      assert.ok(wire.most >= 1 && wire.most <= 8, `${wire.most} requests were in flight at most`);
      await waitForLine(page, /Visible batch complete/);
      const complete = (await lines(page)).find((l) => /Visible batch complete/.test(l));
      assert.match(complete, /generated 41, cache miss 42, failed 0\.$/);
      assert.equal(cacheFiles().length, 41);

      // A reload: the cards come from the manifest and nothing new is written to the cache.
      const before = cacheFiles();
      const asked = wire.calls.length;
      // Opened once the start-up's manifest warming has answered, so no lookup meets it half done.
      const warmed = page.waitForResponse((r) => new URL(r.url()).pathname === '/ipc/warm_thumbnail_manifest');
      await page.reload();
      await warmed;
      await page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
          .some((l) => /Profile applied successfully|No saved profile found/.test(l.textContent)));
      await openSeek(page, task);
      await page.click('.analyzer-view-btn[data-view-mode="thumbnail"]');
      const again = await loadedCards(page, 42);
      for (const card of again.filter((c) => c.imagePath && !c.title.endsWith('.gif'))) {
        assert.match(card.src, /^\/thumb\?/, card.title);
      }
      // The in-memory manifest may miss an entry a busy moment did not note; such a photo is then
      // found by a cache-only request, never made again.
      await waitForLine(page, /SRC local manifest ready: \d+\/42 warm hit\(s\)/);
      const ready = (await lines(page)).find((l) => /SRC local manifest ready/.test(l));
      assert.ok(Number(ready.match(/ready: (\d+)\//)[1]) >= 30, ready);
      await waitForLine(page, /Visible batch complete/);
      const second = (await lines(page)).find((l) => /Visible batch complete/.test(l));
      assert.match(second, /desktop thumbnails 0, generated 0, cache miss 1, failed 0\.$/, 'only the GIF is made anew');
      const fresh = wire.calls.slice(asked).filter((call) => call.path && !call.path.endsWith('.gif'));
      assert.ok(fresh.every((call) => call.cacheOnly === true), 'no photo is asked to be made again');
      assert.deepEqual(cacheFiles(), before);
      assert.ok(wire.most <= 8);
      assert.deepEqual(page.__dialogs, []);
    });
  });

  test('a rewritten photo is found stale and shown anew; a hostile name stays text', async (t) => {
    const task = newTask();
    const [first, second, third, newer] = await encode('image/jpeg', [[640, 480], [480, 640], [300, 300], [900, 300]], 3);
    writeFileSync(join(task.source, 'a.jpg'), first);
    writeFileSync(join(task.source, 'b.jpg'), second);
    writeFileSync(join(task.source, HOSTILE), third);
    mkdirSync(join(task.source, 'Album'));
    await onPage(t, async (page) => {
      await openSeek(page, task);
      // Away to the list and back while the first requests run: the restored grid still fills.
      await page.click('.analyzer-view-btn[data-view-mode="thumbnail"]');
      while (!page.__wire.calls.some((call) => call.path)) await new Promise((resolve) => setTimeout(resolve, 5));
      await page.evaluate(() => {
        for (const mode of ['list', 'thumbnail']) {
          document.querySelector(`.analyzer-view-btn[data-view-mode="${mode}"]`).click();
        }
      });
      const cards = await loadedCards(page, 3);
      const hostile = cards.find((card) => card.imagePath === join(task.source, HOSTILE));
      assert.equal(hostile.title, HOSTILE);
      assert.equal(hostile.alt, HOSTILE);
      assert.match(hostile.src, /^\/thumb\?/);
      assert.equal(await page.locator('#analyzer-src-view img[src="x"]').count(), 0);
      await waitForLine(page, /Background fingerprint verification complete: 3 valid, 0 stale\/missing \(3 checked/);

      const old = cards.find((card) => card.title === 'a.jpg').src;
      writeFileSync(join(task.source, 'a.jpg'), newer);
      const later = new Date(Date.now() + 120000);
      utimesSync(join(task.source, 'a.jpg'), later, later);
      // Into a folder and back: the grid is built anew and checked again.
      await page.dblclick('#analyzer-src-view .analyzer-item-card[title="Album"]');
      await page.waitForSelector('#analyzer-src-view .analyzer-item-card[title=".."]');
      await page.click('#analyzer-breadcrumb [data-rel-path=""]');
      await waitForLine(page, /Background fingerprint verification complete: 2 valid, 1 stale\/missing \(3 checked/);
      await page.waitForFunction((before) => {
        const card = [...document.querySelectorAll('#analyzer-src-view .analyzer-item-card')]
            .find((c) => c.title === 'a.jpg');
        const img = card?.querySelector('img.loaded');
        return img && img.getAttribute('src') !== before && img.naturalWidth === 400 && img.naturalHeight < 200;
      }, old, {timeout: 30000});
      assert.deepEqual(page.__dialogs, []);
    });
  });
});
