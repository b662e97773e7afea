// The main page against the real back-end's browser host. Runs when the
// program is built (KELVORANT_BIN names it); parts whose back-end commands are
// not in that build yet are skipped with the command named.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join, relative} from 'node:path';
import {chromium} from 'playwright-core';

const BINARY = process.env.KELVORANT_BIN || '';
const available = BINARY !== '' && existsSync(BINARY);
const LAUNCH_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                     '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function startProgram(home) {
  const env = {...process.env, KELVORANT_UI: 'browser', KELVORANT_UI_PORT: '0', HOME: home,
               APPDATA: join(home, 'appdata'), LOCALAPPDATA: join(home, 'localappdata'),
               XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache')};
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(BINARY, [], {env, stdio: ['ignore', 'pipe', 'pipe']});
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address printed: ${out}`)), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/http:\/\/127\.0\.0\.1:\d+\/\S+/);
      if (match) {
        clearTimeout(timer);
        resolve({child, url: match[0]});
      }
    });
    child.on('exit', (code) => reject(new Error(`program ended (${code}): ${out}`)));
  });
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

  async function missingCommands(page, names) {
    return page.evaluate(async (list) => {
      const {invoke} = await import('./js/bridge.js');
      const missing = [];
      for (const name of list) {
        try {
          await invoke(name, {});
        } catch (error) {
          if (String(error) === `Command ${name} not found`) missing.push(name);
        }
      }
      return missing;
    }, names);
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
      await page.waitForFunction(() => {
        const button = document.getElementById('btn-start-backup');
        return !['is-running', 'is-pausing', 'is-paused'].some((c) => button.classList.contains(c));
      }, null, {timeout: 60000});
      const second = await runOnce();
      assert.ok(second.includes('New files: 0') && second.includes('Changed files: 0'), second.join(' / '));
    } finally {
      await context.close();
    }
  });
});
