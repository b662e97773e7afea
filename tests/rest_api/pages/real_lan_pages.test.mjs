// The LAN pages and the footer switches against the real program: kelvorant runs with its
// browser host inside a private network namespace (the servers' fixed ports never collide and
// nothing leaves the machine), the servers are started through its commands, and Chromium drives
// both the main page and the pages the servers hand out.
import {before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {existsSync, mkdirSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {launchChromium, openPage, waveFile} from './fake_lan_server.mjs';
import {available, copyProgram, programSuite} from '../../../frontend/tests/real_program.mjs';

// Re-run this file inside a private network namespace with the loopback up.
if (available && !process.env.KEL_PRIVATE_NET) {
  const probe = spawnSync('unshare', ['-n', 'true']);
  if (probe.status === 0) {
    const result = spawnSync('unshare', ['-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"',
                                         process.execPath, ...process.execArgv, ...process.argv.slice(1)],
                             {stdio: 'inherit', env: {...process.env, KEL_PRIVATE_NET: '1'}});
    process.exit(result.status ?? 1);
  }
}
const isolated = process.env.KEL_PRIVATE_NET === '1';
const skip = !available ? 'KELVORANT_BIN not built' : !isolated ? 'no private network namespace here' : false;

describe('LAN servers of the real program', {skip}, () => {
  let share;
  let main;
  const suite = programSuite(join(tmpdir(), 'kel-real-lan-'), {
    env: (home) => ({TMPDIR: join(home, 'tmp')}),
    prepare: (home) => {
      share = path('Share Root');
      for (const dir of ['tmp', 'appdata', 'Share Root/Album', 'Share Root/Docs']) {
        mkdirSync(path(dir), {recursive: true});
      }
      writeFileSync(join(share, 'tone.wav'), waveFile());
      writeFileSync(join(share, 'Docs/plan.txt'), 'plan');
      writeFileSync(join(share, 'Album/note.txt'), 'x');
      return copyProgram(home);
    },
    browser: launchChromium,
  });
  const path = (name) => join(suite.home, name);

  const invoke = (command, args = {}) => main.page.evaluate(async ([c, a]) => {
    const bridge = await import('./js/bridge.js');
    try {
      return {ok: true, value: await bridge.invoke(c, a)};
    } catch (error) {
      return {ok: false, error: String(error)};
    }
  }, [command, args]);

  async function needCommand(t, command) {
    const probe = await invoke(command);
    if (!probe.ok && /not found/.test(probe.error)) {
      t.skip(`${command} is not registered in the command table yet`);
      return false;
    }
    return true;
  }

  const waitForLine = (page, text) => page.waitForFunction((wanted) =>
    [...document.querySelectorAll('.console-log-entry')].some((l) => l.textContent.includes(wanted)), text,
    {timeout: 30000});

  before(async () => {
    main = await openPage(suite.browser, suite.url, {width: 1100, height: 760});
    await main.page.waitForFunction(() => !document.documentElement.classList.contains('startup-pending'));
    const saved = await invoke('save_profile_quiet', {config: {
      backupPaths: [{source: path('tmp'), destination: share, enabled: true}], maxVer: 3, excludePatterns: [],
      excludeDefaultCleared: false, scheduler: 'Not Set', time: '', theme: 'dark', language: 'en'}});
    assert.ok(saved.ok, saved.error);
  });

  for (const [p, status] of [['smb', 'get_smb_server_status'], ['webdav', 'get_webdav_server_status'],
                             ['http', 'get_http_server_status'], ['photos', 'get_photos_server_status']]) {
    test(`the ${p} switch starts and stops the real server`, async (t) => {
      if (!(await needCommand(t, status))) return;
      const {page} = main;
      await page.click(`#${p}-toggle-btn`);
      await page.waitForFunction((q) => document.getElementById(`${q}-toggle-btn`).classList.contains('active'), p,
                                 {timeout: 20000});
      assert.deepEqual(await invoke(status), {ok: true, value: true});
      await page.waitForFunction((q) => document.getElementById(`${q}-server-url`).textContent.startsWith('http'), p);
      await page.click(`#${p}-toggle-btn`);
      await page.waitForFunction((q) => !document.getElementById(`${q}-toggle-btn`).classList.contains('active'), p,
                                 {timeout: 20000});
      assert.deepEqual(await invoke(status), {ok: true, value: false});
    });
  }

  test('the access button flips read_only and restarts only the running servers', async (t) => {
    if (!(await needCommand(t, 'get_webdav_server_status'))) return;
    const {page} = main;
    const before = (await invoke('get_server_config')).value.read_only;
    await page.click('#webdav-toggle-btn');
    await page.waitForFunction(() => document.getElementById('webdav-toggle-btn').classList.contains('active'));
    // The restart shows as the switch going off and on again; only then is the server back.
    await page.evaluate(() => {
      const button = document.getElementById('webdav-toggle-btn');
      const seen = {off: false, on: false};
      window.webdavRestartSeen = seen;
      new MutationObserver(() => {
        if (!button.classList.contains('active')) seen.off = true;
        else if (seen.off) seen.on = true;
      }).observe(button, {attributes: true, attributeFilter: ['class']});
    });
    await page.click('#access-mode-btn');
    await waitForLine(page, `SERVER: Access changed to ${before ? 'Read Write' : 'Read Only'}`);
    assert.equal((await invoke('get_server_config')).value.read_only, !before);
    await page.waitForFunction(() => window.webdavRestartSeen.on, null, {timeout: 20000});
    assert.deepEqual(await invoke('get_webdav_server_status'), {ok: true, value: true});
    assert.deepEqual(await invoke('get_smb_server_status'), {ok: true, value: false});
    await page.click('#webdav-toggle-btn');
    await page.waitForFunction(() => !document.getElementById('webdav-toggle-btn').classList.contains('active'));
  });

  test('the File Browser served by the real server: listing, upload, folder archive, lock', async (t) => {
    if (!(await needCommand(t, 'get_http_server_status'))) return;
    assert.ok((await invoke('update_server_config', {readOnly: false, locked: false, password: null})).ok);
    const started = await invoke('start_http_server', {taskIndex: 0});
    assert.ok(started.ok, started.error);
    const lan = await openPage(suite.browser, 'http://127.0.0.1:8080/');
    try {
      const {page} = lan;
      await page.waitForSelector('#content [title="tone.wav"]');
      assert.equal((await page.textContent('#breadcrumb')).trim(), 'Share Root');
      await page.setInputFiles('#upload-input', ['a', 'b', 'c'].map((n) => ({name: `${n}.txt`, mimeType: 'text/plain',
                                                                              buffer: Buffer.from(n)})));
      await page.waitForSelector('#content [title="c.txt"]');
      assert.ok(['a', 'b', 'c'].every((n) => existsSync(join(share, `${n}.txt`))));
      await page.click('#content [title="Docs"]');
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-download')]);
      assert.equal(download.suggestedFilename(), 'Docs.zip');
      const zip = path('Docs.zip');
      await download.saveAs(zip);
      assert.equal(spawnSync('unzip', ['-t', zip]).status, 0);

      // Read-only by the settings command: the writing controls go by the next poll.
      assert.ok((await invoke('update_server_config', {readOnly: true, locked: null, password: null})).ok);
      await page.waitForSelector('#btn-upload', {state: 'hidden', timeout: 5000});
      assert.ok((await invoke('update_server_config', {readOnly: false, locked: true, password: 'pw'})).ok);
      await page.reload();
      await page.waitForSelector('#lock-overlay', {state: 'visible'});
      await page.fill('#lock-password', 'nope');
      await page.click('#lock-unlock');
      await page.waitForFunction(() => document.getElementById('lock-error').textContent === 'Invalid password');
      await page.fill('#lock-password', 'pw');
      // QUICK ACCESS was refused with everything else before sign-in; it is asked for again.
      const placesAgain = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/places' &&
                                                r.status() === 200, {timeout: 20000});
      await page.click('#lock-unlock');
      await page.waitForSelector('#content [title="tone.wav"]');
      const places = await (await placesAgain).json();
      await page.waitForFunction((n) => document.querySelectorAll('#places .fb-place').length === n, places.length);
      const sent = [];
      page.on('request', (r) => {
        if (new URL(r.url()).pathname.startsWith('/api/')) sent.push({url: r.url(), headers: r.headers()});
      });
      await page.dblclick('#content [title="tone.wav"]');
      await page.waitForFunction(() => {
        const audio = document.querySelector('#media-stage audio');
        return audio && audio.readyState >= 2 && !audio.error;
      }, null, {timeout: 15000});
      await page.waitForTimeout(2500);
      const fetches = sent.filter((r) => !r.url.includes('/api/download'));
      assert.ok(fetches.length > 0 && fetches.every((r) => /^Bearer /.test(r.headers.authorization ?? '')));
      assert.ok(sent.some((r) => r.url.includes('/api/download') && r.url.includes('token=')));
      assert.deepEqual(lan.watch.violations, []);
      assert.deepEqual(lan.watch.outside, []);
    } finally {
      await lan.context.close();
      await invoke('update_server_config', {readOnly: true, locked: false, password: null});
      await invoke('stop_http_server');
    }
  });
  test('the access card locks the File Browser with a password and names the shared folder', async (t) => {
    if (!(await needCommand(t, 'get_http_server_status'))) return;
    assert.ok((await invoke('update_server_config', {readOnly: true, locked: false, password: ''})).ok);
    const {page} = main;
    await page.click('#http-toggle-btn');
    await page.waitForFunction(() => document.getElementById('http-toggle-btn').classList.contains('active'),
                               null, {timeout: 20000});
    await page.hover('#access-mode-btn');
    await page.waitForFunction((wanted) => document.getElementById('access-shared-folders').textContent
        .includes(wanted), share, {timeout: 20000});
    assert.equal(await page.textContent('#access-shared-folders'), `Shared folder (HTTP): ${share}`);
    await page.waitForFunction(() => document.getElementById('access-password-state').textContent
        .startsWith('No password'));

    await page.click('#access-lock-btn');
    await page.fill('#access-password-input', 'card secret');
    await page.click('#access-password-save');
    await waitForLine(page, 'SERVER: The servers are locked with a password.');
    const config = (await invoke('get_server_config')).value;
    assert.equal(config.locked, true);
    assert.equal(config.has_password, true);
    assert.equal(await page.textContent('#access-password-state'), 'Locked with a password');

    const lan = await openPage(suite.browser, 'http://127.0.0.1:8080/');
    try {
      const lanPage = lan.page;
      await lanPage.waitForSelector('#lock-overlay', {state: 'visible'});
      await lanPage.fill('#lock-password', 'wrong');
      await lanPage.click('#lock-unlock');
      await lanPage.waitForFunction(() => document.getElementById('lock-error').textContent === 'Invalid password');
      await lanPage.fill('#lock-password', 'card secret');
      await lanPage.click('#lock-unlock');
      await lanPage.waitForSelector('#content [title="tone.wav"]');
    } finally {
      await lan.context.close();
    }

    await page.hover('#access-mode-btn');
    await page.click('#access-remove-password-btn');
    await waitForLine(page, 'SERVER: Password removed; the servers are open to the network.');
    const open = (await invoke('get_server_config')).value;
    assert.equal(open.locked, false);
    assert.equal(open.has_password, false);
    await page.click('#http-toggle-btn');
    await page.waitForFunction(() => !document.getElementById('http-toggle-btn').classList.contains('active'),
                               null, {timeout: 20000});
  });
});
