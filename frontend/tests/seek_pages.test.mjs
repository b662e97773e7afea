// The popup fragments, the full pages' opening and closing, the confirm dialog and the SEEK list,
// against recorded answers.
import {after, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {closeShared, defaultCommandTable, PageSession} from './harness.mjs';

after(closeShared);

const TWO_TASKS = {backup_paths: [{source: '/src/a', destination: '/dst/a', enabled: true},
                                  {source: '/src/<b>', destination: '/dst/b', enabled: true},
                                  {source: '/only/source', destination: '', enabled: true}]};
const ONE_TASK = {backup_paths: [{source: '/src/a', destination: '/dst/a', enabled: true}]};

function row(name, fields) {
  return {name, item_type: 'FILE', status: 'NEW', source_exists: false, destination_exists: false,
          source_size: 0, destination_size: 0, source_size_known: true, destination_size_known: true,
          source_modified_minute: 0, destination_modified_minute: 0, source_percent: 0, destination_percent: 0,
          ...fields};
}

function sideAnswer(side, rows, total) {
  return {source: '/src/a', destination: '/dst/a', task_index: 0, current_rel_path: '',
          source_total: side === 'source' ? total : 0, destination_total: side === 'destination' ? total : 0, rows};
}

async function open(profile, extra = {}) {
  const table = {...defaultCommandTable(), load_profile: {result: profile},
                 analyzer_index_health: {result: {status: 'ready', detail: 'Index ready.'}},
                 benchmark_seek_read_speed: {error: 'Command benchmark_seek_read_speed not found'},
                 cancel_analyzer_search: {result: null}, ...extra};
  const s = await PageSession.open({table});
  await s.waitUntilStarted();
  await s.page.waitForFunction(() => document.getElementById('analyzer-context-menu').dataset.popupLoaded === 'true');
  return s;
}

describe('popup fragments and full pages', () => {
  test('the fragments fill their placeholders once, keeping the placeholders hidden', async () => {
    const s = await open(null);
    const loaded = await s.page.$$eval('[data-popup-loaded="true"]', (l) => l.map((e) => e.id).sort());
    assert.deepEqual(loaded, ['analyzer-context-menu', 'destination-picker-modal', 'duplicate-confirm-modal',
                              'image-finder-modal', 'task-picker-modal']);
    assert.deepEqual(await s.page.$eval('#image-finder-modal', (e) => [e.className, e.hidden]),
                     ['modal-backdrop image-finder-backdrop', true]);
    assert.equal(await s.page.$$eval('#image-finder-modal #image-finder-results', (l) => l.length), 1);
    assert.equal(await s.page.$eval('#task-picker-modal', (e) => e.className), 'modal-backdrop');
    assert.deepEqual(s.consoleErrors, []);
    await s.close();
  });

  test('two tasks open the picker; Escape on it closes the page behind, the task with only a source is not offered',
       async () => {
    const s = await open(TWO_TASKS);
    await s.page.click('#recovery-shortcut-btn');
    await s.page.waitForSelector('#task-picker-modal:not([hidden]) .task-picker-item');
    const entries = await s.page.$$eval('.task-picker-item', (l) => l.map((e) => e.textContent));
    assert.deepEqual(entries, ['1Source: /src/aDestination: /dst/a', '2Source: /src/<b>Destination: /dst/b']);
    assert.equal(await s.page.isVisible('#seek-full-modal'), true);
    await s.page.keyboard.press('Escape');
    await s.page.waitForFunction(() => document.getElementById('seek-full-modal').hidden);
    assert.equal(await s.page.$eval('#seek-full-modal', (e) => e.childElementCount), 0);
    assert.equal(await s.page.isVisible('#task-picker-modal'), false);
    assert.equal((await s.calls('quit_app')).length, 0);
    await s.close();
  });

  test('the close button with a page open closes the page and never quits; a second press quits', async () => {
    const s = await open(ONE_TASK, {analyze_space_indexed: {result: sideAnswer('source', [], 0)}});
    await s.page.click('#recovery-shortcut-btn');
    await s.page.waitForSelector('#analyzer-modal:not([hidden])');
    await s.page.click('#close-btn');
    await s.page.waitForFunction(() => document.getElementById('seek-full-modal').hidden);
    await s.page.waitForTimeout(300);
    assert.equal((await s.calls('quit_app')).length, 0);
    await s.page.click('#close-btn');
    await s.waitForCall('quit_app');
    await s.close();
  });

  test('a short Escape closes nothing; holding it closes the page', async () => {
    const s = await open(ONE_TASK, {analyze_space_indexed: {result: sideAnswer('source', [], 0)}});
    await s.page.click('#recovery-shortcut-btn');
    await s.page.waitForSelector('#analyzer-modal:not([hidden])');
    await s.page.keyboard.press('Escape');
    await s.page.waitForTimeout(700);
    assert.equal(await s.page.isVisible('#seek-full-modal'), true);
    await s.page.keyboard.down('Escape');
    await s.page.waitForFunction(() => document.getElementById('seek-full-modal').hidden);
    await s.page.keyboard.up('Escape');
    assert.equal((await s.calls('quit_app')).length, 0);
    await s.close();
  });

  test('without a valid task the page closes with its console line', async () => {
    const s = await open({backup_paths: [{source: '/src', destination: '', enabled: true}]});
    await s.page.click('#recovery-shortcut-btn');
    await s.waitForConsoleLine('Analyzer error: Add at least one valid Source/Destination task first.');
    assert.equal(await s.page.$eval('#seek-full-modal', (e) => e.hidden), true);
    await s.close();
  });

  test('the confirm dialog answers false on Escape and true on Enter; after another key only the buttons answer',
       async () => {
    const hostile = '<img src=x onerror=window.__x=1>.txt';
    const rows = [row(hostile, {source_exists: true, source_size: 5})];
    const s = await open(ONE_TASK, {
      analyze_space_indexed: {result: sideAnswer('source', rows, 5)},
      analyzer_delete: {result: 'Moved 1 item(s) to Trash.'},
    });
    await s.page.click('#recovery-shortcut-btn');
    const cell = '#analyzer-src-body tr[data-index="0"] .analyzer-item-name';
    await s.page.waitForSelector(cell);
    assert.equal(await s.page.textContent(cell), hostile);
    const askDelete = async () => {
      await s.page.click(cell, {button: 'right'});
      await s.page.click('#analyzer-context-menu button[data-action="delete"]');
      await s.page.waitForSelector('#duplicate-confirm-modal:not([hidden])');
      await s.page.waitForFunction(() => document.activeElement?.id === 'duplicate-confirm-ok');
    };
    await askDelete();
    assert.equal(await s.page.textContent('#duplicate-confirm-message'), `Move "${hostile}" from SRC to Trash?`);
    await s.page.keyboard.press('Escape');
    await s.page.waitForFunction(() => document.getElementById('duplicate-confirm-modal').hidden);
    await s.page.waitForTimeout(700);
    assert.equal((await s.calls('analyzer_delete')).length, 0);
    assert.equal(await s.page.isVisible('#seek-full-modal'), true, 'the Escape answered the dialog only');

    await askDelete();
    await s.page.keyboard.press('a');
    await s.page.keyboard.press('Escape');
    await s.page.waitForTimeout(150);
    assert.equal(await s.page.isVisible('#duplicate-confirm-modal'), true);
    await s.page.click('#duplicate-confirm-cancel');
    await s.page.waitForTimeout(150);
    assert.equal((await s.calls('analyzer_delete')).length, 0);

    await askDelete();
    await s.page.keyboard.press('Enter');
    const [call] = await s.waitForCall('analyzer_delete');
    assert.deepEqual({...call.args.request, config: undefined},
                     {config: undefined, taskIndex: 0, relPath: '', side: 'source', names: [hostile]});
    await s.waitForConsoleLine('Analyzer delete: requesting delete of 1 item(s) from SRC...');
    assert.equal(await s.page.evaluate(() => window.__x), undefined);
    await s.close();
  });
});

function folderAnswer(relPath, rows) {
  return {result: {source: '/src/a', destination: '/dst/a', task_index: 0, current_rel_path: relPath,
                   source_total: 10, destination_total: 10, rows}};
}

describe('the SEEK list against recorded answers', () => {
  test('mirror of folder C shown inside A/B asks first and sends A/B/C', async () => {
    const dir = (name) => row(name, {item_type: 'DIR', status: 'FOLDER', source_exists: true, destination_exists: true,
                                     source_size_known: false, destination_size_known: false});
    const s = await open(ONE_TASK, {
      // By folder: the background pass asks for the shown folder again whenever the page is idle.
      analyze_space_indexed: {keyedBy: 'request.relPath', answers: {'': folderAnswer('', [dir('A')]),
                                                                    'A': folderAnswer('A', [dir('B')]),
                                                                    'A/B': folderAnswer('A/B', [dir('C')])}},
      analyzer_mirror_folder: {result: 'Mirror completed: 0 copied, 0 moved to Trash.'},
    });
    const dialogs = [];
    s.page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.accept();
    });
    await s.page.click('#recovery-shortcut-btn');
    for (const name of ['A', 'B']) {
      await s.page.waitForFunction((n) => document.querySelector('#analyzer-src-body tr[data-index="0"] .analyzer-item-name')
          ?.textContent === n, name);
      await s.page.dblclick('#analyzer-src-body tr[data-index="0"]');
    }
    await s.page.waitForFunction(() => document.querySelector('#analyzer-src-body tr[data-index="0"] .analyzer-item-name')
        ?.textContent === 'C');
    const crumbs = await s.page.$$eval('#analyzer-breadcrumb [data-rel-path]', (l) => l.map((b) => b.dataset.relPath));
    assert.deepEqual(crumbs, ['', 'A', 'A/B']);
    await s.page.click('#analyzer-src-body tr[data-index="0"]', {button: 'right'});
    await s.page.click('#analyzer-context-menu button[data-action="mirror"]');
    const [call] = await s.waitForCall('analyzer_mirror_folder');
    assert.deepEqual([call.args.request.relPath, call.args.request.side, call.args.request.mode], ['A/B/C', 'source', 'mirror']);
    assert.equal(dialogs[0], 'Mirror SRC will make DST folder exactly match SRC. Extra files in DST will be moved to Trash.\n\n' +
                 'Folder: C\nAre you sure?');
    await s.waitForConsoleLine('Mirror completed: 0 copied, 0 moved to Trash.');
    await s.close();
  });

  test('hiding the Source panel labels the root crumb DST, keeps the DST panel, and is stored', async () => {
    const s = await open(ONE_TASK, {analyze_space_indexed: folderAnswer('', [row('x.txt', {source_exists: true})])});
    await s.page.click('#recovery-shortcut-btn');
    await s.page.waitForSelector('#analyzer-src-body tr[data-index="0"]');
    assert.equal(await s.page.isVisible('.analyzer-view-btn[data-view-mode="thumbnail"]'), true);
    await s.page.click('#analyzer-toggle-src');
    assert.equal(await s.page.textContent('#analyzer-breadcrumb [data-rel-path=""]'), 'Task 1 DST');
    assert.equal(await s.page.isDisabled('#analyzer-toggle-dst'), true);
    assert.equal(await s.page.isVisible('.analyzer-table-wrap[data-side="source"]'), false);
    assert.equal(await s.page.evaluate(() => localStorage.getItem('kelVorantAnalyzerHiddenPanels')), '["source"]');
    await s.page.click('#analyzer-toggle-src');
    assert.equal(await s.page.textContent('#analyzer-breadcrumb [data-rel-path=""]'), 'Task 1');
    assert.equal(await s.page.isDisabled('#analyzer-toggle-dst'), false);
    await s.close();
  });

  test('search: stream events of an older request are dropped; hits are told apart by their exact path', async () => {
    const s = await open(ONE_TASK, {
      analyze_space_indexed: folderAnswer('', [row('Report.pdf', {source_exists: true, destination_exists: true,
                                                                  status: 'MATCH'})]),
      analyzer_search: {result: [{name: 'Report.pdf', rel_path: 'Report.pdf', parent_rel_path: '', item_type: 'FILE',
                                  source_exists: true, source_path: '/src/a/Report.pdf', search_score: 100}]},
    });
    await s.page.click('#recovery-shortcut-btn');
    await s.page.waitForSelector('#analyzer-src-body tr[data-index="0"]');
    await s.page.fill('#analyzer-search-input', 'report');
    const [call] = await s.waitForCall('analyzer_search');
    const requestId = call.args.request.requestId;
    assert.deepEqual({...call.args.request, config: undefined},
                     {config: undefined, taskIndex: 0, requestId, relPath: '', query: 'report', fileTypeFilter: 'all',
                      limit: 80});
    await s.page.waitForSelector('.analyzer-search-item[data-key="Report.pdf"]');
    await s.emit('analyzer_search_result', {requestId: requestId - 1, item: {name: 'old.pdf', rel_path: 'old.pdf'},
                                            done: false});
    await s.emit('analyzer_search_result', {requestId, item: {name: 'report.pdf', rel_path: 'Sub/report.pdf',
                                                              parent_rel_path: 'Sub', destination_exists: true},
                                            done: false});
    await s.emit('analyzer_search_result', {requestId, item: null, done: true, totalMatches: 2, hasMore: false});
    await s.page.waitForSelector('.analyzer-search-item[data-key="Sub/report.pdf"]');
    const keys = await s.page.$$eval('.analyzer-search-item', (l) => l.map((b) => b.dataset.key));
    // The hit on screen comes first, once, with the paths of both answers.
    assert.deepEqual(keys, ['Report.pdf', 'Sub/report.pdf']);
    assert.equal(await s.page.textContent('.analyzer-search-item[data-key="Report.pdf"]'), 'Report.pdf/Report.pdf');
    await s.close();
  });

  test('on Linux the Quick Look entry is hidden and Space says where it exists', async () => {
    const s = await open(ONE_TASK, {analyze_space_indexed: folderAnswer('', [row('x.txt', {source_exists: true})])});
    await s.page.click('#recovery-shortcut-btn');
    await s.page.click('#analyzer-src-body tr[data-index="0"]', {button: 'right'});
    assert.equal(await s.page.isVisible('#analyzer-context-menu button[data-action="open-item"]'), true);
    assert.equal(await s.page.isVisible('#analyzer-context-menu button[data-action="quick-look"]'), false);
    assert.equal(await s.page.isVisible('#analyzer-context-menu button[data-action="mirror"]'), false);
    assert.equal(await s.page.isDisabled('#analyzer-context-menu button[data-action="copy-to-source"]'), true);
    await s.page.click('.analyzer-nav-row');
    assert.equal(await s.page.isVisible('#analyzer-context-menu'), false);
    await s.page.keyboard.press(' ');
    await s.waitForConsoleLine('Quick Look is available on macOS only.');
    assert.equal((await s.calls('analyzer_native_quicklook')).length, 0);
    await s.close();
  });

  test('a folder of 401 rows shows 180 rows per panel first, then the rest', async () => {
    const rows = Array.from({length: 401}, (_, i) => row(`f${String(i).padStart(3, '0')}.txt`,
                                                         {source_exists: true, destination_exists: true, status: 'MATCH'}));
    const s = await open(ONE_TASK, {analyze_space_indexed: folderAnswer('', rows)});
    await s.page.evaluate(() => {
      window.__firstCounts = [];
      new MutationObserver(() => {
        const body = document.getElementById('analyzer-src-body');
        if (body && window.__firstCounts.length === 0 && body.childElementCount > 0) {
          window.__firstCounts.push(body.childElementCount);
        }
      }).observe(document.body, {subtree: true, childList: true});
    });
    await s.page.click('#recovery-shortcut-btn');
    await s.page.waitForFunction(() => document.querySelectorAll('#analyzer-dst-body tr[data-index]').length === 401);
    assert.deepEqual(await s.page.evaluate(() => window.__firstCounts), [180]);
    assert.equal(await s.page.$$eval('#analyzer-src-body tr[data-index]', (l) => l.length), 401);
    await s.close();
  });

  test('a background pass drops hits deleted outside by their exact path, verifies the folder and keeps it in memory',
       async () => {
    const rows = [row('Sub', {item_type: 'DIR', status: 'FOLDER', source_exists: true, destination_exists: true}),
                  row('Report.pdf', {source_exists: true, destination_exists: true, status: 'MATCH'}),
                  row('report.pdf', {source_exists: true, status: 'NEW'})];
    const hit = (name, fields) => ({name, rel_path: name, parent_rel_path: '', item_type: 'FILE', ...fields});
    const s = await open(ONE_TASK, {
      analyze_space_indexed: folderAnswer('', rows),
      analyzer_search: {result: [hit('Report.pdf', {source_exists: true, destination_exists: true}),
                                 hit('report.pdf', {source_exists: true})]},
      refresh_analyzer_background_index: {gate: 'pass', result: {mutations: [
        {isSource: true, upserted: [], deletedPaths: ['Report.pdf'], deletedPrefixes: []},
        {is_source: false, upserted: [hit('new-report.txt', {destination_exists: true})],
         deleted_paths: ['Report.pdf'], deleted_prefixes: []}]}},
    });
    await s.page.click('#recovery-shortcut-btn');
    await s.page.waitForSelector('#analyzer-src-body tr[data-index="2"]');
    await s.page.fill('#analyzer-search-input', 'report');
    await s.page.waitForSelector('.analyzer-search-item[data-key="Report.pdf"]');
    // The pass that deletes Report.pdf answers only once the hit was seen.
    await s.page.evaluate(() => { (window.__kelFake.gates ||= {}).pass = true; });
    await s.page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
        .some((l) => /^SEEK background index verified in \d+ ms\.$/.test(l.textContent)), null, {timeout: 15000});
    const [pass] = await s.calls('refresh_analyzer_background_index');
    assert.deepEqual({...pass.args.request, config: undefined, requestId: undefined},
                     {config: undefined, requestId: undefined, taskIndex: 0, relPath: '', query: 'report',
                      fileTypeFilter: 'all', searchRelPath: ''});
    await s.page.waitForFunction(() => !document.querySelector('.analyzer-search-item[data-key="Report.pdf"]'));
    const keys = await s.page.$$eval('.analyzer-search-item', (l) => l.map((b) => b.dataset.key));
    assert.deepEqual(keys.sort(), ['new-report.txt', 'report.pdf']);
    await s.page.mouse.click(400, 600);
    await s.page.waitForFunction(() => document.getElementById('analyzer-search-popup').hidden);
    await s.page.dblclick('#analyzer-src-body tr[data-index="0"]');
    await s.page.waitForFunction(() => document.querySelector('#analyzer-breadcrumb .is-current')?.dataset.relPath === 'Sub');
    await s.page.click('#analyzer-breadcrumb [data-rel-path=""]');
    await s.page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
        .some((l) => /^SEEK memory-cached folder displayed in \d+ ms\.$/.test(l.textContent)));
    await s.close();
  });
});
