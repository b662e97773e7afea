// The real program on its browser host, for the page tests that drive the real back-end: start it
// in a home folder of the test's own, and learn which commands its build carries.
import {execFileSync, spawn} from 'node:child_process';
import {copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {after, before} from 'node:test';
import {chromium} from 'playwright-core';

export const BINARY = process.env.KELVORANT_BIN || '';
export const available = BINARY !== '' && existsSync(BINARY);
export const LAUNCH_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                            '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Resolves with {child, exited, url} once the program has printed its address. Every data folder
// lies below `home`; `env` adds or replaces variables.
export function startProgram(home, {binary = BINARY, args = [], env: extra = {}} = {}) {
  const env = {...process.env, KELVORANT_UI: 'browser', KELVORANT_UI_PORT: '0', HOME: home,
               APPDATA: join(home, 'appdata'), LOCALAPPDATA: join(home, 'localappdata'),
               XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache'), ...extra};
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(binary, args, {env, stdio: ['ignore', 'pipe', 'pipe']});
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address printed: ${out}`)), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/http:\/\/127\.0\.0\.1:\d+\/\S+/);
      if (match) {
        clearTimeout(timer);
        resolve({child, exited, url: match[0]});
      }
    });
    child.on('exit', (code) => reject(new Error(`program ended (${code}): ${out}`)));
  });
}

// A copy of the program in `home`/bin, for a test that gives it settings of its own beside it:
// kelvorant hands every window start to kelvorant-desktop beside it, so the copy takes both.
export function copyProgram(home) {
  mkdirSync(join(home, 'bin'), {recursive: true});
  for (const name of ['kelvorant', 'kelvorant-desktop']) {
    copyFileSync(join(dirname(BINARY), name), join(home, 'bin', name));
    execFileSync('chmod', ['755', join(home, 'bin', name)]);
  }
  return join(home, 'bin', 'kelvorant');
}

export function launchBrowser() {
  return chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: LAUNCH_ARGS});
}

// The program of a suite of tests, with Chromium: before the tests, a fresh home folder named from
// `prefix` (a path), `prepare(home)` (fixtures and settings; it may answer the program file to
// start, a copy for instance), the program started there with `env(home)` added, and the browser
// (`browser` launches it, null for none); after them, all ended, `cleanup()` run and the folder
// removed. The record answered gets home, program ({child, exited, url}), url and browser once
// the suite starts, and makes the tests' task folders (`newTask()`).
export function programSuite(prefix, {env = () => ({}), prepare = () => undefined, cleanup = () => {},
                                      browser = launchBrowser} = {}) {
  const suite = {home: '', program: null, url: '', browser: null};
  let tasks = 0;
  // A fresh pair of Source and Destination folders below the home folder, for one test's task.
  suite.newTask = () => {
    tasks += 1;
    const root = join(suite.home, `t${tasks}`);
    const task = {source: join(root, 'src'), destination: join(root, 'dst')};
    mkdirSync(task.source, {recursive: true});
    mkdirSync(task.destination, {recursive: true});
    return task;
  };
  before(async () => {
    suite.home = mkdtempSync(prefix);
    const binary = (await prepare(suite.home)) ?? BINARY;
    suite.program = await startProgram(suite.home, {binary, env: env(suite.home)});
    suite.url = suite.program.url;
    if (browser) suite.browser = await browser();
  });
  after(async () => {
    await suite.browser?.close();
    suite.program?.child.kill('SIGTERM');
    await cleanup();
    if (suite.home) rmSync(suite.home, {recursive: true, force: true});
  });
  return suite;
}

// The names among `names` that the program answers with "Command {name} not found".
export function missingCommands(page, names) {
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

// A page of the program in a browser context of its own, once it has started and the saved profile
// (or its absence) is on the console. `setup(page)` runs before the page loads, for listeners that
// must see the first requests; `page.__context` closes the page.
export async function openProgramPage(browser, url, {contextOptions = {viewport: {width: 1000, height: 720}},
                                                     setup = () => {}} = {}) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  page.__context = context;
  await setup(page);
  await page.goto(url);
  await page.waitForFunction(() => !document.documentElement.classList.contains('startup-pending'));
  await page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
      .some((l) => /No saved profile found|Profile applied successfully|Profile load error/.test(l.textContent)));
  return page;
}

// Keeps, in the page's `window.__kelSearchEnded`, the request ids whose search stream has
// sent its final event. The record is made in the same dispatch as the page's own handling of
// that event, so a test that sees an id there sees the page as that event left it.
export function recordSearchEnds(page) {
  return page.addInitScript(() => {
    window.__kelSearchEnded = new Set();
    const Native = window.EventSource;
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (message) => {
          try {
            const event = JSON.parse(message.data);
            if (event.event === 'analyzer_search_result' && event.payload?.done) {
              window.__kelSearchEnded.add(Number(event.payload.requestId ?? event.payload.request_id ?? 0));
            }
          } catch {
            // not an event of ours
          }
        });
      }
    };
  });
}

// Types `text` into the SEEK search box and waits until the last search the page sent for it
// has ended: its answer and its stream's final event are in. A search the page sent again
// (another type, another scope) is waited for instead of the one it replaced.
export async function searchAndWaitForTheEnd(page, text) {
  const ids = [];
  const onRequest = (request) => {
    if (!request.url().includes('/ipc/analyzer_search')) return;
    try {
      const body = JSON.parse(request.postData() ?? '{}').request;
      if (body?.query === text.trim()) ids.push(Number(body.requestId));
    } catch {
      // not a search
    }
  };
  page.on('request', onRequest);
  try {
    await page.fill('#analyzer-search-input', text);
    const deadline = Date.now() + 60000;
    for (;;) {
      if (ids.length > 0 && await page.evaluate((id) => window.__kelSearchEnded?.has(id), ids.at(-1))) break;
      if (Date.now() > deadline) throw new Error(`the search for "${text}" did not end (requests ${ids.join(', ')})`);
      await page.waitForTimeout(50);
    }
  } finally {
    page.off('request', onRequest);
  }
}

// Runs `body` on the page `open()` makes, or skips naming the commands of `needed` that this build
// lacks; the page closes either way.
export async function onProgramPage(t, open, needed, body) {
  const page = await open();
  try {
    const missing = needed.length > 0 ? await missingCommands(page, needed) : [];
    if (missing.length > 0) {
      t.skip(`not in this build: ${missing.join(', ')}`);
      return;
    }
    await body(page);
  } finally {
    await page.__context.close();
  }
}
