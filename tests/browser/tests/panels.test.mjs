// Panels: phone address, object list and counts, assets and uploads, live
// log, sessions and replay, status, release mode.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openMockDashboard, waitFor, fixture, skipWithoutChromium } from '../lib/harness.js';

describe('panels', { skip: skipWithoutChromium, timeout: 180000 }, () => {
  let d;
  const snap = fixture('scene.json');
  before(async () => {
    d = await openMockDashboard({ snapshot: snap });
    await waitFor(() => d.page.evaluate(() => window.__visorlab.state().hasSnapshot), { message: 'first snapshot' });
  });
  after(async () => d && d.close());

  test('the phone address comes from /status when it names the LAN address, else from the page\'s own address', async () => {
    const text = await d.page.textContent('#phone-url');
    assert.equal(text, `ws://LAN-ADDRESS:${d.server.port}/ws`, 'loopback page: placeholder for the LAN address');
    const status = await (await fetch(`${d.server.url}/status`)).json();
    d.server.state.overrides.set('GET /status', { body: { ...status, lanAddress: '10.1.2.3' } });
    await d.page.click('.tab[data-tab="status"]');
    await waitFor(async () => (await d.page.textContent('#phone-url')) === `ws://10.1.2.3:${d.server.port}/ws`, { message: 'LAN address' });
    d.server.state.overrides.delete('GET /status');
    await waitFor(async () => (await d.page.textContent('#status-kv')).includes('web-only'), { message: 'status values' });
    assert.match(await d.page.textContent('#viewer-kv'), /WebSocket \/view/);
  });

  test('objects: counts, drawing order with type names, filter', async () => {
    await d.page.click('.tab[data-tab="scene"]');
    await waitFor(() => d.page.locator('.obj-row').count(), { message: 'object rows' });
    const ids = await d.page.$$eval('.obj-row', (rows) => rows.map((r) => Number(r.dataset.id)));
    assert.deepEqual(ids, snap.order);
    assert.equal(await d.page.textContent('.obj-row[data-id="9"] .t'), 'POLY_FAN');
    assert.match(await d.page.textContent('#count-chips'), /RECT_FILLED 8/);
    assert.equal(await d.page.textContent('#count-total'), `${snap.order.length} items`);
    await d.page.fill('#obj-filter', 'hello');
    await waitFor(async () => (await d.page.locator('.obj-row').count()) === 1, { message: 'filtered list' });
    assert.equal(await d.page.getAttribute('.obj-row', 'data-id'), '15');
    await d.page.fill('#obj-filter', '');
    assert.match(await d.page.textContent('#anim-list'), /A003[\s\S]*X →[\s\S]*A007[\s\S]*A1 ←[\s\S]*DONE/);
  });

  test('assets: previews from the cache preview route, upload progress', async () => {
    await d.page.click('.tab[data-tab="assets"]');
    await waitFor(() => d.page.locator('#image-list .thumb').count(), { message: 'image thumbs' });
    const srcs = await d.page.$$eval('#image-list img', (imgs) => imgs.map((i) => new URL(i.src).pathname));
    assert.ok(srcs.includes('/api/cache/preview/image/5'), `cached image preview, got ${srcs}`);
    assert.ok(srcs.includes('/texture/5/0123456789abcdef'), 'active texture shown from its texture URL');
    const rows = await d.page.$$eval('.upload-row', (rs) => rs.map((r) => [r.textContent, parseFloat(r.querySelector('.bar-fill').style.width)]));
    assert.deepEqual(rows[0], ['IMAGE slot 5: 1843B/1843B ✓', 100]);
    // Without a total the bar measures against one cache resource (cacheMax).
    assert.equal(rows[1][0], 'FONT slot 2: 12000B');
    assert.ok(Math.abs(rows[1][1] - (12000 / 49136) * 100) < 0.1, `bar ${rows[1][1]}%`);
  });

  test('live log: lines arrive, the filter narrows them, pause holds new lines until resumed', async () => {
    await waitFor(() => d.server.state.logConns.size > 0, { message: 'log connection' });
    d.server.log('[10:00:00.001] SCENE: Inserted object 0x0001');
    d.server.log('[10:00:00.002] CACHE ERR: Inspector failed: exit 1');
    await waitFor(async () => (await d.page.locator('.log-line').count()) >= 2, { message: 'log lines' });
    assert.equal(await d.page.locator('.log-line.err').count(), 1);
    await d.page.fill('#log-filter', 'inspector');
    await waitFor(async () => (await d.page.locator('.log-line').count()) === 1, { message: 'filtered log' });
    await d.page.fill('#log-filter', '');
    await d.page.click('#log-pause');
    d.server.log('[10:00:01.000] held line');
    await waitFor(async () => /Resume \(1\)/.test(await d.page.textContent('#log-pause')), { message: 'paused count' });
    assert.equal(await d.page.locator('.log-line', { hasText: 'held line' }).count(), 0);
    await d.page.click('#log-pause');
    await waitFor(() => d.page.locator('.log-line', { hasText: 'held line' }).count(), { message: 'resumed line' });
  });

  test('sessions: recording, log files, replay loading, seeking and stepping', async () => {
    await d.page.click('.tab[data-tab="sessions"]');
    await waitFor(() => d.page.locator('.file-row').count(), { message: 'log files' });
    assert.match(await d.page.textContent('#rec-badge'), /recording/);
    await d.page.click('.file-row button:text-is("Load")');
    await waitFor(() => d.server.requestsTo('/api/replay/load').length, { message: 'replay load' });
    assert.deepEqual(d.server.requestsTo('/api/replay/load')[0].body, { path: 'logs/session_commands_20250101_120000000.txt' });
    await waitFor(async () => (await d.page.locator('.cmd-row').count()) === 3, { message: 'command rows' });
    await d.page.click('.cmd-row[data-index="1"]');
    await waitFor(() => d.server.requestsTo('/api/replay/seek').length, { message: 'seek' });
    assert.deepEqual(d.server.requestsTo('/api/replay/seek')[0].query, { index: '1' });
    d.server.setSnapshot({ ...snap, playbackIndex: 2, totalCommands: 3 });
    await waitFor(async () => (await d.page.getAttribute('.cmd-row[data-index="2"]', 'class')).includes('current'), { message: 'current row' });
    assert.match(await d.page.textContent('#replay-pos'), /Step 3 of 3/);
    await d.page.click('#rp-back');
    await waitFor(() => d.server.requestsTo('/api/replay/step').length, { message: 'step' });
    const step = d.server.requestsTo('/api/replay/step')[0];
    assert.deepEqual([step.query.direction, step.body.direction], ['-1', -1]);
    await d.page.selectOption('#rp-speed', '2');
    await waitFor(() => d.server.requestsTo('/api/replay/speed').length, { message: 'speed' });
    assert.deepEqual(d.server.requestsTo('/api/replay/speed')[0].body, { speed: 2 });
    // Deleting asks for a second click.
    const del = d.page.locator('.file-row button:text-is("Delete")');
    await del.click();
    assert.equal(d.server.requestsTo('/api/logs/delete').length, 0);
    await d.page.click('.file-row button:text-is("Sure?")');
    await waitFor(() => d.server.requestsTo('/api/logs/delete').length, { message: 'delete' });
    await d.page.click('.tab[data-tab="device"]');
  });

  test('release mode hides the developer panels', async () => {
    const r = await openMockDashboard({ snapshot: snap, release: true });
    try {
      assert.equal(await r.page.evaluate(() => window.__visorlab.state().release), true);
      for (const tab of ['assets', 'sessions']) assert.equal(await r.page.isVisible(`.tab[data-tab="${tab}"]`), false, `${tab} tab hidden`);
      for (const tab of ['device', 'scene', 'status']) assert.equal(await r.page.isVisible(`.tab[data-tab="${tab}"]`), true, `${tab} tab shown`);
      await r.page.click('.tab[data-tab="scene"]');
      assert.equal(await r.page.isVisible('#card-objects'), false);
      assert.equal(await r.page.isVisible('#card-animators'), false);
      assert.equal(await r.page.isVisible('#card-counts'), true);
      assert.equal(await r.page.isVisible('#display'), true);
      assert.deepEqual(r.browser.problems, []);
    } finally {
      await r.close();
    }
  });
});
