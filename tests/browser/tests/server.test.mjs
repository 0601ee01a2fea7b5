// The real dashboard on the real server (run.sh starts it and sets
// VISORLAB_URL): the page and its files, the live feed, a phone drawing
// through /ws, controls that reach the phone, and the log stream.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openDashboard, pixel } from '../lib/browser.js';
import { waitFor, skipWithoutChromium } from '../lib/harness.js';

const BASE = process.env.VISORLAB_URL;
const skip = skipWithoutChromium || (BASE ? false : 'VISORLAB_URL is not set (run.sh sets it when given the server executable)');

// Phone commands: one filled rectangle with id 0x0101 at (100, 80), 120 × 60, in the given colour.
function rectCommands(argb) {
  const id = [0x01, 0x01];
  const fx = (v) => [(v * 16) & 0xff, ((v * 16) >> 8) & 0xff];
  const u32 = (v) => [v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff];
  return [
    16, 6, ...id, 0xff, 0xff, // ADD_OBJECT RECT_FILLED after the last object
    19, ...id, ...fx(100), ...fx(80), // SET_XY
    25, ...id, ...fx(120), ...fx(60), ...fx(0), 0, // SET_RECT
    18, ...id, ...u32(argb), // SET_COLOR
  ];
}

describe('dashboard on the real server', { skip, timeout: 180000 }, () => {
  let b;
  const assetResponses = [];
  before(async () => {
    b = await launch();
    b.page.on('response', (r) => {
      if (new URL(r.url()).pathname.startsWith('/asset/new-design/')) assetResponses.push([new URL(r.url()).pathname, r.status()]);
    });
    await openDashboard(b.page, BASE);
  });
  after(async () => {
    if (b) {
      await b.page.evaluate(() => window.__phone && window.__phone.close()).catch(() => {});
      await b.close();
    }
  });

  test('the page, its scripts and styles are served; the release flag is filled in', async () => {
    assert.ok(assetResponses.length >= 3, `page files requested: ${JSON.stringify(assetResponses)}`);
    for (const [p, status] of assetResponses) assert.equal(status, 200, `${p} answered ${status}`);
    assert.equal(await b.page.evaluate(() => window.__SIM_UI_RELEASE__), false);
    const res = await fetch(`${BASE}/`);
    assert.match(res.headers.get('content-type') || '', /text\/html/);
    assert.doesNotMatch(await res.text(), /__SIM_RELEASE_PLACEHOLDER__/);
  });

  test('the feed goes live over /view and the display shows the dimmed viewport marker', async () => {
    await waitFor(() => b.page.evaluate(() => window.__visorlab.state().channel === 'live'), { timeout: 10000, message: 'live feed' });
    const brightness = await b.page.evaluate(() => window.__visorlab.app.snap.stats.brightness);
    await b.page.evaluate(() => window.__visorlab.drawNow());
    const expected = Math.floor((51 * brightness) / 255);
    const p = await pixel(b.page, 600, 20);
    assert.ok(Math.abs(p[0] - expected) <= 3, `marker at brightness ${brightness}: expected ${expected}, got ${p}`);
  });

  test('a phone drawing through /ws appears on the display and in the object list; Tap reaches the phone', async () => {
    await b.page.evaluate(() => new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      ws.binaryType = 'arraybuffer';
      window.__phone = ws;
      window.__phoneRx = [];
      ws.onmessage = (e) => window.__phoneRx.push(Array.from(new Uint8Array(e.data)));
      ws.onopen = () => resolve();
      ws.onerror = () => reject(new Error('phone socket failed'));
    }));
    await b.page.evaluate((bytes) => window.__phone.send(new Uint8Array(bytes)), rectCommands(0xffff00ff));
    await waitFor(async () => {
      await b.page.evaluate(() => window.__visorlab.drawNow());
      const p = await pixel(b.page, 160, 110);
      return p[0] > 60 && p[1] < 20 && p[2] > 60 ? p : null;
    }, { timeout: 10000, message: 'magenta rectangle on the display' });
    await b.page.click('.tab[data-tab="scene"]');
    await waitFor(() => b.page.locator('.obj-row[data-id="257"]').count(), { message: 'object 257 listed' });
    assert.equal(await b.page.textContent('.obj-row[data-id="257"] .t'), 'RECT_FILLED');
    await waitFor(async () => /Phone connected/.test(await b.page.textContent('#pill-phone')), { message: 'phone pill' });
    await b.page.click('button:text-is("Tap")');
    await waitFor(() => b.page.evaluate(() => window.__phoneRx.some((m) => m.join(',') === '6,1,11,0')), { message: 'INPUT_EVENT 06 01 0B 00 at the phone' });
  });

  test('controls change the state the snapshots report', async () => {
    await b.page.click('.tab[data-tab="device"]');
    const stat = (k) => b.page.evaluate((key) => window.__visorlab.app.snap.stats[key], k);
    await b.page.click('label:has(#opt-clipping)');
    await waitFor(async () => (await stat('clippingEnabled')) === false, { message: 'clipping off' });
    await b.page.click('label:has(#opt-clipping)');
    await waitFor(async () => (await stat('clippingEnabled')) === true, { message: 'clipping on' });
    await b.page.$eval('#battery-level', (el) => {
      el.value = '55';
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await waitFor(async () => (await stat('battery')) === 55, { message: 'battery 55' });
    await b.page.click('#btn-clear-scene');
    await waitFor(() => b.page.evaluate(() => window.__visorlab.app.snap.order.length === 0), { timeout: 8000, message: 'scene cleared' });
    await waitFor(() => b.page.locator('.log-line', { hasText: 'Scene cleared via UI' }).count(), { message: 'log line from /view_logs' });
    assert.deepEqual(b.problems, []);
  });
});
