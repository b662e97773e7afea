// The widget page: the ring's two bands and the labels as pure functions, then the page itself
// against the real back-end's browser host (events pushed through the host's own event
// broadcast, commands seen on their way to the host).
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {chromium} from 'playwright-core';
import {available, LAUNCH_ARGS, startProgram} from './real_program.mjs';
import {detailLine, movedPastThreshold, ringState, shownPercent} from '../js/widget_ring.js';

test('the ring gives scanning and copying half a turn each', () => {
  const cases = [
    [35, 'Scanning', 25], [70, 'Comparing', 50], [85, 'Copying', 75], [96, 'Saving index', 93],
    [100, 'Completed', 100], [60, 'Copying', 50], [100, 'Scanning', 50], [-5, 'Scanning', 0],
    ['abc', 'Scanning', 0], [-5, 'Copying', 50], ['abc', 'Copying', 50], [150, 'Copying', 100],
    [undefined, '', 0], [NaN, 'Completed', 50],
  ];
  for (const [percent, phase, shown] of cases) {
    assert.equal(ringState(shownPercent(percent, phase)).text, `${shown}%`, `${phase} ${percent}`);
  }
  assert.equal(ringState(0).offset, 251.33);
  assert.equal(ringState(100).offset, 0);
});

test('the detail line and the drag threshold', () => {
  assert.equal(detailLine('C:/a', 'D:/b'), 'C:/a \u2192 D:/b');
  assert.equal(detailLine('', 'D:/b'), 'D:/b');
  assert.equal(detailLine('C:/a', ''), 'C:/a');
  assert.equal(detailLine(undefined, null), '');
  assert.equal(movedPastThreshold({x: 0, y: 0}, {x: 3, y: 0}), false);
  assert.equal(movedPastThreshold({x: 0, y: 0}, {x: 3, y: 3}), true);
  assert.equal(movedPastThreshold({x: 0, y: 0}, {x: 5, y: 0}), true);
});

describe('the widget page on the real browser host', {skip: available ? false : 'KELVORANT_BIN not built'}, () => {
  let home;
  let program;
  let browser;
  let page;
  const commands = [];

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'kel-widget-page-'));
    program = await startProgram(home);
    browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true, args: LAUNCH_ARGS});
    const context = await browser.newContext({viewport: {width: 500, height: 100}});
    page = await context.newPage();
    await page.route('**/ipc/**', (route) => {
      const name = decodeURIComponent(new URL(route.request().url()).pathname.slice('/ipc/'.length));
      if (name !== 'events') commands.push(name);
      return route.continue();
    });
    const address = new URL(program.url);
    address.pathname = '/kelVORANT_Widget.html';
    await page.goto(address.toString());
    await page.waitForFunction(() => document.getElementById('widgetLabel').textContent === 'Preparing');
    // The event stream is open once a pushed line arrives.
    await page.waitForFunction(async () => {
      const {invoke} = await import('./js/bridge.js');
      await invoke('plugin:event|emit', {event: 'console_log', payload: 'probe'});
      await new Promise((r) => setTimeout(r, 150));
      return document.getElementById('widgetPath').textContent === 'probe';
    }, null, {timeout: 15000, polling: 200});
  });
  after(async () => {
    await browser?.close();
    if (program && program.child.exitCode === null) program.child.kill('SIGTERM');
    rmSync(home, {recursive: true, force: true});
  });

  async function push(event, payload) {
    await page.evaluate(async ([e, p]) => {
      const {invoke} = await import('./js/bridge.js');
      await invoke('plugin:event|emit', {event: e, payload: p});
    }, [event, payload]);
  }
  const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
  async function waitText(id, expected) {
    await page.waitForFunction(([i, e]) => document.getElementById(i).textContent === e, [id, expected]);
  }

  test('starts at 0% with the platform from the back-end', async () => {
    assert.equal(await text('progressValue'), '0%');
    await page.waitForFunction(() => document.documentElement.dataset.platform === 'linux');
  });

  test('progress events move the ring through the two bands', async () => {
    await push('backup_progress', {percent: 35, phase: 'Scanning'});
    await waitText('progressValue', '25%');
    assert.equal(await text('widgetLabel'), 'Scanning');
    await push('backup_progress', {percent: 100, phase: 'Scanning'});
    await waitText('progressValue', '50%');
    await push('widget_progress', {percent: 85, phase: 'Copying', source: '/data/src', destination: '/mnt/dst'});
    await waitText('progressValue', '75%');
    assert.equal(await text('widgetPath'), '/data/src \u2192 /mnt/dst');
    await push('backup_progress', {percent: 96, phase: ''});
    await waitText('widgetLabel', 'Working');
    await push('console_log', '');
    await push('widget_progress', {percent: 100, phase: 'Completed', source: '', destination: ''});
    await waitText('progressValue', '100%');
    assert.equal(await text('widgetLabel'), 'Completed');
    assert.equal(await text('widgetPath'), '');
    const offset = await page.evaluate(() => document.getElementById('progressRingArc').style.strokeDashoffset);
    assert.equal(Number(offset), 0);
  });

  test('widget_theme switches the theme; an empty theme changes nothing', async () => {
    await push('widget_theme', {theme: 'dark'});
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await push('widget_theme', {theme: 'light'});
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await push('widget_theme', {theme: ''});
    await push('console_log', 'after theme');
    await waitText('widgetPath', 'after theme');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  });

  test('a drag starts only past 4 pixels; a double click restores the main window', async () => {
    const box = await page.locator('#widgetLabel').boundingBox();
    const x = box.x + 5;
    const y = box.y + 5;
    const drags = () => commands.filter((c) => c === 'plugin:window|start_dragging').length;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 3, y);
    await page.mouse.up();
    await page.waitForTimeout(200);
    assert.equal(drags(), 0);
    await page.mouse.down();
    await page.mouse.move(x + 8, y);
    await page.mouse.up();
    for (let i = 0; i < 50 && drags() === 0; ++i) await page.waitForTimeout(50);
    assert.equal(drags(), 1);

    await page.mouse.dblclick(x, y);
    for (let i = 0; i < 50 && !commands.includes('restore_main_window'); ++i) await page.waitForTimeout(50);
    assert.ok(commands.includes('restore_main_window'));
  });

  test('the close button calls quit_app and the program ends with code 0', async () => {
    await page.click('#widgetClose');
    const code = await Promise.race([program.exited, new Promise((r) => setTimeout(() => r('timeout'), 15000))]);
    assert.ok(commands.includes('quit_app'));
    assert.equal(code, 0);
  });
});
