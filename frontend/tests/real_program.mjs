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
