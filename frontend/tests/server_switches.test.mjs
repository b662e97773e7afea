// The footer's server switches against recorded answers: start-up state, start and stop with
// the destination picker, the hover card with its URL and QR code (read back with zbarimg), the
// access button's restart of the running servers, and the failure texts.
import {after, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {mkdtempSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {closeShared, defaultCommandTable, PageSession} from './harness.mjs';

after(closeShared);

const URL30 = 'http://192.168.100.200:8080/ab';  // 30 characters

function table({profile = {backup_paths: [{source: '/src', destination: '/dest'}]}, running = {}} = {}) {
  const t = defaultCommandTable();
  t.load_profile = {result: profile};
  t.get_server_config = {result: {read_only: true, locked: false, has_password: false, auto_start: false}};
  t.update_server_config = {result: null};
  for (const p of ['http', 'smb', 'webdav', 'photos']) {
    t[`get_${p}_server_status`] = {result: Boolean(running[p])};
    t[`start_${p}_server`] = {result: null};
    t[`stop_${p}_server`] = {result: null};
  }
  t.get_server_info = {result: {ip: '192.168.100.200', port: 8080, url: URL30, folder: '/media/backup/Photos <2024>'}};
  t.get_smb_server_info = {result: {ip: '192.168.100.200', port: 445, url: 'smb://192.168.100.200/'}};
  t.get_webdav_server_info = {result: {ip: '192.168.100.200', port: 8081, url: 'http://192.168.100.200:8081/'}};
  t.get_photos_server_info = {result: {ip: '192.168.100.200', port: 9999, url: 'http://192.168.100.200:9999/'}};
  t.open_external_url = {result: null};
  return t;
}

async function open(options = {}) {
  const s = await PageSession.open({table: table(options)});
  await s.waitUntilStarted();
  await s.waitForCall('get_photos_server_status');
  return s;
}

const title = (s, p) => s.page.getAttribute(`#${p}-toggle-btn`, 'title');
const active = (s, p) => s.page.$eval(`#${p}-toggle-btn`, (b) => b.classList.contains('active'));

describe('server switches', () => {
  test('start-up shows the running servers with their card, URL and a readable QR code', async () => {
    const s = await open({running: {http: true}});
    const {page} = s;
    await page.waitForFunction(() => document.getElementById('http-qr-code').src.startsWith('data:image/gif;base64,'));
    assert.equal(await active(s, 'http'), true);
    assert.equal(await title(s, 'http'), 'HTTP server is running');
    assert.equal(await title(s, 'smb'), 'SMB server is stopped');
    assert.equal(await page.textContent('#http-server-ip'), '192.168.100.200');
    assert.equal(await page.textContent('#http-server-url'), URL30);
    assert.equal(await page.getAttribute('#http-server-url', 'title'), `Open ${URL30} in default browser`);
    assert.deepEqual(await page.$$eval('#server-toggles .server-toggle-btn', (b) => b.map((x) => x.id)),
                     ['http-toggle-btn', 'smb-toggle-btn', 'webdav-toggle-btn', 'photos-toggle-btn', 'access-mode-btn']);

    const gif = await page.$eval('#http-qr-code', async (img) => {
      await img.decode();
      return {w: img.naturalWidth, h: img.naturalHeight, shown: [img.width, img.height], src: img.src};
    });
    assert.deepEqual([gif.w, gif.h, ...gif.shown], [124, 124, 80, 80]);
    const bytes = Buffer.from(gif.src.split(',')[1], 'base64');
    assert.equal(bytes.subarray(0, 6).toString(), 'GIF87a');
    const file = join(mkdtempSync(join(tmpdir(), 'kel-qr-')), 'qr.gif');
    writeFileSync(file, bytes);
    const read = spawnSync('zbarimg', ['--raw', '-q', file], {encoding: 'utf8'});
    if (read.error) {
      console.log('zbarimg missing: the QR code is not read back');
    } else {
      assert.equal(read.stdout.trim(), URL30, read.stderr);
    }

    // The card shows on hover over a running switch only.
    await page.hover('#http-toggle-btn');
    assert.equal(await page.isVisible('#http-info-popup'), true);
    await page.hover('#smb-toggle-btn');
    assert.equal(await page.isVisible('#smb-info-popup'), false);
    await s.close();
  });

  test('clicking the URL opens it and leaves the switch as it was', async () => {
    const s = await open({running: {http: true}});
    const {page} = s;
    await page.waitForFunction(() => document.getElementById('http-server-url').classList.contains('server-url-clickable'));
    await page.hover('#http-toggle-btn');
    await page.click('#http-server-url');
    const opened = await s.waitForCall('open_external_url');
    assert.deepEqual(opened[0].args, {url: URL30});
    assert.equal((await s.calls('stop_http_server')).length, 0);
    assert.equal(await active(s, 'http'), true);
    await s.close();
  });

  test('start and stop with one destination; SMB asks for none', async () => {
    const s = await open();
    const {page} = s;
    await page.click('#http-toggle-btn');
    await s.waitForConsoleLine('SERVER: HTTP service started successfully.');
    assert.deepEqual((await s.calls('start_http_server'))[0].args, {taskIndex: 0});
    await page.waitForFunction(() => document.getElementById('http-toggle-btn').classList.contains('active'));
    assert.equal(await title(s, 'http'), 'HTTP server is running');
    await s.waitForCall('get_server_info');

    await page.click('#smb-toggle-btn');
    await s.waitForConsoleLine('SERVER: SMB service started successfully.');
    assert.deepEqual((await s.calls('start_smb_server'))[0].args, {});
    assert.equal((await s.calls('load_profile')).length, 2, 'only HTTP asked for the destination');

    await page.click('#http-toggle-btn');
    await s.waitForConsoleLine('SERVER: HTTP service stopped.');
    assert.equal(await title(s, 'http'), 'HTTP server is stopped');
    assert.equal(await active(s, 'http'), false);
    const lines = (await s.consoleLines()).map((l) => l.text).filter((t) => t.startsWith('SERVER'));
    assert.deepEqual(lines, ['SERVER: Starting HTTP service...', 'SERVER: HTTP service started successfully.',
                             'SERVER: Starting SMB service...', 'SERVER: SMB service started successfully.',
                             'SERVER: Stopping HTTP service...', 'SERVER: HTTP service stopped.']);
    await s.close();
  });

  test('with no task destination, starting HTTP writes the error and the switch stays off', async () => {
    const s = await open({profile: {backup_paths: [{source: '/src', destination: '  '}]}});
    await s.page.click('#http-toggle-btn');
    await s.waitForConsoleLine('SERVER ERROR: No backup destination configured yet. Add one in the Backup tab first.');
    await s.page.waitForFunction(() => !document.getElementById('http-toggle-btn').classList.contains('loading'));
    assert.equal(await title(s, 'http'), 'HTTP server is stopped');
    assert.equal(await active(s, 'http'), false);
    assert.equal((await s.calls('start_http_server')).length, 0);
    await s.close();
  });

  test('several destinations open the picker: a shared one is listed once; cancel leaves it stopped', async () => {
    const profile = {backup_paths: [{source: '/a', destination: '/d1'}, {source: '/b', destination: '/d1'},
                                    {source: '/c', destination: '/<d2>'}]};
    const s = await open({profile});
    const {page} = s;
    await page.click('#webdav-toggle-btn');
    await page.waitForSelector('#destination-picker-modal:not([hidden]) .task-picker-item');
    const entries = await page.$$eval('#destination-picker-list .task-picker-item',
                                      (b) => b.map((x) => [x.querySelector('.task-number').textContent,
                                                           x.querySelector('.task-picker-paths').textContent]));
    assert.deepEqual(entries, [['1', '/d1'], ['3', '/<d2>']]);
    await page.click('#destination-picker-cancel');
    await page.waitForFunction(() => !document.getElementById('webdav-toggle-btn').classList.contains('loading'));
    assert.equal(await title(s, 'webdav'), 'WEBDAV server is stopped');
    assert.equal((await s.calls('start_webdav_server')).length, 0);

    await page.click('#webdav-toggle-btn');
    await page.click('#destination-picker-list .task-picker-item >> nth=1');
    await s.waitForConsoleLine('SERVER: WEBDAV service started successfully.');
    assert.deepEqual((await s.calls('start_webdav_server'))[0].args, {taskIndex: 2});
    assert.equal(await page.isHidden('#destination-picker-modal'), true);
    await s.close();
  });

  test('a failing start reports it and leaves the switch off', async () => {
    const s = await open();
    await s.setCommand('start_photos_server', {error: 'Port 9999 is in use'});
    await s.page.click('#photos-toggle-btn');
    await s.waitForConsoleLine('SERVER ERROR: Failed to toggle PHOTOS - Port 9999 is in use');
    assert.equal(await title(s, 'photos'), 'PHOTOS server is stopped');
    assert.equal(await active(s, 'photos'), false);
    await s.close();
  });

  test('the access button flips read-only and restarts only the running servers, 400 ms apart', async () => {
    const s = await open({running: {http: true, webdav: true}});
    const {page} = s;
    assert.equal(await page.getAttribute('#access-mode-btn', 'title'), 'Read Only');
    await page.click('#access-mode-btn');
    await s.waitForConsoleLine('SERVER: Access changed to Read Write');
    assert.deepEqual((await s.calls('update_server_config'))[0].args, {readOnly: false, locked: null, password: null});
    assert.equal(await page.getAttribute('#access-mode-btn', 'title'), 'Read Write');
    assert.equal(await page.getAttribute('#access-mode-btn i', 'class'), 'fa-solid fa-pen-to-square');
    const starts = await s.waitForCall('start_webdav_server');
    await s.waitForCall('start_http_server');
    const [stop] = await s.calls('stop_webdav_server');
    assert.ok(starts[0].at - stop.at >= 390, `${starts[0].at - stop.at} ms between stop and start`);
    assert.deepEqual(starts[0].args, {});
    assert.equal((await s.calls('stop_photos_server')).length, 0);
    assert.equal((await s.calls('stop_smb_server')).length, 0);
    await page.waitForFunction(() => document.getElementById('webdav-toggle-btn').classList.contains('active'));

    await page.click('#access-mode-btn');
    await s.waitForConsoleLine('SERVER: Access changed to Read Only');
    assert.deepEqual((await s.calls('update_server_config'))[1].args, {readOnly: true, locked: null, password: null});
    assert.equal(await page.getAttribute('#access-mode-btn i', 'class'), 'fa-solid fa-eye');
    await s.close();
  });

  test('a refused access change changes nothing', async () => {
    const s = await open();
    await s.setCommand('update_server_config', {error: 'disk full'});
    await s.page.click('#access-mode-btn');
    await s.waitForConsoleLine('SERVER ERROR: Failed to toggle access mode - disk full');
    assert.equal(await s.page.getAttribute('#access-mode-btn', 'title'), 'Read Only');
    await s.close();
  });
  test('the access card locks the servers with a password, changes and removes it, and names the shared folder',
       async () => {
    const s = await open({running: {http: true}});
    const {page} = s;
    await page.hover('#access-mode-btn');
    assert.equal(await page.isVisible('#access-info-popup'), true);
    assert.equal(await page.textContent('#access-password-state'),
                 'No password: anyone on your network can open the shares');
    await page.waitForFunction(() => document.getElementById('access-shared-folders').textContent
        .includes('/media/backup/Photos <2024>'));
    assert.equal(await page.textContent('#access-shared-folders'), 'Shared folder (HTTP): /media/backup/Photos <2024>');
    assert.equal(await page.textContent('#http-server-folder'), 'Shared folder: /media/backup/Photos <2024>');
    assert.equal(await page.isVisible('#access-change-password-btn'), false);

    await page.click('#access-lock-btn');
    await page.fill('#access-password-input', 'open sesame');
    await page.mouse.move(0, 0);  // the card stays open while its form is in use
    assert.equal(await page.isVisible('#access-password-input'), true);
    await page.click('#access-password-save');
    await s.waitForConsoleLine('SERVER: The servers are locked with a password.');
    assert.deepEqual((await s.calls('update_server_config'))[0].args,
                     {readOnly: null, locked: true, password: 'open sesame'});
    assert.equal(await page.textContent('#access-password-state'), 'Locked with a password');
    assert.equal((await page.content()).includes('open sesame'), false, 'the password is never shown');
    assert.equal((await s.calls('stop_http_server')).length, 0, 'no restart is needed for the lock');

    await page.hover('#access-mode-btn');
    await page.click('#access-change-password-btn');
    await page.fill('#access-password-input', 'another');
    await page.press('#access-password-input', 'Enter');
    await s.waitForConsoleLine('SERVER: Server password changed.');
    assert.deepEqual((await s.calls('update_server_config'))[1].args,
                     {readOnly: null, locked: null, password: 'another'});

    await page.hover('#access-mode-btn');
    await page.click('#access-remove-password-btn');
    await s.waitForConsoleLine('SERVER: Password removed; the servers are open to the network.');
    assert.deepEqual((await s.calls('update_server_config'))[2].args, {readOnly: null, locked: false, password: ''});
    assert.equal(await page.isVisible('#access-lock-btn'), true);
    await s.close();
  });

  test('a refused lock keeps the form and reports it', async () => {
    const s = await open();
    await s.setCommand('update_server_config', {error: 'disk full'});
    await s.page.hover('#access-mode-btn');
    await s.page.click('#access-lock-btn');
    await s.page.fill('#access-password-input', 'pw');
    await s.page.click('#access-password-save');
    await s.waitForConsoleLine('SERVER ERROR: Failed to change the server password - disk full');
    assert.equal(await s.page.textContent('#access-password-state'),
                 'No password: anyone on your network can open the shares');
    assert.equal(await s.page.textContent('#access-shared-folders'), 'No server is running');
    await s.close();
  });
});
