// Save As in the browser interface: the page asks the real browser host for the item and the
// browser downloads what the reply names. Runs when the program is built (KELVORANT_BIN).
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {chromium} from 'playwright-core';
import {available, LAUNCH_ARGS, startProgram} from './real_program.mjs';

let home;
let child;
let url;
let browser;

before(async () => {
  if (!available) return;
  home = mkdtempSync(join(tmpdir(), 'kel-download-'));
  ({child, url} = await startProgram(home));
  browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: LAUNCH_ARGS});
});

after(async () => {
  await browser?.close();
  child?.kill();
  if (home) rmSync(home, {recursive: true, force: true});
});

test('a Save As download equals the file and its ticket works once', {skip: !available && 'KELVORANT_BIN not set'}, async () => {
  const source = join(home, 'S');
  mkdirSync(join(source, 'docs'), {recursive: true});
  mkdirSync(join(home, 'D'));
  const bytes = Buffer.alloc(200000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7919) & 255;
  writeFileSync(join(source, 'docs', 'report é.bin'), bytes);

  const context = await browser.newContext({acceptDownloads: true});
  const page = await context.newPage();
  await page.goto(url);
  const token = new URL(url).searchParams.get('token');
  const config = {backup_paths: [{source, destination: join(home, 'D')}]};
  const reply = await page.evaluate(async ({token, config}) => {
    const r = await fetch('/ipc/analyzer_save_as', {
      method: 'POST', headers: {'x-kel-token': token, 'Content-Type': 'application/json'},
      body: JSON.stringify({request: {config, taskIndex: 0, relPath: 'docs', name: 'report é.bin', side: 'source'}}),
    });
    return r.json();
  }, {token, config});
  assert.match(reply.download, /^\/download\?ticket=[0-9a-f]+$/);
  const href = `${reply.download}&token=${token}`;

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.evaluate((href) => {
      const a = document.createElement('a');
      a.href = href;
      document.body.append(a);
      a.click();
      a.remove();
    }, href),
  ]);
  assert.equal(download.suggestedFilename(), 'report é.bin');
  assert.deepEqual(readFileSync(await download.path()), bytes);

  const again = await page.evaluate(async (href) => (await fetch(href)).status, href);
  assert.equal(again, 410);
  await context.close();
});
