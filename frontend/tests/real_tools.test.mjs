// The tools of the UTILITIES menu and the update flow against the real
// back-end's browser host: the update check talks to a loopback HTTPS server
// with a certificate authority made here, and the Windows-only tools refuse
// without touching the data or the temporary folder.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import {existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join, relative} from 'node:path';
import {fileURLToPath} from 'node:url';
import {available, copyProgram, programSuite} from './real_program.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const SERVER_SCRIPT = join(here, '..', '..', 'tests', 'tools', 'update_server.py');

function waitFor(check, what, ms = 20000) {
  const start = Date.now();
  return new Promise((resolve, reject) => {
    const tick = () => {
      const value = check();
      if (value) return resolve(value);
      if (Date.now() - start > ms) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

function makeCertificates(dir) {
  const run = (args) => execFileSync('openssl', args, {stdio: 'ignore'});
  run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=kelVORANT test ca',
       '-keyout', join(dir, 'ca.key'), '-out', join(dir, 'ca.pem')]);
  writeFileSync(join(dir, 'san.cnf'), 'subjectAltName=IP:127.0.0.1\n');
  run(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', join(dir, 'server.key'),
       '-out', join(dir, 'server.csr')]);
  run(['x509', '-req', '-in', join(dir, 'server.csr'), '-CA', join(dir, 'ca.pem'), '-CAkey', join(dir, 'ca.key'),
       '-CAcreateserial', '-days', '2', '-extfile', join(dir, 'san.cnf'), '-out', join(dir, 'server.pem')]);
}

function treeOf(root) {
  const entries = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const info = statSync(path);
      if (info.isDirectory()) walk(path);
      else entries[relative(root, path)] = `${info.size}:${info.mtimeMs}`;
    }
  };
  if (existsSync(root)) walk(root);
  return entries;
}

describe('tools against the real back-end', {skip: available ? false : 'KELVORANT_BIN not built'}, () => {
  let server;
  const suite = programSuite(join(tmpdir(), 'kel-real-tools-'), {
    env: (home) => ({TMPDIR: join(home, 'tmp')}),
    prepare: async (home) => {
      for (const dir of ['bin', 'tmp', 'appdata']) mkdirSync(path(dir), {recursive: true});
      makeCertificates(home);
      writeFileSync(path('mode'), 'equal');
      server = spawn('python3', [SERVER_SCRIPT, path('server.pem'), path('server.key'), path('port'), path('mode'),
                                 path('requests.log')], {stdio: 'ignore'});
      const port = await waitFor(() => existsSync(path('port')) && readFileSync(path('port'), 'utf8'),
                                 'the HTTPS server');
      // The program reads its settings beside itself: a copy of it gets its own.
      const binary = copyProgram(home);
      writeFileSync(path('bin/app-params.json'),
                    JSON.stringify({update: {host: `127.0.0.1:${port}`, caFile: path('ca.pem')}}));
      return binary;
    },
    cleanup: () => server?.kill('SIGTERM'),
  });
  const path = (name) => join(suite.home, name);

  async function openPage() {
    const context = await suite.browser.newContext({viewport: {width: 860, height: 680}});
    const page = await context.newPage();
    await page.goto(suite.url);
    await page.waitForFunction(() => !document.documentElement.classList.contains('startup-pending'));
    return {context, page};
  }

  const waitForLine = (page, text) => page.waitForFunction((wanted) =>
    [...document.querySelectorAll('.console-log-entry')].some((l) => l.textContent === wanted), text,
    {timeout: 30000});

  test('Shift+theme checks over verified HTTPS and refuses to install on Linux', async () => {
    const {context, page} = await openPage();
    try {
      await page.click('#theme-toggle-btn', {modifiers: ['Shift']});
      await waitForLine(page, 'UPDATE: App is up to date.');
      writeFileSync(path('mode'), 'newer');
      await page.click('#theme-toggle-btn', {modifiers: ['Shift']});
      await waitForLine(page, 'UPDATE: Downloading kel-7.10.exe...');
      await waitForLine(page, 'UPDATE: Check failed - Self-update is not available on Linux. ' +
                              'Install the new version from your package source.');
    } finally {
      await context.close();
    }
  });

  test('the Windows-only tools and the install refuse before anything is written or fetched', async () => {
    const {context, page} = await openPage();
    try {
      // The page's own check at start-up has reached the server before anything is compared.
      await waitFor(() => existsSync(path('requests.log')) && readFileSync(path('requests.log'), 'utf8') !== '',
                    'the start-up check');
      await page.waitForTimeout(300);
      const before = {data: treeOf(path('appdata')), temp: treeOf(path('tmp'))};
      const requests = readFileSync(path('requests.log'), 'utf8');
      const answers = await page.evaluate(async () => {
        const {invoke} = await import('./js/bridge.js');
        const out = {};
        for (const name of ['auto_config_windows', 'delete_temp_files', 'perform_update']) {
          out[name] = await invoke(name, {}).then((v) => ({value: v}), (e) => ({error: String(e)}));
        }
        return out;
      });
      assert.deepEqual(answers, {
        auto_config_windows: {error: 'Auto Config Windows is not available on Linux.'},
        delete_temp_files: {error: 'Delete TEMP File in Windows. is not available on Linux.'},
        perform_update: {error: 'Self-update is not available on Linux. Install the new version from your package source.'},
      });
      assert.deepEqual(treeOf(path('appdata')), before.data);
      assert.deepEqual(treeOf(path('tmp')), before.temp);
      assert.equal(readFileSync(path('requests.log'), 'utf8'), requests, 'perform_update made no request');
    } finally {
      await context.close();
    }
  });

  test('Auto Config User Backup takes the folders the desktop names', async () => {
    mkdirSync(path('config'), {recursive: true});
    for (const dir of ['Bureau', 'Downloads', 'Documents']) mkdirSync(path(dir), {recursive: true});
    writeFileSync(path('config/user-dirs.dirs'), 'XDG_DESKTOP_DIR="$HOME/Bureau"\n');
    const {context, page} = await openPage();
    try {
      await page.click('#utilities-trigger');
      await page.click('#utilities-menu li[data-action="Auto Config User Backup"]');
      await waitForLine(page, 'Auto Config User Backup: added 3 source folder(s).');
      const sources = await page.$$eval('.txt-source', (l) => l.map((i) => i.value));
      assert.deepEqual(sources, [path('Bureau'), path('Downloads'), path('Documents')]);
    } finally {
      await context.close();
    }
  });
});
