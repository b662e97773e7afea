// Quitting the real program: after every page command has been called (the open commands and a
// thumbnail request whose thumbnailer is still running included) with an event stream open,
// quit_app ends the process with status 0, and nothing it started is left: no process of the
// program and no thumbnailer. A thumbnailer also ends when the program is killed outright.
//
// Nothing of the desktop is ever started: the data folders hold the only applications and
// thumbnailers there are (scripts of the test), and the system's MIME database is all that is
// taken from /usr/share.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync,
        writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';
import {available, BINARY, startProgram} from './real_program.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ROUNDS = Number(process.env.KEL_QUIT_ROUNDS) || 20;
// Commands that hold their call until the program ends (the browser host's folder chooser waits
// for a page's answer): the round does not wait for them before quitting.
const HELD_UNTIL_QUIT = new Set(['select_folder']);

// Every command of the dispatcher's table, read from its source.
function commandNames() {
  const text = readFileSync(join(here, '../../src/dispatcher/command_table.cc'), 'utf8');
  const names = [...text.matchAll(/\b(?:quick|task|task_with_reply)\(\s*"([a-z0-9_]+)"/g)].map((m) => m[1]);
  return [...new Set(names)];
}

function write(path, text, mode = 0o644) {
  mkdirSync(dirname(path), {recursive: true});
  writeFileSync(path, text);
  chmodSync(path, mode);
}

function running(pattern) {
  const found = spawnSync('pgrep', ['-f', pattern], {encoding: 'utf8'});
  return found.stdout.trim();
}

// fn over every item, at most `width` at a time; the results in the items' order.
async function inTurns(items, width, fn) {
  const results = [];
  let next = 0;
  await Promise.all(Array.from({length: width}, async () => {
    while (next < items.length) {
      const i = next;
      next += 1;
      results[i] = await fn(items[i]);
    }
  }));
  return results;
}

async function waitUntil(check, what, limitMs = 30000) {
  const deadline = Date.now() + limitMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`still waiting: ${what}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

// A home whose desktop consists of the test's own scripts: an "application" that notes what it
// was asked to open, and a video thumbnailer that hangs (its sleep carries `marker`).
function makeHome(root, marker) {
  const home = mkdtempSync(join(root, 'home-'));
  const opened = join(home, 'opened.txt');
  const data = join(home, 'data');
  const config = join(home, 'config');
  write(join(home, 'bin/open.sh'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`, 0o755);
  write(join(data, 'applications/kel-test-open.desktop'),
        `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${join(home, 'bin/open.sh')} %U\n` +
        'MimeType=text/plain;text/x-log;inode/directory;x-scheme-handler/https;x-scheme-handler/http;\n');
  write(join(config, 'mimeapps.list'),
        '[Default Applications]\n' +
        ['text/plain', 'text/x-log', 'inode/directory', 'x-scheme-handler/https', 'x-scheme-handler/http']
            .map((type) => `${type}=kel-test-open.desktop`).join('\n') + '\n');
  // The thumbnailer notes its start: on a busy machine it may already have met its time limit
  // when the test looks for it.
  const thumbnailerStarted = join(home, 'thumbnailer-started.txt');
  write(join(home, 'bin/thumb.sh'),
        `#!/bin/sh\necho "$$" >> '${thumbnailerStarted}'\nsleep ${marker} &\nsleep ${marker}\n`, 0o755);
  write(join(data, 'thumbnailers/kel-test-video.thumbnailer'),
        `[Thumbnailer Entry]\nTryExec=${join(home, 'bin/thumb.sh')}\nExec=${join(home, 'bin/thumb.sh')} %i %o\n` +
        'MimeType=video/mp4;\n');
  // The system's MIME database, and nothing else of /usr/share (no real application).
  mkdirSync(join(home, 'system'), {recursive: true});
  symlinkSync('/usr/share/mime', join(home, 'system/mime'));
  write(join(home, 'files/note.txt'), 'a note\n');
  // An MP4 by its content: an "ftyp" box.
  const mp4 = Buffer.alloc(4096);
  mp4.write('\x00\x00\x00\x20ftypisom\x00\x00\x02\x00isomiso2avc1mp41', 0, 'latin1');
  writeFileSync(join(home, 'files/clip.mp4'), mp4);
  const env = {
    XDG_DATA_HOME: data, XDG_CONFIG_HOME: config, XDG_DATA_DIRS: join(home, 'system'),
    XDG_CURRENT_DESKTOP: '', DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/kel-test-bus',
  };
  return {home, opened, thumbnailerStarted, env, note: join(home, 'files/note.txt'),
          clip: join(home, 'files/clip.mp4')};
}

function argumentsFor(name, fixture) {
  switch (name) {
    case 'open_file_with_native_app': return {path: fixture.note};
    case 'open_external_url': return {url: 'https://kelvorant.invalid/quit-test'};
    case 'select_folder': return {fieldType: 'source'};
    case 'analyzer_thumbnail': return {request: {path: fixture.clip, owner: 'seek', cacheOnly: false}};
    case 'analyzer_thumbnail_manifest':
    case 'analyzer_thumbnail_manifest_cached': return {request: {paths: [fixture.note, fixture.clip]}};
    case 'set_backup_user_active': return {active: true};
    case 'get_system_monitor': return {paths: [fixture.home]};
    default: return {};
  }
}

class Program {
  constructor(started) {
    this.child = started.child;
    this.exited = started.exited;
    const url = new URL(started.url);
    this.origin = url.origin;
    this.token = url.searchParams.get('token');
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
  }

  async call(name, args) {
    const response = await fetch(`${this.origin}/ipc/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Kel-Token': this.token, 'X-Kel-Window': 'main'},
      body: JSON.stringify(args),
    });
    return {status: response.status, text: await response.text()};
  }

  // The event stream, read until the program ends it.
  async openEvents() {
    const controller = new AbortController();
    const response = await fetch(`${this.origin}/ipc/events?token=${this.token}&window=main`,
                                 {signal: controller.signal});
    assert.equal(response.status, 200);
    const reader = response.body.getReader();
    const first = await reader.read();
    assert.match(Buffer.from(first.value).toString(), /connected/);
    const drained = (async () => {
      try {
        for (;;) if ((await reader.read()).done) return;
      } catch {
        // the program went away under the stream
      }
    })();
    return {drained, abort: () => controller.abort()};
  }
}

describe('quitting the real program', {skip: available ? false : 'KELVORANT_BIN not built'}, () => {
  let root;
  let programDir;
  const names = commandNames();

  before(() => {
    root = mkdtempSync(join(tmpdir(), 'kel-quit-'));
    // A copy of its own: the files the program keeps beside itself land in the test's folder.
    programDir = join(root, 'program');
    mkdirSync(programDir);
    for (const name of ['kelvorant', 'kelvorant-desktop']) {
      copyFileSync(join(dirname(BINARY), name), join(programDir, name));
      chmodSync(join(programDir, name), 0o755);
    }
  });
  after(() => rmSync(root, {recursive: true, force: true}));

  test('every page command, then quit_app: status 0 and nothing left behind, round after round',
       {timeout: 30 * 60 * 1000}, async (t) => {
    assert.ok(names.length > 50, `commands read from the table: ${names.length}`);
    assert.ok(names.includes('open_file_with_native_app') && names.includes('quit_app'));
    const marker = `${4000 + (process.pid % 1000)}.${Date.now() % 100000}`;
    const outcomes = [];
    const started = [];
    t.after(() => {
      for (const p of started) p.child.kill('SIGKILL');
      spawnSync('pkill', ['-9', '-f', `sleep ${marker}`]);
    });
    for (let round = 1; round <= ROUNDS; round += 1) {
      const fixture = makeHome(root, marker);
      const program = new Program(await startProgram(fixture.home, {binary: join(programDir, 'kelvorant'),
                                                                   env: fixture.env}));
      started.push(program);
      const events = await program.openEvents();
      const ask = (name) => program.call(name, argumentsFor(name, fixture)).then(
          (answer) => ({name, ...answer}), (error) => ({name, status: 0, text: String(error)}));
      // The held calls stay open beside the others; those go a few at a time, as a page sends them.
      const held = names.filter((n) => HELD_UNTIL_QUIT.has(n)).map(ask);
      const sent = inTurns(names.filter((n) => n !== 'quit_app' && !HELD_UNTIL_QUIT.has(n)), 6, ask);
      if (round % 2 === 1) {
        // Odd rounds quit once every call has been answered, even rounds while calls are still
        // being answered (and GIO launches may be under way on the pools).
        const answers = await sent;
        const unknown = answers.filter((a) => a.text === `"Command ${a.name} not found"`);
        assert.deepEqual(unknown, [], `round ${round}`);
        if (round === 1) {
          // The thumbnail request left its thumbnailer running; the open commands reached the
          // test's application.
          await waitUntil(() => existsSync(fixture.thumbnailerStarted), 'the thumbnailer started', 120000);
          await waitUntil(() => existsSync(fixture.opened) &&
                                readFileSync(fixture.opened, 'utf8').includes('note.txt'), 'the file was opened',
                          120000);
        }
      } else {
        await waitUntil(() => existsSync(fixture.thumbnailerStarted), 'the thumbnailer started', 120000);
      }
      const quit = await program.call('quit_app', {});
      assert.ok([200, 503].includes(quit.status), `quit_app answered ${quit.status} ${quit.text}`);
      const code = await Promise.race([program.exited,
                                       new Promise((ok) => setTimeout(() => ok('still running'), 60000))]);
      if (code === 'still running') program.child.kill('SIGKILL');
      await events.drained;
      await Promise.allSettled([...held, sent]);
      outcomes.push({round, code, reports: (program.stderr.match(/malloc\(\)[^\n]*|AddressSanitizer[^\n]*|double free[^\n]*|corrupted[^\n]*/g) ?? []),
                     thumbnailerLeft: running(`sleep ${marker}`) !== '',
                     programLeft: running(join(programDir, 'kelvorant')) !== ''});
      spawnSync('pkill', ['-9', '-f', `sleep ${marker}`]);
      spawnSync('pkill', ['-9', '-f', join(programDir, 'kelvorant')]);
      rmSync(fixture.home, {recursive: true, force: true});
    }
    const failed = outcomes.filter((o) => o.code !== 0 || o.reports.length > 0 || o.thumbnailerLeft || o.programLeft);
    assert.deepEqual(failed, [], `${failed.length} of ${ROUNDS} rounds went wrong`);
  });

  test('a thumbnailer still running ends when the program is killed outright', {timeout: 120000}, async (t) => {
    const marker = `${5000 + (process.pid % 1000)}.${Date.now() % 100000}`;
    const fixture = makeHome(root, marker);
    const program = new Program(await startProgram(fixture.home, {binary: join(programDir, 'kelvorant'),
                                                                 env: fixture.env}));
    t.after(() => program.child.kill('SIGKILL'));
    await program.call('analyzer_thumbnail', argumentsFor('analyzer_thumbnail', fixture));
    await waitUntil(() => running(`sleep ${marker}`) !== '', 'the thumbnailer runs');
    program.child.kill('SIGKILL');
    await program.exited;
    await waitUntil(() => running(`sleep ${marker}`) === '', 'the thumbnailer and its children end');
  });
});
