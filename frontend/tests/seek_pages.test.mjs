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
  test('the fragments fill their placeholders once; one that has not landed leaves its own empty', async () => {
    const s = await open(null);
    const loaded = await s.page.$$eval('[data-popup-loaded="true"]', (l) => l.map((e) => e.id).sort());
    assert.deepEqual(loaded, ['analyzer-context-menu', 'destination-picker-modal', 'duplicate-confirm-modal',
                              'task-picker-modal']);
    assert.equal(await s.page.$eval('#image-finder-modal', (e) => e.childElementCount), 0);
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
