// The real dashboard on the real server (run.sh starts it and sets
// VISORLAB_URL): the page and its files, the live feed, a phone drawing
// through /ws, controls that reach the phone, and the log stream.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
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

const fx = (v) => [(v * 16) & 0xff, ((v * 16) >> 8) & 0xff];
const u16 = (v) => [v & 0xff, (v >> 8) & 0xff];
const u32 = (v) => [v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff];
const addObject = (type, id) => [16, type, ...u16(id), 0xff, 0xff]; // after the last object
const setXY = (id, x, y) => [19, ...u16(id), ...fx(x), ...fx(y)];
const setRect = (id, w, h) => [25, ...u16(id), ...fx(w), ...fx(h), ...fx(0), 0];
const setRadial = (id, rx, ry) => [26, ...u16(id), ...fx(rx), ...fx(ry), ...fx(0), ...fx(0)];
const setColor = (id, argb) => [18, ...u16(id), ...u32(argb)];
// SET_TEXT: id, font slot, scale in sixteenths, alignment, length, UTF-8 bytes.
function setText(id, slot, scale16, align, text) {
  const bytes = Array.from(Buffer.from(text, 'utf8'));
  return [22, ...u16(id), slot, scale16, align, bytes.length, ...bytes];
}
const TYPE_TEXT = 4;
const TYPE_RECT_FILLED = 6;
const TYPE_ELLIPSE_FILLED = 8;

// Opens a phone WebSocket from the page (window.__phone; received messages in window.__phoneRx).
async function openPhone(page) {
  await page.evaluate(() => new Promise((resolve, reject) => {
    if (window.__phone && window.__phone.readyState === 1) window.__phone.close();
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.binaryType = 'arraybuffer';
    window.__phone = ws;
    window.__phoneRx = [];
    ws.onmessage = (e) => window.__phoneRx.push(Array.from(new Uint8Array(e.data)));
    ws.onopen = () => resolve();
    ws.onerror = () => reject(new Error('phone socket failed'));
  }));
}
const phoneSend = (page, bytes) => page.evaluate((b) => window.__phone.send(new Uint8Array(b)), bytes);

// Brightest pixel (max of R, G, B) in a rectangle of the display canvas.
function brightestIn(page, x, y, w, h) {
  return page.evaluate(([px, py, pw, ph]) => {
    const d = document.getElementById('display').getContext('2d').getImageData(px, py, pw, ph).data;
    let best = 0;
    for (let i = 0; i < d.length; i += 4) best = Math.max(best, d[i], d[i + 1], d[i + 2]);
    return best;
  }, [x, y, w, h]);
}

// Resource failures the page handles by design: the optional icons (a 404 leaves them out) and
// text images of a font slot the server does not hold (a 404 gives the monospace fallback).
const OPTIONAL_404 = [/\/favicon\.png$/, /\/asset\/topbar_icon$/, /\/text\/\d+\?/];
function consoleCollector(page, into) {
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const where = m.location().url || '';
    if (/status of 404/.test(m.text()) && OPTIONAL_404.some((re) => re.test(where))) return;
    into.push(`${m.text()} (${where || 'no url'})`);
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

describe('dashboard on the real server', { skip, timeout: 180000 }, () => {
  let b;
  const assetResponses = [];
  const consoleErrors = [];
  before(async () => {
    b = await launch();
    consoleCollector(b.page, consoleErrors);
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
  test('a phone draws a red filled rectangle and a white text: both reach the display', async () => {
    await openPhone(b.page);
    const textResponses = [];
    const onResponse = (r) => {
      if (new URL(r.url()).pathname === '/text/0') textResponses.push(r.status());
    };
    b.page.on('response', onResponse);
    const RECT = 0x0201;
    const TEXT = 0x0202;
    await phoneSend(b.page, [
      ...addObject(TYPE_RECT_FILLED, RECT), ...setXY(RECT, 60, 60), ...setRect(RECT, 100, 50), ...setColor(RECT, 0xffff0000),
      ...addObject(TYPE_TEXT, TEXT), ...setXY(TEXT, 300, 250), ...setText(TEXT, 0, 32, 0, 'HELLO VISOR'), ...setColor(TEXT, 0xffffffff),
    ]);
    try {
      await waitFor(() => b.page.evaluate((id) => {
        const o = window.__visorlab.app.snap && window.__visorlab.app.snap.objects[String(id)];
        return o && o.text === 'HELLO VISOR';
      }, TEXT), { timeout: 10000, message: 'text object in the snapshot' });
      await waitFor(() => textResponses.length > 0, { timeout: 10000, message: 'the page to ask /text/0 for the text image' });
      await b.page.evaluate(() => window.__visorlab.settled());
      const p = await waitFor(async () => {
        await b.page.evaluate(() => window.__visorlab.drawNow());
        const px = await pixel(b.page, 110, 85);
        return px[0] > 60 && px[1] < 20 && px[2] < 20 ? px : null;
      }, { timeout: 10000, message: 'red at the rectangle' });
      assert.ok(p[0] > p[1] + 40, `rectangle pixel ${p}`);
      // Outside the rectangle the viewport background stays grey, not red.
      const outside = await pixel(b.page, 200, 85);
      assert.ok(Math.abs(outside[0] - outside[1]) <= 3, `left of the rectangle is not background: ${outside}`);
      const brightness = await b.page.evaluate(() => window.__visorlab.app.snap.stats.brightness);
      const background = Math.floor((51 * brightness) / 255);
      const textPeak = await brightestIn(b.page, 290, 240, 220, 60);
      const emptyPeak = await brightestIn(b.page, 290, 330, 220, 40);
      console.log(`text: /text/0 answered ${textResponses.join(',')}; brightest text pixel ${textPeak}, empty area ${emptyPeak}, background ${background}`);
      assert.ok(emptyPeak <= background + 8, `an area below the text is not background: ${emptyPeak}`);
      assert.ok(textPeak > background + 40, `no text drawn near (300, 250): brightest ${textPeak}, background ${background}`);
    } finally {
      b.page.off('response', onResponse);
    }
  });

  test('frame timing with 300 objects on the display (measured, printed)', async (t) => {
    if (!(await b.page.evaluate(() => window.__phone && window.__phone.readyState === 1))) await openPhone(b.page);
    const N = 300;
    const base = 0x1000;
    const cmds = [];
    for (let i = 0; i < N; i++) {
      const id = base + i;
      const x = 10 + (i % 20) * 31;
      const y = 10 + Math.floor(i / 20) * 25;
      const colour = 0xff000000 | ((i * 97) & 0xff) << 16 | ((i * 53) & 0xff) << 8 | ((i * 29) & 0xff);
      if (i % 3 === 0) cmds.push(...addObject(TYPE_RECT_FILLED, id), ...setXY(id, x, y), ...setRect(id, 24, 18), ...setColor(id, colour >>> 0));
      else if (i % 3 === 1) cmds.push(...addObject(TYPE_ELLIPSE_FILLED, id), ...setXY(id, x + 12, y + 9), ...setRadial(id, 12, 9), ...setColor(id, colour >>> 0));
      else cmds.push(...addObject(TYPE_TEXT, id), ...setXY(id, x, y), ...setText(id, 0, 16, 0, `t${i}`), ...setColor(id, 0xffffffff));
    }
    await phoneSend(b.page, cmds);
    await waitFor(() => b.page.evaluate((n) => window.__visorlab.app.snap && window.__visorlab.app.snap.order.length >= n, N),
      { timeout: 15000, message: `${N} objects in the snapshot` });
    await b.page.evaluate(() => window.__visorlab.settled());
    // While the page measures, the phone keeps moving a tenth of the objects so the scene changes.
    const mover = setInterval(() => {
      const t = Date.now();
      const moves = [];
      for (let i = 0; i < N; i += 10) moves.push(...setXY(base + i, 10 + (i % 20) * 31 + ((t / 50) % 8), 10 + Math.floor(i / 20) * 25));
      phoneSend(b.page, moves).catch(() => {});
    }, 50);
    let m;
    try {
      m = await b.page.evaluate(() => new Promise((resolve) => {
        const app = window.__visorlab.app;
        app.drawTimes.length = 0;
        const deltas = [];
        let last = performance.now();
        const start = last;
        const tick = (now) => {
          deltas.push(now - last);
          last = now;
          if (now - start < 3000) requestAnimationFrame(tick);
          else resolve({ deltas, draws: app.drawTimes.slice(), fps: document.getElementById('m-fps').textContent });
        };
        requestAnimationFrame(tick);
      }));
    } finally {
      clearInterval(mover);
    }
    const d = m.deltas.slice(1);
    const avg = d.reduce((a, v) => a + v, 0) / d.length;
    const worst = Math.max(...d);
    const sorted = [...d].sort((a, v) => a - v);
    const interval = sorted[Math.floor(sorted.length / 2)];
    const period = 1000 / 60;
    const dropped = d.reduce((n, v) => n + Math.max(0, Math.round(v / period) - 1), 0);
    const drawAvg = m.draws.length ? m.draws.reduce((a, v) => a + v, 0) / m.draws.length : NaN;
    const drawMax = m.draws.length ? Math.max(...m.draws) : NaN;
    const line = `frame timing, ${N} objects over 3 s: ${d.length} frames, average ${avg.toFixed(1)} ms, median ${interval.toFixed(1)} ms, ` +
      `worst ${worst.toFixed(1)} ms, dropped frames (60 Hz) ${dropped}; page draw times (its last ${m.draws.length}): ` +
      `average ${drawAvg.toFixed(1)} ms, worst ${drawMax.toFixed(1)} ms; scene fps shown ${m.fps}`;
    t.diagnostic(line);
    assert.ok(m.draws.length > 0, 'the page did not redraw while the scene changed');
  });

  test('power off shows on the display panel; power on brings the display back', async () => {
    await b.page.click('.tab[data-tab="device"]');
    const stat = (k) => b.page.evaluate((key) => window.__visorlab.app.snap.stats[key], k);
    assert.equal(await b.page.textContent('#btn-power'), 'Power off');
    await b.page.click('#btn-power');
    try {
      await waitFor(async () => (await stat('poweredOn')) === false, { timeout: 8000, message: 'poweredOn false in the snapshot' });
      await waitFor(() => b.page.isVisible('#display-off'), { message: 'display-off cover shown' });
      assert.equal(await b.page.textContent('#display-off-text'), 'Powered off');
      assert.equal(await b.page.textContent('#btn-power'), 'Power on');
    } finally {
      if ((await b.page.textContent('#btn-power')) === 'Power on') await b.page.click('#btn-power');
    }
    await waitFor(async () => (await stat('poweredOn')) !== false, { timeout: 8000, message: 'poweredOn true again' });
    await waitFor(async () => !(await b.page.isVisible('#display-off')), { message: 'display-off cover gone' });
    assert.equal(await b.page.textContent('#btn-power'), 'Power off');
  });

  test('no console errors and no page errors during the whole session', async () => {
    assert.deepEqual(b.problems, []);
    assert.deepEqual(consoleErrors, []);
  });
});

describe('dashboard on a server started with --release', {
  skip: skip || (process.env.VISORLAB_BIN ? false : 'VISORLAB_BIN is not set (run.sh exports it)'),
  timeout: 90000,
}, () => {
  let server;
  let work;
  let b;
  let url;
  const consoleErrors = [];
  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'visorlab-release-'));
    const port = await freePort();
    url = `http://127.0.0.1:${port}`;
    const log = fs.openSync(path.join(work, 'server.log'), 'w');
    server = spawn(process.env.VISORLAB_BIN,
      ['--gui', 'none', '--no-open-browser', '--host', '127.0.0.1', '--port', String(port), '--release'],
      { cwd: work, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    await waitFor(async () => {
      if (server.exitCode !== null) throw new Error(`release server exited with ${server.exitCode}: ${fs.readFileSync(path.join(work, 'server.log'), 'utf8').slice(-2000)}`);
      try { return (await fetch(`${url}/status`)).ok; } catch { return false; }
    }, { timeout: 30000, interval: 200, message: 'release server /status' });
    b = await launch();
    consoleCollector(b.page, consoleErrors);
    await openDashboard(b.page, url);
  });
  after(async () => {
    if (b) await b.close();
    if (server && server.exitCode === null) {
      const gone = new Promise((r) => server.once('exit', r));
      server.kill('SIGTERM');
      const t = setTimeout(() => server.kill('SIGKILL'), 5000);
      await gone;
      clearTimeout(t);
    }
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('the developer panels are hidden; display, device controls and status stay', async () => {
    assert.equal(await b.page.evaluate(() => window.__SIM_UI_RELEASE__), true);
    assert.equal(await b.page.evaluate(() => window.__visorlab.state().release), true);
    for (const sel of ['.tab[data-tab="assets"]', '.tab[data-tab="sessions"]']) {
      assert.equal(await b.page.isVisible(sel), false, `${sel} is shown in release mode`);
    }
    for (const sel of ['.tab[data-tab="device"]', '.tab[data-tab="scene"]', '.tab[data-tab="status"]', '#display', '#btn-power']) {
      assert.equal(await b.page.isVisible(sel), true, `${sel} is hidden in release mode`);
    }
    await b.page.click('.tab[data-tab="scene"]');
    assert.equal(await b.page.isVisible('#count-total'), true, 'object counts hidden in release mode');
    for (const sel of ['#card-objects', '#obj-list', '#card-animators', '[data-panel="assets"]', '[data-panel="sessions"]']) {
      assert.equal(await b.page.isVisible(sel), false, `${sel} is shown in release mode`);
    }
    await b.page.click('.tab[data-tab="status"]');
    assert.deepEqual(b.problems, []);
    assert.deepEqual(consoleErrors, []);
  });
});
