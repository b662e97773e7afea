// The File Browser page in Chromium against the stand-in server on a folder made here: listing
// and breadcrumb, views and thumbnails, search, writing, folder archives, read-only polling, the
// theme under an injected clock, the lock, and media playback with byte ranges.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {existsSync, mkdirSync, mkdtempSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {launchChromium, startSession, stopOpenSessions, waveFile} from './fake_lan_server.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await stopOpenSessions();
  await browser?.close();
});

function makeTree() {
  const root = join(mkdtempSync(join(tmpdir(), 'kel-lan-browser-')), 'Shared Dest');
  mkdirSync(join(root, 'Holidays/2024/deep'), {recursive: true});
  mkdirSync(join(root, 'Docs'), {recursive: true});
  writeFileSync(join(root, 'photo.jpg'), 'not really a jpeg');
  writeFileSync(join(root, 'notes.txt'), 'x'.repeat(1536));
  writeFileSync(join(root, 'tone.wav'), waveFile());
  writeFileSync(join(root, '<b>odd<i> & name.txt'), 'markup in a name');
  writeFileSync(join(root, 'Holidays/beach.png'), 'png');
  writeFileSync(join(root, 'Holidays/2024/deep/report.pdf'), 'pdf');
  writeFileSync(join(root, 'Docs/plan.md'), '# plan');
  return root;
}

async function session(options = {}, pageOptions = {}) {
  const s = await startSession(browser, makeTree(), options, pageOptions);
  s.names = () => s.page.$$eval('#content [data-path]', (els) => els.map((e) => e.title));
  return s;
}

// The page tells a double click by its own 350 ms rule, so the two clicks go out back to back: two
// separate page.click calls can land further apart than that on a loaded machine. A double click
// that still came too slow (the item stays, the folder did not open) is given again.
async function openByDoubleClick(page, selector, expected) {
  for (let attempt = 1; ; ++attempt) {
    await page.dblclick(selector);
    try {
      await page.waitForSelector(expected, {timeout: 5000});
      return;
    } catch (error) {
      if (attempt === 3) throw error;
      // The item is gone: the folder opened and its listing is still on its way.
      if (!(await page.$(selector))) {
        await page.waitForSelector(expected);
        return;
      }
    }
  }
}

describe('File Browser', () => {
  test('lists the root, enters folders and never shows folders above the root', async () => {
    const s = await session();
    const {page} = s;
    await page.waitForSelector('#content [data-path]');
    assert.deepEqual((await s.names()).sort(), ['<b>odd<i> & name.txt', 'Docs', 'Holidays', 'notes.txt',
                                                'photo.jpg', 'tone.wav'].sort());
    // A name full of markup stays text.
    assert.equal(await page.$$eval('#content b', (els) => els.length), 0);
    assert.equal(await page.textContent('#breadcrumb'), ' Shared Dest');
    assert.equal(await page.$$eval('#places .fb-place-name', (els) => els.map((e) => e.textContent).join()), 'Shared');

    await openByDoubleClick(page, '#content [title="Holidays"]', '#content [title="2024"]');
    await openByDoubleClick(page, '#content [title="2024"]', '#content [title="deep"]');
    const crumbs = await page.$$eval('#breadcrumb .fb-crumb', (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(crumbs, ['Shared Dest', 'Holidays', '2024']);
    const text = await page.textContent('#breadcrumb');
    for (const outside of s.root.split('/').slice(1, -1)) assert.ok(!text.includes(outside), outside);

    // The back item, then the breadcrumb's root.
    await page.click('#content .fb-back');
    await page.waitForSelector('#content [title="beach.png"]');
    await page.click('#breadcrumb .fb-crumb >> nth=0');
    await page.waitForSelector('#content [title="Docs"]');
    assert.equal(await page.$$eval('#content .fb-back', (els) => els.length), 0);
    await s.close();
  });

  test('thumbnail and detail views, selection and the 350 ms double click', async () => {
    const s = await session({}, {clock: new Date(2024, 5, 1, 12, 0)});
    const {page} = s;
    await page.waitForSelector('#content .fb-tile[title="photo.jpg"] img');
    assert.match(await page.getAttribute('#content .fb-tile[title="photo.jpg"] img', 'src'), /^data:image\/png/);
    await page.click('#btn-view-detail');
    await page.waitForSelector('#content .fb-row[title="notes.txt"]');
    assert.equal(await page.textContent('#content .fb-row[title="notes.txt"] .fb-row-size'), '1.5 KB');

    await page.click('#content [title="notes.txt"]');
    await page.click('#content [title="Docs"]', {modifiers: ['Control']});
    assert.deepEqual(await page.$$eval('#content .selected', (els) => els.map((e) => e.title).sort()),
                     ['Docs', 'notes.txt']);

    // 351 ms apart: only selects again; 349 ms apart: opens. Time stands still between clicks.
    await page.clock.pauseAt(new Date(2024, 5, 1, 12, 0, 5));
    await page.click('#content [title="Docs"]');
    await page.clock.runFor(351);
    await page.click('#content [title="Docs"]');
    assert.equal(await page.$$eval('#content .fb-back', (els) => els.length), 0);
    await page.clock.runFor(349);
    await page.click('#content [title="Docs"]');
    await page.waitForSelector('#content [title="plan.md"]');
    await s.close();
  });

  test('search waits for typing to stop, covers the current folder and filters by kind', async () => {
    const s = await session();
    const {page, server} = s;
    await page.waitForSelector('#content [data-path]');
    await page.click('#btn-search');
    assert.equal(await page.textContent('#content'), 'Type to search files and folders');
    // Two keystrokes' input events in one go: however busy the machine, the second comes well
    // inside the pause the page waits for, so exactly one search may follow.
    await page.evaluate(() => {
      const input = document.getElementById('search-input');
      for (const letter of 'pl') {
        input.value += letter;
        input.dispatchEvent(new Event('input', {bubbles: true}));
      }
    });
    await page.waitForSelector('#content [title="plan.md"]');
    const searches = server.apiRequests('/api/search');
    assert.equal(searches.length, 1, 'one request after the typing stopped');
    assert.deepEqual({q: searches[0].query.q, scope: searches[0].query.scope, limit: searches[0].query.limit},
                     {q: 'pl', scope: '/', limit: '200'});

    await page.fill('#search-input', 'o');
    await page.press('#search-input', 'Enter');
    await page.waitForSelector('#content [title="photo.jpg"]');
    await page.selectOption('#search-kind', 'images');
    await page.waitForFunction(() => !document.querySelector('#content [title="notes.txt"]'));
    assert.deepEqual((await s.names()).sort(), ['photo.jpg']);
    assert.equal(await page.$$eval('#content .fb-tile', (els) => els.length), 1, 'images show as thumbnails');

    await page.selectOption('#search-kind', 'documents');
    await page.fill('#search-input', 'zzz');
    await page.press('#search-input', 'Enter');
    await page.waitForFunction(() => document.querySelector('#content').textContent === 'No results for "zzz"');

    // A folder result opens that folder and closes the search.
    await page.selectOption('#search-kind', 'all');
    await page.fill('#search-input', '2024');
    await page.press('#search-input', 'Enter');
    await openByDoubleClick(page, '#content [title="2024"]', '#content [title="deep"]');
    assert.equal(await page.isHidden('#search-bar'), true);

    // Searching from a sub-folder sends it as the scope.
    await page.click('#btn-search');
    await page.fill('#search-input', 'report');
    await page.press('#search-input', 'Enter');
    await page.waitForSelector('#content [title="report.pdf"]');
    assert.equal(server.apiRequests('/api/search').at(-1).query.scope, join(s.root, 'Holidays/2024'));
    await s.close();
  });

  test('uploads three files, renames and deletes', async () => {
    const s = await session();
    const {page, server, root} = s;
    await page.waitForSelector('#content [data-path]');
    await page.setInputFiles('#upload-input', [
      {name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('1')},
      {name: 'two words.txt', mimeType: 'text/plain', buffer: Buffer.from('22')},
      {name: 'a\\b.txt', mimeType: 'text/plain', buffer: Buffer.from('333')},
    ]);
    await page.waitForSelector('#content [title="two words.txt"]');
    assert.ok(['one.txt', 'two words.txt', 'a\\b.txt'].every((n) => existsSync(join(root, n))));
    for (const upload of server.apiRequests('/api/upload')) {
      assert.equal(upload.headers['content-type'], 'application/octet-stream');
    }

    page.once('dialog', (d) => d.accept('renamed.txt'));
    await page.click('#content [title="one.txt"]');
    await page.click('#btn-rename');
    await page.waitForSelector('#content [title="renamed.txt"]');
    assert.ok(existsSync(join(root, 'renamed.txt')) && !existsSync(join(root, 'one.txt')));
    const rename = server.apiRequests('/api/files/rename')[0];
    assert.equal(rename.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(rename.body), {from: join(root, 'one.txt'), to: join(root, 'renamed.txt')});

    let question = '';
    page.once('dialog', (d) => {
      question = d.message();
      d.accept();
    });
    await page.click('#content [title="renamed.txt"]');
    await page.click('#content [title="two words.txt"]', {modifiers: ['Control']});
    await page.click('#btn-delete');
    await page.waitForFunction(() => !document.querySelector('#content [title="renamed.txt"]'));
    assert.equal(question, 'Delete 2 item(s)? This cannot be undone.');
    assert.ok(!existsSync(join(root, 'renamed.txt')) && !existsSync(join(root, 'two words.txt')));
    await s.close();
  });

  test('an upload where one file fails names it; the others are stored', async () => {
    const s = await session();
    const {page, root} = s;
    await page.waitForSelector('#content [data-path]');
    const alert = new Promise((ok) => page.once('dialog', (d) => {
      ok(d.message());
      d.accept();
    }));
    await page.setInputFiles('#upload-input', [
      {name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('1')},
      {name: 'fail.txt', mimeType: 'text/plain', buffer: Buffer.from('2')},
      {name: 'c.txt', mimeType: 'text/plain', buffer: Buffer.from('3')},
    ]);
    assert.equal(await alert, 'Upload failed for fail.txt');
    assert.ok(existsSync(join(root, 'a.txt')) && existsSync(join(root, 'c.txt')));
    await s.close();
  });

  test('a folder downloads as <folder>.zip that unzip accepts; a file under its own name', async () => {
    const s = await session();
    const {page} = s;
    await page.waitForSelector('#content [title="Holidays"]');
    await page.click('#content [title="Holidays"]');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-download')]);
    assert.equal(download.suggestedFilename(), 'Holidays.zip');
    const saved = join(mkdtempSync(join(tmpdir(), 'kel-zip-')), 'Holidays.zip');
    await download.saveAs(saved);
    const check = spawnSync('unzip', ['-t', saved], {encoding: 'utf8'});
    assert.equal(check.status, 0, check.stdout + check.stderr);
    assert.match(check.stdout, /2024\/deep\/report\.pdf/);

    await page.click('#content [title="notes.txt"]', {button: 'right'});
    const [file] = await Promise.all([page.waitForEvent('download'),
                                      page.click('#context-menu [data-action="download"]')]);
    assert.equal(file.suggestedFilename(), 'notes.txt');
    await s.close();
  });

  test('a read-only flip hides the writing controls by the next poll, and back', async () => {
    const s = await session();
    const {page, server} = s;
    await page.waitForSelector('#content [data-path]');
    assert.equal(await page.isVisible('#btn-delete'), true);
    server.readOnly = true;
    await page.waitForSelector('#btn-delete', {state: 'hidden', timeout: 4000});
    assert.equal(await page.isHidden('#btn-rename'), true);
    assert.equal(await page.isHidden('#btn-upload'), true);
    assert.equal(await page.isDisabled('#btn-upload'), true);
    await page.click('#content [title="notes.txt"]', {button: 'right'});
    assert.equal(await page.isHidden('#context-menu [data-action="delete"]'), true);
    await page.keyboard.press('Escape');
    server.readOnly = false;
    await page.waitForSelector('#btn-delete', {state: 'visible', timeout: 4000});
    await s.close();
  });

  test('the theme under an injected clock: 18:59 light, 19:00 dark', async () => {
    for (const [minute, hour, theme] of [[59, 18, 'light'], [0, 19, 'dark'], [59, 6, 'dark'], [0, 7, 'light']]) {
      const s = await session({}, {clock: new Date(2024, 5, 1, hour, minute)});
      assert.equal(await s.page.getAttribute('html', 'data-theme'), theme, `${hour}:${minute}`);
      await s.close();
    }
    // Left open across dusk, the page turns dark within 15 minutes.
    const s = await session({}, {clock: new Date(2024, 5, 1, 18, 50)});
    assert.equal(await s.page.getAttribute('html', 'data-theme'), 'light');
    await s.page.clock.runFor(15 * 60 * 1000);
    assert.equal(await s.page.getAttribute('html', 'data-theme'), 'dark');
    await s.close();
  });

  test('a locked server: the dialog, a wrong and a right password, the token everywhere', async () => {
    const s = await session({password: 'sesame'});
    const {page, server} = s;
    await page.waitForSelector('#lock-overlay', {state: 'visible'});
    assert.match(await page.textContent('#content'), /^Error: Error: Server locked\. Please enter password\.$/);
    await page.fill('#lock-password', 'wrong');
    await page.click('#lock-unlock');
    await page.waitForFunction(() => document.getElementById('lock-error').textContent === 'Invalid password');
    assert.equal(await page.isVisible('#lock-overlay'), true);

    const before = server.requests.length;
    await page.fill('#lock-password', 'sesame');
    await page.press('#lock-password', 'Enter');
    await page.waitForSelector('#content [data-path]');
    assert.equal(await page.isHidden('#lock-overlay'), true);
    // The listing that the sign-in opened carries the token; a read-only poll that left before
    // the token existed may still land after the sign-in, so what follows is counted from here.
    const listings = server.requests.slice(before).filter((r) => r.path === '/api/files');
    assert.ok(listings.length > 0 && listings.every((r) => r.headers.authorization === 'Bearer tok1x'));
    const unlocked = server.requests.length;
    await page.click('#content [title="tone.wav"]', {button: 'right'});
    await page.click('#context-menu [data-action="open"]');
    await page.waitForFunction(() => {
      const audio = document.querySelector('#media-stage audio');
      return audio && audio.readyState >= 2;
    }, null, {timeout: 60000});
    const later = server.requests.slice(unlocked).filter((r) => r.path.startsWith('/api/') &&
                                                          r.path !== '/api/auth/server-password');
    const fetched = later.filter((r) => r.path !== '/api/download');
    for (const r of fetched) assert.equal(r.headers.authorization, 'Bearer tok1x', r.path);
    // The media element cannot send a header: its source carries the token.
    const media = later.filter((r) => r.path === '/api/download');
    assert.ok(media.length > 0);
    assert.ok(media.every((r) => r.query.token === 'tok1x'));
    assert.equal(media[0].headers.range, 'bytes=0-');
    assert.equal(await page.$eval('#media-stage audio', (a) => a.error), null);
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#media-overlay'), true);

    await page.reload();
    await page.waitForSelector('#lock-overlay', {state: 'visible'});
    await s.close();
  });

  test('a wave file plays in the media overlay through byte ranges', async () => {
    const s = await session();
    const {page, server} = s;
    await page.waitForSelector('#content [title="tone.wav"]');
    await page.click('#content [title="tone.wav"]', {button: 'right'});
    await page.click('#context-menu [data-action="open"]');
    await page.waitForFunction(() => {
      const audio = document.querySelector('#media-stage audio');
      return audio && audio.readyState >= 2 && !audio.error;
    });
    assert.equal(await page.textContent('#media-stage .media-audio-name'), 'tone.wav');
    assert.equal(server.apiRequests('/api/download')[0].headers.range, 'bytes=0-');
    await page.click('#media-close');
    assert.equal(await page.isHidden('#media-overlay'), true);
    await s.close();
  });

  test('non-JSON and error replies as the user sees them', async () => {
    const s = await session();
    const {page, server} = s;
    await page.waitForSelector('#content [data-path]');
    const original = server.handle.bind(server);
    server.handle = async (req, res) => {
      if (req.url.startsWith('/api/files?')) {
        res.writeHead(200, {'Content-Type': 'text/html'});
        res.end('<html>');
        return;
      }
      return original(req, res);
    };
    await page.click('#btn-open');
    await page.waitForFunction(() => document.querySelector('#content').textContent.startsWith('Error: JSON'));
    assert.equal(await page.textContent('#content'),
                 'Error: JSON parse error: Server returned non-JSON (content-type: text/html)');
    await s.close();
  });
});
