// The main page against the real back-end's browser host. Runs when the
// program is built (KELVORANT_BIN names it); parts whose back-end commands are
// not in that build yet are skipped with the command named.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join, relative} from 'node:path';
import {chromium} from 'playwright-core';
import {available, BINARY, LAUNCH_ARGS, missingCommands, startProgram} from './real_program.mjs';

// kelvorant hands every window start to kelvorant-desktop beside it: a copy needs both.
function copyProgram(dir) {
  for (const name of ['kelvorant', 'kelvorant-desktop']) {
    copyFileSync(join(dirname(BINARY), name), join(dir, name));
    chmodSync(join(dir, name), 0o755);
  }
}
// The files below `root`; the hidden lock a backup keeps in its destination is not the user's.
function treeOf(root) {
  const entries = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      if (name === '.kelvorant.lock') continue;
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else entries[relative(root, path)] = readFileSync(path, 'utf8');
    }
  };
  walk(root);
  return entries;
}

describe('the browser host of the real back-end', {skip: available ? false : 'KELVORANT_BIN not built'}, () => {
  let home;
  let program;
  let browser;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'kel-real-host-'));
    program = await startProgram(home);
    browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: LAUNCH_ARGS});
  });
  after(async () => {
    await browser?.close();
    program?.child.kill('SIGTERM');
    rmSync(home, {recursive: true, force: true});
  });

  async function openPage() {
    const context = await browser.newContext({viewport: {width: 860, height: 680}});
    const page = await context.newPage();
    await page.goto(program.url);
    await page.waitForFunction(() => !document.documentElement.classList.contains('startup-pending'));
    await page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
        .some((l) => /No saved profile found|Profile applied successfully|Profile load error/.test(l.textContent)));
    return {context, page};
  }

  test('the page loads, shows itself and keeps the language it saved', async () => {
    const first = await openPage();
    const lines = await first.page.$$eval('.console-log-entry', (l) => l.map((x) => x.textContent));
    assert.ok(lines.includes('Loading saved profile from backend...'));
    await first.page.dispatchEvent('#language-toggle-btn', 'mousedown');
    await first.page.dispatchEvent('#language-menu li[data-lang="es"]', 'mousedown');
    await first.page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
        .some((l) => l.textContent.startsWith('[Save] save_profile_quiet success')));
    await first.context.close();

    const second = await openPage();
    assert.equal(await second.page.textContent('#language-toggle-btn'), 'ES');
    assert.equal(await second.page.textContent('#btn-start-backup'), 'INICIAR');
    await second.context.close();
  });

  test('a tab from an earlier launch says so and names the way back', async () => {
    const context = await browser.newContext({viewport: {width: 860, height: 680}});
    try {
      const page = await context.newPage();
      await page.goto(program.url.replace(/token=[0-9a-f]+/, 'token=0123456789abcdef0123456789abcdef0123456789abcdef'));
      await page.waitForSelector('.host-stale-tab', {state: 'visible'});
      const notice = await page.textContent('.host-stale-tab');
      assert.match(notice, /earlier launch/);
      assert.match(notice, /Open the address that kelVORANT printed when it started/);
    } finally {
      await context.close();
    }
  });

  test('console lines sent through the back-end appear with their classes', async () => {
    const {context, page} = await openPage();
    await page.evaluate(async () => {
      const {emit} = await import('./js/bridge.js');
      await emit('console_log', 'Backup completed: 1 copied, 0 versions, 0 failed.');
      await emit('console_log', 'UPDATE: App is up to date.');
    });
    await page.waitForFunction(() => document.querySelectorAll('.console-log-update').length > 0);
    const classes = await page.$$eval('.console-log-entry', (l) => l.slice(-2).map((x) => x.className));
    assert.deepEqual(classes, ['console-log-entry console-log-error', 'console-log-entry console-log-update']);
    await context.close();
  });

  test('the browse button opens the page\'s folder chooser, which lists folders only and fills the row',
       async () => {
    const root = join(home, 'choose');
    mkdirSync(join(root, 'Photos 2024'), {recursive: true});
    mkdirSync(join(root, 'Docs'));
    writeFileSync(join(root, 'note.txt'), 'x');
    symlinkSync(join(home, 'appdata'), join(root, 'a link'));
    const {context, page} = await openPage();
    try {
      await page.click('.path-config-row .btn-browse');
      await page.waitForSelector('.host-folder-chooser .host-folder-entry');
      // Ask the chooser's own listing for the fixture folder, as a typed path would.
      const listing = await page.evaluate(async (path) => {
        const {hostFetch} = await import('./js/bridge.js');
        return hostFetch(`/host/folders?${new URLSearchParams({path})}`);
      }, root);
      assert.deepEqual(listing.folders, ['Docs', 'Photos 2024']);
      // Climb to "/" with Up, then down to the fixture by clicking names.
      while ((await page.textContent('.host-folder-path')) !== '/') {
        const before = await page.textContent('.host-folder-path');
        await page.click('.host-folder-chooser button:text-is("Up")');
        await page.waitForFunction((b) => document.querySelector('.host-folder-path').textContent !== b, before);
      }
      for (const name of root.split('/').filter(Boolean).concat(['Photos 2024'])) {
        const before = await page.textContent('.host-folder-path');
        await page.click(`.host-folder-entry:text-is("${name}")`);
        await page.waitForFunction((b) => document.querySelector('.host-folder-path').textContent !== b, before);
      }
      const names = await page.$$eval('.host-folder-entry', (e) => e.map((x) => x.textContent));
      assert.deepEqual(names, []);
      await page.click('.host-folder-chooser button:text-is("Select this folder")');
      await page.waitForFunction(() => !document.querySelector('.host-folder-chooser'));
      await page.waitForFunction((p) => document.querySelector('.path-config-row .txt-source').value === p,
                                 join(root, 'Photos 2024'));
    } finally {
      await context.close();
    }
  });

  // Once the button has left its running states, no run of this page is left: a test that failed
  // half-way through a paused run resumes it, so the next test starts its own.
  const stillRunning = () => ['is-running', 'is-pausing', 'is-paused']
      .some((c) => document.getElementById('btn-start-backup').classList.contains(c));

  async function endAnyRun(page) {
    if (!(await page.evaluate(stillRunning))) return;
    await page.evaluate(async () => {
      const {invoke} = await import('./js/bridge.js');
      await invoke('resume_backup', {}).catch(() => {});
    });
    await page.waitForFunction(`!(${stillRunning})()`, null, {timeout: 120000});
  }

  test('a page reloaded during a paused backup shows the pause and can resume it', async () => {
    const source = join(home, 'pause-src');
    const destination = join(home, 'pause-dst');
    for (let d = 0; d < 20; d += 1) {
      mkdirSync(join(source, `d${d}`), {recursive: true});
      for (let f = 0; f < 500; f += 1) writeFileSync(join(source, `d${d}`, `f${f}.txt`), `file ${d}/${f}`);
    }
    mkdirSync(destination);
    const {context, page} = await openPage();
    try {
      await page.fill('.txt-source', source);
      await page.fill('.txt-destination', destination);
      await page.evaluate(() => { document.getElementById('backup-result-orbs').hidden = true; });
      await page.click('#btn-start-backup');
      // Asked as soon as the session exists, the pause holds the run at its first safe point.
      await page.evaluate(async () => {
        const {invoke} = await import('./js/bridge.js');
        const deadline = Date.now() + 60000;
        for (;;) {
          try {
            await invoke('pause_backup', {});
            return;
          } catch (error) {
            if (!document.getElementById('backup-result-orbs').hidden) {
              throw new Error('the run ended before its pause was taken: a larger fixture is needed');
            }
            if (Date.now() > deadline) throw new Error(`the backup never started: ${error}`);
            await new Promise((r) => setTimeout(r, 10));
          }
        }
      });
      await page.waitForFunction(() => document.getElementById('btn-start-backup').classList.contains('is-paused'),
                                 null, {timeout: 60000});
      await page.reload();
      // The reloaded page learns the pause from the host when its event stream connects.
      await page.waitForFunction(() => document.getElementById('btn-start-backup').classList.contains('is-paused'),
                                 null, {timeout: 60000});
      await page.click('#btn-start-backup');
      await page.waitForFunction(() => !document.getElementById('backup-result-orbs').hidden, null, {timeout: 120000});
      assert.equal(readdirSync(join(destination, 'd19')).length, 500);
    } finally {
      await endAnyRun(page);
      await context.close();
    }
  });

  test('a backup from the window makes the destination equal the source; a second run copies nothing',
       async (t) => {
    const {context, page} = await openPage();
    try {
      const missing = await missingCommands(page, ['backup_preflight', 'configure_scheduler', 'start_backup']);
      if (missing.length > 0) {
        t.skip(`not in this build: ${missing.join(', ')}`);
        return;
      }
      const source = join(home, 'fixture-src');
      const destination = join(home, 'fixture-dst');
      mkdirSync(join(source, 'sub'), {recursive: true});
      mkdirSync(destination, {recursive: true});
      writeFileSync(join(source, 'a.txt'), 'alpha');
      writeFileSync(join(source, 'sub', 'b.txt'), 'beta beta');
      await page.fill('.txt-source', source);
      await page.fill('.txt-destination', destination);
      const runOnce = async () => {
        await page.evaluate(() => { document.getElementById('backup-result-orbs').hidden = true; });
        await page.click('#btn-start-backup');
        await page.waitForFunction(() => !document.getElementById('backup-result-orbs').hidden, null,
                                   {timeout: 60000});
        return page.$eval('#backup-success-popup', (p) => [...p.children].map((c) => c.textContent));
      };
      await runOnce();
      assert.deepEqual(treeOf(destination), treeOf(source));
      assert.ok(await page.$eval('.path-config-row .dst-progress-host', (h) => h.classList.contains('is-complete')),
                'the destination track shows the finished task');
      // The run is over once the button has left its running states.
      await page.waitForFunction(`!(${stillRunning})()`, null, {timeout: 60000});
      const second = await runOnce();
      assert.ok(second.includes('New files: 0') && second.includes('Changed files: 0'), second.join(' / '));
    } finally {
      await endAnyRun(page);
      await context.close();
    }
  });
  test('the monitor chips show the machine\'s own figures for the task folders', async (t) => {
    const {context, page} = await openPage();
    try {
      const missing = await missingCommands(page, ['get_system_monitor']);
      if (missing.length) {
        t.skip(`not in this build: ${missing.join(', ')}`);
        return;
      }
      // The first poll runs once the window is shown.
      await page.waitForFunction(() => document.querySelectorAll('#system-monitor .system-stat-chip').length > 0,
                                 null, {timeout: 20000});
      const answer = await page.evaluate(async () => {
        const {invoke} = await import('./js/bridge.js');
        return invoke('get_system_monitor', {config: {backupPaths: [
          {source: '/', destination: '', enabled: true}]}});
      });
      assert.deepEqual(Object.keys(answer), ['ioReadBytesPerSecond', 'ioWriteBytesPerSecond',
        'networkReceiveBytesPerSecond', 'networkTransmitBytesPerSecond', 'backupTransfer', 'storage']);
      assert.equal(answer.storage[0].label, '/');
      assert.deepEqual(answer.storage[0].taskRefs, ['T1 SRC']);
      assert.ok(answer.storage[0].totalBytes > 0);
      const text = await page.textContent('#system-monitor');
      // The recorded bridge's figures, never a real one (a real "48.1 GB" is not "8.1 GB").
      assert.doesNotMatch(text, /(?<![\d.])(12%|8\.1 GB)/);
      assert.match(text, /DISK I\/O|SYSTEM NET/);
    } finally {
      await context.close();
    }
  });
});

describe('a damaged profile in the real back-end', {skip: available ? false : 'KELVORANT_BIN not built'}, () => {
  test('survives opening and closing the window: kept aside, reported, never overwritten', async () => {
    const home = mkdtempSync(join(tmpdir(), 'kel-damaged-'));
    const folder = join(home, 'appdata', 'kelVORANT');
    mkdirSync(folder, {recursive: true});
    const damaged = '{"backup_paths": [{"source": "/home/u/Photos", "destination": "/media/b"}],, "max_ver": 9}';
    writeFileSync(join(folder, 'config.json'), damaged);
    const program = await startProgram(home);
    const exited = new Promise((resolve) => program.child.on('exit', resolve));
    const browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: LAUNCH_ARGS});
    try {
      const page = await browser.newPage();
      await page.goto(program.url);
      await page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
          .some((l) => l.textContent.startsWith('Profile load error:')));
      // The language choice would save at once; closing saves too. Neither may touch the file.
      await page.dispatchEvent('#language-toggle-btn', 'mousedown');
      await page.dispatchEvent('#language-menu li[data-lang="es"]', 'mousedown');
      await page.click('#close-btn');
      await exited;
      const lines = await page.$$eval('.console-log-entry', (l) => l.map((x) => x.textContent));
      const loadError = lines.find((l) => l.startsWith('Profile load error:'));
      assert.match(loadError, /The damaged profile was kept aside as .*config\.json\.damaged-\d{8}-\d{6}/);
      assert.ok(lines.some((l) => l.startsWith('[Window] save_profile_quiet error: Profile not saved')),
                lines.join('\n'));
      const names = readdirSync(folder);
      const kept = names.filter((n) => n.startsWith('config.json.damaged-'));
      assert.equal(kept.length, 1, names.join(', '));
      assert.equal(readFileSync(join(folder, kept[0]), 'utf8'), damaged);
      assert.ok(!names.includes('config.json'), 'no empty profile was written in its place');
    } finally {
      await browser.close();
      program.child.kill('SIGTERM');
      rmSync(home, {recursive: true, force: true});
    }
  });
});

// Opens the main page and holds Shift while clicking the close button, as a user exports the
// interface files; answers the page and its console lines once the export has reported.
async function exportWithShiftClose(browser, program) {
  const page = await browser.newPage();
  await page.goto(program.url);
  await page.waitForFunction(() => !document.documentElement.classList.contains('startup-pending'));
  await page.click('#close-btn', {modifiers: ['Shift']});
  await page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
      .some((l) => l.textContent.startsWith('UI SKIN: Export')));
  const lines = await page.$$eval('.console-log-entry', (l) => l.map((x) => x.textContent));
  return {page, lines};
}

describe('the interface files of the real program', {skip: available ? false : 'KELVORANT_BIN not built'}, () => {
  test('Shift and the close button export the built-in files beside the program, once', async () => {
    const home = mkdtempSync(join(tmpdir(), 'kel-export-'));
    // A copy of the program in a folder of its own, so the export lands there.
    const programDir = join(home, 'program');
    mkdirSync(programDir);
    copyProgram(programDir);
    writeFileSync(join(programDir, 'app-params.json'), '{"mine": true}');
    const program = await startProgram(home, {binary: join(programDir, 'kelvorant')});
    const browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: LAUNCH_ARGS});
    try {
      const {page, lines} = await exportWithShiftClose(browser, program);
      assert.ok(lines.includes(`UI SKIN: Exported editable CSS/JSON to ${programDir}`), lines.join('\n'));
      const served = async (path) => (await fetch(new URL(path, program.url))).text();
      assert.equal(readFileSync(join(programDir, 'kelVORANT_Token.css'), 'utf8'), await served('/css/tokens.css'));
      const browserCss = readFileSync(join(programDir, 'kelVORANT_Browser.css'), 'utf8');
      assert.equal(browserCss, await served('/css/file_browser.css'));
      assert.match(browserCss, /--fb-sidebar-width: 220px/);
      assert.equal(readFileSync(join(programDir, 'app-params.json'), 'utf8'), '{"mine": true}', 'never overwritten');
      const assets = await page.evaluate(async () => (await import('./js/bridge.js')).invoke('load_external_ui_assets', {}));
      assert.equal(assets.directory, programDir);
      assert.equal(assets.fileBrowserCss, browserCss);
      assert.equal(assets.appParamsJson, '{"mine": true}');
    } finally {
      await browser.close();
      program.child.kill('SIGTERM');
      rmSync(home, {recursive: true, force: true});
    }
  });

  test('with the program\'s folder read-only, the files go to and come from the data folder', async (t) => {
    const home = mkdtempSync(join(tmpdir(), 'kel-export-ro-'));
    const programDir = join(home, 'program');
    mkdirSync(programDir);
    copyProgram(programDir);
    const dataDir = join(home, 'appdata', 'kelVORANT');
    mkdirSync(dataDir, {recursive: true});
    writeFileSync(join(dataDir, 'app-params.json'), '{"from": "data folder"}');
    // A read-only bind mount in a mount namespace of its own: root may write anywhere else.
    const script = 'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" && exec "$1/kelvorant"';
    const probe = spawnSync('unshare', ['-m', 'sh', '-c', script.replace('exec "$1/kelvorant"', 'true'), 'sh', programDir]);
    if (probe.status !== 0) {
      t.skip(`no read-only bind mount here: ${String(probe.stderr).trim()}`);
      rmSync(home, {recursive: true, force: true});
      return;
    }
    const program = await startProgram(home, {binary: 'unshare', args: ['-m', 'sh', '-c', script, 'sh', programDir]});
    const browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: LAUNCH_ARGS});
    try {
      const {page, lines} = await exportWithShiftClose(browser, program);
      assert.ok(lines.includes(`UI SKIN: Exported editable CSS/JSON to ${dataDir}`), lines.join('\n'));
      assert.ok(existsSync(join(dataDir, 'kelVORANT_Browser.css')));
      assert.deepEqual(readdirSync(programDir).sort(), ['kelvorant', 'kelvorant-desktop']);
      const assets = await page.evaluate(async () => (await import('./js/bridge.js')).invoke('load_external_ui_assets', {}));
      assert.equal(assets.directory, dataDir);
      assert.equal(assets.appParamsJson, '{"from": "data folder"}');
    } finally {
      await browser.close();
      program.child.kill('SIGTERM');
      rmSync(home, {recursive: true, force: true});
    }
  });
});
