// Starting the real program's browser host for a page test: a private home (data, cache and
// Trash beneath it), no display, a free port; resolves with the child and the printed address.
import {spawn} from 'node:child_process';
import {join} from 'node:path';

export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                              '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export function startRealProgram(binary, home, args = []) {
  const env = {...process.env, KELVORANT_UI: 'browser', KELVORANT_UI_PORT: '0', HOME: home,
               APPDATA: join(home, 'appdata'), LOCALAPPDATA: join(home, 'localappdata'),
               XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache')};
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_DATA_HOME']) delete env[name];
  const child = spawn(binary, args, {env, stdio: ['ignore', 'pipe', 'pipe']});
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
