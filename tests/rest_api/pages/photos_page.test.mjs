// The Photos page in Chromium against the stand-in server on a folder made here: albums and
// their mosaics, month sections in both sort orders, density columns, the viewer's keys and
// swipes, lazy thumbnails, selection, search and the lock.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {mkdirSync, mkdtempSync, utimesSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {launchChromium, startSession, stopOpenSessions} from './fake_lan_server.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await stopOpenSessions();
  await browser?.close();
});

function put(path, date, content = 'x') {
  mkdirSync(join(path, '..'), {recursive: true});
  writeFileSync(path, content);
  const seconds = date.getTime() / 1000;
  utimesSync(path, seconds, seconds);
}

function makeTree() {
  const root = join(mkdtempSync(join(tmpdir(), 'kel-lan-photos-')), 'Gallery');
  put(join(root, 'b-jan.jpg'), new Date(2024, 0, 5, 10));
  put(join(root, 'a-jan.jpg'), new Date(2024, 0, 20, 10));
  put(join(root, 'c-mar.jpg'), new Date(2024, 2, 2, 10));
  put(join(root, 'd-mar.mp4'), new Date(2024, 2, 9, 10));
  put(join(root, 'e-mar.png'), new Date(2024, 2, 1, 10));
  put(join(root, 'notes.pdf'), new Date(2024, 2, 1, 10));
  for (let i = 1; i <= 6; i += 1) put(join(root, 'Six', `p${i}.jpg`), new Date(2023, 5, i));
  put(join(root, 'One', 'only.jpg'), new Date(2023, 5, 1));
  put(join(root, 'None', 'readme.txt'), new Date(2023, 5, 1));
  for (let i = 0; i < 150; i += 1) put(join(root, 'Many', `m${String(i).padStart(3, '0')}.jpg`), new Date(2022, 0, 1, 0, i));
  put(join(root, 'Docs', 'a.pdf'), new Date(2023, 1, 1));
  return root;
}

async function session(options = {}, pageOptions = {}) {
  const s = await startSession(browser, makeTree(), {photos: true, ...options}, pageOptions);
  s.sections = () => s.page.$$eval('.ph-section-head', (heads) => heads.map((h) => [
    h.querySelector('.ph-section-title').textContent, h.querySelector('.ph-section-count').textContent,
    [...h.nextElementSibling.querySelectorAll('.ph-tile')].map((t) => t.title)]));
  return s;
}

async function sortBy(page, label) {
  await page.click('#btn-more');
  await page.click(`#sort-menu button:text-is("${label}")`);
}

describe('Photos', () => {
  test('albums with 2×2 mosaics and month sections in both sort orders', async () => {
    const s = await session();
    const {page} = s;
    await page.waitForSelector('.ph-section-head');
    assert.equal(await page.textContent('.ph-heading'), 'Albums');
    await page.waitForFunction(() => document.querySelectorAll('.ph-album[title="Six"] img').length === 4);
    await page.waitForFunction(() => document.querySelectorAll('.ph-album[title="One"] img').length === 1);
    assert.equal(await page.getAttribute('.ph-album[title="One"] .ph-album-cover', 'class'), 'ph-album-cover single');
    assert.equal(await page.$$eval('.ph-album[title="None"] img', (i) => i.length), 0);
    assert.equal(await page.$$eval('.ph-album[title="None"] .fa-image', (i) => i.length), 1);

    assert.deepEqual(await s.sections(), [
      ['March 2024', '2 Photos · 1 Video', ['d-mar.mp4', 'c-mar.jpg', 'e-mar.png']],
      ['January 2024', '2 Photos', ['a-jan.jpg', 'b-jan.jpg']]]);
    assert.equal(await page.textContent('.ph-tile.hero .ph-hero-date'), 'Mar 9');
    assert.equal(await page.$$eval('.ph-tile[title="notes.pdf"]', (t) => t.length), 0);
    assert.equal(await page.textContent('#month-indicator'), 'March 2024');

    await sortBy(page, 'Name A-Z');
    assert.deepEqual(await s.sections(), [
      ['March 2024', '2 Photos · 1 Video', ['c-mar.jpg', 'd-mar.mp4', 'e-mar.png']],
      ['January 2024', '2 Photos', ['a-jan.jpg', 'b-jan.jpg']]]);
    await sortBy(page, 'Date (oldest first)');
    assert.deepEqual((await s.sections()).map((x) => x[0]), ['January 2024', 'March 2024']);
    assert.deepEqual((await s.sections())[0][2], ['b-jan.jpg', 'a-jan.jpg']);

    // An album opens; the back pill returns to the root.
    await page.click('.ph-album[title="Six"]');
    await page.waitForSelector('.ph-tile[title="p6.jpg"]');
    assert.equal(await page.textContent('#back-name'), 'Six');
    await page.click('#back-pill');
    await page.waitForSelector('.ph-album[title="Six"]');
    assert.equal(await page.isHidden('#back-pill'), true);

    await page.click('.ph-album[title="Docs"]');
    await page.waitForFunction(() => document.querySelector('#content').textContent === 'No photos or videos here yet');
    await s.close();
  });

  for (const [width, expected] of [[1000, {5: 5, 10: 10}], [400, {5: 3, 10: 4}]]) {
    test(`density columns at ${width} px`, async () => {
      const s = await session({}, {width, height: 800});
      const {page} = s;
      await page.waitForSelector('.ph-section-head');
      const columns = () => page.$eval('.ph-grid', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
      assert.equal(await columns(), expected[5]);
      await page.click('#density-10');
      assert.equal(await columns(), expected[10]);
      if (width === 400) {
        // On a phone a landscape hero takes the whole row.
        await page.waitForSelector('.ph-tile.hero.hero-wide');
        const [hero, grid] = await page.$eval('.ph-tile.hero', (t) => [t.getBoundingClientRect().width,
                                                                      t.parentElement.getBoundingClientRect().width]);
        assert.ok(Math.abs(hero - grid) < 1, `${hero} vs ${grid}`);
      }
      await s.close();
    });
  }

  test('viewer keys and swipes of 50 and 70 px', async () => {
    const s = await session({}, {hasTouch: true});
    const {page, server} = s;
    await page.waitForSelector('.ph-tile[title="c-mar.jpg"]');
    await page.click('.ph-tile[title="d-mar.mp4"]');
    await page.waitForSelector('#viewer', {state: 'visible'});
    assert.equal(await page.textContent('#viewer-counter'), '1 / 5');
    assert.equal(await page.isDisabled('#viewer-prev'), true);
    assert.equal(await page.isHidden('#dock'), true);
    assert.equal(await page.textContent('#viewer-name'), 'd-mar.mp4');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.textContent('#viewer-counter'), '2 / 5');
    assert.equal(await page.textContent('#viewer-name'), 'c-mar.jpg');
    const src = await page.getAttribute('#viewer-stage img', 'src');
    assert.equal(src, `/api/download?path=${encodeURIComponent(join(s.root, 'c-mar.jpg'))}`);
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.textContent('#viewer-counter'), '1 / 5');

    const swipe = (dx, dy = 0) => page.evaluate(([x, y]) => {
      const stage = document.getElementById('viewer-stage');
      const fire = (type, cx, cy) => stage.dispatchEvent(new PointerEvent(type, {
        pointerId: 7, pointerType: 'touch', clientX: cx, clientY: cy, bubbles: true, isPrimary: true}));
      fire('pointerdown', 300, 300);
      fire('pointermove', 300 + x / 2, 300 + y / 2);
      fire('pointermove', 300 + x, 300 + y);
      fire('pointerup', 300 + x, 300 + y);
    }, [dx, dy]);
    await swipe(-50);
    assert.equal(await page.textContent('#viewer-counter'), '1 / 5');
    await swipe(-70);
    assert.equal(await page.textContent('#viewer-counter'), '2 / 5');
    await swipe(-70, 60);
    assert.equal(await page.textContent('#viewer-counter'), '2 / 5', 'mostly vertical: no step');
    await swipe(70);
    assert.equal(await page.textContent('#viewer-counter'), '1 / 5');

    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#viewer'), true);
    assert.equal(await page.isVisible('#dock'), true);
    assert.ok(server.apiRequests('/api/download').length > 0);
    await s.close();
  });

  test('only tiles near the view ask for thumbnails', async () => {
    const s = await session({}, {width: 800, height: 600});
    const {page, server} = s;
    await page.waitForSelector('.ph-album[title="Many"] img');
    const mosaics = server.requests.length;
    await page.click('.ph-album[title="Many"]');
    await page.waitForSelector('.ph-tile[title="m000.jpg"]');
    await page.waitForFunction(() => document.querySelectorAll('.ph-tile img').length > 0);
    await page.waitForTimeout(300);
    const asked = () => server.apiRequests('/api/thumbnails')
      .filter((r) => r.query.path.includes('/Many/')).length;
    const first = asked();
    assert.ok(first > 0 && first < 150, `${first} of 150 asked at first`);
    await page.$eval('#content', (c) => c.scrollTo(0, c.scrollHeight));
    await page.waitForFunction(() => document.querySelector('.ph-tile[title="m000.jpg"] img'));
    await page.waitForTimeout(300);
    const afterScroll = asked();
    assert.ok(afterScroll > first, 'scrolling asks for the tiles that come near');
    // Each tile asks once.
    const paths = server.requests.slice(mosaics).filter((r) => r.path === '/api/thumbnails')
      .map((r) => r.query.path);
    assert.equal(new Set(paths).size, paths.length);
    await s.close();
  });

  test('selection swaps the dock; search shows media only', async () => {
    const s = await session();
    const {page} = s;
    await page.waitForSelector('.ph-tile[title="c-mar.jpg"]');
    await page.click('.ph-tile[title="c-mar.jpg"] .ph-check');
    await page.click('.ph-tile[title="a-jan.jpg"]', {modifiers: ['Control']});
    assert.equal(await page.isVisible('#dock-selection'), true);
    assert.equal(await page.textContent('#selection-count'), '2');
    await page.click('#btn-clear-selection');
    assert.equal(await page.isVisible('#dock-browse'), true);

    await page.click('#btn-search');
    assert.equal(await page.textContent('#content'), 'Type to search photos and videos');
    await page.fill('#search-input', 'notes');
    await page.press('#search-input', 'Enter');
    await page.waitForFunction(() => document.querySelector('#content').textContent === 'No results for "notes"');
    await page.fill('#search-input', 'mar');
    await page.press('#search-input', 'Enter');
    await page.waitForSelector('.ph-tile[title="d-mar.mp4"]');
    assert.equal(await page.$$eval('.ph-section-head', (h) => h.length), 0);
    await page.selectOption('#search-kind', 'videos');
    await page.waitForFunction(() => document.querySelectorAll('.ph-tile').length === 1);
    await page.click('#search-close');
    await page.waitForSelector('.ph-section-head');
    await s.close();
  });

  test('a locked gallery: the token on every request and on the full-size picture', async () => {
    const s = await session({password: 'pw'});
    const {page, server} = s;
    await page.waitForSelector('#lock-overlay', {state: 'visible'});
    assert.equal(await page.$$eval('.placeholder-tile', (t) => t.length), 24);
    await page.fill('#lock-password', 'pw');
    await page.click('#lock-unlock');
    await page.waitForSelector('.ph-tile[title="c-mar.jpg"] img');
    const before = server.requests.length;
    await page.click('.ph-tile[title="c-mar.jpg"]');
    await page.waitForSelector('#viewer-stage img', {state: 'attached'});
    assert.match(await page.getAttribute('#viewer-stage img', 'src'), /&token=tok1x$/);
    await page.waitForFunction(() => document.querySelector('#viewer-stage img').complete);
    const download = server.requests.slice(before).find((r) => r.path === '/api/download');
    assert.equal(download?.query.token, 'tok1x');
    for (const r of server.requests.filter((x) => x.path === '/api/thumbnails')) {
      assert.equal(r.headers.authorization, 'Bearer tok1x');
    }
    await page.reload();
    await page.waitForSelector('#lock-overlay', {state: 'visible'});
    await s.close();
  });

  test('rename and delete from the context menu; read-only hides them', async () => {
    const s = await session();
    const {page, server} = s;
    await page.waitForSelector('.ph-tile[title="c-mar.jpg"]');
    page.once('dialog', (d) => d.accept('z-mar.jpg'));
    await page.click('.ph-tile[title="c-mar.jpg"]', {button: 'right'});
    await page.click('#context-menu [data-action="rename"]');
    await page.waitForSelector('.ph-tile[title="z-mar.jpg"]');
    page.once('dialog', (d) => d.accept());
    await page.click('.ph-tile[title="z-mar.jpg"]', {button: 'right'});
    await page.click('#context-menu [data-action="delete"]');
    await page.waitForFunction(() => !document.querySelector('.ph-tile[title="z-mar.jpg"]'));
    server.readOnly = true;
    await page.waitForSelector('#btn-upload', {state: 'hidden', timeout: 4000});
    await page.click('.ph-tile[title="e-mar.png"]', {button: 'right'});
    assert.equal(await page.isHidden('#context-menu [data-action="delete"]'), true);
    assert.equal(await page.isVisible('#context-menu [data-action="download"]'), true);
    await s.close();
  });
});
