// A stand-in for the simulator's HTTP side, for developing and testing the
// dashboard without the real server: it serves the page and its files like
// the server does, answers the control routes with the documented JSON,
// records every request, and feeds snapshots over /view (a minimal
// WebSocket implementation) and /api/scene_snapshot.
//
//   node lib/mock-server.js [--port 8799] [--fixture fixtures/scene.json] [--release] [--simulate]

import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { spriteStrip, textBlock, encodePng } from './png.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = path.resolve(HERE, '../../../web');
const TEMPLATE = path.join(WEB_DIR, 'templates', 'dashboard.html');
const NEW_DESIGN = path.join(WEB_DIR, 'assets', 'new-design');

const MIME = {
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.html': 'text/html; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

// ---- WebSocket (server side, text frames only) ----
function wsAccept(req, socket) {
  const key = req.headers['sec-websocket-key'];
  const accept = crypto.createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.setNoDelay(true);
  const conn = {
    open: true,
    send(text) {
      if (!conn.open) return;
      const payload = Buffer.from(text, 'utf8');
      let head;
      if (payload.length < 126) head = Buffer.from([0x81, payload.length]);
      else if (payload.length < 65536) {
        head = Buffer.alloc(4);
        head[0] = 0x81; head[1] = 126; head.writeUInt16BE(payload.length, 2);
      } else {
        head = Buffer.alloc(10);
        head[0] = 0x81; head[1] = 127; head.writeBigUInt64BE(BigInt(payload.length), 2);
      }
      socket.write(Buffer.concat([head, payload]));
    },
    sendBinary(bytes) {
      if (!conn.open) return;
      const payload = Buffer.from(bytes);
      socket.write(Buffer.concat([Buffer.from([0x82, payload.length]), payload]));
    },
    close() {
      if (!conn.open) return;
      conn.open = false;
      try {
        socket.write(Buffer.from([0x88, 0x00]));
        socket.end();
      } catch { /* gone */ }
    },
    kill() {
      conn.open = false;
      socket.destroy();
    },
  };
  let pending = Buffer.alloc(0);
  socket.on('data', (buf) => {
    pending = Buffer.concat([pending, buf]);
    for (;;) {
      if (pending.length < 2) return;
      const op = pending[0] & 0x0f;
      let len = pending[1] & 0x7f, off = 2;
      if (len === 126) {
        if (pending.length < 4) return;
        len = pending.readUInt16BE(2); off = 4;
      } else if (len === 127) {
        if (pending.length < 10) return;
        len = Number(pending.readBigUInt64BE(2)); off = 10;
      }
      const masked = (pending[1] & 0x80) !== 0;
      const total = off + (masked ? 4 : 0) + len;
      if (pending.length < total) return;
      const mask = masked ? pending.subarray(off, off + 4) : null;
      const payload = Buffer.from(pending.subarray(total - len, total));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      pending = pending.subarray(total);
      if (op === 0x8) conn.close();
      else if (op === 0x2 && conn.onbinary) conn.onbinary(payload);
    }
  });
  socket.on('close', () => (conn.open = false));
  socket.on('error', () => (conn.open = false));
  return conn;
}

function applyPhoneCommands(state, b) {
  const snap = state.snapshot;
  const fx = (o) => b.readInt16LE(o) / 16;
  let i = 0;
  while (i < b.length) {
    const op = b[i];
    const id = b.length > i + 2 ? b.readUInt16LE(i + (op === 16 ? 2 : 1)) : 0;
    const o = snap.objects[String(id)];
    if (op === 16) {
      snap.objects[String(id)] = { id, type: b[i + 1], x: 0, y: 0, w: 0, h: 0, color: 0xffffffff, textureSlot: 127, fontSlot: 0, penSize: 1 };
      snap.order = [...snap.order.filter((x) => x !== id), id];
      i += 6;
    } else if (op === 19) {
      if (o) { o.x = fx(i + 3); o.y = fx(i + 5); }
      i += 7;
    } else if (op === 25) {
      if (o) { o.w = fx(i + 3); o.h = fx(i + 5); o.rx = fx(i + 7); o.flags = b[i + 9]; }
      i += 10;
    } else if (op === 18) {
      if (o) o.color = b.readUInt32LE(i + 3);
      i += 7;
    } else {
      break;
    }
  }
  state.snapshot = { ...snap };
}

function simulateRoute(state, key, body, query) {
  const snap = state.snapshot;
  const stats = { ...snap.stats };
  if (key === 'POST /input') {
    const value = (Number(query.get('event')) << 1) | 1;
    for (const c of state.phones) c.sendBinary([6, Number(query.get('dev')), value & 0xff, value >> 8]);
  } else if (key === 'POST /clipping') stats.clippingEnabled = body.enabled !== false;
  else if (key === 'POST /battery' && body.level !== undefined) stats.battery = Math.max(0, Math.min(100, Math.trunc(body.level)));
  else if (key === 'POST /clear') {
    state.snapshot = { ...snap, order: [], objects: {}, stats };
    for (const c of state.logConns) c.send('[00:00:00.000] Scene cleared via UI');
    return;
  }
  state.snapshot = { ...snap, stats };
}

const EMPTY_SNAPSHOT = {
  w: 640, h: 400, order: [], objects: {}, viewport: { x: 0, y: 0, w: 640, h: 400 },
  simulatorVersion: '0.1.0', fwVersion: '35',
  stats: { connected: false, frames: 0, objects: {}, brightness: 255, ambientLux: 150, autoBrightnessEnabled: false, autoBrightnessGain: 120, battery: 100, batteryCharging: false, poweredOn: true, displayOn: true, cameraPreviewTs: 0, micLevel: 0, micGain: 1, micEnabled: false, cameraEnabled: false, quatEnabled: false, clippingEnabled: true, isRecording: true },
  images: [], fonts: [], animators: [], uploads: [], cacheMax: 49136,
  vp_matrix: null, sim_quat: [0, 0, 0, 1], offscreenOrders: {}, userTextures: {},
  playbackIndex: -1, playbackPaused: true, playbackNextDelay: 0, playbackNextTs: 0, serverTime: 0, totalCommands: 0,
};

// With `simulate`, the stand-in also plays a tiny simulator: /ws accepts a
// phone whose ADD_OBJECT, SET_XY, SET_RECT and SET_COLOR commands change the
// snapshot, and touch, battery, clipping and clear act on it. It exists to
// dry-run the real-server tests.
export async function startMockServer({ port = 0, snapshot = EMPTY_SNAPSHOT, release = false, viewMode = 'ok', viewHz = 30, simulate = false } = {}) {
  const state = {
    snapshot,
    release,
    viewMode, // 'ok' | 'refuse' | 'silent'
    requests: [],
    missing: new Set(), // routes answered with 404
    overrides: new Map(), // "METHOD /path" → {status, body}
    viewConns: new Set(),
    logConns: new Set(),
    textRequests: [],
    phones: new Set(),
    settings: { fwVersion: '35', failOta: false, bgVideoEnabled: false, bgVideoUrl: '/asset/bg_video' },
  };

  const sendJson = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(body));
  };

  const routes = {
    'GET /status': () => ({ ticks_sent: 12, seconds_since_last_tick_sent: 0.02, rx_bytes: 3456, seconds_since_last_rx: 1.5, scene_objects: 5 + Object.keys(state.snapshot.objects || {}).length, scene_draw_order: (state.snapshot.order || []).length + 1, connected: !!(state.snapshot.stats || {}).connected, clientCount: 1, viewClientCount: state.viewConns.size, brightness: 150, displayOn: true, scene_last_cmd_age_s: 2.25, ws_diag: {}, parser_dbg: { pending_buf_len: 0, ops_processed: 42, last_op: 19, last_op_age_s: 2.2, op_hist: [], sysinfo: {} }, playbackIndex: -1, playbackPaused: true, view_diag: { snapshot_lock_misses: 0, snapshot_diag_count: 10, last_snapshot_order_len: 3, last_snapshot_objects_len: 3, renderer: 'web-only' }, activeLog: 'session_commands_20250101_120000000.txt' }),
    'POST /power_off': () => ({ status: 'ok' }),
    'POST /power_on': () => ({ status: 'ok' }),
    'POST /screen_toggle': () => ({ status: 'ok', display_on: false }),
    'POST /battery': (b) => ({ status: 'ok', level: b.level ?? 100, charging: b.charging ?? false }),
    'POST /ambient': (b) => ({ status: 'ok', ambientLux: b.ambientLux, autoBrightnessEnabled: false, brightness: 150 }),
    'POST /input': () => ({ status: 'ok', delivered_to: 1 }),
    'POST /sensors': () => ({ status: 'ok', delivered_to: 1 }),
    'POST /focus': (b) => ({ status: 'ok', focused: b.focus ? b.ids : [] }),
    'POST /clipping': (b) => ({ status: 'ok', enabled: b.enabled !== false }),
    'POST /clear': () => ({ status: 'ok' }),
    'GET /mic_gain': () => ({ micGain: 1.0 }),
    'POST /mic_gain': (b) => ({ status: 'ok', micGain: b.micGain }),
    'GET /sim_settings': () => state.settings,
    'POST /sim_settings': (b) => {
      if (typeof b.fwVersion === 'string') state.settings.fwVersion = String(parseInt(b.fwVersion, 10));
      if (typeof b.failOta === 'boolean') state.settings.failOta = b.failOta;
      if (typeof b.bgVideoEnabled === 'boolean') state.settings.bgVideoEnabled = b.bgVideoEnabled;
      return { status: 'ok', ...state.settings };
    },
    'POST /open_cache': () => ({ status: 'ok', path: '/tmp/cache' }),
    'POST /render_cache': () => ({ status: 'ok' }),
    'GET /api/command_logs': () => [
      { name: 'session_commands_20250101_120000000.txt', path: 'logs/session_commands_20250101_120000000.txt', size: 2048, modified: 1735732800, commands: 3, protected: false },
    ],
    'POST /api/record/start': () => ({ status: 'ok', filename: 'session_commands_20250101_130000000.txt' }),
    'POST /api/record/stop': () => ({ status: 'ok' }),
    'POST /api/logs/rename': () => ({ status: 'ok' }),
    'POST /api/logs/delete': () => ({ status: 'ok' }),
    'POST /api/logs/protect': (b) => ({ status: 'ok', new_name: b.name }),
    'POST /api/logs/reveal': () => ({ status: 'ok' }),
    'POST /api/replay/load': () => ({ status: 'ok', count: 3, commands: [
      { idx: 0, op: 16, op_name: 'ADD_OBJECT', explanation: 'Add object id=1 type=RECT_FILLED after=65535' },
      { idx: 1, op: 19, op_name: 'SET_XY', explanation: 'Set XY id=1 x=10.0 y=20.0' },
      { idx: 2, op: 18, op_name: 'SET_COLOR', explanation: 'Set color id=1 argb=0xFFFF0000' },
    ] }),
    'POST /api/replay/play': () => ({ status: 'ok' }),
    'POST /api/replay/play_all': () => ({ status: 'ok' }),
    'POST /api/replay/pause': () => ({ status: 'ok' }),
    'POST /api/replay/step': (b) => ({ status: 'ok', direction: b.direction ?? 1 }),
    'POST /api/replay/seek': (b, q) => ({ status: 'ok', index: Number(q.get('index')) }),
    'POST /api/replay/speed': (b) => ({ status: 'ok', speed: b.speed }),
    'POST /api/replay/close': () => ({ status: 'ok' }),
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const p = url.pathname;
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = {};
    if (raw) {
      try { body = JSON.parse(raw); } catch { body = { __raw: raw }; }
    }
    state.requests.push({ method: req.method, path: p, query: Object.fromEntries(url.searchParams), body: raw ? body : undefined });

    if (p === '/' && req.method === 'GET') {
      const html = fs.readFileSync(TEMPLATE, 'utf8').replace('<!--__SIM_RELEASE_PLACEHOLDER__-->', `<script>window.__SIM_UI_RELEASE__=${state.release ? 'true' : 'false'};</script>`);
      res.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' });
      res.end(html);
      return;
    }
    if (p.startsWith('/asset/new-design/')) {
      const rel = decodeURIComponent(p.slice('/asset/new-design/'.length));
      const file = path.resolve(NEW_DESIGN, rel);
      if (!file.startsWith(NEW_DESIGN + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        res.writeHead(404);
        res.end('not found');
        return;
      }
      res.writeHead(200, { 'Content-Type': MIME[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(fs.readFileSync(file));
      return;
    }
    const key = `${req.method} ${p}`;
    if (state.missing.has(p)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('Not Found');
      return;
    }
    if (state.overrides.has(key)) {
      const o = state.overrides.get(key);
      sendJson(res, o.status ?? 200, o.body);
      return;
    }
    if (p === '/api/scene_snapshot') {
      sendJson(res, 200, state.snapshot);
      return;
    }
    if (p.startsWith('/texture/')) {
      res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' });
      res.end(spriteStrip());
      return;
    }
    if (p.startsWith('/text/')) {
      const t = url.searchParams.get('t') || '';
      const s = parseFloat(url.searchParams.get('s') || '1') || 1;
      const a = parseInt(url.searchParams.get('a') || '0', 10) || 0;
      const c = Number(url.searchParams.get('c') || 4294967295);
      state.textRequests.push({ slot: Number(p.split('/')[2]), t, s, a, c });
      if (!t) {
        res.writeHead(404);
        res.end();
        return;
      }
      const { png, w, h } = textBlock(t, s, c);
      const h2 = a & 3;
      const dx = h2 === 1 ? -w / 2 : h2 === 2 ? -w : 0;
      const dy = a & 4 ? -h / 2 : 0;
      res.writeHead(200, { 'Content-Type': 'image/png', 'X-Text-Offset-X': dx.toFixed(1), 'X-Text-Offset-Y': dy.toFixed(1), 'Cache-Control': 'public, max-age=31536000, immutable' });
      res.end(png);
      return;
    }
    if (p.startsWith('/api/cache/preview/')) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(encodePng(32, 32, (x, y) => ((x ^ y) & 8 ? [200, 200, 200, 255] : [60, 60, 60, 255])));
      return;
    }
    const fn = routes[key];
    if (fn) {
      if (simulate) simulateRoute(state, key, body, url.searchParams);
      sendJson(res, 200, fn(body, url.searchParams));
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('Not Found');
  });

  server.on('upgrade', (req, socket) => {
    const p = new URL(req.url, 'http://localhost').pathname;
    if (p === '/view') {
      if (state.viewMode === 'refuse') {
        socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
        return;
      }
      const conn = wsAccept(req, socket);
      state.viewConns.add(conn);
      socket.on('close', () => state.viewConns.delete(conn));
      return;
    }
    if (p === '/ws' && simulate) {
      const conn = wsAccept(req, socket);
      state.phones.add(conn);
      state.snapshot.stats = { ...state.snapshot.stats, connected: true };
      conn.onbinary = (b) => applyPhoneCommands(state, b);
      socket.on('close', () => {
        state.phones.delete(conn);
        state.snapshot.stats = { ...state.snapshot.stats, connected: state.phones.size > 0 };
      });
      return;
    }
    if (p === '/view_logs') {
      const conn = wsAccept(req, socket);
      state.logConns.add(conn);
      socket.on('close', () => state.logConns.delete(conn));
      return;
    }
    socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
  });

  const timer = setInterval(() => {
    if (state.viewMode !== 'ok') return;
    const text = JSON.stringify(state.snapshot);
    for (const c of state.viewConns) c.send(text);
  }, 1000 / viewHz);

  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  const actualPort = server.address().port;
  return {
    url: `http://127.0.0.1:${actualPort}`,
    port: actualPort,
    state,
    setSnapshot(s) { state.snapshot = s; },
    log(line) { for (const c of state.logConns) c.send(line); },
    dropViewers() { for (const c of state.viewConns) c.kill(); state.viewConns.clear(); },
    requestsTo(pathName) { return state.requests.filter((r) => r.path === pathName); },
    async close() {
      clearInterval(timer);
      for (const c of [...state.viewConns, ...state.logConns]) c.kill();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const opt = (name, d) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : d;
  };
  const fixture = opt('--fixture', null);
  const snapshot = fixture ? JSON.parse(fs.readFileSync(fixture, 'utf8')) : EMPTY_SNAPSHOT;
  const srv = await startMockServer({ port: Number(opt('--port', 8799)), snapshot, release: args.includes('--release'), simulate: args.includes('--simulate') });
  console.log(`mock dashboard server on ${srv.url}/`);
}
