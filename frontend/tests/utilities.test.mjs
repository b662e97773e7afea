// The UTILITIES menu and the update flow behind Shift on the theme button,
// against recorded answers.
import {after, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {closeShared, defaultCommandTable, PageSession} from './harness.mjs';

after(closeShared);

async function open(extra = {}) {
  const table = {...defaultCommandTable(), ...extra};
  const s = await PageSession.open({table});
  await s.waitUntilStarted();
  return s;
}

const firstItem = (s) => s.page.textContent('#utilities-menu li[data-action]');

describe('utilities menu', () => {
  test('Shift switches the first item and a second click hides the menu', async () => {
    const s = await open();
    await s.page.click('#utilities-trigger', {modifiers: ['Shift']});
    assert.equal(await s.page.isVisible('#utilities-menu'), true);
    assert.equal(await firstItem(s), 'Clear Index & Thumbnail');
    assert.ok(await s.page.$eval('#utilities-trigger', (b) => b.classList.contains('active')));
    await s.page.click('#utilities-trigger');
    assert.equal(await s.page.isVisible('#utilities-menu'), false);
    await s.page.click('#utilities-trigger');
    assert.equal(await firstItem(s), 'Clear Index for REBUILT');
    // The Windows maintenance tools are not offered on Linux.
    assert.deepEqual(await s.page.$$eval('#utilities-menu li.windows-only', (l) => l.map((x) => x.offsetParent === null)),
                     [true, true]);
    await s.page.click('body', {position: {x: 5, y: 300}});
    assert.equal(await s.page.isVisible('#utilities-menu'), false);
    await s.close();
  });

  test('Clear Index sends the profile and reports after the answer; a rejection stays silent', async () => {
    const s = await open({clear_index: {result: null}, delete_oldest: {error: 'nothing to delete'}});
    await s.page.click('#utilities-trigger');
    await s.page.click('#utilities-menu li[data-action="Clear Index for REBUILT"]');
    await s.waitForConsoleLine('Analyzer index cleared for rebuild.');
    const [call] = await s.calls('clear_index');
    assert.ok(Array.isArray(call.args.config.backupPaths ?? call.args.config.backup_paths));
    await s.page.click('#utilities-trigger');
    await s.page.click('#utilities-menu li[data-action="Delete Oldest File Version"]');
    await s.waitForCall('delete_oldest');
    await s.page.waitForTimeout(200);
    const lines = (await s.consoleLines()).map((l) => l.text);
    assert.ok(!lines.some((l) => /Oldest file version|nothing to delete/.test(l)), lines.join('\n'));
    await s.close();
  });

  test('Auto Config User Backup fills row 1, adds rows 2 and 3 and saves once', async () => {
    const folders = ['/home/u/Schreibtisch', '/home/u/Downloads', '/home/u/Dokumente'];
    const s = await open({auto_config_user_backup_paths: {result: folders}});
    const savesBefore = (await s.calls('save_profile_quiet')).length;
    await s.page.click('#utilities-trigger');
    await s.page.click('#utilities-menu li[data-action="Auto Config User Backup"]');
    await s.waitForConsoleLine('Auto Config User Backup: added 3 source folder(s).');
    const rows = await s.page.$$eval('.path-config-row', (list) => list.map((r) => ({
      source: r.querySelector('.txt-source').value, destination: r.querySelector('.txt-destination').value,
      enabled: r.dataset.enabled, number: r.querySelector('.task-number').textContent})));
    assert.deepEqual(rows, folders.map((source, i) => ({source, destination: '', enabled: 'true', number: String(i + 1)})));
    await s.waitForCall('save_profile_quiet', savesBefore + 1);
    await s.page.waitForTimeout(300);
    assert.equal((await s.calls('save_profile_quiet')).length, savesBefore + 1);
    const lines = (await s.consoleLines()).map((l) => l.text);
    assert.ok(lines.includes('Auto Config User Backup: prepared row 2.'));
    assert.ok(lines.includes('Auto Config User Backup: source set to /home/u/Dokumente'));
    await s.close();
  });

  test('Auto Config User Backup with no folders reports the back-end\'s text', async () => {
    const s = await open({auto_config_user_backup_paths: {error: 'No standard user folders were found.'}});
    await s.page.click('#utilities-trigger');
    await s.page.click('#utilities-menu li[data-action="Auto Config User Backup"]');
    await s.waitForConsoleLine('Auto Config User Backup: no user folders were found.');
    const lines = (await s.consoleLines()).map((l) => l.text);
    assert.ok(lines.includes('Auto Config User Backup error: No standard user folders were found.'));
    assert.equal(await s.page.$$eval('.path-config-row', (l) => l.length), 1);
    await s.close();
  });
});

describe('update behind Shift on the theme button', () => {
  test('Shift shows the check look, and a current version reports up to date', async () => {
    const s = await open();
    await s.page.keyboard.down('Shift');
    assert.equal(await s.page.getAttribute('#theme-toggle-btn', 'title'), 'Check for updates');
    assert.equal(await s.page.$eval('#theme-toggle-btn i', (i) => i.className), 'fa-solid fa-download');
    await s.page.click('#theme-toggle-btn', {modifiers: ['Shift']});
    await s.page.keyboard.up('Shift');
    await s.waitForConsoleLine('UPDATE: App is up to date.');
    assert.equal(await s.page.getAttribute('#theme-toggle-btn', 'title'), 'Theme: Dark. Click for Light.');
    assert.equal(await s.page.getAttribute('html', 'data-theme'), 'dark', 'Shift+click does not switch the theme');
    assert.equal(await s.page.isDisabled('#theme-toggle-btn'), false);
    await s.close();
  });

  test('a newer version downloads, and a refused install is reported', async () => {
    const s = await open({
      check_for_update: {result: {has_update: true, version: '7.10', file_name: 'kel-7.10.exe'}},
      perform_update: {error: 'Self-update is not available on Linux. Install the new version from your package source.'},
    });
    await s.page.click('#theme-toggle-btn', {modifiers: ['Shift']});
    await s.waitForConsoleLine('UPDATE: Check failed - Self-update is not available on Linux. Install the new version from your package source.');
    const lines = (await s.consoleLines()).map((l) => l.text);
    assert.ok(lines.includes('UPDATE: Downloading kel-7.10.exe...'));
    await s.emit('update_progress', {message: 'Downloading... 42%', percent: 42});
    await s.waitForConsoleLine('UPDATE: Downloading... 42%');
    await s.page.keyboard.down('Shift');
    assert.equal(await s.page.getAttribute('#theme-toggle-btn', 'title'), 'Update available: 7.10 (Click to install)');
    await s.page.keyboard.up('Shift');
    await s.close();
  });
});
