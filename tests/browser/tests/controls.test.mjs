// Controls call their documented control routes with the documented
// parameters, show refusals, and mark missing routes as unavailable.

import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openMockDashboard, waitFor, skipWithoutChromium } from '../lib/harness.js';
import { obj, scene } from '../lib/scenes.js';

const base = scene([obj(7, 6, { x: 100, y: 100, w: 80, h: 60, color: 0xffffffff })], { stats: { battery: 80, ambientLux: 150, micGain: 1 } });

describe('controls', { skip: skipWithoutChromium, timeout: 180000 }, () => {
  let d;
  const last = (p) => d.server.requestsTo(p).at(-1);
  const waitRequest = (p, n = 1) => waitFor(() => d.server.requestsTo(p).length >= n, { message: `request to ${p}` }).then(() => last(p));
  const setRange = (sel, value) => d.page.$eval(sel, (el, v) => {
    el.value = String(v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);

  before(async () => {
    d = await openMockDashboard({ snapshot: base });
    await waitFor(() => d.page.evaluate(() => window.__visorlab.state().hasSnapshot), { message: 'first snapshot' });
  });
  after(async () => d && d.close());
  beforeEach(() => {
    d.server.state.requests.length = 0;
  });

  test('touch buttons and keys inject touch events on device 1', async () => {
    const cases = [['Tap', 5], ['Long tap', 6], ['← Back', 3], ['Forward →', 4]];
    for (const [label, event] of cases) {
      await d.page.click(`button:text-is("${label}")`);
      const r = await waitRequest('/input', cases.findIndex((c) => c[1] === event) + 1);
      assert.equal(r.method, 'POST');
      assert.deepEqual(r.query, { dev: '1', event: String(event) });
    }
    d.server.state.requests.length = 0;
    for (const key of ['Space', 'l', 'ArrowLeft', 'ArrowRight']) await d.page.keyboard.press(key);
    await waitFor(() => d.server.requestsTo('/input').length === 4, { message: 'four key events' });
    assert.deepEqual(d.server.requestsTo('/input').map((r) => Number(r.query.event)), [5, 6, 3, 4]);
    // Keys typed into a field are text, not touches.
    await d.page.click('#log-filter');
    await d.page.keyboard.type('l ');
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(d.server.requestsTo('/input').length, 4);
    await d.page.fill('#log-filter', '');
  });

  test('a touch that reaches no phone says so', async () => {
    d.server.state.overrides.set('POST /input', { body: { status: 'ok', delivered_to: 0 } });
    await d.page.click('button:text-is("Tap")');
    await waitFor(() => d.page.locator('.toast', { hasText: 'reached no phone' }).count(), { message: 'warning toast' });
    d.server.state.overrides.delete('POST /input');
  });

  test('battery, ambient light and microphone gain send their values', async () => {
    await setRange('#battery-level', 42);
    assert.deepEqual((await waitRequest('/battery')).body, { level: 42 });
    await d.page.click('label:has(#battery-charging)');
    assert.deepEqual((await waitRequest('/battery', 2)).body, { charging: true });
    await setRange('#ambient-slider', 1000);
    assert.deepEqual((await waitRequest('/ambient')).body, { ambientLux: 10000 });
    await setRange('#ambient-slider', 0);
    assert.deepEqual((await waitRequest('/ambient', 2)).body, { ambientLux: 0 });
    await setRange('#mic-gain', 2.5);
    assert.deepEqual((await waitRequest('/mic_gain')).body, { micGain: 2.5 });
  });

  test('head orientation is sent as a unit quaternion: yaw right, pitch up', async () => {
    await setRange('#head-yaw', 90);
    const r = await waitRequest('/sensors');
    const { x, y, z, w } = r.body;
    assert.ok(Math.abs(Math.hypot(x, y, z, w) - 1) < 1e-4);
    assert.ok(Math.abs(x) < 1e-6 && Math.abs(z) < 1e-6);
    assert.ok(Math.abs(y + Math.SQRT1_2) < 1e-4 && Math.abs(w - Math.SQRT1_2) < 1e-4, `yaw 90 → ${JSON.stringify(r.body)}`);
    await d.page.click('#head-reset');
    await waitFor(() => d.server.requestsTo('/sensors').some((q) => q.body.w === 1), { message: 'levelled head' });
    d.server.state.requests.length = 0;
    await setRange('#head-pitch', 30);
    const p = (await waitRequest('/sensors')).body;
    assert.ok(p.x > 0.25 && Math.abs(p.y) < 1e-6, `pitch up turns about +x: ${JSON.stringify(p)}`);
    // The phone has not enabled the sensor: the page says so instead of failing.
    d.server.state.overrides.set('POST /sensors', { body: { status: 'ignored', reason: 'disabled' } });
    await d.page.keyboard.press('d');
    await waitFor(async () => /not enabled/.test(await d.page.textContent('#head-note')), { message: 'sensor note' });
    d.server.state.overrides.delete('POST /sensors');
    await d.page.click('#head-reset');
  });

  test('power, screen, clipping and clear scene call their routes', async () => {
    await d.page.click('#btn-power');
    assert.equal((await waitRequest('/power_off')).method, 'POST');
    d.server.setSnapshot({ ...base, stats: { ...base.stats, poweredOn: false, displayOn: false } });
    await waitFor(async () => (await d.page.textContent('#btn-power')) === 'Power on', { message: 'power on label' });
    assert.equal(await d.page.isVisible('#display-off'), true);
    await d.page.click('#btn-power');
    await waitRequest('/power_on');
    d.server.setSnapshot(base);
    await waitFor(async () => (await d.page.textContent('#btn-power')) === 'Power off', { message: 'power off label' });
    await d.page.click('#btn-screen');
    await waitRequest('/screen_toggle');
    await d.page.click('label:has(#opt-clipping)');
    assert.deepEqual((await waitRequest('/clipping')).body, { enabled: false });
    await d.page.click('#btn-clear-scene');
    await waitRequest('/clear');
  });

  test('firmware version, failing updates and background video go to /sim_settings', async () => {
    await d.page.fill('#fw-version', '36');
    await d.page.press('#fw-version', 'Enter');
    assert.deepEqual((await waitRequest('/sim_settings')).body, { fwVersion: '36' });
    await d.page.click('label:has(#fail-ota)');
    assert.deepEqual((await waitRequest('/sim_settings', 2)).body, { failOta: true });
    await d.page.click('label:has(#bg-video-enabled)');
    assert.deepEqual((await waitRequest('/sim_settings', 3)).body, { bgVideoEnabled: true });
    assert.equal(await d.page.getAttribute('#bg-video', 'src'), '/asset/bg_video');
    // A refused version shows the server's reason.
    d.server.state.overrides.set('POST /sim_settings', { body: { status: 'error', error: 'Invalid version: major out of range (34..255)' } });
    await d.page.fill('#fw-version', '300');
    await d.page.press('#fw-version', 'Enter');
    await waitFor(() => d.page.locator('.toast-error', { hasText: 'major out of range (34..255)' }).count(), { message: 'error toast' });
    d.server.state.overrides.delete('POST /sim_settings');
  });

  test('HTTP failures are shown; routes the server lacks mark their panel unavailable without an error', async () => {
    d.server.state.overrides.set('POST /mic_gain', { status: 500, body: { detail: 'boom' } });
    await setRange('#mic-gain', 3);
    await waitFor(() => d.page.locator('.toast-error', { hasText: '/mic_gain failed (500): boom' }).count(), { message: '500 toast' });
    d.server.state.overrides.delete('POST /mic_gain');
    const errorsBefore = await d.page.locator('.toast-error').count();
    d.server.state.missing.add('/battery');
    await setRange('#battery-level', 10);
    await waitFor(() => d.page.locator('#card-battery.unavailable .badge-unavailable').count(), { message: 'unavailable badge' });
    assert.equal(await d.page.locator('.toast-error').count(), errorsBefore, 'no error toast for a missing route');
    assert.equal(await d.page.isDisabled('#battery-level'), true);
    d.server.state.missing.delete('/battery');
  });

  test('clicking an object on the display focuses it; cache buttons call their routes', async () => {
    await d.page.evaluate(() => window.__visorlab.drawNow());
    const box = await d.page.locator('#display').boundingBox();
    await d.page.mouse.click(box.x + (140 / 640) * box.width, box.y + (130 / 400) * box.height);
    assert.deepEqual((await waitRequest('/focus')).body, { ids: [7], focus: true });
    await d.page.mouse.click(box.x + (140 / 640) * box.width, box.y + (130 / 400) * box.height);
    assert.deepEqual((await waitRequest('/focus', 2)).body, { ids: [7], focus: false });
    await d.page.click('.tab[data-tab="assets"]');
    await d.page.click('#btn-render-cache');
    await waitRequest('/render_cache');
    await d.page.click('#btn-open-cache');
    await waitRequest('/open_cache');
    await waitFor(() => d.page.locator('.toast', { hasText: '/tmp/cache' }).count(), { message: 'opened path toast' });
    await d.page.click('.tab[data-tab="device"]');
    assert.deepEqual(d.browser.problems, []);
  });
});
