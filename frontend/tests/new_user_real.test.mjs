// The pages as a new user meets them, against the browser host of the real back-end: the profile's
// defaults keep file history, a finished run's outcome survives a reload, the log and the failed
// list open read-only in a tab of their own, two tabs search side by side, the folder chooser
// belongs to its tab, and DEDUPLICATE and the Image Finder fit the window at two sizes.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {
  mkdirSync, readFileSync, readdirSync, symlinkSync, utimesSync, writeFileSync,
} from 'node:fs';
import {dirname, join} from 'node:path';
import {available, onProgramPage, openProgramPage, programSuite} from './real_program.mjs';

const SIZES = [{width: 1400, height: 900}, {width: 1000, height: 720}];
const LONG_WAIT = {timeout: 120000};

function write(path, content, when = null) {
  mkdirSync(dirname(path), {recursive: true});
  writeFileSync(path, content);
  if (when) utimesSync(path, when, when);
  return path;
}

describe('a new user on the real back-end', {skip: available ? false : 'KELVORANT_BIN not built'}, () => {
  const suite = programSuite('/tmp/kel-new-user-', {env: (home) => ({XDG_DATA_HOME: join(home, 'data')})});

  const newTask = suite.newTask;

  const openPage = (viewport = {width: 1000, height: 720}) => openProgramPage(suite.browser, suite.url, {
    contextOptions: {viewport},
    setup: (p) => p.on('dialog', (dialog) => dialog.dismiss()),
  });
  const onPage = (t, needed, body, viewport) => onProgramPage(t, () => openPage(viewport), needed, body);

  async function fillTask(page, task) {
    await page.fill('.path-config-row:nth-of-type(2) .txt-source', task.source);
    await page.fill('.path-config-row:nth-of-type(2) .txt-destination', task.destination);
  }

  const idle = (page) => page.waitForFunction(() => {
    const button = document.getElementById('btn-start-backup');
    return !['is-running', 'is-pausing', 'is-paused'].some((c) => button.classList.contains(c));
  }, null, LONG_WAIT);

  async function runBackup(page) {
    await page.evaluate(() => { document.getElementById('backup-result-orbs').hidden = true; });
    await page.click('#btn-start-backup');
    await page.waitForFunction(() => !document.getElementById('backup-result-orbs').hidden, null, LONG_WAIT);
    await idle(page);
  }

  const outcome = (page) => page.evaluate(() => ({
    shown: !document.getElementById('backup-result-orbs').hidden,
    details: [...document.querySelectorAll('#backup-warning-details > div')].map((d) => d.textContent),
    retry: {text: document.getElementById('backup-retry-btn').textContent,
            disabled: document.getElementById('backup-retry-btn').disabled},
  }));

  test('a fresh profile keeps 3 versions: a second run leaves a version beside each changed file',
       (t) => onPage(t, ['start_backup'], async (page) => {
    assert.equal(await page.inputValue('#file-version-number'), '3');
    const task = newTask();
    const old = new Date(Date.now() - 3 * 3600 * 1000);
    const names = ['a.txt', 'sub/b.txt', 'sub/deeper/c.txt'];
    for (const name of names) write(join(task.source, name), `first ${name}`, old);
    write(join(task.source, 'same.txt'), 'unchanged', old);
    await fillTask(page, task);
    await runBackup(page);
    const saved = JSON.parse(readFileSync(join(suite.home, 'appdata', 'kelVORANT', 'config.json'), 'utf8'));
    assert.equal(saved.max_ver, 3);

    for (const name of names) write(join(task.source, name), `second and longer ${name}`);
    await runBackup(page);
    for (const name of names) {
      const folder = dirname(join(task.destination, name));
      const base = name.split('/').pop().replace(/\.txt$/, '');
      const versions = readdirSync(folder).filter((n) => new RegExp(`^${base}_\\d{4}\\.\\d\\d\\.\\d\\d_\\d\\d\\.\\d\\d\\.\\d\\d\\.txt$`).test(n));
      assert.equal(versions.length, 1, `${name}: ${readdirSync(folder)}`);
      assert.equal(readFileSync(join(folder, versions[0]), 'utf8'), `first ${name}`);
      assert.equal(readFileSync(join(task.destination, name), 'utf8'), `second and longer ${name}`);
    }
    assert.ok(!readdirSync(task.destination).some((n) => n.startsWith('same_')), 'an unchanged file keeps no version');
  }));

  test('a finished run with failures survives a reload and a second tab; View list and View Log File open read-only tabs',
       (t) => onPage(t, ['start_backup'], async (page) => {
    const task = newTask();
    write(join(task.source, 'fine.txt'), 'fine');
    // A destination path over the Linux limit (4096 bytes) while the source path stays below it.
    const deep = Array.from({length: 16}, (_, i) => `${i}`.padEnd(240, 'x')).join('/');
    write(join(task.source, deep, 'far.txt'), 'far');
    task.destination = join(task.destination, 'd'.repeat(250), 'e'.repeat(250));
    mkdirSync(task.destination, {recursive: true});
    await fillTask(page, task);
    await runBackup(page);
    const first = await outcome(page);
    assert.match(first.details[0], /^Total failed files: [1-9]\d* \(View list\)$/);
    assert.deepEqual(first.retry, {text: 'Retry', disabled: false});

    await page.reload();
    await page.waitForFunction(() => !document.getElementById('backup-result-orbs').hidden, null, LONG_WAIT);
    assert.deepEqual(await outcome(page), first);
    const second = await openPage();
    try {
      await second.waitForFunction(() => !document.getElementById('backup-result-orbs').hidden, null, LONG_WAIT);
      assert.deepEqual(await outcome(second), first);
    } finally {
      await second.__context.close();
    }

    const context = page.context();
    await page.hover('#backup-warning-orb');
    const [list] = await Promise.all([context.waitForEvent('page'), page.click('.backup-failed-list-link')]);
    await list.waitForLoadState();
    assert.match(new URL(list.url()).pathname, /^\/host\/view$/);
    assert.match(await list.textContent('body'), /far\.txt/);
    await list.close();

    await page.click('#utilities-trigger');
    const [log] = await Promise.all([context.waitForEvent('page'),
                                     page.click('#utilities-menu li[data-action="View Log File"]')]);
    await log.waitForLoadState();
    const text = await log.textContent('body');
    assert.match(text, /BACKUP SESSION COMPLETED/);
    // The tab runs nothing and answers nothing but GET; without the launch token it refuses.
    const address = new URL(log.url());
    await log.close();
    const status = (init, url = address.toString()) => page.evaluate(async ([u, i]) => (await fetch(u, i)).status, [url, init]);
    assert.equal(await status({method: 'POST'}), 405);
    address.searchParams.delete('token');
    assert.equal(await status({}), 403);
    const headers = await page.evaluate(async (u) => {
      const response = await fetch(u);
      return Object.fromEntries(['content-type', 'content-security-policy'].map((h) => [h, response.headers.get(h)]));
    }, new URL(log.url()).toString());
    assert.deepEqual(headers, {'content-type': 'text/plain; charset=utf-8',
                               'content-security-policy': "default-src 'none'; sandbox"});

  }));

  test('the i button opens the product page in a new browser tab', (t) => onPage(t, [], async (page) => {
    const context = page.context();
    // Nothing leaves the machine: the product page is answered here.
    await context.route('https://kelvorant.app/**', (route) => route.fulfill({contentType: 'text/plain', body: 'product page'}));
    const [tab] = await Promise.all([context.waitForEvent('page'), page.click('#info-btn')]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), 'https://kelvorant.app/');
    assert.equal(await tab.textContent('body'), 'product page');
  }));

  test('two tabs searching at once see only their own hits', (t) => onPage(t, ['analyzer_search'], async (first) => {
    const task = newTask();
    const when = new Date(Date.now() - 3600 * 1000);
    for (let i = 1; i <= 30; i += 1) {
      write(join(task.source, 'alpha', `alpha-${i}.txt`), 'a', when);
      write(join(task.source, 'beta', `beta-${i}.txt`), 'b', when);
    }
    const second = await openPage();
    try {
      const pages = [first, second];
      for (const page of pages) {
        await page.waitForFunction(() => document.getElementById('analyzer-context-menu').dataset.popupLoaded === 'true');
        await fillTask(page, task);
        await page.click('#recovery-shortcut-btn');
        await page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
            .some((l) => /^SRC DST Compare and RECOVERY success/.test(l.textContent)), null, LONG_WAIT);
        await page.evaluate(async () => {
          const {listen} = await import('./js/bridge.js');
          window.__searchEvents = [];
          listen('analyzer_search_result', (payload) => window.__searchEvents.push(payload));
        });
      }
      await Promise.all([first.fill('#analyzer-search-input', 'alpha'), second.fill('#analyzer-search-input', 'beta')]);
      const settled = (page) => page.waitForFunction(() => {
        const popup = document.getElementById('analyzer-search-popup');
        return window.__searchEvents.some((e) => e.done) && !popup.hidden && !popup.classList.contains('searching') &&
            !popup.querySelector('.analyzer-search-skeleton');
      }, null, LONG_WAIT);
      await Promise.all(pages.map(settled));
      for (const [page, word] of [[first, 'alpha'], [second, 'beta']]) {
        const keys = await page.$$eval('#analyzer-search-popup .analyzer-search-item', (l) => l.map((b) => b.dataset.key));
        assert.equal(keys.filter((k) => k.startsWith(`${word}/${word}-`)).length, 30, `${word}: ${keys}`);
        assert.ok(keys.every((k) => k.includes(word)), `${word}: ${keys}`);
        // Not even the stream brought the other tab's hits here.
        const events = await page.evaluate(() => window.__searchEvents);
        assert.ok(events.every((e) => !e.item || e.item.rel_path.includes(word)),
                  `${word} tab got ${events.filter((e) => e.item && !e.item.rel_path.includes(word)).length} foreign hits`);
      }
      const ids = await Promise.all(pages.map((p) => p.evaluate(() => [...new Set(window.__searchEvents.map((e) => e.requestId))])));
      assert.deepEqual(ids[0].filter((id) => ids[1].includes(id)), []);
    } finally {
      await second.__context.close();
    }
  }));

  test('the folder chooser takes a typed path that the host checks, and stays with the tab it was shown in',
       (t) => onPage(t, [], async (page) => {
    const root = join(suite.home, 'choose');
    mkdirSync(join(root, 'Typed Folder'), {recursive: true});
    writeFileSync(join(root, 'a file.txt'), 'x');
    symlinkSync(join(root, 'Typed Folder'), join(root, 'a link'));
    await page.click('.path-config-row .btn-browse');
    await page.waitForSelector('.host-folder-chooser .host-folder-input');
    const go = async (path) => {
      await page.fill('.host-folder-input', path);
      await page.press('.host-folder-input', 'Enter');
    };
    for (const [typed, error] of [[join(root, 'a link'), `Not a folder: ${join(root, 'a link')}`],
                                  [join(root, 'a file.txt'), `Not a folder: ${join(root, 'a file.txt')}`],
                                  ['relative/path', 'Not an absolute folder path: relative/path']]) {
      await go(typed);
      await page.waitForFunction((e) => document.querySelector('.host-folder-status').textContent === e, error);
    }
    // A forged answer naming a link is refused the same way.
    const forged = await page.evaluate(async (path) => {
      const {hostFetch} = await import('./js/bridge.js');
      try {
        await hostFetch('/host/folder-answer', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                                body: JSON.stringify({id: 1e9, path})});
        return 'taken';
      } catch (error) {
        return String(error);
      }
    }, join(root, 'a link'));
    assert.equal(forged, `Not a folder: ${join(root, 'a link')}`);
    await go(join(root, 'Typed Folder'));
    await page.waitForFunction((p) => document.querySelector('.host-folder-path').textContent === p, join(root, 'Typed Folder'));

    // The tab closes with its chooser open: a tab opened afterwards shows no chooser.
    await page.close();
    const later = await openPage();
    try {
      assert.equal(await later.$('.host-folder-chooser'), null);
      // The host gives the choice up once its tab is gone; the new tab's own chooser works.
      await later.click('.path-config-row .btn-browse');
      await later.waitForSelector('.host-folder-chooser .host-folder-input', LONG_WAIT);
      assert.equal(await later.$$eval('.host-folder-chooser', (c) => c.length), 1);
      await later.click('.host-folder-chooser button:text-is("Cancel")');
      await later.waitForFunction(() => !document.querySelector('.host-folder-chooser'));
    } finally {
      await later.__context.close();
    }
  }));

  for (const size of SIZES) {
    test(`DEDUPLICATE with 20 groups fits ${size.width}×${size.height}: no card is cut`,
         (t) => onPage(t, ['scan_duplicates'], async (page) => {
      const task = newTask();
      for (let g = 0; g < 20; g += 1) {
        const pdf = Buffer.from(`%PDF-1.4\n${String(g).repeat(200 + g)}\n%%EOF\n`);
        write(join(task.source, `group-${g}`, 'first copy.pdf'), pdf);
        write(join(task.source, `group-${g}`, 'second copy.pdf'), pdf);
      }
      await fillTask(page, task);
      await page.click('#duplicate-shortcut-btn');
      await page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
          .some((l) => l.textContent === 'Clean Duplicate: found 20 duplicate group(s).'), null, LONG_WAIT);
      await page.click('.duplicate-tab[data-category="document"]');
      await page.waitForFunction(() => document.querySelectorAll('.duplicate-group').length === 20);
      const cut = await page.evaluate(async () => {
        const problems = [];
        const viewport = {width: window.innerWidth, height: window.innerHeight};
        const list = document.querySelector('.duplicate-results').getBoundingClientRect();
        if (list.bottom > viewport.height + 1 || list.right > viewport.width + 1) problems.push('list outside the window');
        for (const group of document.querySelectorAll('.duplicate-group')) {
          group.scrollIntoView({block: 'nearest'});
          await new Promise((r) => requestAnimationFrame(() => r()));
          const box = group.getBoundingClientRect();
          if (group.scrollHeight > group.clientHeight + 1) problems.push(`${group.dataset.groupId}: squeezed`);
          for (const row of group.querySelectorAll('.duplicate-row')) {
            const r = row.getBoundingClientRect();
            if (r.height < 20 || r.bottom > box.bottom + 1 || r.right > box.right + 1) problems.push(`${group.dataset.groupId}: row cut`);
          }
        }
        return problems;
      });
      assert.deepEqual(cut, []);
      if (process.env.KEL_PAGE_TEST_OUTPUT) {
        mkdirSync(process.env.KEL_PAGE_TEST_OUTPUT, {recursive: true});
        await page.screenshot({path: join(process.env.KEL_PAGE_TEST_OUTPUT, `dedup-20-groups-${size.width}x${size.height}.png`)});
      }
      // The hard-link question names what it does.
      await page.click('#duplicate-hardlink-btn');
      await page.waitForSelector('#duplicate-confirm-modal:not([hidden])');
      assert.equal((await page.textContent('#duplicate-confirm-ok')).trim(), 'Create hard links');
      await page.click('#duplicate-confirm-cancel');
      await page.waitForSelector('#duplicate-confirm-modal', {state: 'hidden'});
      assert.equal((await page.textContent('#duplicate-confirm-ok')).trim(), 'Delete');
    }, size));

    test(`the image strip and the Image Finder show their last column whole at ${size.width}×${size.height}`,
         (t) => onPage(t, ['analyzer_search', 'analyzer_thumbnail'], async (page) => {
      const task = newTask();
      const jpeg = await page.evaluate(() => {
        const canvas = document.createElement('canvas');
        canvas.width = 320;
        canvas.height = 180;
        const g = canvas.getContext('2d');
        g.fillStyle = '#3a7';
        g.fillRect(0, 0, 320, 180);
        return canvas.toDataURL('image/jpeg', 0.8).split(',')[1];
      });
      const when = new Date(Date.now() - 3600 * 1000);
      for (let i = 1; i <= 90; i += 1) {
        write(join(task.source, 'photos', `pic-${String(i).padStart(3, '0')}.jpg`), Buffer.from(jpeg, 'base64'), when);
      }
      await page.waitForFunction(() => document.getElementById('image-finder-modal').dataset.popupLoaded === 'true');
      await fillTask(page, task);
      await page.click('#recovery-shortcut-btn');
      await page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
          .some((l) => /^SRC DST Compare and RECOVERY success/.test(l.textContent)), null, LONG_WAIT);
      for (const [dropdown, value] of [['analyzer-search-type', 'image'], ['analyzer-search-scope', 'backup']]) {
        await page.click(`#${dropdown} .analyzer-search-dropdown-toggle`);
        await page.click(`#${dropdown} [data-value="${value}"]`);
      }
      await page.fill('#analyzer-search-input', 'pic');
      await page.waitForSelector('#analyzer-search-popup.image-results .analyzer-search-thumb.view-more');
      // Scrolled to its end, a scroller shows its last column whole, and every tile's height.
      const clipped = (selector, tiles) => page.evaluate(async ([s, tileSelector]) => {
        const scroller = document.querySelector(s);
        scroller.scrollLeft = scroller.scrollWidth;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const box = scroller.getBoundingClientRect();
        const inner = {left: box.left + scroller.clientLeft, top: box.top + scroller.clientTop};
        inner.right = inner.left + scroller.clientWidth;
        inner.bottom = inner.top + scroller.clientHeight;
        const all = [...scroller.querySelectorAll(tileSelector)];
        const right = Math.max(...all.map((tile) => tile.getBoundingClientRect().right));
        const problems = [];
        for (const tile of all) {
          const r = tile.getBoundingClientRect();
          if (r.right < right - 1) continue;
          if (r.right > inner.right + 1 || r.left < inner.left - 1) problems.push(`${tile.dataset.key ?? 'tile'}: cut at the side`);
        }
        for (const tile of all) {
          const r = tile.getBoundingClientRect();
          if (r.right <= inner.left || r.left >= inner.right) continue;
          if (r.bottom > inner.bottom + 1 || r.top < inner.top - 1) problems.push(`${tile.dataset.key ?? 'tile'}: cut at the top or bottom`);
        }
        const window_ = {width: window.innerWidth, height: window.innerHeight};
        if (box.right > window_.width + 1 || box.bottom > window_.height + 1) problems.push('outside the window');
        return problems;
      }, [selector, tiles]);
      assert.deepEqual(await clipped('#analyzer-search-popup', '.analyzer-search-thumb:not(.analyzer-search-skeleton)'), []);
      await page.click('#analyzer-search-popup .analyzer-search-thumb.view-more');
      await page.waitForSelector('#image-finder-modal:not([hidden])');
      // The finder pages the rest in as its end comes into view.
      await page.waitForFunction(() => {
        const results = document.getElementById('image-finder-results');
        results.scrollLeft = results.scrollWidth;
        return results.querySelectorAll('.image-finder-thumb[data-key]').length === 90;
      }, null, {...LONG_WAIT, polling: 100});
      assert.deepEqual(await clipped('#image-finder-results', '.image-finder-thumb[data-key]'), []);
      if (process.env.KEL_PAGE_TEST_OUTPUT) {
        mkdirSync(process.env.KEL_PAGE_TEST_OUTPUT, {recursive: true});
        await page.screenshot({path: join(process.env.KEL_PAGE_TEST_OUTPUT, `image-finder-${size.width}x${size.height}.png`)});
      }
    }, size));
  }
});

