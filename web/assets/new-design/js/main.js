// Dashboard entry point: wires the snapshot channel, the display renderer
// and the panels together and runs the frame loop.

import { SnapshotChannel, parseSnapshot, validateSnapshot } from './channel.js';
import { AssetStore } from './render/assets.js';
import { FrameRenderer, DISPLAY_W, DISPLAY_H } from './render/frame.js';
import { objTypeName } from './names.js';
import { post } from './api.js';
import { $, $$, setText } from './ui/dom.js';
import { toast } from './ui/toast.js';
import { setupControls } from './ui/controls.js';
import { setupScenePanel, describeObject } from './ui/scene-panel.js';
import { setupAssetsPanel } from './ui/assets-panel.js';
import { setupSessions } from './ui/sessions.js';
import { setupLogs } from './ui/logs.js';
import { setupStatusPanel } from './ui/status-panel.js';

const PANEL_INTERVAL_MS = 200;

function diag(msg) {
  console.warn(`[visorlab] ${msg}`);
}

const app = {
  snap: null,
  snapAt: 0,
  held: false, // a snapshot given through the test hook stays until released
  dirty: true,
  focus: [],
  hover: null,
  showBlacks: false,
  release: window.__SIM_UI_RELEASE__ === true,
  status: null,
  drawAvg: 0,
  drawMax: 0,
  drawTimes: [],
  activeTab: 'device',
};

app.assets = new AssetStore({ onChange: () => (app.dirty = true), log: diag });
const canvas = $('#display');
const overlay = $('#overlay');
const renderer = new FrameRenderer(canvas, app.assets, { log: diag });
app.renderer = renderer;

app.panelVisible = (name) => app.activeTab === name && !document.hidden;

// Focus: objects focused here are drawn on top by this page; the server
// keeps the set too.
app.toggleFocus = (id) => {
  if (!Number.isInteger(id)) return;
  const on = !app.focus.includes(id);
  app.focus = on ? [...app.focus, id] : app.focus.filter((x) => x !== id);
  app.dirty = true;
  updatePanels(true);
  post('/focus', { ids: [id], focus: on }, { quiet: true });
};
app.clearFocus = (tellServer) => {
  const ids = app.focus;
  app.focus = [];
  app.dirty = true;
  updatePanels(true);
  if (tellServer && ids.length) post('/focus', { ids, focus: false }, { quiet: true });
};
app.setHover = (id) => {
  if (app.hover !== id) {
    app.hover = id;
    drawOverlay();
  }
};

// Display power state and background video.
app.setDisplayOn = (on, powered = true) => {
  const off = $('#display-off');
  off.hidden = on && powered;
  setText($('#display-off-text'), powered ? 'Display off' : 'Powered off');
};
app.setBackgroundVideo = (on, url) => {
  const video = $('#bg-video');
  const frame = $('#display-frame');
  if (on) {
    if (video.getAttribute('src') !== url) video.src = url;
    video.hidden = false;
    frame.classList.add('with-video');
    video.play().catch(() => {});
  } else {
    video.pause();
    video.hidden = true;
    frame.classList.remove('with-video');
  }
};
$('#bg-video').addEventListener('error', () => {
  if (!$('#bg-video').hidden) toast('The background video could not be loaded', 'warn');
  app.setBackgroundVideo(false);
});

function acceptSnapshot(doc) {
  app.snap = doc;
  app.snapAt = performance.now();
  app.dirty = true;
  const live = new Set(Array.isArray(doc.order) ? doc.order : []);
  if (app.focus.some((id) => !live.has(id))) app.focus = app.focus.filter((id) => live.has(id));
}

app.channel = new SnapshotChannel({
  onSnapshot: (doc) => {
    if (!app.held) acceptSnapshot(doc);
  },
  onState: (s) => showViewerState(s),
  log: diag,
});

function showViewerState(s) {
  const pill = $('#pill-view');
  const text = { live: 'Viewer live', polling: 'Viewer polling', offline: 'Server unreachable', connecting: 'Viewer connecting…' }[s] || s;
  pill.dataset.state = { live: 'ok', polling: 'warn', offline: 'bad' }[s] || 'off';
  pill.title = {
    live: 'Receiving snapshots over the /view WebSocket',
    polling: 'The /view WebSocket is not delivering; fetching /api/scene_snapshot instead',
    offline: 'Neither /view nor /api/scene_snapshot answers; retrying',
  }[s] || '';
  setText(pill.lastElementChild, text);
}

// Frame loop: draw the newest snapshot whenever something changed.
function frame() {
  if (app.dirty) {
    app.dirty = false;
    drawNow();
  }
  requestAnimationFrame(frame);
}

function drawNow() {
  const ms = renderer.draw(app.snap, { focus: app.focus, showBlacks: app.showBlacks });
  app.drawTimes.push(ms);
  if (app.drawTimes.length > 120) app.drawTimes.shift();
  drawOverlay();
  return ms;
}

// Overlay: outlines of the hovered and focused objects, at screen resolution.
let overlayShown = true;
function drawOverlay() {
  const wanted = app.focus.length > 0 || app.hover !== null;
  if (!wanted && !overlayShown) return;
  overlayShown = wanted;
  const r = overlay.getBoundingClientRect();
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(r.width * dpr)), h = Math.max(1, Math.round(r.height * dpr));
  if (overlay.width !== w || overlay.height !== h) {
    overlay.width = w;
    overlay.height = h;
  }
  const ctx = overlay.getContext('2d');
  ctx.clearRect(0, 0, w, h);
  const sx = w / DISPLAY_W, sy = h / DISPLAY_H;
  const outline = (id, color, dash) => {
    const b = renderer.boxes.find((x) => x[0] === id);
    if (!b) return;
    ctx.setLineDash(dash);
    ctx.strokeStyle = color;
    ctx.lineWidth = Math.max(1, dpr);
    ctx.strokeRect(b[1] * sx - 2, b[2] * sy - 2, (b[3] - b[1]) * sx + 4, (b[4] - b[2]) * sy + 4);
  };
  for (const id of app.focus) outline(id, 'rgba(122,162,247,0.95)', []);
  if (app.hover !== null && !app.focus.includes(app.hover)) outline(app.hover, 'rgba(255,184,108,0.9)', [4 * dpr, 3 * dpr]);
}

// Pointer on the display: hover shows the object under it, click focuses it.
function displayPoint(ev) {
  const r = canvas.getBoundingClientRect();
  return [((ev.clientX - r.left) / r.width) * DISPLAY_W, ((ev.clientY - r.top) / r.height) * DISPLAY_H];
}
const tip = $('#hover-tip');
const frameEl = $('#display-frame');
frameEl.addEventListener('mousemove', (ev) => {
  const [x, y] = displayPoint(ev);
  const id = renderer.pick(x, y);
  app.setHover(id);
  const o = id !== null && app.snap && app.snap.objects ? app.snap.objects[String(id)] : null;
  if (!o) {
    tip.hidden = true;
    return;
  }
  tip.hidden = false;
  tip.textContent = `${objTypeName(o.type)} ${id} · ${describeObject(o)}`;
  const fr = frameEl.getBoundingClientRect();
  const left = Math.min(ev.clientX - fr.left + 12, fr.width - tip.offsetWidth - 4);
  tip.style.left = `${Math.max(4, left)}px`;
  tip.style.top = `${Math.min(ev.clientY - fr.top + 14, fr.height - 24)}px`;
});
frameEl.addEventListener('mouseleave', () => {
  tip.hidden = true;
  app.setHover(null);
});
frameEl.addEventListener('click', (ev) => {
  const [x, y] = displayPoint(ev);
  const id = renderer.pick(x, y);
  if (id !== null) app.toggleFocus(id);
});
window.addEventListener('resize', () => {
  overlayShown = true;
  drawOverlay();
});

// Tabs
function selectTab(name) {
  const tab = $(`.tab[data-tab="${name}"]`);
  if (!tab || (app.release && tab.hasAttribute('data-dev'))) name = 'device';
  app.activeTab = name;
  $$('.tab').forEach((t) => t.setAttribute('aria-selected', String(t.dataset.tab === name)));
  $$('.tab-panel').forEach((p) => (p.hidden = p.dataset.panel !== name));
  try { localStorage.setItem('visorlab.tab', name); } catch { /* private mode */ }
  updatePanels(true);
}
$$('.tab').forEach((t) => t.addEventListener('click', () => selectTab(t.dataset.tab)));

// The address to give the phone.
function phoneAddress(status) {
  const port = location.port || (location.protocol === 'https:' ? '443' : '80');
  if (status && typeof status.phoneWsUrl === 'string') return { url: status.phoneWsUrl, known: true };
  const lan = status && (status.lanAddress || status.lanIp);
  if (typeof lan === 'string' && lan) return { url: `ws://${lan}:${port}/ws`, known: true };
  const host = location.hostname;
  const loopback = host === 'localhost' || host === '::1' || host === '[::1]' || /^127\./.test(host);
  if (!loopback && host) return { url: `ws://${location.host}/ws`, known: true };
  return { url: `ws://LAN-ADDRESS:${port}/ws`, known: false };
}
function showPhoneAddress(status) {
  const { url, known } = phoneAddress(status);
  const code = $('#phone-url');
  setText(code, url);
  code.title = known
    ? 'Give this address to the phone app'
    : 'This page was opened through the loopback address, so it cannot tell this computer\'s network address. The simulator prints it at start-up; or open the dashboard through that address to see it here.';
}
app.onStatus = showPhoneAddress;
$('#copy-phone-url').addEventListener('click', async () => {
  const text = $('#phone-url').textContent;
  try {
    await navigator.clipboard.writeText(text);
    toast('Phone address copied', 'ok');
  } catch {
    const range = document.createRange();
    range.selectNodeContents($('#phone-url'));
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    toast('Press Ctrl+C to copy the selected address', 'info');
  }
});

// Mouse clicks leave no focus on buttons, so Space keeps meaning "tap".
document.addEventListener('click', (ev) => {
  const b = ev.target.closest && ev.target.closest('button');
  if (b && ev.detail > 0) b.blur();
});

const icon = $('#brand-icon');
icon.addEventListener('load', () => (icon.hidden = false));
icon.addEventListener('error', () => icon.remove());

if (app.release) document.body.classList.add('release');

// Panels
const logs = setupLogs();
const updaters = [
  setupControls(app),
  setupScenePanel(app),
  setupAssetsPanel(app),
  setupSessions(app),
  setupStatusPanel(app),
];

let framesRef = null; // [scene frames, time] for the scene frame rate
let lastPanelAt = 0;
function updatePanels(force = false) {
  const now = performance.now();
  if (!force && now - lastPanelAt < PANEL_INTERVAL_MS) return;
  lastPanelAt = now;
  const snap = app.snap;
  const times = app.drawTimes;
  app.drawAvg = times.length ? times.reduce((a, b) => a + b, 0) / times.length : 0;
  app.drawMax = times.length ? Math.max(...times) : 0;
  setText($('#m-draw'), times.length ? app.drawAvg.toFixed(1) : '–');
  setText($('#m-snaps'), app.channel.stats.rate.toFixed(0));
  if (snap) {
    const s = snap.stats || {};
    setText($('#m-objects'), String(Array.isArray(snap.order) ? snap.order.length : 0));
    if (Number.isFinite(s.frames)) {
      if (!framesRef || s.frames < framesRef[0]) framesRef = [s.frames, now];
      else if (now - framesRef[1] >= 1000) {
        setText($('#m-fps'), (((s.frames - framesRef[0]) * 1000) / (now - framesRef[1])).toFixed(0));
        framesRef = [s.frames, now];
      }
    }
    const pill = $('#pill-phone');
    pill.dataset.state = s.connected ? 'ok' : 'off';
    setText(pill.lastElementChild, s.connected ? 'Phone connected' : 'Phone disconnected');
    if (typeof snap.simulatorVersion === 'string') setText($('#sim-version'), `v${snap.simulatorVersion} · fw ${snap.fwVersion ?? '?'}`);
  }
  for (const u of updaters) {
    try {
      u(snap, force);
    } catch (err) {
      diag(`panel update failed: ${err && err.stack ? err.stack : err}`);
    }
  }
}
setInterval(() => updatePanels(), PANEL_INTERVAL_MS);
document.addEventListener('visibilitychange', () => updatePanels(true));

let saved = 'device';
try { saved = localStorage.getItem('visorlab.tab') || 'device'; } catch { /* private mode */ }
selectTab(saved);
showPhoneAddress(null);
showViewerState('connecting');

// Hooks for tests and for developers at the console.
window.__visorlab = {
  // Shows a snapshot (object or JSON text) and holds it against the live
  // feed until release(). Answers {ok} or {ok: false, error}.
  applySnapshot(doc) {
    let d = doc;
    if (typeof doc === 'string') {
      const r = parseSnapshot(doc);
      if (r.error) return { ok: false, error: r.error };
      d = r.doc;
    } else {
      const problem = validateSnapshot(doc);
      if (problem) return { ok: false, error: problem };
    }
    app.held = true;
    acceptSnapshot(d);
    drawNow();
    updatePanels(true);
    return { ok: true };
  },
  release() {
    app.held = false;
  },
  drawNow,
  async settled() {
    for (let i = 0; i < 20; i++) {
      await app.assets.settled();
      drawNow();
      if (app.assets.pending() === 0) break;
    }
    await new Promise((r) => requestAnimationFrame(() => r()));
    return true;
  },
  pick: (x, y) => renderer.pick(x, y),
  state: () => ({
    channel: app.channel.state,
    received: app.channel.stats.received,
    malformed: app.channel.stats.malformed,
    viaWs: app.channel.stats.viaWs,
    viaPoll: app.channel.stats.viaPoll,
    focus: [...app.focus],
    drawMs: renderer.lastMs,
    release: app.release,
    hasSnapshot: !!app.snap,
    logLines: logs.lines.length,
  }),
  app,
};

app.channel.start();
requestAnimationFrame(frame);
