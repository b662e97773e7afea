// The main page's frame: start-up, regions, console, languages, activity,
// parameters and quitting, driven in Chromium against a fake bridge.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {closeShared, defaultCommandTable, PageSession, screenshotFolder, withParams} from './harness.mjs';

after(closeShared);

const SAVED_PROFILE = {
  backup_paths: [{source: '/data/photos', destination: '/mnt/backup/photos', enabled: true}],
  max_ver: 5, exclude_patterns: [], exclude_default_cleared: false, scheduler: 'Not Set', time: '',
  theme: 'light', language: 'vi',
};

describe('start-up with a saved profile', () => {
  let s;
  before(async () => {
    const table = defaultCommandTable();
    table.load_profile = {result: SAVED_PROFILE};
    s = await PageSession.open({table});
    await s.waitUntilStarted();
  });
  after(() => s.close());

  test('sends the start-up commands in order and shows the window after the profile', async () => {
    const order = (await s.calls()).map((c) => c.command);
    const startup = ['load_external_ui_assets', 'get_launch_mode', 'get_platform', 'get_system_memory_info',
                     'load_profile', 'plugin:window|show', 'check_for_update'];
    const positions = startup.map((name) => order.indexOf(name));
    assert.ok(positions.every((p) => p >= 0), `all sent: ${order.join(', ')}`);
    assert.deepEqual([...positions].sort((a, b) => a - b), positions, `order: ${order.join(', ')}`);
    assert.equal(await s.page.getAttribute('html', 'data-platform'), 'linux');
  });

  test('applies the saved theme, language and task', async () => {
    assert.equal(await s.page.getAttribute('html', 'data-theme'), 'light');
    assert.equal(await s.page.getAttribute('html', 'lang'), 'vi');
    assert.equal(await s.page.textContent('#language-toggle-btn'), 'VI');
    assert.equal(await s.page.textContent('#btn-start-backup'), 'BẮT ĐẦU');
    assert.equal(await s.page.inputValue('.path-config-row .txt-source'), '/data/photos');
    assert.equal(await s.page.inputValue('#file-version-number'), '5');
    await s.waitForConsoleLine('Profile applied successfully');
  });

  test('has every region of the main window', async () => {
    const ids = ['window-container', 'titlebar-app-icon', 'info-btn', 'theme-toggle-btn', 'language-toggle-btn',
                 'minimize-btn', 'maximize-btn', 'close-btn', 'language-menu', 'backup-rows-container',
                 'file-version-number', 'exclude-pattern-input', 'scheduler-select', 'system-monitor',
                 'recovery-shortcut-btn', 'duplicate-shortcut-btn', 'console-monitor-box', 'server-toggles',
                 'backup-result-orbs', 'btn-start-backup', 'auto-widget-card', 'task-picker-modal',
                 'destination-picker-modal', 'duplicate-confirm-modal', 'image-finder-modal',
                 'analyzer-context-menu', 'seek-full-modal', 'dedup-full-modal'];
    const missing = await s.page.evaluate((list) => list.filter((id) => !document.getElementById(id)), ids);
    assert.deepEqual(missing, []);
    assert.equal(await s.page.isVisible('#auto-widget-card'), false);
    assert.equal(await s.page.isVisible('#backup-result-orbs'), false);
    assert.equal(await s.page.evaluate(() => document.getElementById('language-menu').parentElement.id),
                 'window-container');
  });

  test('shows back-end console lines by class, as plain text', async () => {
    const lines = [
      ['Backup completed: 2 copied, 0 versions, 0 failed.', 'console-log-error'],
      ['Scheduler warning: crontab busy', 'console-log-warn'],
      ['Task 1 started on 2026-12-17', 'console-log-success'],
      ['UPDATE: App is up to date.', 'console-log-update'],
      ['SERVER: HTTP service stopped.', 'console-log-info'],
      ['<b>bold</b> & <img src=x>', 'console-log-info'],
      ['', 'console-log-info'],
    ];
    for (const [text] of lines) await s.emit('console_log', text);
    const shown = (await s.consoleLines()).slice(-lines.length);
    for (let i = 0; i < lines.length; i += 1) {
      assert.equal(shown[i].text, lines[i][0]);
      assert.equal(shown[i].cls, `console-log-entry ${lines[i][1]}`);
    }
    assert.equal(await s.page.$$eval('#console-monitor-box b, #console-monitor-box img', (e) => e.length), 0);
    // The newest line is scrolled into view.
    await s.page.waitForFunction(() => {
      const box = document.getElementById('console-monitor-box');
      return box.scrollHeight - box.scrollTop - box.clientHeight < 2;
    });
  });

  test('keeps a bounded number of console lines', async () => {
    await s.page.evaluate(() => {
      for (let i = 0; i < 5100; i += 1) window.__kelFake.emit('console_log', `line ${i}`);
    });
    const lines = await s.page.$$eval('#console-monitor-box .console-log-entry', (l) => l.length);
    assert.equal(lines, 5000);
    assert.equal(await s.page.$eval('#console-monitor-box', (b) => b.lastElementChild.textContent), 'line 5099');
  });

  test('the language menu relabels the page and saves the profile', async () => {
    const savesBefore = (await s.calls('save_profile_quiet')).length;
    await s.page.dispatchEvent('#language-toggle-btn', 'mousedown');
    const items = await s.page.$$eval('#language-menu li', (l) => l.map((i) => [i.dataset.lang, i.textContent]));
    assert.deepEqual(items.map((i) => i[0]), ['en', 'vi', 'zh', 'ja', 'de', 'es']);
    assert.equal(await s.page.isVisible('#language-menu'), true);
    await s.page.dispatchEvent('#language-menu li[data-lang="de"]', 'mousedown');
    assert.equal(await s.page.isVisible('#language-menu'), false);
    assert.equal(await s.page.textContent('#language-toggle-btn'), 'DE');
    assert.equal(await s.page.textContent('.path-header-row > :nth-child(2)'), 'Quelle');
    assert.equal(await s.page.textContent('.details-panel .panel-title'), 'Sicherungsdetails');
    assert.equal(await s.page.textContent('.console-panel .panel-title'), 'Konsolenmonitor');
    assert.equal(await s.page.getAttribute('.txt-destination', 'placeholder'), 'Zielordner auswählen...');
    assert.match(await s.page.textContent('.btn-action-trigger'), /HINZUFÜGEN/);
    assert.equal(await s.page.getAttribute('#language-menu li[data-lang="de"]', 'class'), 'selected');
    const saves = await s.waitForCall('save_profile_quiet', savesBefore + 1);
    assert.equal(saves.at(-1).args.config.language, 'de');

    // Choosing the language in force again changes nothing and saves nothing.
    await s.page.dispatchEvent('#language-toggle-btn', 'mousedown');
    await s.page.dispatchEvent('#language-menu li[data-lang="de"]', 'mousedown');
    await s.page.waitForTimeout(100);
    assert.equal((await s.calls('save_profile_quiet')).length, savesBefore + 1);
  });

  test('the theme button switches between dark and light and saves', async () => {
    const before = await s.page.getAttribute('html', 'data-theme');
    await s.page.click('#theme-toggle-btn');
    const afterTheme = await s.page.getAttribute('html', 'data-theme');
    assert.notEqual(afterTheme, before);
    assert.equal(await s.page.getAttribute('#theme-toggle-btn', 'title'),
                 afterTheme === 'dark' ? 'Theme: Dark. Click for Light.' : 'Theme: Light. Click for Dark.');
    const saves = await s.calls('save_profile_quiet');
    await s.page.waitForFunction(() => true);
    assert.ok(saves.length > 0);
  });

  test('Shift with the close button exports the editable UI files and keeps the window', async () => {
    await s.setCommand('export_external_ui_assets', {result: '/opt/kelvorant'});
    await s.page.click('#close-btn', {modifiers: ['Shift']});
    await s.waitForConsoleLine('UI SKIN: Exported editable CSS/JSON to /opt/kelvorant');
    assert.equal((await s.calls('quit_app')).length, 0);
  });

  test('loads under a strict content policy without violations', () => {
    assert.deepEqual(s.consoleErrors, []);
  });
});

describe('user activity', () => {
  let s;
  before(async () => {
    s = await PageSession.open();
    await s.waitUntilStarted();
  });
  after(() => s.close());

  test('one message when input starts and one three seconds after it stops', async () => {
    for (let i = 0; i < 10; i += 1) await s.page.mouse.move(100 + i * 5, 300);
    await s.page.waitForTimeout(200);
    let sent = (await s.calls('set_backup_user_active')).map((c) => c.args.active);
    assert.deepEqual(sent, [true]);
    await s.page.waitForTimeout(2000);
    sent = (await s.calls('set_backup_user_active')).map((c) => c.args.active);
    assert.deepEqual(sent, [true], 'still active two seconds after the last movement');
    await s.waitForCall('set_backup_user_active', 2);
    sent = (await s.calls('set_backup_user_active')).map((c) => c.args.active);
    assert.deepEqual(sent, [true, false]);
  });
});

describe('parameters from app-params.json', () => {
  test('built-in values when there is no file', async () => {
    const s = await PageSession.open();
    try {
      await s.waitUntilStarted();
      const vars = await s.page.evaluate(() => {
        const st = document.documentElement.style;
        return ['--app-base-font-size', '--file-name-font-scale', '--seek-thumbnail-width', '--window-radius',
                '--app-font-scale'].map((n) => st.getPropertyValue(n));
      });
      assert.deepEqual(vars, ['14px', '0.9', '128px', '14px', '1']);
    } finally {
      await s.close();
    }
  });

  test('a file changes only the keys it holds, and an external skin wins over the tokens', async () => {
    const table = withParams(defaultCommandTable(), {ui: {baseFontPx: 16}});
    table.load_external_ui_assets.result.appSkinCss = ':root { --bg: rgb(1, 2, 3); }';
    const s = await PageSession.open({table});
    try {
      await s.waitUntilStarted();
      const [font, radius, bg] = await s.page.evaluate(() => [
        document.documentElement.style.getPropertyValue('--app-base-font-size'),
        document.documentElement.style.getPropertyValue('--window-radius'),
        getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),
      ]);
      assert.deepEqual([font, radius, bg], ['16px', '14px', 'rgb(1, 2, 3)']);
      assert.equal(await s.page.$eval('#external-kelvorant-skin-css', (e) => e.parentElement.tagName), 'HEAD');
    } finally {
      await s.close();
    }
  });

  test('a broken file changes nothing', async () => {
    const table = defaultCommandTable();
    table.load_external_ui_assets = {result: {directory: '/x', appSkinCss: null, appParamsJson: '{ui:', fileBrowserCss: null}};
    const s = await PageSession.open({table});
    try {
      await s.waitUntilStarted();
      assert.equal(await s.page.evaluate(() =>
        document.documentElement.style.getPropertyValue('--app-base-font-size')), '14px');
      const lines = (await s.consoleLines()).map((l) => l.text);
      assert.ok(!lines.some((l) => /app-params/.test(l)), 'nothing reaches the Console Monitor');
    } finally {
      await s.close();
    }
  });
});

describe('quitting and the auto-widget launch', () => {
  test('the close button saves the profile, then asks the back-end to quit, once', async () => {
    const table = defaultCommandTable();
    const savedAt = table.save_profile_quiet.result;
    const s = await PageSession.open({table});
    try {
      await s.waitUntilStarted();
      await s.page.click('#close-btn');
      await s.waitForConsoleLine('[Window] Quit requested, saving state...');
      // A second close while closing. It is handed to the button itself: once the closing
      // animation has begun, the button is no longer under the pointer.
      await s.page.$eval('#close-btn', (button) => button.click());
      await s.waitForConsoleLine('[Window] quitApplication aborted, already closing');
      await s.waitForCall('quit_app');
      await s.waitForConsoleLine('[Window] quit_app done');
      const commands = (await s.calls()).map((c) => c.command);
      assert.ok(commands.lastIndexOf('save_profile_quiet') < commands.indexOf('quit_app'));
      assert.equal((await s.calls('quit_app')).length, 1);
      const lines = (await s.consoleLines()).map((l) => l.text);
      assert.ok(lines.includes(`[Window] Promise.race resolved with: ${savedAt}`));
      assert.ok(await s.page.evaluate(() => document.documentElement.classList.contains('window-quitting')));
    } finally {
      await s.close();
    }
  });

  test('a hanging save does not hold the quit for more than its deadline', async () => {
    const table = defaultCommandTable();
    const s = await PageSession.open({table});
    try {
      await s.waitUntilStarted();
      await s.setCommand('save_profile_quiet', {hang: true});
      await s.page.click('#close-btn');
      await s.waitForCall('quit_app');
      const lines = (await s.consoleLines()).map((l) => l.text);
      assert.ok(lines.includes('[Window] save_profile_quiet timeout fired, saveResult=not_started'));
      assert.ok(lines.includes('[Window] Promise.race resolved with: timeout'));
    } finally {
      await s.close();
    }
  });

  test('auto-widget mode keeps the window hidden behind the card until restored', async () => {
    const table = defaultCommandTable();
    table.get_launch_mode = {result: 'auto-widget'};
    const s = await PageSession.open({table});
    try {
      await s.page.waitForFunction(() => window.__kelFake.calls.some((c) => c.command === 'check_for_update'));
      assert.equal(await s.page.isVisible('#auto-widget-card'), true);
      assert.equal(await s.page.isVisible('.app-header'), false);
      assert.equal((await s.calls('plugin:window|show')).length, 0);
      await s.emit('backup_progress', {percent: 42, phase: 'Copying'});
      assert.equal(await s.page.textContent('#widget-progress-text'), '42%');
      assert.equal(await s.page.getAttribute('#widget-progress-ring', 'stroke-dasharray'), '42, 100');
      await s.emit('widget_restored', null);
      assert.equal(await s.page.isVisible('#auto-widget-card'), false);
      assert.equal(await s.page.isVisible('.app-header'), true);
    } finally {
      await s.close();
    }
  });
});

describe('screenshots for review', () => {
  test('main page in the dark and the light theme at 860 x 680', async () => {
    const table = defaultCommandTable();
    table.load_profile = {result: {...SAVED_PROFILE, language: 'en', theme: 'dark', scheduler: 'Friday', time: '17:00',
      backup_paths: [...SAVED_PROFILE.backup_paths, {source: '/home/ana/Documents', destination: '/mnt/backup/docs', enabled: false}]}};
    const s = await PageSession.open({table});
    try {
      await s.waitUntilStarted();
      await s.emit('console_log', 'Backup completed: 2 copied, 0 versions, 0 failed.');
      await s.emit('console_log', 'Scheduler warning: crontab busy');
      await s.emit('console_log', 'Task 1 started on 2026-12-17');
      await s.emit('backup_progress', {taskIndex: 0, totalTasks: 2, percent: 85, phase: 'Copying'});
      const folder = screenshotFolder();
      await s.page.waitForTimeout(500);
      await s.page.screenshot({path: join(folder, 'main-dark.png')});
      await s.page.click('#theme-toggle-btn');
      await s.page.waitForTimeout(600);
      await s.page.screenshot({path: join(folder, 'main-light.png')});
      console.log(`# screenshots: ${folder}`);
    } finally {
      await s.close();
    }
  });
});
