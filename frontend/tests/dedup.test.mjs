// The DEDUPLICATE page against the real back-end's browser host: scanning a task's side, the tabs
// and rows, AUTO SELECT, moving copies to the Trash, hard links, and what the removal refuses.
// Fixtures lie on the real disk under the program's temporary home, whose Trash is checked.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {
  existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync,
  symlinkSync, unlinkSync, utimesSync, writeFileSync,
} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {chromium} from 'playwright-core';
import {BINARY, available, LAUNCH_ARGS, startProgram} from './real_program.mjs';


function write(path, content) {
  mkdirSync(join(path, '..'), {recursive: true});
  writeFileSync(path, content);
  return path;
}

const JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(3000, 7)]);
const PDF = Buffer.from(`%PDF-1.4\n${'x'.repeat(2000)}\n%%EOF\n`);

describe('the DEDUPLICATE page', {skip: available ? false : 'KELVORANT_BIN not built'}, () => {
  let home;
  let program;
  let browser;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'kel-dedup-page-'));
    // The Trash lies where a desktop has it: $HOME/.local/share/Trash.
    program = await startProgram(home, {env: {XDG_DATA_HOME: join(home, '.local', 'share')}});
    browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: LAUNCH_ARGS});
  });
  after(async () => {
    await browser?.close();
    program?.child.kill('SIGTERM');
    rmSync(home, {recursive: true, force: true});
  });

  // A fresh page whose task rows hold `tasks` ([source, destination] pairs).
  async function openPage(tasks) {
    const context = await browser.newContext({viewport: {width: 1000, height: 760}});
    const page = await context.newPage();
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss();
    });
    await page.goto(program.url);
    await page.waitForFunction(() => !document.documentElement.classList.contains('startup-pending'));
    await page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
        .some((l) => /No saved profile found|Profile applied successfully|Profile load error/.test(l.textContent)));
    // Every console line, also those the box drops once it holds its maximum.
    await page.evaluate(() => {
      window.__lines = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) window.__lines.push(n.textContent);
      }).observe(document.getElementById('console-monitor-box'), {childList: true});
    });
    // The profile saved by an earlier test may hold more rows than this one wants.
    const rows = page.locator('#backup-rows-container .path-config-row');
    while (await rows.count() > tasks.length) await page.locator('#backup-rows-container .btn-delete-row').first().click();
    while (await rows.count() < tasks.length) await page.locator('#backup-rows-container .btn-add-row').first().click();
    for (let i = 0; i < tasks.length; i += 1) {
      const row = page.locator('#backup-rows-container .path-config-row').nth(i);
      await row.locator('.txt-source').fill(tasks[i][0]);
      await row.locator('.txt-destination').fill(tasks[i][1]);
    }
    return {context, page, dialogs};
  }

  const consoleLines = (page) => page.evaluate(() => window.__lines);
  const waitForLine = (page, text, timeout = 60000) => page.waitForFunction(
      (t) => window.__lines.some((l) => l.includes(t)), text, {timeout});
  const countLines = async (page, text) => (await consoleLines(page)).filter((l) => l.includes(text)).length;

  async function scanFromShortcut(page) {
    await page.click('#duplicate-shortcut-btn');
    await waitForLine(page, 'duplicate group(s).');
  }

  function trashInfos() {
    const dir = join(home, '.local/share/Trash/info');
    if (!existsSync(dir)) return [];
    return readdirSync(dir).map((name) => readFileSync(join(dir, name), 'utf8'));
  }

  test('one task: groups by tab, keepers fixed, AUTO SELECT, Cancel and OK', async () => {
    const src = join(home, 'one/src');
    const dst = join(home, 'one/dst');
    mkdirSync(dst, {recursive: true});
    const jpegs = ['a/one.jpg', 'b/two.jpg', 'c/three.jpg'].map((p) => write(join(src, p), JPEG));
    write(join(src, 'docs/x.pdf'), PDF);
    write(join(src, 'docs/y.pdf'), PDF);
    write(join(src, 'same-size-1.txt'), 'aaaa');
    write(join(src, 'same-size-2.txt'), 'bbbb');
    write(join(src, 'empty-1.txt'), '');
    write(join(src, 'empty-2.txt'), '');
    symlinkSync(jpegs[0], join(src, 'link.jpg'));
    write(join(src, '.Trash-0/files/one.jpg'), JPEG);

    const {context, page} = await openPage([[src, dst]]);
    try {
      await scanFromShortcut(page);
      assert.ok((await consoleLines(page)).includes('Clean Duplicate: found 2 duplicate group(s).'));
      const counts = await page.$$eval('.duplicate-tab', (tabs) =>
        Object.fromEntries(tabs.map((t) => [t.dataset.category, t.querySelector('b').textContent])));
      assert.deepEqual(counts, {document: '2', image: '3', multimedia: '0', others: '0'});
      await page.click('.duplicate-tab[data-category="image"]');
      await page.waitForSelector('.duplicate-tab.is-active[data-category="image"]');
      const keeperChecks = await page.$$eval('.duplicate-row.is-keeper .duplicate-check', (c) => c.map((x) => x.disabled));
      assert.deepEqual(keeperChecks, [true]);
      const keeperDeletes = await page.$$eval('.duplicate-row.is-keeper .duplicate-row-delete', (c) => c.map((x) => x.disabled));
      assert.deepEqual(keeperDeletes, [true]);

      await page.click('#duplicate-auto-select-btn');
      assert.equal((await page.textContent('#duplicate-delete-btn')).trim(), 'DELETE 3');
      const chosen = await page.evaluate(() => [...document.querySelectorAll('.duplicate-group')]
          .flatMap((g) => [...g.querySelectorAll('.duplicate-row:not(.is-keeper) .duplicate-path-cell')]
              .map((c) => c.title)));
      // Only the image tab is shown; the document tab's copy is selected as well.
      assert.equal(chosen.length, 2);

      await page.click('#duplicate-delete-btn');
      await page.waitForSelector('#duplicate-confirm-modal:not([hidden])');
      assert.equal(await page.textContent('#duplicate-confirm-message'),
                   'Delete 3 duplicate file(s)? This keeps the first file in each duplicate group.');
      await page.click('#duplicate-confirm-cancel');
      for (const p of jpegs) assert.ok(existsSync(p));
      assert.ok(existsSync(join(src, 'docs/x.pdf')) && existsSync(join(src, 'docs/y.pdf')));

      await page.click('#duplicate-delete-btn');
      await page.waitForSelector('#duplicate-confirm-modal:not([hidden])');
      await page.click('#duplicate-confirm-ok');
      await waitForLine(page, 'Clean Duplicate: deleted 3 duplicate file(s).');
      const left = jpegs.filter((p) => existsSync(p));
      assert.equal(left.length, 1);
      assert.deepEqual(readFileSync(left[0]), JPEG);
      assert.equal([join(src, 'docs/x.pdf'), join(src, 'docs/y.pdf')].filter((p) => existsSync(p)).length, 1);
      const infos = trashInfos();
      for (const p of chosen) assert.ok(infos.some((i) => i.includes(`Path=${encodeURI(p)}`)), p);
      assert.ok(lstatSync(join(src, 'link.jpg')).isSymbolicLink());
      assert.ok(existsSync(join(src, '.Trash-0/files/one.jpg')));
      assert.ok(existsSync(join(src, 'same-size-1.txt')) && existsSync(join(src, 'empty-2.txt')));
      await page.waitForFunction(() => document.querySelectorAll('.duplicate-group').length === 0);
    } finally {
      await context.close();
    }
  });

  test('CREATE HARDLINK links every target to its keeper; a rewritten target keeps its bytes', async () => {
    const src = join(home, 'links/src');
    const dst = join(home, 'links/dst');
    mkdirSync(dst, {recursive: true});
    const files = ['k/photo.jpg', 'p/photo.jpg', 'q/photo copy.jpg'].map((p) => write(join(src, p), JPEG));
    const pdfs = ['a.pdf', 'b.pdf'].map((p) => write(join(src, p), PDF));
    const {context, page} = await openPage([[src, dst]]);
    try {
      await scanFromShortcut(page);
      const keeperOf = async (category) => {
        await page.click(`.duplicate-tab[data-category="${category}"]`);
        await page.waitForSelector(`.duplicate-tab.is-active[data-category="${category}"]`);
        return page.$eval('.duplicate-row.is-keeper .duplicate-path-cell', (c) => c.title);
      };
      const imageKeeper = await keeperOf('image');
      const pdfKeeper = await keeperOf('document');
      const targets = files.filter((f) => f !== imageKeeper);
      // One target is rewritten after the scan with the same size and its old stamp.
      const rewritten = targets[1];
      const {atime, mtime, ino} = statSync(rewritten);
      const other = Buffer.from(JPEG);
      other[100] = 1;
      writeFileSync(rewritten, other);
      utimesSync(rewritten, atime, mtime);

      await page.click('#duplicate-hardlink-btn');
      await page.waitForSelector('#duplicate-confirm-modal:not([hidden])');
      assert.equal(await page.textContent('#duplicate-confirm-message'),
                   'This will replace duplicate files with hardlinks to the first file in each group. Continue?');
      const before = await countLines(page, 'duplicate group(s).');
      await page.click('#duplicate-confirm-ok');
      await waitForLine(page, 'Clean Duplicate: created 2 hardlink(s), skipped 1.');
      await page.waitForFunction((n) => window.__lines
          .filter((l) => l.includes('duplicate group(s).')).length > n, before);
      assert.ok((await consoleLines(page)).includes('Clean Duplicate: found 0 duplicate group(s).'));
      assert.equal(statSync(targets[0]).ino, statSync(imageKeeper).ino);
      assert.deepEqual(readFileSync(targets[0]), JPEG);
      const pdfTarget = pdfs.find((p) => p !== pdfKeeper);
      assert.equal(statSync(pdfTarget).ino, statSync(pdfKeeper).ino);
      assert.equal(statSync(rewritten).ino, ino);
      assert.deepEqual(readFileSync(rewritten), other);
      assert.equal(await page.$$eval('.duplicate-group', (g) => g.length), 0);
      assert.deepEqual(readdirSync(join(src, 'p')).concat(readdirSync(join(src, 'q')))
          .filter((n) => n.includes('kelvorant-dedup-tmp')), []);
    } finally {
      await context.close();
    }
  });

  test('delete_duplicate_files from the page refuses what is unsafe and keeps the last copy', async () => {
    const src = join(home, 'refuse/src');
    const dst = join(home, 'refuse/dst');
    const keep = write(join(src, 'keep.jpg'), JPEG);
    const dup = write(join(src, 'sub/dup.jpg'), JPEG);
    const linked = write(join(src, 'sub/linked.jpg'), JPEG);
    const g1 = write(join(src, 'g/one.pdf'), PDF);
    const g2 = write(join(src, 'g/two.pdf'), PDF);
    const inDst = write(join(dst, 'keep.jpg'), JPEG);
    const outside = write(join(home, 'refuse/x.jpg'), JPEG);
    const {context, page} = await openPage([[src, dst]]);
    try {
      await scanFromShortcut(page);
      unlinkSync(linked);
      symlinkSync(keep, linked);
      const up = join(src, '..', 'x.jpg');
      const answer = await page.evaluate(async ({paths, src: source, dst: destination}) => {
        const {invoke} = await import('./js/bridge.js');
        const config = {backupPaths: [{source, destination, enabled: true}]};
        return invoke('delete_duplicate_files', {request: {config, taskIndex: 0, side: 'source', paths}});
      }, {paths: [inDst, up, linked, g1, g2], src, dst});
      assert.equal(answer.deleted, 1);
      assert.equal(answer.skipped, 4);
      assert.deepEqual(answer.errors, [
        `Rejected path outside duplicate scan root: ${inDst}`,
        `Rejected path outside duplicate scan root: ${up}`,
        `Rejected symlink: ${linked}`,
        `Not deleted: no other copy of ${g2} would remain.`,
      ]);
      assert.ok(existsSync(inDst) && existsSync(outside) && existsSync(keep) && existsSync(dup));
      assert.ok(lstatSync(linked).isSymbolicLink());
      assert.ok(!existsSync(g1));
      assert.deepEqual(readFileSync(g2), PDF);
    } finally {
      await context.close();
    }
  });

  test('a removal the back end refuses is shown in the page in plain words and touches nothing', async () => {
    const src = join(home, 'swapped/src');
    const dst = join(home, 'swapped/dst');
    mkdirSync(dst, {recursive: true});
    write(join(src, 'a/photo.jpg'), JPEG);
    write(join(src, 'b/photo.jpg'), JPEG);
    const {context, page} = await openPage([[src, dst]]);
    try {
      await scanFromShortcut(page);
      await page.click('.duplicate-tab[data-category="image"]');
      await page.waitForSelector('.duplicate-row:not(.is-keeper) .duplicate-row-delete');
      const copy = await page.$eval('.duplicate-row:not(.is-keeper) .duplicate-path-cell', (c) => c.title);
      const keeper = await page.$eval('.duplicate-row.is-keeper .duplicate-path-cell', (c) => c.title);
      // After the scan the copy's folder becomes a link to the keeper's: its path now leads to
      // the only copy left.
      const copyFolder = join(copy, '..');
      rmSync(copyFolder, {recursive: true});
      symlinkSync(join(keeper, '..'), copyFolder);
      await page.click('.duplicate-row:not(.is-keeper) .duplicate-row-delete');
      await page.waitForSelector('#duplicate-confirm-modal:not([hidden])');
      await page.click('#duplicate-confirm-ok');
      await page.waitForSelector('#duplicate-refusals:not([hidden]) li');
      assert.deepEqual(await page.$$eval('#duplicate-refusals li', (l) => l.map((x) => x.textContent)),
                       [`${copy}: a folder on its path is now a link; left as it is`]);
      assert.equal(await page.isVisible('#duplicate-refusals'), true);
      assert.deepEqual(readFileSync(keeper), JPEG);
      assert.ok(!trashInfos().some((i) => i.includes('swapped/src')));
    } finally {
      await context.close();
    }
  });

  test('two tasks: the picker scans the destination, other tasks\' events are ignored, names stay text',
       async () => {
    const src1 = join(home, 'two/src1');
    const dst1 = join(home, 'two/dst1');
    const src2 = join(home, 'two/src2');
    const dst2 = join(home, 'two/dst2');
    mkdirSync(src1, {recursive: true});
    mkdirSync(dst1, {recursive: true});
    mkdirSync(src2, {recursive: true});
    const hostile = '<img src=x onerror=alert(1)>.txt';
    write(join(dst2, hostile), 'same text');
    write(join(dst2, 'plain.txt'), 'same text');
    const {context, page, dialogs} = await openPage([[src1, dst1], [src2, dst2]]);
    try {
      await page.click('#duplicate-shortcut-btn');
      await page.waitForSelector('#task-picker-modal:not([hidden]) .task-picker-duplicate-item');
      assert.equal(await page.$$eval('.task-picker-duplicate-item', (e) => e.length), 2);
      await page.click('.task-picker-duplicate-item:nth-child(2) .task-picker-side-btn[data-side="destination"]');
      await waitForLine(page, 'duplicate group(s).');
      assert.ok(await page.isHidden('#task-picker-modal'));
      const names = await page.$$eval('.duplicate-name', (n) => n.map((x) => x.textContent).sort());
      assert.deepEqual(names, [hostile, 'plain.txt'].sort());
      assert.equal(await page.$$eval('#duplicate-results img', (i) => i.length), 0);
      assert.match(await page.textContent('#duplicate-path'), /Scan complete - Duplicate files: 1/);

      // A group of task 1 arrives while task 2 is shown: it is not added.
      await page.evaluate(async () => {
        const {emit} = await import('./js/bridge.js');
        await emit('duplicate_scan_progress', {task_index: 0, category_id: 'image', message: 'other task',
          group: {id: 'g-other', size: 1, items: [{path: '/a', name: 'a'}, {path: '/b', name: 'b'}]}});
      });
      await page.waitForTimeout(300);
      assert.equal(await page.$eval('.duplicate-tab[data-category="image"] b', (b) => b.textContent), '0');
      assert.equal(await countLines(page, 'Clean Duplicate: other task'), 0);
      assert.deepEqual(dialogs, []);
    } finally {
      await context.close();
    }
  });

  test('20,000 groups fill the tabs while the scan runs, rows added and never rebuilt', async () => {
    const src = join(home, 'many/src');
    const dst = join(home, 'many/dst');
    mkdirSync(dst, {recursive: true});
    for (let d = 0; d < 100; d += 1) {
      const dir = join(src, `d${d}`);
      mkdirSync(dir, {recursive: true});
      for (let g = 0; g < 200; g += 1) {
        const body = `group ${d}-${g}`;
        writeFileSync(join(dir, `${g}-a.txt`), body);
        writeFileSync(join(dir, `${g}-b.txt`), body);
      }
    }
    const {context, page} = await openPage([[src, dst]]);
    try {
      await page.evaluate(() => {
        window.__dedupWatch = {added: 0, removedGroups: 0, seenWhileLoading: 0};
        const watch = () => {
          const results = document.getElementById('duplicate-results');
          if (!results) return false;
          new MutationObserver((records) => {
            const loading = !document.getElementById('duplicate-progress-wrap').hidden;
            for (const r of records) {
              for (const n of r.addedNodes) {
                if (n.classList?.contains('duplicate-group')) window.__dedupWatch.added += 1;
              }
              for (const n of r.removedNodes) {
                if (n.classList?.contains('duplicate-group') && loading) window.__dedupWatch.removedGroups += 1;
              }
            }
            if (loading) {
              const count = Number(document.querySelector('.duplicate-tab[data-category="others"] b')?.textContent ?? 0) +
                  Number(document.querySelector('.duplicate-tab[data-category="document"] b')?.textContent ?? 0);
              window.__dedupWatch.seenWhileLoading = Math.max(window.__dedupWatch.seenWhileLoading, count);
            }
          }).observe(results, {childList: true});
          return true;
        };
        const timer = setInterval(() => {
          if (watch()) clearInterval(timer);
        }, 0);
      });
      await page.click('#duplicate-shortcut-btn');
      await waitForLine(page, 'duplicate group(s).', 300000);
      await page.waitForFunction(() => document.querySelectorAll('.duplicate-group').length === 20000);
      const watch = await page.evaluate(() => window.__dedupWatch);
      assert.equal(watch.removedGroups, 0);
      assert.ok(watch.seenWhileLoading > 0, JSON.stringify(watch));
      assert.ok(watch.added >= 20000, JSON.stringify(watch));
      assert.ok((await consoleLines(page)).includes('Clean Duplicate: found 20000 duplicate group(s).'));
    } finally {
      await context.close();
    }
  });
});
