// The real program on its browser host, for the page tests that drive the real back-end: start it
// in a home folder of the test's own, and learn which commands its build carries.
import {spawn} from 'node:child_process';
import {existsSync} from 'node:fs';
import {join} from 'node:path';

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
  setup(page);
  await page.goto(url);
  await page.waitForFunction(() => !document.documentElement.classList.contains('startup-pending'));
  await page.waitForFunction(() => [...document.querySelectorAll('.console-log-entry')]
      .some((l) => /No saved profile found|Profile applied successfully|Profile load error/.test(l.textContent)));
  return page;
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
