// The page bridge against the real program's browser host: commands reach the dispatcher,
// built-in commands pass the window permission table, events come back over the event stream,
// and a call without the launch token is refused. Runs when the program is built (KELVORANT_BIN).
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {chromium} from 'playwright-core';
import {available, startProgram} from './real_program.mjs';

describe('page bridge over the browser host', {skip: available ? false : 'KELVORANT_BIN not built'}, () => {
  let home;
  let program;
  let browser;
  let page;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'kel-bridge-'));
    program = await startProgram(home);
    browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true,
                                     args: ['--headless', '--no-sandbox', '--disable-gpu']});
    page = await browser.newPage();
    await page.goto(program.url);
  });
  after(async () => {
    await browser?.close();
    program?.child.kill('SIGTERM');
    rmSync(home, {recursive: true, force: true});
  });

  test('commands, refusals and events', async () => {
    const result = await page.evaluate(async () => {
      const {invoke, listen, emit} = await import('./js/bridge.js');
      const settle = (p) => p.then((value) => ({ok: true, value}), (error) => ({ok: false, error}));
      const received = new Promise((resolve) => {
        const unlisten = listen('bridge_probe', (payload, name) => {
          unlisten();
          resolve({payload, name});
        });
      });
      // The event stream connects on the first listen; send until it has been received.
      let got = false;
      received.then(() => { got = true; });
      for (let i = 0; i < 50 && !got; ++i) {
        await emit('bridge_probe', {n: 7});
        await new Promise((r) => setTimeout(r, 200));
      }
      return {
        unknown: await settle(invoke('nope')),
        profile: await settle(invoke('load_profile')),
        focus: await settle(invoke('plugin:window|set_focus', {label: 'main'})),
        event: await received,
        noToken: (await fetch('/ipc/nope', {method: 'POST', body: '{}'})).status,
      };
    });
    assert.deepEqual(result.unknown, {ok: false, error: 'Command nope not found'});
    assert.equal(result.profile.ok, true);
    assert.deepEqual(result.focus,
                     {ok: false, error: 'Command plugin:window|set_focus not allowed by ACL'});
    assert.deepEqual(result.event, {payload: {n: 7}, name: 'bridge_probe'});
    assert.equal(result.noToken, 403);
  });
});
