// Serves frontend/ on the loopback with the bridge replaced by the fake one,
// and drives Debian's Chromium through playwright-core.
import {createServer} from 'node:http';
import {existsSync, mkdirSync, readFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, extname, join, normalize, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const FRONTEND = resolve(here, '..');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.otf': 'font/otf', '.ttf': 'font/ttf',
  '.woff2': 'font/woff2', '.json': 'application/json',
};
// The full-page popups and the design tokens are composed from their templates when the build is
// configured (frontend/CMakeLists.txt); they are served from there.
const COMPOSED_PAGES = process.env.KEL_COMPOSED_PAGES || resolve(FRONTEND, '../build/frontend');
// Fonts are copied into frontend/fonts/ by the build; a bare checkout takes Debian's.
const SYSTEM_FONT_DIRS = ['/usr/share/fonts/opentype/inter', '/usr/share/fonts/truetype/jetbrains-mono'];

function fileFor(urlPath) {
  const clean = normalize(decodeURIComponent(urlPath.split('?')[0])).replace(/^([/\\])+/, '');
  if (clean.startsWith('..')) return null;
  if (clean === 'js/bridge.js') return join(here, 'fake_bridge.js');
  // Taken from npm at build time, never committed.
  if (clean === 'js/vendor/qrcode.js') return join(FRONTEND, 'node_modules/qrcode-generator/qrcode.js');
  const local = join(FRONTEND, clean || 'index.html');
  if (existsSync(local)) return local;
  if (existsSync(join(COMPOSED_PAGES, clean)) && /^(popups|css)\//.test(clean)) return join(COMPOSED_PAGES, clean);
  if (clean.startsWith('fonts/')) {
    for (const dir of SYSTEM_FONT_DIRS) {
      const candidate = join(dir, clean.slice('fonts/'.length));
      if (existsSync(candidate)) return candidate;
    }
  }
  return null;
}

export function startStaticServer() {
  const server = createServer((request, response) => {
    const file = fileFor(new URL(request.url, 'http://127.0.0.1').pathname);
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {'content-type': CONTENT_TYPES[extname(file)] || 'application/octet-stream',
                             'cache-control': 'no-store'});
    response.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

export const DEFAULT_PROFILE = null;

// Commands the page sends during start-up, answered as a fresh installation would.
export function defaultCommandTable() {
  const table = {
    load_external_ui_assets: {result: {directory: '/opt/kelvorant', appSkinCss: null, appParamsJson: null, fileBrowserCss: null}},
    get_launch_mode: {result: 'normal'},
    get_platform: {result: 'linux'},
    get_system_memory_info: {result: {suggestedThumbnailMaxMb: 256}},
    warm_thumbnail_manifest: {result: null},
    load_profile: {result: null},
    reapply_rounded_corners: {result: null},
    check_for_update: {result: null},
    get_system_monitor: {result: {ioReadBytesPerSecond: 0, ioWriteBytesPerSecond: 0,
                                  networkReceiveBytesPerSecond: 0, networkTransmitBytesPerSecond: 0,
                                  backupTransfer: {active: false, taskIndex: 0, copiedBytes: 0,
                                                   sourceNetwork: false, destinationNetwork: false},
                                  storage: []}},
    save_profile_quiet: {result: '/home/ana/.config/kelVORANT/config.json'},
    save_profile: {result: '/home/ana/.config/kelVORANT/config.json'},
    set_backup_user_active: {result: null},
    get_last_completed_timestamps: {result: []},
    quit_app: {result: null},
    open_external_url: {result: null},
    'plugin:clipboard-manager|write_text': {result: null},
  };
  for (const name of ['show', 'minimize', 'maximize', 'unmaximize', 'set_fullscreen', 'set_size',
                      'start_dragging', 'set_progress_bar']) {
    table[`plugin:window|${name}`] = {result: null};
  }
  table['plugin:window|is_maximized'] = {result: false};
  table['plugin:window|is_fullscreen'] = {result: false};
  return table;
}

export function withParams(table, params) {
  table.load_external_ui_assets = {
    result: {directory: '/opt/kelvorant', appSkinCss: null, appParamsJson: JSON.stringify(params), fileBrowserCss: null},
  };
  return table;
}

let browserPromise = null;
let serverPromise = null;

// One browser and one server per test file (Chromium's start-up is the slow
// part); every session gets its own context, so storage never leaks between them.
function sharedBrowser() {
  browserPromise ||= chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // A fresh temporary profile is made by the launch itself.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return browserPromise;
}

function sharedServer() {
  serverPromise ||= startStaticServer();
  return serverPromise;
}

export async function closeShared() {
  if (browserPromise) await (await browserPromise).close();
  if (serverPromise) {
    const server = await serverPromise;
    await new Promise((ok) => server.close(ok));
  }
  browserPromise = null;
  serverPromise = null;
}

export class PageSession {
  static async open({table = defaultCommandTable(), query = '', width = 860, height = 680} = {}) {
    const session = new PageSession();
    session.server = await sharedServer();
    const browser = await sharedBrowser();
    session.context = await browser.newContext({viewport: {width, height}});
    session.page = await session.context.newPage();
    session.consoleErrors = [];
    session.page.on('console', (message) => {
      const text = message.text();
      if (/Content Security Policy|Refused to/i.test(text)) session.consoleErrors.push(text);
    });
    session.page.on('pageerror', (error) => session.consoleErrors.push(String(error)));
    await session.page.addInitScript((initialTable) => {
      window.__kelFake = {table: initialTable, calls: [], listeners: {}};
    }, table);
    const port = session.server.address().port;
    session.url = `http://127.0.0.1:${port}/index.html${query}`;
    await session.page.goto(session.url);
    return session;
  }

  // Resolves once start-up has shown the window and applied the profile.
  async waitUntilStarted() {
    await this.page.waitForFunction(() => !document.documentElement.classList.contains('startup-pending') &&
        window.__kelFake.calls.some((c) => c.command === 'check_for_update'));
  }

  calls(command) {
    return this.page.evaluate((name) => window.__kelFake.calls.filter((c) => !name || c.command === name), command);
  }

  async waitForCall(command, count = 1) {
    await this.page.waitForFunction(([name, n]) =>
      window.__kelFake.calls.filter((c) => c.command === name).length >= n, [command, count]);
    return this.calls(command);
  }

  setCommand(command, entry) {
    return this.page.evaluate(([name, value]) => {
      window.__kelFake.table[name] = value;
    }, [command, entry]);
  }

  emit(event, payload) {
    return this.page.evaluate(([name, value]) => window.__kelFake.emit(name, value), [event, payload]);
  }

  consoleLines() {
    return this.page.$$eval('#console-monitor-box .console-log-entry',
                            (lines) => lines.map((l) => ({text: l.textContent, cls: l.className})));
  }

  async waitForConsoleLine(text) {
    await this.page.waitForFunction((wanted) =>
      [...document.querySelectorAll('#console-monitor-box .console-log-entry')]
          .some((l) => l.textContent === wanted), text);
  }

  async close() {
    await this.context?.close();
  }
}

export function screenshotFolder() {
  const folder = process.env.KEL_PAGE_TEST_OUTPUT || join(tmpdir(), 'kelvorant-page-screenshots');
  mkdirSync(folder, {recursive: true});
  return folder;
}
