// The backup half of the main window: task rows and the profile form, the
// START flow with its decision dialogs, progress, result orbs and retry.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {closeShared, defaultCommandTable, PageSession, withParams} from './harness.mjs';

after(closeShared);

const IDENTITY = {root: '/mnt/usb', volumeId: 'uuid-1', volumeLabel: 'BACKUP', networkShare: ''};
const TWO_TASKS = {
  backup_paths: [{source: '/src/a', destination: '/dst/a'}, {source: '/src/b', destination: '/dst/b'}],
  max_ver: 3, exclude_patterns: [], scheduler: 'Not Set', time: '', theme: 'dark', language: 'en',
};

async function lastSavedConfig(s, command = 'save_profile_quiet') {
  const calls = await s.calls(command);
  return calls.at(-1)?.args.config;
}

async function rowsState(s) {
  return s.page.$$eval('#backup-rows-container .path-config-row', (rows) => rows.map((r) => ({
    index: r.dataset.rowIndex,
    number: r.querySelector('.task-number').textContent,
    action: r.querySelector('.btn-action-trigger').classList.contains('btn-add-row') ? 'add' : 'delete',
  })));
}

// The popups are shown on hover only, so their lines are read as text.
function popupLines(s, selector) {
  return s.page.$eval(selector, (p) => [...p.children].filter((c) => c.tagName === 'DIV')
      .map((line) => line.textContent).join('\n'));
}

async function startButtonSettled(s, label) {
  await s.page.waitForFunction((want) => {
    const b = document.getElementById('btn-start-backup');
    return !b.classList.contains('text-flip-host') && b.textContent === want;
  }, label);
}

describe('task rows and the profile form', () => {
  let s;
  before(async () => {
    const table = defaultCommandTable();
    table.select_folder = {result: '/media/picked'};
    s = await PageSession.open({table});
    await s.waitUntilStarted();
  });
  after(() => s.close());

  test('ADD and DELETE keep the rows numbered, with ADD on the last row', async () => {
    await s.page.click('.btn-add-row');
    await s.page.click('.btn-add-row');
    assert.deepEqual(await rowsState(s), [
      {index: '0', number: '1', action: 'delete'},
      {index: '1', number: '2', action: 'delete'},
      {index: '2', number: '3', action: 'add'},
    ]);
    await s.page.click('.path-config-row:nth-of-type(3) .btn-delete-row');
    assert.deepEqual(await rowsState(s), [
      {index: '0', number: '1', action: 'delete'},
      {index: '1', number: '2', action: 'add'},
    ]);
    await s.page.click('.btn-delete-row');
    assert.deepEqual(await rowsState(s), [{index: '0', number: '1', action: 'add'}]);
  });

  test('typed folders are saved once, 350 ms after the last keystroke', async () => {
    const before = (await s.calls('save_profile_quiet')).length;
    // A burst of keystrokes, sent in one go so a slow machine cannot space them out.
    await s.page.evaluate(() => {
      const type = (selector, text) => {
        const field = document.querySelector(selector);
        for (const ch of text) {
          field.value += ch;
          field.dispatchEvent(new Event('input', {bubbles: true}));
        }
      };
      type('.txt-source', '  /home/ana/Pictures  ');
      type('.txt-destination', '/mnt/backup');
    });
    await s.waitForCall('save_profile_quiet', before + 1);
    await s.page.waitForTimeout(500);
    assert.equal((await s.calls('save_profile_quiet')).length, before + 1);
    const config = await lastSavedConfig(s);
    assert.deepEqual(config.backupPaths,
                     [{source: '/home/ana/Pictures', destination: '/mnt/backup', enabled: true, destinationIdentity: null}]);
  });

  test('a picked destination replaces the field, drops the stored identity and saves at once', async () => {
    await s.page.evaluate(() => {
      document.querySelector('.path-config-row').dataset.destinationIdentity = '{"root":"/old"}';
    });
    const before = (await s.calls('save_profile_quiet')).length;
    await s.page.click('.dst-progress-host .btn-browse');
    await s.waitForCall('save_profile_quiet', before + 1);
    assert.deepEqual((await s.calls('select_folder')).at(-1).args, {fieldType: 'destination'});
    assert.equal(await s.page.inputValue('.txt-destination'), '/media/picked');
    const config = await lastSavedConfig(s);
    assert.equal(config.backupPaths[0].destinationIdentity, null);
  });

  test('the task number switches the task off and on, by click and by key', async () => {
    const before = (await s.calls('save_profile_quiet')).length;
    await s.page.click('.task-number');
    assert.equal(await s.page.getAttribute('.task-number', 'aria-pressed'), 'false');
    assert.ok(await s.page.$eval('.path-config-row', (r) => r.classList.contains('is-task-off')));
    await s.waitForCall('save_profile_quiet', before + 1);
    assert.equal((await lastSavedConfig(s)).backupPaths[0].enabled, false);
    await s.page.focus('.task-number');
    await s.page.keyboard.press('Enter');
    assert.equal(await s.page.getAttribute('.task-number', 'aria-pressed'), 'true');
    assert.equal(await s.page.getAttribute('.task-number', 'aria-label'), 'Task enabled');
  });

  test('right-click on a task number without a completed run says so', async () => {
    await s.page.click('.task-number', {button: 'right'});
    await s.waitForConsoleLine('Copy failed: no completed timestamp for task 1');
  });

  test('the version count stays within 1..99', async () => {
    assert.equal(await s.page.inputValue('#file-version-number'), '3');
    for (let i = 0; i < 3; i += 1) await s.page.click('#version-dec');
    assert.equal(await s.page.inputValue('#file-version-number'), '1');
    await s.page.evaluate(() => { document.getElementById('file-version-number').value = '98'; });
    await s.page.click('#version-inc');
    await s.page.click('#version-inc');
    assert.equal(await s.page.inputValue('#file-version-number'), '99');
    assert.equal(await s.page.getAttribute('#file-version-number', 'readonly'), '');
  });

  test('default exclusions lead the list; duplicates keep the first; the toggle saves at once', async () => {
    await s.page.fill('#exclude-pattern-input', '*.tmp, *.bak,, *.tmp');
    await s.page.click('#version-inc');  // leaves the field, which normalises it
    assert.equal(await s.page.inputValue('#exclude-pattern-input'), '*.tmp, *.bak, *.tmp');
    await s.page.waitForTimeout(450);
    let config = await lastSavedConfig(s);
    assert.equal(config.excludePatterns.length, 20);
    assert.equal(config.excludePatterns[0], 'FOUND.nnn');
    assert.equal(config.excludePatterns.at(-1), '*.bak');
    assert.equal(config.excludeDefaultCleared, false);

    const before = (await s.calls('save_profile_quiet')).length;
    await s.page.click('#exclude-pattern-toggle');
    await s.waitForConsoleLine('[Exclude] save done');
    assert.ok(await s.page.$eval('#exclude-pattern-control', (c) => c.classList.contains('default-off')));
    config = (await s.calls('save_profile_quiet'))[before].args.config;
    assert.deepEqual(config.excludePatterns, ['*.tmp', '*.bak']);
    assert.equal(config.excludeDefaultCleared, true);
    assert.ok((await s.consoleLines()).some((l) => l.text === '[Exclude] toggled from 1 to 0'));
  });

  test('choosing Weekly shows Monday and 17:00; Not Set sends an empty time', async () => {
    await s.page.dispatchEvent('#scheduler-select-trigger', 'mousedown');
    await s.page.dispatchEvent('#scheduler-select-popup li[data-value="Weekly"]', 'mousedown');
    assert.equal(await s.page.textContent('#scheduler-select-trigger'), 'Weekly');
    assert.equal(await s.page.textContent('#scheduler-detail-select-trigger'), 'Monday');
    assert.equal(await s.page.isVisible('.time-wrapper'), true);
    assert.equal(await s.page.inputValue('#time-picker'), '17:00');
    await s.page.waitForTimeout(50);
    let config = await lastSavedConfig(s);
    assert.deepEqual([config.scheduler, config.time], ['Monday', '17:00']);
    await s.page.click('#time-inc');
    assert.equal(await s.page.inputValue('#time-picker'), '17:15');

    await s.page.dispatchEvent('#scheduler-select-trigger', 'mousedown');
    await s.page.dispatchEvent('#scheduler-select-popup li[data-value="Monthly"]', 'mousedown');
    assert.equal(await s.page.textContent('#scheduler-month-toggle'), 'Day 1');
    await s.page.click('#scheduler-month-toggle');
    await s.page.click('#scheduler-month-grid [data-day="15"]');
    await s.page.waitForTimeout(50);
    config = await lastSavedConfig(s);
    assert.equal(config.scheduler, 'Monthly:15');

    await s.page.dispatchEvent('#scheduler-select-trigger', 'mousedown');
    await s.page.dispatchEvent('#scheduler-select-popup li[data-value="Not Set"]', 'mousedown');
    assert.equal(await s.page.isVisible('.time-wrapper'), false);
    await s.page.waitForTimeout(50);
    config = await lastSavedConfig(s);
    assert.deepEqual([config.scheduler, config.time], ['Not Set', '']);
  });
});

describe('a saved profile put back into the form', () => {
  test('rows, states, versions, exclusions and schedule', async () => {
    const table = defaultCommandTable();
    table.load_profile = {result: {
      backup_paths: [
        {source: '/a', destination: '/b', enabled: true, destination_identity: IDENTITY},
        {source: '/c', destination: '/d', enabled: false},
        {source: '', destination: '/only-destination'},
      ],
      max_ver: 150, exclude_patterns: ['*.tmp'], exclude_default_cleared: true, scheduler: 'friday', time: '06:30',
      theme: 'dark', language: 'fr', ui_state: {font_scale_percent: 200},
    }};
    table.get_last_completed_timestamps = {result: [[0, '2026-12-16 17:00'], [null, 'x'], [1, '']]};
    const s = await PageSession.open({table});
    try {
      await s.waitUntilStarted();
      assert.deepEqual((await rowsState(s)).map((r) => r.action), ['delete', 'delete', 'add']);
      assert.ok(await s.page.$eval('.path-config-row:nth-of-type(3) .task-number', (n) => n.classList.contains('is-off')));
      assert.equal(await s.page.inputValue('#file-version-number'), '150');
      assert.equal(await s.page.getAttribute('html', 'lang'), 'en', 'an unknown language shows English');
      assert.equal(await s.page.getAttribute('#language-menu li[data-lang="en"]', 'class'), 'selected');
      // A stored default pattern brings the Default tag back on, with the field empty.
      assert.equal(await s.page.inputValue('#exclude-pattern-input'), '');
      assert.equal(await s.page.getAttribute('#exclude-pattern-input', 'data-default-enabled'), '1');
      assert.equal(await s.page.textContent('#scheduler-detail-select-trigger'), 'Friday');
      assert.equal(await s.page.inputValue('#time-picker'), '06:30');
      assert.equal(await s.page.evaluate(() =>
        document.documentElement.style.getPropertyValue('--app-font-scale')), '1.4');
      const sizes = (await s.calls('plugin:window|set_size')).map((c) => c.args.value);
      assert.deepEqual(sizes, [{type: 'Logical', width: 860, height: 680}]);

      await s.page.click('#version-inc');
      assert.equal(await s.page.inputValue('#file-version-number'), '99');
      await s.page.click('.path-config-row:nth-of-type(2) .task-number', {button: 'right'});
      await s.waitForConsoleLine('Copied into clipboard: 2026-12-16 17:00');
      const clip = (await s.calls('plugin:clipboard-manager|write_text')).at(-1).args;
      assert.equal(clip.text, '2026-12-16 17:00');

      await s.page.click('.btn-add-row');
      await s.page.waitForTimeout(450);
      const config = await lastSavedConfig(s);
      assert.equal(config.backupPaths.length, 3, 'an empty row is not part of the profile');
      assert.deepEqual(config.backupPaths[0].destinationIdentity, IDENTITY);
      assert.deepEqual(config.backupPaths[2], {source: '', destination: '/only-destination', enabled: true,
                                               destinationIdentity: null});
      assert.equal(config.uiState.fontScalePercent, 140);
    } finally {
      await s.close();
    }
  });
});

describe('START and the preflight dialogs', () => {
  // Dialogs the test answers by hand get time enough for the click; the others count down fast.
  async function openWith(preflightSequence, {seconds = 1, profile = TWO_TASKS} = {}) {
    const table = withParams(defaultCommandTable(), {backup: {preflightConfirmSeconds: seconds}});
    table.load_profile = {result: profile};
    table.backup_preflight = {sequence: preflightSequence.map((items) => ({result: items}))};
    table.configure_scheduler = {result: null};
    table.start_backup = {result: null};
    const s = await PageSession.open({table});
    await s.waitUntilStarted();
    return s;
  }

  test('a ready preflight saves, configures the scheduler and starts, in that order', async () => {
    const s = await openWith([[{taskIndex: 0, status: 'ready', message: 'Destination is ready.', currentIdentity: IDENTITY},
                               {taskIndex: 1, status: 'ready', message: 'Destination is ready.', currentIdentity: IDENTITY}]]);
    try {
      await s.page.click('#btn-start-backup');
      await s.waitForCall('start_backup');
      const order = (await s.calls()).map((c) => c.command)
          .filter((c) => ['backup_preflight', 'save_profile', 'configure_scheduler', 'start_backup'].includes(c));
      assert.deepEqual(order, ['backup_preflight', 'save_profile', 'configure_scheduler', 'start_backup']);
      const saved = (await s.calls('save_profile'))[0].args.config;
      assert.deepEqual(saved.backupPaths[1].destinationIdentity, IDENTITY, 'the confirmed identity is saved');
      assert.equal(await s.page.getAttribute('.path-config-row:nth-of-type(2)', 'data-destination-identity'),
                   JSON.stringify(IDENTITY));
      assert.ok(await s.page.$eval('#btn-start-backup', (b) => b.classList.contains('is-running')));
      await startButtonSettled(s, 'PAUSE');
      await s.waitForConsoleLine('[Backup] startBackup done');
    } finally {
      await s.close();
    }
  });

  test('a disconnected destination counts down, waits and asks again', async () => {
    const s = await openWith([
      [{taskIndex: 0, status: 'ready', currentIdentity: IDENTITY},
       {taskIndex: 1, status: 'disconnected', message: 'Destination is not connected: /dst/b'}],
      [{taskIndex: 0, status: 'ready', currentIdentity: IDENTITY}, {taskIndex: 1, status: 'ready'}],
    ], {seconds: 3});
    try {
      await s.page.click('#btn-start-backup');
      await s.page.waitForSelector('.backup-preflight-dialog');
      assert.equal(await s.page.textContent('.backup-preflight-dialog h3'), 'Task 2: Destination disconnected');
      assert.equal(await s.page.$eval('.backup-preflight-dialog p', (p) => p.innerText),
                   'Destination is not connected: /dst/b\nWaiting will check the drive/network share again.');
      assert.match(await s.page.textContent('.backup-preflight-countdown'), /^Default action in [123]s: Waiting$/);
      assert.deepEqual(await s.page.$$eval('.backup-preflight-actions button', (b) => b.map((x) => [x.textContent, x.className])),
                       [['Waiting', 'btn-analyzer-tool is-default'], ['Cancel', 'btn-analyzer-tool']]);
      // The first task's identity is stored before the dialog.
      assert.equal(await s.page.getAttribute('.path-config-row', 'data-destination-identity'), JSON.stringify(IDENTITY));
      await s.waitForCall('start_backup');
      assert.equal((await s.calls('backup_preflight')).length, 2);
      assert.equal(await s.page.$('.backup-preflight-backdrop'), null);
    } finally {
      await s.close();
    }
  });

  test('a changed drive shows root and volume; Continue keeps the new identity', async () => {
    const changed = {root: '/media/other', volumeId: 'uuid-2', volumeLabel: '', networkShare: ''};
    const s = await openWith([[{taskIndex: 0, status: 'identity_changed',
                                message: 'Destination drive/share identity has changed.', currentIdentity: changed}]],
                             {seconds: 30});
    try {
      await s.page.click('#btn-start-backup');
      await s.page.waitForSelector('.backup-preflight-dialog');
      assert.equal(await s.page.textContent('.backup-preflight-dialog h3'), 'Task 1: Destination drive changed');
      assert.equal(await s.page.$eval('.backup-preflight-dialog p', (p) => p.innerText),
                   'Destination drive/share identity has changed.\nRoot: /media/other\nVolume: uuid-2');
      await s.page.click('.backup-preflight-actions button:has-text("Continue")');
      await s.waitForCall('start_backup');
      assert.deepEqual((await s.calls('start_backup'))[0].args.config.backupPaths[0].destinationIdentity, changed);
    } finally {
      await s.close();
    }
  });

  test('an unreadable source cancels the run and returns to START', async () => {
    const s = await openWith([[{taskIndex: 0, status: 'permission_denied',
                                message: 'Source is unavailable or unreadable: /src/a'}]], {seconds: 30});
    try {
      await s.page.click('#btn-start-backup');
      await s.page.waitForSelector('.backup-preflight-dialog');
      assert.equal(await s.page.textContent('.backup-preflight-dialog h3'), 'Task 1: Permission denied');
      assert.deepEqual(await s.page.$$eval('.backup-preflight-actions button', (b) => b.map((x) => x.textContent)),
                       ['Cancel backup']);
      await s.page.click('.backup-preflight-actions button');
      await s.waitForConsoleLine('Backup cancelled by destination preflight.');
      await startButtonSettled(s, 'START');
      assert.equal((await s.calls('start_backup')).length, 0);
      assert.equal((await s.calls('save_profile')).length, 0);
    } finally {
      await s.close();
    }
  });

  test('a refused start returns to START with the back-end text', async () => {
    const s = await openWith([[{taskIndex: 0, status: 'ready'}]]);
    try {
      await s.setCommand('start_backup', {error: 'Backup already running'});
      await s.setCommand('configure_scheduler', {error: 'crontab not writable'});
      await s.page.click('#btn-start-backup');
      await s.waitForConsoleLine('Backup error: Backup already running');
      assert.ok((await s.consoleLines()).some((l) => l.text === 'Scheduler warning: crontab not writable'));
      await startButtonSettled(s, 'START');
    } finally {
      await s.close();
    }
  });
});

describe('a running backup', () => {
  let s;
  before(async () => {
    // Long enough to answer by hand; the last low-space question is left to its countdown.
    const table = withParams(defaultCommandTable(), {backup: {preflightConfirmSeconds: 4}});
    table.load_profile = {result: TWO_TASKS};
    table.backup_preflight = {result: [{taskIndex: 0, status: 'ready'}, {taskIndex: 1, status: 'ready'}]};
    table.configure_scheduler = {result: null};
    table.start_backup = {result: null};
    table.pause_backup = {result: null};
    table.resume_backup = {result: null};
    table.resolve_backup_capacity = {result: null};
    table.cleanup_one_oldest_version = {result: 'Deleted 1 old version(s), freed 1.00 MB'};
    table.retry_failed_backup_items = {result: {copied_bytes: 2048, new_file_count: 0, changed_file_count: 2,
                                                success_count: 2, failed_items: []}};
    table.view_failed_backup_file = {error: 'Failed-file list not found'};
    s = await PageSession.open({table});
    await s.waitUntilStarted();
    await s.page.click('#btn-start-backup');
    await s.waitForCall('start_backup');
    await s.emit('backup_status', 'running');
  });
  after(() => s.close());

  test('progress splits each task percent between its two tracks', async () => {
    const width = (sel) => s.page.$eval(sel, (e) => e.style.width);
    await s.emit('backup_progress', {taskIndex: 0, totalTasks: 2, percent: 35, phase: 'Scanning'});
    assert.equal(await width('.path-config-row:nth-of-type(2) .src-progress-fill'), '50%');
    assert.equal(await s.page.getAttribute('.path-config-row:nth-of-type(2) .src-progress-host', 'title'), 'Scanning: 50%');
    assert.equal(await s.page.getAttribute('.path-config-row:nth-of-type(2) .txt-source', 'aria-label'), 'Source 50%');
    await s.emit('backup_progress', {taskIndex: 0, totalTasks: 2, percent: 85, phase: 'Copying'});
    assert.equal(await width('.path-config-row:nth-of-type(2) .dst-progress-fill'), '50%');
    assert.equal(await width('.path-config-row:nth-of-type(2) .src-progress-fill'), '50%', 'the other side stays');
    await s.emit('backup_progress', {taskIndex: 0, totalTasks: 2, percent: 100, phase: 'Completed'});
    assert.ok(await s.page.$eval('.path-config-row:nth-of-type(2) .dst-progress-host', (h) => h.classList.contains('is-complete')));
    await s.emit('backup_progress', {task_index: 1, total_tasks: 2, percent: 40, phase: 'Comparing'});
    const bar = (await s.calls('plugin:window|set_progress_bar')).at(-1).args.value;
    assert.deepEqual(bar, {status: 'normal', progress: 70});
    await s.emit('backup_progress', {taskIndex: 1, totalTasks: 2, percent: 130, phase: 'Copying'});
    assert.equal(await width('.path-config-row:nth-of-type(3) .dst-progress-fill'), '100%');
    await s.emit('backup_progress', 'not an object');
  });

  test('PAUSE waits for the safe point; RESUME follows the language', async () => {
    await startButtonSettled(s, 'PAUSE');
    await s.page.click('#btn-start-backup');
    assert.equal(await s.page.isDisabled('#btn-start-backup'), true);
    await s.waitForCall('pause_backup');
    await s.emit('backup_status', 'pausing');
    await s.emit('backup_status', 'paused');
    await startButtonSettled(s, 'RESUME');
    await s.page.dispatchEvent('#language-toggle-btn', 'mousedown');
    await s.page.dispatchEvent('#language-menu li[data-lang="de"]', 'mousedown');
    assert.equal(await s.page.textContent('#btn-start-backup'), 'FORTSETZEN');
    await s.page.click('#btn-start-backup');
    await s.waitForCall('resume_backup');
    await s.emit('backup_status', 'running');
    await startButtonSettled(s, 'PAUSE');
    await s.page.dispatchEvent('#language-toggle-btn', 'mousedown');
    await s.page.dispatchEvent('#language-menu li[data-lang="en"]', 'mousedown');
  });

  test('a refused pause puts the button back to PAUSE', async () => {
    await s.setCommand('pause_backup', {error: 'Backup is not running.'});
    await s.page.click('#btn-start-backup');
    await s.waitForConsoleLine('Backup pause error: Backup is not running.');
    await startButtonSettled(s, 'PAUSE');
    assert.equal(await s.page.isDisabled('#btn-start-backup'), false);
  });

  test('the low-space question: clean up and recheck, cancel, or continue by default', async () => {
    const decisions = async () => (await s.calls('resolve_backup_capacity')).map((c) => c.args.decision);
    await s.emit('backup_capacity_warning', {taskIndex: 1, requiredBytes: 2048, availableBytes: 1536});
    await s.page.waitForSelector('.backup-preflight-dialog');
    assert.equal(await s.page.textContent('.backup-preflight-dialog h3'), 'Task 2: Low destination space');
    assert.equal(await s.page.$eval('.backup-preflight-dialog p', (p) => p.innerText),
                 'Compare completed.\nRequired: 2.00 KB\nAvailable: 1.50 KB');
    await s.page.click('.backup-preflight-actions button:has-text("Delete oldest version")');
    await s.waitForCall('resolve_backup_capacity', 1);
    const cleanup = (await s.calls('cleanup_one_oldest_version'))[0].args;
    assert.equal(cleanup.taskIndex, 1);
    assert.equal(cleanup.config.backupPaths.length, 2, 'the profile of the running backup is sent');
    assert.ok((await s.consoleLines()).some((l) => l.text === 'Deleted 1 old version(s), freed 1.00 MB'));
    assert.deepEqual(await decisions(), ['recheck']);

    await s.emit('backup_capacity_warning', {taskIndex: 1, requiredBytes: 2048, availableBytes: 1536});
    await s.page.click('.backup-preflight-actions button:has-text("Cancel")');
    await s.waitForCall('resolve_backup_capacity', 2);

    await s.emit('backup_capacity_warning', {taskIndex: 1, requiredBytes: 2048, availableBytes: 1536});
    await s.waitForCall('resolve_backup_capacity', 3);
    assert.deepEqual(await decisions(), ['recheck', 'cancel', 'continue']);
  });

  test('the summary shows the orbs; a retry copies the failed files', async () => {
    await s.emit('backup_summary', {copied_bytes: 1536, new_file_count: 4, changed_file_count: 1, success_count: 5,
      failed_items: [{path: '/src/a/x', category: 'locked'}, {path: '/src/a/y'}, {path: '/src/a/z', category: 'copy_error'}]});
    await s.emit('backup_status', 'idle');
    assert.equal(await s.page.isHidden('#backup-result-orbs'), false);
    assert.equal(await popupLines(s, '#backup-success-popup'),
                 'Total copied: 1.50 KB\nNew files: 4\nChanged files: 1');
    assert.equal(await popupLines(s, '#backup-warning-details'),
                 'Total failed files: 3 (View list)\nPath too long: 0\nLocked files: 1\nRead permission: 0\nDisconnected: 0\nOther errors: 2');
    assert.equal(await s.page.isDisabled('#backup-retry-btn'), false);
    await s.page.waitForFunction(() => document.getElementById('backup-result-orbs').classList.contains('revealed'));

    await s.page.hover('#backup-warning-orb');
    await s.page.click('.backup-failed-list-link');
    await s.waitForConsoleLine('View failed-file list error: Failed-file list not found');

    await s.page.hover('#backup-warning-orb');
    await s.page.click('#backup-retry-btn');
    await s.waitForConsoleLine('Retry complete: 2 copied, 0 still failed.');
    assert.equal((await s.calls('retry_failed_backup_items'))[0].args.items.length, 3);
    assert.equal(await popupLines(s, '#backup-warning-details'),
                 'All failed files were copied successfully.');
    assert.equal(await popupLines(s, '#backup-success-popup'),
                 'Total copied: 3.50 KB\nNew files: 4\nChanged files: 3');
    assert.equal(await s.page.isDisabled('#backup-retry-btn'), true);
    assert.ok(await s.page.$eval('#backup-retry-btn', (b) => b.classList.contains('complete')));
    assert.equal(await s.page.isHidden('.warning-item'), true);
    await startButtonSettled(s, 'START');
    await s.page.waitForFunction(() => window.__kelFake.calls.some((c) =>
      c.command === 'plugin:window|set_progress_bar' && c.args.value.status === 'none'));
  });

  test('a new run hides the orbs until its own summary', async () => {
    await s.emit('backup_status', 'running');
    assert.equal(await s.page.isHidden('#backup-result-orbs'), true);
    await s.emit('backup_summary', {copied_bytes: 0, new_file_count: 0, changed_file_count: 0, failed_items: []});
    assert.equal(await s.page.isHidden('#backup-result-orbs'), false);
    assert.equal(await s.page.isHidden('.warning-item'), true);
  });
});
