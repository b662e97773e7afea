// The monitor chips of the "Backup Details" panel against recorded
// get_system_monitor answers: chip choice, texts, bars, the page's own copy
// rate, and no polling while the page is hidden.
import {after, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {closeShared, defaultCommandTable, PageSession, withParams} from './harness.mjs';

after(closeShared);

const GiB = 1024 ** 3;

function snapshot({storage = [], transfer = {}, rates = {}} = {}) {
  return {
    ioReadBytesPerSecond: 0, ioWriteBytesPerSecond: 0, networkReceiveBytesPerSecond: 0,
    networkTransmitBytesPerSecond: 0, ...rates,
    backupTransfer: {active: false, taskIndex: 0, copiedBytes: 0, sourceNetwork: false,
                     destinationNetwork: false, ...transfer},
    storage,
  };
}

function volume(fields) {
  return {label: '/', taskNumber: 1, role: 'SRC', taskRefs: ['T1 SRC'], totalBytes: 100 * GiB,
          usedBytes: 10 * GiB, isNetwork: false, storageKind: 'ssd', deviceName: '',
          readBytesPerSecond: 0, writeBytesPerSecond: 0, ...fields};
}

// `gates`: answer index -> the name of a gate that holds that answer until the test opens it.
async function openWith(answers, params = {idleRefreshMs: 150, activeRefreshMs: 150}, gates = {}) {
  const table = withParams(defaultCommandTable(), {systemMonitor: params});
  table.get_system_monitor = {sequence: answers.map((result, i) => (gates[i] ? {result, gate: gates[i]} : {result}))};
  const s = await PageSession.open({table});
  await s.waitUntilStarted();
  return s;
}

function chips(s) {
  return s.page.$$eval('#system-monitor .system-stat-chip', (list) => list.map((chip) => ({
    classes: [...chip.classList],
    icon: chip.querySelector('i').className,
    title: chip.querySelector('.system-stat-title').textContent,
    value: chip.querySelector('.system-stat-value').textContent,
    meta: chip.querySelector('.system-stat-meta')?.textContent ?? '',
    bar: chip.querySelector('.system-stat-bar > span').style.width,
    tooltip: chip.title,
  })));
}

async function waitForChips(s, count) {
  await s.page.waitForFunction((n) => document.querySelectorAll('#system-monitor .system-stat-chip').length === n,
                               count);
  return chips(s);
}

describe('monitor chips', () => {
  test('the page shows no fixed figure: the chips come from the answer', async () => {
    const s = await openWith([snapshot({rates: {ioReadBytesPerSecond: 2048, ioWriteBytesPerSecond: 0},
                                        storage: [volume({})]})]);
    const list = await waitForChips(s, 2);
    const text = await s.page.textContent('#system-monitor');
    assert.doesNotMatch(text, /CPU|RAM|12%|8\.1 GB/);
    assert.deepEqual(list[0], {classes: ['system-stat-chip', 'io'], icon: 'fa-solid fa-arrow-right-arrow-left',
                               title: 'DISK I/O', value: 'R 2.0 KB/s · W 0 B/s', meta: 'TASK DISKS', bar: '0%',
                               tooltip: ''});
    assert.equal(list[1].title, 'T1 SRC · /');
    assert.equal(list[1].value, '10.0 GB / 100.0 GB');
    assert.equal(list[1].meta, 'SSD');
    assert.equal(list[1].icon, 'fa-solid fa-microchip');
    assert.equal(list[1].tooltip, 'T1 SRC · /: 10.00 GB used of 100.00 GB');
    await s.close();
  });

  test('fill bars warn by usage and icons follow the kind', async () => {
    const s = await openWith([snapshot({storage: [
      volume({label: '/a', usedBytes: 70 * GiB, storageKind: 'hdd'}),
      volume({label: '/b', usedBytes: 90 * GiB, storageKind: 'external', deviceName: 'STICK',
              readBytesPerSecond: 1024, writeBytesPerSecond: 0}),
      volume({label: '/c', usedBytes: 5, totalBytes: 0, storageKind: 'odd'}),
    ]})]);
    const list = await waitForChips(s, 4);
    assert.deepEqual(list[1].classes, ['system-stat-chip', 'storage', 'caution']);
    assert.equal(list[1].bar, '70%');
    assert.equal(list[1].icon, 'fa-solid fa-hard-drive');
    assert.deepEqual(list[2].classes, ['system-stat-chip', 'storage', 'warning']);
    assert.equal(list[2].bar, '90%');
    assert.equal(list[2].icon, 'fa-solid fa-usb');
    assert.equal(list[2].meta, 'EXTERNAL · STICK · R 1.0 KB/s · W 0 B/s');
    assert.equal(list[2].tooltip, 'T1 SRC · /b: 90.00 GB used of 100.00 GB — R 1.00 KB/s, W 0 B/s');
    assert.deepEqual(list[3].classes, ['system-stat-chip', 'storage']);
    assert.equal(list[3].bar, '0%');
    assert.equal(list[3].icon, 'fa-solid fa-database');
    await s.close();
  });

  test('two task folders on one volume share one chip and an idle share shows the network', async () => {
    const s = await openWith([snapshot({
      rates: {networkReceiveBytesPerSecond: 4096, networkTransmitBytesPerSecond: 1024},
      storage: [volume({taskRefs: ['T1 SRC', 'T2 SRC']}),
                volume({label: '\\\\nas\\backup', isNetwork: true, storageKind: 'network', role: 'DST',
                        taskRefs: []})],
    })]);
    const list = await waitForChips(s, 3);
    assert.equal(list[1].title, 'T1 SRC + T2 SRC · /');
    assert.equal(list[2].title, 'T1 DST · \\\\nas\\backup');
    assert.equal(list[2].icon, 'fa-solid fa-network-wired');
    assert.deepEqual([list[0].title, list[0].value, list[0].meta], ['SYSTEM NET', 'R 4.0 KB/s · W 1.0 KB/s', 'ALL APPS']);
    await s.close();
  });

  test('a copy to a share shows the page\'s own rate from the second poll on', async () => {
    const copying = (copiedBytes) => snapshot({
      rates: {networkTransmitBytesPerSecond: 512},
      transfer: {active: true, taskIndex: 0, copiedBytes, destinationNetwork: true},
      storage: [volume({})],
    });
    // Three polls without progress (no measured rate), then steady progress.
    const answers = [copying(0), copying(0), copying(0)];
    for (let i = 1; i <= 60; ++i) answers.push(copying(i * 50 * 1024 * 1024));
    // The first answer with progress waits until the state before it has been read.
    const s = await openWith(answers, {idleRefreshMs: 300, activeRefreshMs: 300}, {3: 'progress'});
    await s.page.waitForFunction(() => document.querySelector('#system-monitor .system-stat-title')?.textContent === 'T1 NET UP');
    const first = (await chips(s))[0];
    assert.deepEqual([first.value, first.meta, first.icon], ['512 B/s', 'SYSTEM NETWORK', 'fa-solid fa-upload']);
    await s.page.evaluate(() => { (window.__kelFake.gates ||= {}).progress = true; });
    await s.page.waitForFunction(() => document.querySelector('#system-monitor .system-stat-meta')?.textContent === 'kelVORANT');
    const second = (await chips(s))[0];
    assert.equal(second.title, 'T1 NET UP');
    assert.match(second.value, /^\d+(\.\d)? (MB|GB)\/s$/);
    await s.close();
  });

  test('a hidden page sends no get_system_monitor, and polls again once shown', async () => {
    const s = await openWith([snapshot()]);
    await s.waitForCall('get_system_monitor');
    await s.page.evaluate(() => {
      window.__kelHidden = true;
      Object.defineProperty(document, 'hidden', {configurable: true, get: () => window.__kelHidden});
    });
    await s.page.waitForTimeout(200);
    const before = (await s.calls('get_system_monitor')).length;
    await s.page.waitForTimeout(800);
    assert.equal((await s.calls('get_system_monitor')).length, before);
    await s.page.evaluate(() => { window.__kelHidden = false; });
    await s.waitForCall('get_system_monitor', before + 1);
    await s.close();
  });

  test('a failing poll keeps the chips and writes one console line per attempt', async () => {
    const s = await openWith([snapshot({storage: [volume({})]})]);
    await waitForChips(s, 2);
    await s.setCommand('get_system_monitor', {error: 'boom'});
    await s.waitForConsoleLine('[SystemMonitor] get_system_monitor error: boom');
    assert.equal((await chips(s)).length, 2);
    await s.close();
  });
});
