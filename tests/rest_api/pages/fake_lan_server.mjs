// A small stand-in for the REST server that the LAN pages talk to, backed by a real folder made
// by the test: the pages and their files as the router serves them (placeholders filled, the
// strict policy header), and the API routes the pages call, with a lock, read-only mode, byte
// ranges and folder archives. Every request is recorded for the tests to inspect.
import {createServer} from 'node:http';
import {spawn} from 'node:child_process';
import {createReadStream, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync,
  statSync, writeFileSync} from 'node:fs';
import {dirname, join, relative, resolve, sep} from 'node:path';
import {fileURLToPath} from 'node:url';
import {createRequire} from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
export const PAGES = resolve(here, '../../../src/rest_api/pages');
// The pages' HTML and their design tokens are composed from templates when the build is
// configured (src/rest_api/pages/CMakeLists.txt); they are served from there.
const COMPOSED_PAGES = process.env.KEL_COMPOSED_LAN_PAGES || resolve(here, '../../../build/src/rest_api/pages');
const FONT_AWESOME = join(PAGES, 'node_modules/@fortawesome/fontawesome-free');
export const CSP = "default-src 'self'; img-src 'self' data:; media-src 'self'; script-src 'self'; " +
  "style-src 'self'; font-src 'self'; object-src 'none'; frame-ancestors 'none'";
// A 2 × 1 PNG (wider than tall), the thumbnail of every picture.
export const THUMB = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAAD0lEQVR4nGM4YWNjY3MCAAjHAoFghmlbAAAAAElFTkSuQmCC';

const requireFromTests = createRequire(resolve(here, '../../../frontend/tests/package.json'));
export function playwright() {
  return requireFromTests('playwright-core');
}

const STATIC = {
  '/kelVORANT_Browser.css': 'kelVORANT_Browser.css', '/file_browser.css': 'kelVORANT_Browser.css',
  '/kelVORANT_Photos.css': 'kelVORANT_Photos.css', '/kelVORANT_skin.css': 'kelVORANT_Token.css',
  '/kelVORANT_Token.css': 'kelVORANT_Token.css', '/app-skin.css': 'kelVORANT_Token.css',
  '/kelVORANT_Browser.js': 'kelVORANT_Browser.js', '/kelVORANT_Photos.js': 'kelVORANT_Photos.js',
  '/kelVORANT_Lan.js': 'kelVORANT_Lan.js', '/kelVORANT_Theme.js': 'kelVORANT_Theme.js',
};
const TYPES = {'.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.woff2': 'font/woff2', '.html': 'text/html; charset=utf-8'};

function typeOf(path) {
  const dot = path.lastIndexOf('.');
  return TYPES[path.slice(dot)] ?? 'application/octet-stream';
}

export class FakeLanServer {
  constructor(root, {photos = false, readOnly = false, password = null} = {}) {
    this.root = resolve(root);
    this.photos = photos;
    this.readOnly = readOnly;
    this.password = password;
    this.tokens = new Set();
    this.requests = [];
    this.searchDelayMs = 0;
  }

  async start() {
    this.server = createServer((req, res) => this.handle(req, res).catch((error) => {
      res.writeHead(500, {'Content-Type': 'application/json'});
      res.end(JSON.stringify({status: 'error', message: String(error)}));
    }));
    await new Promise((ok) => this.server.listen(0, '127.0.0.1', ok));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  stop() {
    this.server.closeAllConnections?.();
    return new Promise((ok) => this.server.close(ok));
  }

  apiRequests(route) {
    return this.requests.filter((r) => r.path.startsWith('/api/') && (!route || r.path === route));
  }

  // A request path: absolute inside the root, or relative to it ("/a.jpg" names the root's
  // a.jpg); null for one with a parent step.
  resolvePath(path) {
    if (!path || path === '/') return this.root;
    if (path === this.root || path.startsWith(this.root + sep)) return resolve(path);
    const parts = path.split('/').filter((p) => p !== '' && p !== '.');
    if (parts.includes('..')) return null;
    return join(this.root, ...parts);
  }

  entry(full, relativePaths = false) {
    const st = statSync(full);
    return {path: relativePaths ? relative(this.root, full) : full, size: st.isDirectory() ? 0 : st.size,
            mtime: Math.floor(st.mtimeMs / 1000), is_dir: st.isDirectory(), attributes: null, hash: null,
            mime: null};
  }

  authorized(req, url) {
    if (!this.password) return true;
    const header = req.headers.authorization ?? '';
    if (header.startsWith('Bearer ') && this.tokens.has(header.slice(7))) return true;
    const readRoutes = ['/api/download', '/api/download-folder', '/api/thumbnails'];
    return readRoutes.includes(url.pathname) && this.tokens.has(url.searchParams.get('token'));
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const body = await new Promise((ok) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => ok(Buffer.concat(chunks)));
    });
    this.requests.push({method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams),
                        headers: {...req.headers}, body});
    const json = (status, value) => {
      res.writeHead(status, {'Content-Type': 'application/json'});
      res.end(JSON.stringify(value));
    };

    if (req.method === 'GET' && (url.pathname === '/' || url.pathname === '/index.html')) {
      const page = readFileSync(join(COMPOSED_PAGES, this.photos ? 'kelVORANT_Photos.html' : 'kelVORANT_Browser.html'),
                               'utf8')
        .replaceAll('{{TITLE}}', 'Test Share').replaceAll('{{READ_ONLY}}', String(this.readOnly));
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': CSP,
                          'Cache-Control': 'no-store, must-revalidate'});
      res.end(page);
      return;
    }
    if (req.method === 'GET' && STATIC[url.pathname]) {
      res.writeHead(200, {'Content-Type': typeOf(STATIC[url.pathname])});
      const source = join(PAGES, STATIC[url.pathname]);
      res.end(readFileSync(existsSync(source) ? source : join(COMPOSED_PAGES, STATIC[url.pathname])));
      return;
    }
    if (req.method === 'GET' && url.pathname.startsWith('/fontawesome/')) {
      const file = join(FONT_AWESOME, url.pathname.slice('/fontawesome/'.length));
      if (!file.startsWith(FONT_AWESOME) || !existsSync(file)) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, {'Content-Type': typeOf(file)});
      res.end(readFileSync(file));
      return;
    }
    if (!url.pathname.startsWith('/api/')) {
      res.writeHead(404);
      res.end();
      return;
    }

    if (url.pathname === '/api/auth/server-password' && req.method === 'POST') {
      const given = JSON.parse(body.toString() || '{}').password;
      if (this.password && given === this.password) {
        const token = `tok${this.tokens.size + 1}x`;
        this.tokens.add(token);
        json(200, {status: 'ok', token});
      } else {
        json(401, {status: 'error', message: 'Invalid password'});
      }
      return;
    }
    if (url.pathname === '/api/server-config') {
      json(200, {status: 'ok', read_only: this.readOnly, locked: Boolean(this.password)});
      return;
    }
    if (!this.authorized(req, url)) {
      json(401, {status: 'error', message: 'Server locked'});
      return;
    }
    const writing = ['/api/files/delete', '/api/files/rename', '/api/upload'].includes(url.pathname);
    if (writing && this.readOnly) {
      json(403, {status: 'error', message: 'Server is read-only'});
      return;
    }
    if (writing && req.method !== 'GET' && url.pathname !== '/api/upload' &&
        !String(req.headers['content-type']).startsWith('application/json')) {
      json(415, {status: 'error', message: 'JSON content type required'});
      return;
    }

    const target = this.resolvePath(url.searchParams.get('path'));
    switch (url.pathname) {
      case '/api/files': {
        if (!target || !existsSync(target)) return json(404, {status: 'error', message: 'Not found'});
        const files = readdirSync(target).sort().map((name) => this.entry(join(target, name)));
        return json(200, {status: 'ok', folder: {id: 'root', path: target}, files});
      }
      case '/api/places':
        return json(200, [{name: 'Shared', path: this.root, size: 1234}]);
      case '/api/thumbnails':
        return json(200, {status: 'ok', data_uri: THUMB});
      case '/api/search': {
        if (this.searchDelayMs) await new Promise((ok) => setTimeout(ok, this.searchDelayMs));
        const q = (url.searchParams.get('q') ?? '').toLowerCase();
        const scope = this.resolvePath(url.searchParams.get('scope')) ?? this.root;
        const found = [];
        const walk = (dir) => {
          for (const name of readdirSync(dir).sort()) {
            const full = join(dir, name);
            if (name.toLowerCase().includes(q)) found.push(this.entry(full, true));
            if (statSync(full).isDirectory()) walk(full);
          }
        };
        walk(scope);
        return json(200, {status: 'ok', query: q, files: found.slice(0, Number(url.searchParams.get('limit')) || 100)});
      }
      case '/api/files/delete': {
        for (const path of JSON.parse(body.toString()).paths) {
          const full = this.resolvePath(path);
          if (full && full !== this.root) rmSync(full, {recursive: true, force: true});
        }
        return json(200, {status: 'ok'});
      }
      case '/api/files/rename': {
        const {from, to} = JSON.parse(body.toString());
        const a = this.resolvePath(from);
        const b = this.resolvePath(to);
        if (!a || !b || a === this.root) return json(400, {status: 'error', message: 'bad path'});
        renameSync(a, b);
        return json(200, {status: 'ok'});
      }
      case '/api/upload': {
        if (!target || /fail/.test(target)) return json(500, {status: 'error', message: 'refused'});
        mkdirSync(dirname(target), {recursive: true});
        writeFileSync(target, body);
        return json(200, {status: 'ok'});
      }
      case '/api/download': {
        if (!target || !existsSync(target) || statSync(target).isDirectory()) {
          return json(404, {status: 'error', message: 'Not found'});
        }
        const size = statSync(target).size;
        const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
        if (range) {
          const start = Number(range[1]);
          const end = range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
          res.writeHead(206, {'Content-Type': typeOf(target), 'Accept-Ranges': 'bytes',
                              'Content-Range': `bytes ${start}-${end}/${size}`,
                              'Content-Length': end - start + 1});
          createReadStream(target, {start, end}).pipe(res);
          return;
        }
        const type = target.endsWith('.wav') ? 'audio/wav' : target.endsWith('.jpg') ? 'image/jpeg'
          : 'application/octet-stream';
        res.writeHead(200, {'Content-Type': type, 'Accept-Ranges': 'bytes', 'Content-Length': size});
        createReadStream(target).pipe(res);
        return;
      }
      case '/api/download-folder': {
        if (!target || !existsSync(target)) return json(404, {status: 'error', message: 'Not found'});
        res.writeHead(200, {'Content-Type': 'application/zip'});
        const zip = spawn('zip', ['-r', '-q', '-', '.'], {cwd: target});
        zip.stdout.pipe(res);
        return;
      }
      default:
        return json(404, {status: 'error', message: 'Unknown route'});
    }
  }
}

// A wave file of a short tone, small and playable by every browser.
export function waveFile(seconds = 1, rate = 8000) {
  const samples = seconds * rate;
  const data = Buffer.alloc(samples);
  for (let i = 0; i < samples; i += 1) data[i] = 128 + Math.round(60 * Math.sin((2 * Math.PI * 440 * i) / rate));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + samples, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate, 28);
  header.writeUInt16LE(1, 32);
  header.writeUInt16LE(8, 34);
  header.write('data', 36);
  header.writeUInt32LE(samples, 40);
  return Buffer.concat([header, data]);
}

// Opens a page in Chromium and watches it: policy violations and page errors, and every
// request, so a test can check that nothing left the loopback.
export async function openPage(browser, url, {width = 1000, height = 760, clock = null, hasTouch = false} = {}) {
  const context = await browser.newContext({viewport: {width, height}, acceptDownloads: true, hasTouch});
  const page = await context.newPage();
  const watch = {violations: [], outside: [], errors: []};
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) watch.violations.push(m.text());
  });
  page.on('pageerror', (e) => watch.errors.push(String(e)));
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.protocol !== 'data:' && u.hostname !== '127.0.0.1') watch.outside.push(r.url());
  });
  if (clock) await page.clock.install({time: clock});
  await page.goto(url);
  return {context, page, watch};
}

// A stand-in server on `root` and a watched page of it. Closing checks that the page met no
// policy violation, no script error and sent nothing off the loopback.
const openSessions = new Set();

export async function startSession(browser, root, options = {}, pageOptions = {}) {
  const server = await new FakeLanServer(root, options).start();
  const opened = await openPage(browser, server.url, pageOptions);
  const session = {root, server, ...opened};
  openSessions.add(session);
  session.close = async () => {
    openSessions.delete(session);
    const {violations, errors, outside} = session.watch;
    await session.context.close();
    await server.stop();
    if (violations.length || errors.length || outside.length) {
      throw new Error(`page problems: ${JSON.stringify({violations, errors, outside})}`);
    }
  };
  return session;
}

// Stops what a failed test left open; a listening stand-in server would keep the test process
// alive to the runner's time-out.
export async function stopOpenSessions() {
  for (const session of [...openSessions]) {
    openSessions.delete(session);
    await session.context.close().catch(() => {});
    await session.server.stop().catch(() => {});
  }
}

export async function launchChromium() {
  return playwright().chromium.launch({executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required']});
}
