// The snapshot feed: /view when it works, /api/scene_snapshot polling when
// it cannot connect or stops delivering, reconnection, malformed documents.

import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { openMockDashboard, waitFor, assertPixel, skipWithoutChromium } from '../lib/harness.js';
import { obj, scene } from '../lib/scenes.js';

const red = scene([obj(1, 6, { x: 100, y: 100, w: 60, h: 60, color: 0xffff0000 })]);
const green = scene([obj(1, 6, { x: 100, y: 100, w: 60, h: 60, color: 0xff00ff00 })]);
const state = (page) => page.evaluate(() => window.__visorlab.state());

describe('snapshot feed', { skip: skipWithoutChromium, timeout: 120000 }, () => {
  let d;
  afterEach(async () => {
    if (d) await d.close();
    d = null;
  });

  test('live over /view: every new snapshot reaches the display and the pill says so', async () => {
    d = await openMockDashboard({ snapshot: red });
    await waitFor(async () => (await state(d.page)).channel === 'live', { message: 'live feed' });
    await assertPixel(d.page, 130, 130, [255, 0, 0], 4, 'first snapshot');
    d.server.setSnapshot(green);
    await waitFor(async () => {
      const p = await d.page.evaluate(() => Array.from(document.getElementById('display').getContext('2d').getImageData(130, 130, 1, 1).data));
      return p[1] > 200;
    }, { message: 'second snapshot drawn' });
    const s = await state(d.page);
    assert.equal(s.viaPoll, 0, 'no polling while /view delivers');
    assert.match(await d.page.textContent('#pill-view'), /live/i);
  });

  test('a refused /view falls back to polling /api/scene_snapshot', async () => {
    d = await openMockDashboard({ snapshot: red, viewMode: 'refuse' });
    await waitFor(async () => (await state(d.page)).channel === 'polling', { message: 'polling' });
    await assertPixel(d.page, 130, 130, [255, 0, 0], 4, 'polled snapshot');
    d.server.setSnapshot(green);
    await waitFor(async () => (await d.page.evaluate(() => document.getElementById('display').getContext('2d').getImageData(130, 130, 1, 1).data[1])) > 200, { message: 'polled update' });
    assert.ok((await state(d.page)).viaPoll > 1);
    assert.match(await d.page.textContent('#pill-view'), /polling/i);
  });

  test('a /view that stops delivering is replaced by polling, and the page goes live again after reconnecting', async () => {
    d = await openMockDashboard({ snapshot: red });
    await waitFor(async () => (await state(d.page)).channel === 'live', { message: 'live feed' });
    d.server.state.viewMode = 'silent';
    d.server.setSnapshot(green);
    await waitFor(async () => (await state(d.page)).channel === 'polling', { timeout: 8000, message: 'fallback to polling' });
    await assertPixel(d.page, 130, 130, [0, 255, 0], 4, 'snapshot from polling');
    d.server.state.viewMode = 'ok';
    d.server.dropViewers();
    await waitFor(async () => (await state(d.page)).channel === 'live', { timeout: 15000, message: 'live again' });
    const before = (await state(d.page)).viaPoll;
    await new Promise((r) => setTimeout(r, 600));
    assert.equal((await state(d.page)).viaPoll, before, 'polling stops once /view delivers again');
  });

  test('with the server gone the pill says unreachable; malformed documents are skipped, not drawn', async () => {
    d = await openMockDashboard({ snapshot: red });
    await waitFor(async () => (await state(d.page)).channel === 'live', { message: 'live feed' });
    d.server.state.viewMode = 'silent';
    for (const c of d.server.state.viewConns) c.send('{"order": "nope"}');
    for (const c of d.server.state.viewConns) c.send('{broken');
    await waitFor(async () => (await state(d.page)).malformed >= 2, { message: 'malformed counted' });
    await assertPixel(d.page, 130, 130, [255, 0, 0], 4, 'picture kept');
    d.server.state.overrides.set('GET /api/scene_snapshot', { status: 500, body: {} });
    d.server.dropViewers();
    d.server.state.viewMode = 'refuse';
    await waitFor(async () => (await state(d.page)).channel === 'offline', { timeout: 8000, message: 'offline state' });
    assert.match(await d.page.textContent('#pill-view'), /unreachable/i);
    assert.deepEqual(d.browser.problems, []);
  });
});
