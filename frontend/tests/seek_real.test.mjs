// SEEK against the browser host of the real back-end, on real folders: browsing and compare,
// search, file operations (checked on the disk and in the Trash), selection, hostile names and the
// background passes. Runs when the program is built (KELVORANT_BIN names it); a part whose
// back-end command is not in that build is skipped with the command named. The fixtures live on
// /tmp (a file system with a working Trash), with HOME and XDG_DATA_HOME pointing into the test's
// own folder.
import {before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {
  existsSync, mkdirSync, readFileSync, readdirSync, renameSync, statSync, unlinkSync, utimesSync, writeFileSync,
} from 'node:fs';
import {dirname, join} from 'node:path';
import {available, onProgramPage, openProgramPage, programSuite, recordSearchEnds, searchAndWaitForTheEnd}
  from './real_program.mjs';

const HOSTILE = '<img src=x onerror=window.__x=1>.txt';
const ODD = 'what?#100%.txt';

function write(path, text, minutesAgo = 0) {
  mkdirSync(dirname(path), {recursive: true});
  writeFileSync(path, text);
  if (minutesAgo) {
    const when = new Date(Date.now() - minutesAgo * 60000);
    utimesSync(path, when, when);
  }
}

const listing = (dir) => (existsSync(dir) ? readdirSync(dir).sort() : []);

describe('SEEK on the real back-end', {skip: available ? false : 'KELVORANT_BIN not built'}, () => {
  // The Trash of the fixtures' file system is the home's: $XDG_DATA_HOME/Trash.
  const suite = programSuite('/tmp/kel-seek-', {env: (home) => ({XDG_DATA_HOME: join(home, 'data')})});

  const trashFiles = () => listing(join(suite.home, 'data', 'Trash', 'files'));
  const trashInfo = () => listing(join(suite.home, 'data', 'Trash', 'info'));

  const newTask = suite.newTask;

  async function openPage() {
    const page = await openProgramPage(suite.browser, suite.url, {
      contextOptions: {viewport: {width: 1000, height: 720}, acceptDownloads: true},
      setup: (p) => {
        p.on('dialog', (dialog) => (p.__dialogAnswer ? dialog.accept() : dialog.dismiss()));
        return recordSearchEnds(p);
      },
    });
    await page.waitForFunction(() => document.getElementById('analyzer-context-menu').dataset.popupLoaded === 'true');
    return page;
  }

  // Runs `body` on a fresh page, or skips naming the commands of `needed` that this build lacks.
  const onPage = (t, needed, body) => onProgramPage(t, openPage, needed, body);

  const lines = (page) => page.$$eval('.console-log-entry', (l) => l.map((x) => x.textContent));

  async function countLines(page, pattern) {
    return (await lines(page)).filter((l) => pattern.test(l)).length;
  }

  async function waitForLine(page, pattern, count = 1, timeout = 30000) {
    await page.waitForFunction(([source, flags, n]) => [...document.querySelectorAll('.console-log-entry')]
        .filter((l) => new RegExp(source, flags).test(l.textContent)).length >= n,
    [pattern.source, pattern.flags, count], {timeout});
  }

  async function openSeek(page, tasks) {
    for (let i = 1; i < tasks.length; i += 1) await page.click('.path-config-row:last-child .btn-add-row');
    for (const [i, task] of tasks.entries()) {
      await page.fill(`.path-config-row:nth-of-type(${i + 2}) .txt-source`, task.source);
      await page.fill(`.path-config-row:nth-of-type(${i + 2}) .txt-destination`, task.destination);
    }
    const before = await countLines(page, /^SRC DST Compare and RECOVERY success/);
    await page.click('#recovery-shortcut-btn');
    if (tasks.length === 1) await waitForLine(page, /^SRC DST Compare and RECOVERY success/, before + 1);
  }

  // Name -> {source, destination} cell texts and the row's class, from the panels.
  async function panelRows(page) {
    return page.evaluate(() => {
      const out = {};
      for (const [side, id] of [['source', 'analyzer-src-body'], ['destination', 'analyzer-dst-body']]) {
        for (const tr of document.querySelectorAll(`#${id} tr[data-index]`)) {
          const index = tr.dataset.index;
          out[index] ||= {};
          out[index][side] = [...tr.children].map((c) => c.textContent);
          out[index].cls = tr.className.split(' ').find((c) => c.startsWith('analyzer-row-'));
        }
      }
      return Object.values(out);
    });
  }

  async function rowIndex(page, name, side = 'source') {
    const body = side === 'source' ? 'analyzer-src-body' : 'analyzer-dst-body';
    return page.evaluate(([id, wanted]) => {
      const rows = [...document.querySelectorAll(`#${id} tr[data-index]`)];
      const other = id === 'analyzer-src-body' ? 'analyzer-dst-body' : 'analyzer-src-body';
      for (const tr of rows) {
        if (tr.querySelector('.analyzer-item-name')?.textContent === wanted) return Number(tr.dataset.index);
      }
      for (const tr of document.querySelectorAll(`#${other} tr[data-index]`)) {
        if (tr.querySelector('.analyzer-item-name')?.textContent === wanted) return Number(tr.dataset.index);
      }
      return null;
    }, [body, name]);
  }

  const rowSelector = (side, index) => `#${side === 'source' ? 'analyzer-src-body' : 'analyzer-dst-body'} ` +
      `tr[data-index="${index}"]`;

  async function clickRow(page, name, side, options = {}) {
    const index = await rowIndex(page, name, side);
    assert.notEqual(index, null, `row ${name}`);
    await page.click(rowSelector(side, index), options);
    return index;
  }

  async function menuAction(page, name, side, action) {
    const index = await rowIndex(page, name, side);
    await page.click(rowSelector(side, index), {button: 'right'});
    await page.click(`#analyzer-context-menu button[data-action="${action}"]`);
  }

  async function reloaded(page, action) {
    const before = await countLines(page, /^SRC DST Compare and RECOVERY success|^SEEK memory-cached/);
    await action();
    return before;
  }

  // Runs `action`, then waits until `command` has answered and its answer is on the console.
  async function answered(page, command, action) {
    const response = page.waitForResponse((r) => r.url().includes(`/ipc/${command}`));
    await action();
    const answer = await (await response).json();
    await page.waitForFunction((text) => [...document.querySelectorAll('.console-log-entry')]
        .some((l) => l.textContent === text), answer);
    return answer;
  }

  // The hits of the search this call starts: its answer is waited for, not a time, so a popup
  // still showing the last search's hits on a slow machine is never read as this one's.
  async function search(page, text) {
    // Every hit comes as an event before the stream's final one, so the list is whole once the
    // search has ended.
    await searchAndWaitForTheEnd(page, text);
    await page.waitForFunction(() => {
      const popup = document.getElementById('analyzer-search-popup');
      return !popup.hidden && !popup.classList.contains('searching') &&
          !popup.querySelector('.analyzer-search-skeleton');
    });
    return page.$$eval('#analyzer-search-popup .analyzer-search-item',
                       (l) => l.map((b) => b.dataset.key));
  }

  test('browse: one task opens straight on it, with compare classes, [Not Found] cells, totals and the dot',
       (t) => onPage(t, [], async (page) => {
    const task = newTask();
    write(join(task.source, 'new.txt'), 'only here');
    write(join(task.destination, 'gone.txt'), 'only there');
    write(join(task.source, 'same.txt'), 'same', 10);
    write(join(task.destination, 'same.txt'), 'same', 10);
    write(join(task.source, 'edit.txt'), 'longer text', 5);
    write(join(task.destination, 'edit.txt'), 'short', 30);
    write(join(task.source, 'Docs', 'a.txt'), 'a');
    // Every state the health dot passes through.
    await page.evaluate(() => {
      window.__dotStates = [];
      new MutationObserver(() => {
        const dot = document.querySelector('.analyzer-index-health-dot');
        const state = dot?.className.match(/is-(\w+)/)?.[1];
        if (state && window.__dotStates.at(-1) !== state) window.__dotStates.push(state);
      }).observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['class']});
    });
    await openSeek(page, [task]);
    assert.equal(await page.isVisible('#task-picker-modal'), false);
    const rows = await panelRows(page);
    const byName = Object.fromEntries(rows.map((r) => [r.source[0] === '[Not Found]' ? r.destination[0] : r.source[0], r]));
    assert.equal(byName['new.txt'].cls, 'analyzer-row-new');
    assert.deepEqual(byName['new.txt'].destination, ['[Not Found]', '[Not Found]', '']);
    assert.equal(byName['gone.txt'].cls, 'analyzer-row-missing');
    assert.equal(byName['same.txt'].cls, 'analyzer-row-match');
    assert.equal(byName['edit.txt'].cls, 'analyzer-row-changed');
    assert.equal(rows[0].source[0], 'Docs', 'folders first');
    assert.match(await page.textContent('#analyzer-src-status'), /^SRC: \d+ B$/);
    assert.match(await page.textContent('#analyzer-dst-status'), /^DST: 19 B$/);
    assert.match(await page.textContent('#analyzer-breadcrumb .is-current'), /^Task 1$/);
    await page.waitForFunction(() => /is-(ready|stale)/.test(
        document.querySelector('.analyzer-index-health-dot').className));
    const states = await page.evaluate(() => window.__dotStates);
    assert.equal(states[0], 'updating', states.join(','));
    assert.match(states.at(-1), /^(ready|stale)$/);
    assert.equal(await page.textContent('#analyzer-breadcrumb'), 'Task 1');
  }));

  test('browse: two quick navigations leave only the last folder\'s rows',
       (t) => onPage(t, [], async (page) => {
    const task = newTask();
    for (const folder of ['One', 'Two']) {
      for (let i = 0; i < 50; i += 1) write(join(task.source, folder, `${folder.toLowerCase()}-${i}.txt`), folder);
    }
    await openSeek(page, [task]);
    await page.dblclick(rowSelector('source', await rowIndex(page, 'One')));
    await page.click('#analyzer-breadcrumb [data-rel-path=""]');
    await page.waitForFunction(() => document.querySelector('#analyzer-breadcrumb .is-current')?.dataset.relPath === '');
    await page.waitForSelector(rowSelector('source', 1));
    await page.dblclick(rowSelector('source', await rowIndex(page, 'Two')));
    await page.waitForFunction(() => document.querySelectorAll('#analyzer-src-body tr[data-index]').length === 51);
    await page.waitForTimeout(500);
    const names = await page.$$eval('#analyzer-src-body tr[data-index] .analyzer-item-name',
                                    (l) => l.map((x) => x.textContent));
    assert.equal(names[0], '..');
    assert.ok(names.slice(1).every((n) => n.startsWith('two-')), names.join(','));
    assert.equal(await page.getAttribute('#analyzer-breadcrumb .is-current', 'data-rel-path'), 'Two');
  }));

  test('browse: a folder of 10,000 entries renders virtual rows, and more of them on scrolling',
       (t) => onPage(t, [], async (page) => {
    const task = newTask();
    const big = join(task.source, 'Big');
    mkdirSync(big);
    for (let i = 0; i < 10000; i += 1) writeFileSync(join(big, `f${String(i).padStart(5, '0')}.bin`), '');
    await openSeek(page, [task]);
    await page.dblclick(rowSelector('source', 0));
    await page.waitForSelector('#analyzer-src-body .analyzer-virtual-spacer', {timeout: 60000});
    const count = () => page.$$eval('#analyzer-src-body tr[data-index]', (l) => l.length);
    assert.ok((await count()) < 500);
    const first = await page.$$eval('#analyzer-src-body tr[data-index]',
                                    (l) => Math.max(...l.map((tr) => Number(tr.dataset.index))));
    await page.$eval('.analyzer-table-wrap[data-side="source"]', (w) => { w.scrollTop = 34 * 5000; });
    await page.waitForFunction((n) => [...document.querySelectorAll('#analyzer-src-body tr[data-index]')]
        .some((tr) => Number(tr.dataset.index) > n + 1000), first);
    assert.ok((await count()) < 500);
  }));

  test('search: one hit for an item on both sides, two for Report.pdf and report.pdf, folders hidden by Documents',
       (t) => onPage(t, [], async (page) => {
    const task = newTask();
    write(join(task.source, 'report.txt'), 'x');
    write(join(task.destination, 'report.txt'), 'x');
    write(join(task.source, 'Reports', 'Report.pdf'), 'A');
    write(join(task.source, 'Reports', 'report.pdf'), 'b');
    write(join(task.source, 'Reports', HOSTILE), 'h');
    await openSeek(page, [task]);
    const keys = await search(page, 'report');
    assert.equal(keys.filter((k) => k === 'report.txt').length, 1);
    assert.ok(keys.includes('Reports/Report.pdf') && keys.includes('Reports/report.pdf'), keys.join(','));
    assert.ok(keys.includes('Reports'));
    const both = await page.$eval('.analyzer-search-item[data-key="report.txt"]', (b) => b.textContent);
    assert.equal(both, 'report.txt/report.txt');
    await page.click('#analyzer-search-type .analyzer-search-dropdown-toggle');
    await page.click('#analyzer-search-type [data-value="document"]');
    await page.waitForTimeout(300);
    const documents = await search(page, 'report');
    assert.ok(!documents.includes('Reports'), documents.join(','));
    assert.ok(documents.includes('Reports/report.pdf'));
    const hostile = await search(page, 'onerror');
    assert.deepEqual(hostile, [`Reports/${HOSTILE}`]);
    assert.equal(await page.textContent('.analyzer-search-item .analyzer-search-name'), HOSTILE);
    assert.equal(await page.evaluate(() => window.__x), undefined);
  }));

  test('search: a deep match of a task never backed up; From This Backup searches the whole task',
       (t) => onPage(t, [], async (page) => {
    const task = newTask();
    write(join(task.source, 'a', 'b', 'c', 'd', 'needle-deep.txt'), 'n');
    write(join(task.source, 'Other', 'x.txt'), 'x');
    await openSeek(page, [task]);
    assert.deepEqual(await search(page, 'needle'), ['a/b/c/d/needle-deep.txt']);
    await page.fill('#analyzer-search-input', '');
    await page.dblclick(rowSelector('source', await rowIndex(page, 'Other')));
    await page.waitForFunction(() => document.querySelector('#analyzer-breadcrumb .is-current')?.dataset.relPath === 'Other');
    const inFolder = await search(page, 'needle');
    assert.deepEqual(inFolder, []);
    assert.equal(await page.textContent('#analyzer-search-popup'), 'No matching file or folder found.');
    await page.click('#analyzer-search-scope .analyzer-search-dropdown-toggle');
    await page.click('#analyzer-search-scope [data-value="backup"]');
    await page.waitForTimeout(300);
    assert.deepEqual(await search(page, 'needle'), ['a/b/c/d/needle-deep.txt']);
    // Going to the hit opens its folder and selects it.
    await page.click('.analyzer-search-item[data-key="a/b/c/d/needle-deep.txt"]');
    await page.waitForFunction(() => document.querySelector('#analyzer-breadcrumb .is-current')?.dataset.relPath === 'a/b/c/d');
    await page.waitForSelector('#analyzer-src-body tr.selected.active-side');
  }));

  test('search: Escape clears the search without a cancel; an outside click sends one',
       (t) => onPage(t, [], async (page) => {
    const task = newTask();
    write(join(task.source, 'alpha.txt'), 'a');
    await openSeek(page, [task]);
    assert.deepEqual(await search(page, 'alpha'), ['alpha.txt']);
    const cancels = [];
    page.on('request', (request) => {
      if (request.url().includes('/ipc/cancel_analyzer_search')) cancels.push(request.postData());
    });
    await page.keyboard.press('Escape');
    await page.waitForTimeout(300);
    assert.equal(await page.inputValue('#analyzer-search-input'), '');
    assert.equal(await page.isVisible('#analyzer-search-popup'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'analyzer-search-input');
    assert.deepEqual(cancels, []);
    assert.equal(await page.isVisible('#seek-full-modal'), true, 'the page stays open');
    await search(page, 'alpha');
    await page.mouse.click(500, 650);
    await page.waitForFunction(() => document.getElementById('analyzer-search-popup').hidden);
    await page.waitForTimeout(200);
    assert.ok(cancels.length >= 1);
  }));

  test('selection: Left and Right move to the nearest present row, Up and Down along the side',
       (t) => onPage(t, [], async (page) => {
    const task = newTask();
    for (const name of ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'e.txt']) write(join(task.source, name), name);
    for (const name of ['a.txt', 'e.txt']) write(join(task.destination, name), name);
    await openSeek(page, [task]);
    const selected = () => page.$eval('tr.selected.active-side', (tr) => [tr.dataset.side, Number(tr.dataset.index)]);
    // With nothing selected the first present row of the Source panel is taken.
    await page.click('.analyzer-nav-row');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selected(), ['source', 0]);
    await clickRow(page, 'c.txt', 'source');
    // Two away on both sides: the later position wins.
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await selected(), ['destination', 4]);
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selected(), ['destination', 4]);
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await selected(), ['destination', 0]);
    await page.keyboard.press('ArrowLeft');
    assert.deepEqual(await selected(), ['source', 0]);
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selected(), ['source', 1]);
  }));

  test('drag: two rows carry two lines of paths and their file URIs, every segment encoded',
       (t) => onPage(t, [], async (page) => {
    const task = newTask();
    write(join(task.source, ODD), 'odd');
    write(join(task.source, 'plain.txt'), 'plain');
    await openSeek(page, [task]);
    const first = await clickRow(page, ODD, 'source');
    await clickRow(page, 'plain.txt', 'source', {modifiers: ['Control']});
    const data = await page.evaluate((selector) => {
      const transfer = new DataTransfer();
      const row = document.querySelector(selector);
      row.dispatchEvent(new DragEvent('dragstart', {dataTransfer: transfer, bubbles: true, cancelable: true}));
      return {text: transfer.getData('text/plain'), uris: transfer.getData('text/uri-list')};
    }, rowSelector('source', first));
    const texts = data.text.split('\n');
    assert.deepEqual(texts.sort(), [join(task.source, ODD), join(task.source, 'plain.txt')].sort());
    const uris = data.uris.split('\n');
    assert.equal(uris.length, 2);
    const odd = uris.find((u) => u.includes('what'));
    assert.ok(odd.endsWith('/what%3F%23100%25.txt'), odd);
    assert.equal(decodeURIComponent(new URL(odd).pathname), join(task.source, ODD));
  }));

  test('actions: copy to Destination makes the row MATCH and keeps a version of the replaced file',
       (t) => onPage(t, ['analyzer_copy_to_destination'], async (page) => {
    const task = newTask();
    write(join(task.source, 'doc.txt'), 'new text', 1);
    write(join(task.destination, 'doc.txt'), 'old', 90);
    // Two versions kept: the replaced file stays beside the new one.
    while (Number(await page.inputValue('#file-version-number')) > 2) await page.click('#version-dec');
    assert.equal(await page.inputValue('#file-version-number'), '2');
    await openSeek(page, [task]);
    const before = await reloaded(page, () => menuAction(page, 'doc.txt', 'source', 'copy-to-destination'));
    await waitForLine(page, /^SRC DST Compare and RECOVERY success|^SEEK memory-cached/, before + 1);
    await page.waitForFunction(() => [...document.querySelectorAll('#analyzer-src-body tr[data-index]')]
        .some((tr) => tr.querySelector('.analyzer-item-name')?.textContent === 'doc.txt' &&
                      tr.classList.contains('analyzer-row-match')));
    assert.equal(readFileSync(join(task.destination, 'doc.txt'), 'utf8'), 'new text');
    const versions = listing(task.destination).filter((n) => /^doc_\d{4}\.\d{2}\.\d{2}_\d{2}\.\d{2}\.\d{2}\.txt$/.test(n));
    assert.equal(versions.length, 1, listing(task.destination).join(','));
    assert.equal(readFileSync(join(task.destination, versions[0]), 'utf8'), 'old');
  }));

  test('actions: a Shift range copied to Source sends only the names present, and keeps both of a pair',
       (t) => onPage(t, ['analyzer_copy_to_source'], async (page) => {
    const task = newTask();
    write(join(task.destination, 'a.txt'), 'A');
    write(join(task.source, 'b.txt'), 'B');
    write(join(task.destination, 'c.txt'), 'C');
    write(join(task.source, 'x.txt'), 'source x', 5);
    write(join(task.destination, 'x.txt'), 'destination x', 50);
    await openSeek(page, [task]);
    const requests = [];
    page.on('request', (r) => {
      if (r.url().includes('/ipc/analyzer_copy_to_source')) requests.push(JSON.parse(r.postData()));
    });
    await clickRow(page, 'a.txt', 'destination');
    await clickRow(page, 'c.txt', 'destination', {modifiers: ['Shift']});
    await menuAction(page, 'c.txt', 'destination', 'copy-to-source');
    await waitForLine(page, /^SRC DST Compare and RECOVERY success/, 2);
    assert.deepEqual(requests[0].request.names, ['a.txt', 'c.txt']);
    assert.deepEqual(listing(task.source), ['a.txt', 'b.txt', 'c.txt', 'x.txt']);
    await menuAction(page, 'x.txt', 'destination', 'copy-to-source');
    await waitForLine(page, /^SRC DST Compare and RECOVERY success/, 3);
    assert.deepEqual(listing(task.source), ['a.txt', 'b.txt', 'c.txt', 'x (1).txt', 'x.txt']);
    assert.equal(readFileSync(join(task.source, 'x (1).txt'), 'utf8'), 'destination x');
    assert.equal(readFileSync(join(task.source, 'x.txt'), 'utf8'), 'source x');
  }));

  test('actions: DELETE asks first; Escape keeps the file, Enter moves it to the Trash with its .trashinfo',
       (t) => onPage(t, ['analyzer_delete'], async (page) => {
    const task = newTask();
    write(join(task.source, HOSTILE), 'doomed');
    write(join(task.source, 'keep.txt'), 'keep');
    await openSeek(page, [task]);
    await menuAction(page, HOSTILE, 'source', 'delete');
    await page.waitForSelector('#duplicate-confirm-modal:not([hidden])');
    assert.equal(await page.textContent('#duplicate-confirm-message'), `Move "${HOSTILE}" from SRC to Trash?`);
    await page.waitForFunction(() => document.activeElement?.id === 'duplicate-confirm-ok');
    await page.keyboard.press('Escape');
    await page.waitForTimeout(700);
    assert.ok(existsSync(join(task.source, HOSTILE)));
    assert.equal(await page.isVisible('#seek-full-modal'), true);
    await menuAction(page, HOSTILE, 'source', 'delete');
    await page.waitForSelector('#duplicate-confirm-modal:not([hidden])');
    await page.waitForFunction(() => document.activeElement?.id === 'duplicate-confirm-ok');
    await page.keyboard.press('Enter');
    await waitForLine(page, /^SRC DST Compare and RECOVERY success: 1 item/);
    assert.ok(!existsSync(join(task.source, HOSTILE)));
    assert.ok(trashFiles().includes(HOSTILE), trashFiles().join(','));
    assert.ok(trashInfo().includes(`${HOSTILE}.trashinfo`));
    const info = readFileSync(join(suite.home, 'data', 'Trash', 'info', `${HOSTILE}.trashinfo`), 'utf8');
    assert.match(info, /^\[Trash Info\]\nPath=/);
    assert.equal(await page.evaluate(() => window.__x), undefined);
  }));

  test('actions: DELETE of a file another one replaced since the listing is refused in plain words and nothing moves',
       (t) => onPage(t, ['analyzer_delete'], async (page) => {
    const task = newTask();
    const listed = join(task.source, 'swapped.txt');
    write(listed, 'as listed');
    await openSeek(page, [task]);
    // Same name, same size and time, another file.
    const {mtime} = statSync(listed);
    write(join(task.source, 'swapped.new'), 'newer one');
    utimesSync(join(task.source, 'swapped.new'), mtime, mtime);
    renameSync(join(task.source, 'swapped.new'), listed);
    await menuAction(page, 'swapped.txt', 'source', 'delete');
    await page.waitForSelector('#duplicate-confirm-modal:not([hidden])');
    await page.click('#duplicate-confirm-ok');
    await page.waitForSelector('#analyzer-refusal:not([hidden])');
    assert.equal(await page.textContent('#analyzer-refusal'),
                 `Delete refused: ${listed}: the item changed since it was listed; left as it is`);
    assert.equal(await page.isVisible('#analyzer-refusal'), true);
    assert.equal(readFileSync(listed, 'utf8'), 'newer one');
    assert.ok(!trashFiles().includes('swapped.txt'), trashFiles().join(','));
  }));

  test('actions: DELETE from a search hit whose file another one replaced since the search is refused in plain words',
       (t) => onPage(t, ['analyzer_delete'], async (page) => {
    const task = newTask();
    const found = join(task.source, 'hit-swapped.txt');
    write(found, 'as found');
    await openSeek(page, [task]);
    assert.deepEqual(await search(page, 'hit-swapped'), ['hit-swapped.txt']);
    const {mtime} = statSync(found);
    write(join(task.source, 'hit-swapped.new'), 'newer one');
    utimesSync(join(task.source, 'hit-swapped.new'), mtime, mtime);
    renameSync(join(task.source, 'hit-swapped.new'), found);
    await page.click('.analyzer-search-item[data-key="hit-swapped.txt"]', {button: 'right'});
    await page.click('#analyzer-context-menu button[data-action="delete"]');
    await page.waitForSelector('#duplicate-confirm-modal:not([hidden])');
    await page.click('#duplicate-confirm-ok');
    await page.waitForSelector('#analyzer-refusal:not([hidden])');
    assert.equal(await page.textContent('#analyzer-refusal'),
                 `Delete refused: ${found}: the item changed since it was listed; left as it is`);
    assert.equal(readFileSync(found, 'utf8'), 'newer one');
    assert.ok(!trashFiles().includes('hit-swapped.txt'), trashFiles().join(','));
  }));

  test('actions: DELETE of a name that is not UTF-8 moves that file, not the one named like it is shown',
       (t) => onPage(t, ['analyzer_delete'], async (page) => {
    const task = newTask();
    const raw = Buffer.concat([Buffer.from(join(task.source, 'odd')), Buffer.from([0xff]), Buffer.from('.txt')]);
    writeFileSync(raw, 'not utf-8');
    const lookalike = join(task.source, 'odd\ufffd.txt');
    write(lookalike, 'a real name');
    await openSeek(page, [task]);
    const rows = await page.$$eval('#analyzer-src-body tr', (r) => r.map((x) => x.textContent));
    assert.equal(rows.filter((r) => r.includes('odd\ufffd.txt')).length, 2, rows.join('|'));
    // The first row of the two, whichever file it stands for, goes; the other stays.
    const index = await page.$$eval('#analyzer-src-body tr', (r) => r.findIndex((x) => x.textContent.includes('odd\ufffd.txt')));
    await page.click(`#analyzer-src-body tr:nth-child(${index + 1})`, {button: 'right'});
    await page.click('#analyzer-context-menu button[data-action="delete"]');
    await page.waitForSelector('#duplicate-confirm-modal:not([hidden])');
    await page.click('#duplicate-confirm-ok');
    await waitForLine(page, /^Analyzer delete success: 1 item/);
    assert.equal([existsSync(raw), existsSync(lookalike)].filter(Boolean).length, 1);
    assert.equal(await page.isVisible('#analyzer-refusal'), false);
  }));

  test('actions: mirror dismissed changes nothing; accepted, the other tree equals the truth and its extras are in the Trash',
       (t) => onPage(t, ['analyzer_mirror_folder'], async (page) => {
    const task = newTask();
    write(join(task.source, 'Set', 'one.txt'), 'one');
    write(join(task.source, 'Set', 'sub', 'two.txt'), 'two');
    write(join(task.destination, 'Set', 'extra-mirror.txt'), 'extra');
    await openSeek(page, [task]);
    page.__dialogAnswer = false;
    await clickRow(page, 'Set', 'source');
    await menuAction(page, 'Set', 'source', 'mirror');
    await page.waitForTimeout(500);
    assert.deepEqual(listing(join(task.destination, 'Set')), ['extra-mirror.txt']);
    page.__dialogAnswer = true;
    await answered(page, 'analyzer_mirror_folder', () => menuAction(page, 'Set', 'source', 'mirror'));
    assert.deepEqual(listing(join(task.destination, 'Set')), ['one.txt', 'sub']);
    assert.equal(readFileSync(join(task.destination, 'Set', 'sub', 'two.txt'), 'utf8'), 'two');
    assert.ok(trashFiles().includes('extra-mirror.txt'), trashFiles().join(','));
  }));

  test('actions: mirror of an emptied truth folder writes an error line and trashes nothing',
       (t) => onPage(t, ['analyzer_mirror_folder'], async (page) => {
    const task = newTask();
    mkdirSync(join(task.source, 'Empty'));
    write(join(task.destination, 'Empty', 'precious-kept.txt'), 'kept');
    await openSeek(page, [task]);
    page.__dialogAnswer = true;
    await menuAction(page, 'Empty', 'source', 'mirror');
    await waitForLine(page, /^Analyzer mirror error: /);
    assert.ok((await lines(page)).includes(
        'Analyzer mirror error: Source of truth folder is empty; nothing was changed.'));
    assert.deepEqual(listing(join(task.destination, 'Empty')), ['precious-kept.txt']);
    assert.ok(!trashFiles().includes('precious-kept.txt'));
  }));

  test('actions: sync completes both sides and deletes nothing',
       (t) => onPage(t, ['analyzer_sync_folder'], async (page) => {
    const task = newTask();
    write(join(task.source, 'Both', 'left.txt'), 'L');
    write(join(task.destination, 'Both', 'right.txt'), 'R');
    await openSeek(page, [task]);
    page.__dialogAnswer = true;
    await answered(page, 'analyzer_sync_folder', () => menuAction(page, 'Both', 'source', 'sync'));
    assert.deepEqual(listing(join(task.source, 'Both')), ['left.txt', 'right.txt']);
    assert.deepEqual(listing(join(task.destination, 'Both')), ['left.txt', 'right.txt']);
    assert.equal(readFileSync(join(task.source, 'Both', 'right.txt'), 'utf8'), 'R');
    assert.ok(!trashFiles().some((n) => n === 'left.txt' || n === 'right.txt'), trashFiles().join(','));
  }));

  test('actions: Save As downloads the file in the tab that asked',
       (t) => onPage(t, ['analyzer_save_as'], async (page) => {
    const task = newTask();
    write(join(task.source, 'save-me.txt'), 'saved bytes \u00e9');
    await openSeek(page, [task]);
    const download = page.waitForEvent('download', {timeout: 30000}).catch(() => null);
    await menuAction(page, 'save-me.txt', 'source', 'save-as');
    // A build whose browser host still refuses the save dialog offers no download yet.
    const refused = waitForLine(page, /^Analyzer Save As error: Save dialogs are not available/, 1, 30000)
        .then(() => 'refused', () => null);
    const outcome = await Promise.race([download, refused]);
    if (outcome === 'refused') {
      t.skip('this build\'s browser host offers no Save As download yet');
      return;
    }
    assert.ok(outcome, 'neither a download nor an answer came');
    const file = await outcome.path();
    assert.equal(readFileSync(file, 'utf8'), 'saved bytes \u00e9');
  }));

  test('background: a pass verifies the folder, drops a file deleted outside, and the folder returns from memory',
       (t) => onPage(t, ['refresh_analyzer_background_index'], async (page) => {
    const task = newTask();
    write(join(task.source, 'Sub', 'inner.txt'), 'i');
    write(join(task.source, 'victim-file.txt'), 'v');
    write(join(task.destination, 'victim-file.txt'), 'v');
    await openSeek(page, [task]);
    await waitForLine(page, /^SEEK background index verified in \d+ ms\.$/, 1, 60000);
    assert.deepEqual(await search(page, 'victim'), ['victim-file.txt']);
    unlinkSync(join(task.source, 'victim-file.txt'));
    unlinkSync(join(task.destination, 'victim-file.txt'));
    // Another folder and back: a new pass runs for the root.
    await page.mouse.click(500, 650);
    await page.dblclick(rowSelector('source', await rowIndex(page, 'Sub')));
    await waitForLine(page, /^SEEK background index verified in/, 2, 60000);
    await page.click('#analyzer-breadcrumb [data-rel-path=""]');
    await waitForLine(page, /^SEEK memory-cached folder displayed in \d+ ms\.$/);
    await page.fill('#analyzer-search-input', 'victim');
    await waitForLine(page, /^SEEK background index verified in/, 3, 60000);
    await page.waitForFunction(() => ![...document.querySelectorAll('#analyzer-src-body .analyzer-item-name')]
        .some((n) => n.textContent === 'victim-file.txt'), null, {timeout: 30000});
    await page.waitForFunction(() => !document.querySelector('.analyzer-search-item[data-key="victim-file.txt"]'),
                               null, {timeout: 30000});
  }));

  test('background: a task never backed up is searched by walking; a backup makes the index ready, clear_index stale again',
       (t) => onPage(t, ['refresh_analyzer_background_index', 'start_backup'], async (page) => {
    const task = newTask();
    write(join(task.source, 'f.txt'), 'f');
    write(join(task.destination, 'f.txt'), 'f');
    await openSeek(page, [task]);
    await waitForLine(page, /^SEEK background index verified in/, 1, 60000);
    const dot = async (state) => {
      try {
        await page.waitForFunction((s) => document.querySelector('.analyzer-index-health-dot')?.classList.contains(`is-${s}`),
                                   state, {timeout: 60000});
      } catch (error) {
        const shown = await page.$eval('.analyzer-index-health-dot', (d) => `${d.className} "${d.title}"`)
            .catch(() => 'no dot');
        throw new Error(`the index dot never showed ${state}: it shows ${shown}; the console ends with ` +
                        (await lines(page)).slice(-8).join(' | '));
      }
    };
    // The background pass does not build the index whole: the dot says how searching works.
    await dot('stale');
    assert.equal(await page.getAttribute('.analyzer-index-health-dot', 'title'),
                 'Not indexed yet: searching by walking the folders.');
    const reopen = async () => {
      await page.click('#close-btn');
      await page.waitForFunction(() => document.getElementById('seek-full-modal').hidden);
      await page.click('#recovery-shortcut-btn');
    };
    // A backup builds both sides' indexes whole.
    await page.click('#close-btn');
    await page.waitForFunction(() => document.getElementById('seek-full-modal').hidden);
    await page.evaluate(() => { document.getElementById('backup-result-orbs').hidden = true; });
    await page.click('#btn-start-backup');
    await page.waitForFunction(() => !document.getElementById('backup-result-orbs').hidden, null, {timeout: 120000});
    await page.waitForFunction(() => !document.getElementById('btn-start-backup').classList.contains('is-running'),
                               null, {timeout: 60000});
    await page.click('#recovery-shortcut-btn');
    await dot('ready');
    await page.evaluate(async () => {
      const {invoke} = await import('./js/bridge.js');
      const source = document.querySelector('.path-config-row .txt-source').value;
      const destination = document.querySelector('.path-config-row .txt-destination').value;
      await invoke('clear_index', {config: {backupPaths: [{source, destination, enabled: true}]}});
    });
    // Opened again, the task's health check sees the cleared index.
    await reopen();
    await dot('stale');
  }));

  test('closing: Escape on the task picker closes the page behind; the close button closes a page and does not quit',
       (t) => onPage(t, [], async (page) => {
    const first = newTask();
    const second = newTask();
    await openSeek(page, [first, second]);
    await page.waitForSelector('#task-picker-modal:not([hidden]) .task-picker-item');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('seek-full-modal').hidden);
    await page.click('#recovery-shortcut-btn');
    await page.click('.task-picker-item >> nth=1');
    await waitForLine(page, /^SRC DST Compare and RECOVERY success/);
    assert.match(await page.textContent('#analyzer-breadcrumb'), /Task 2/);
    await page.click('#close-btn');
    await page.waitForFunction(() => document.getElementById('seek-full-modal').hidden);
    await page.waitForTimeout(500);
    assert.equal(suite.program.child.exitCode, null, 'the program still runs');
    assert.ok(!(await lines(page)).some((l) => l.startsWith('[Window] about to quit_app')));
  }));
});
