// Live diagnostic log from /view_logs: filter, pause, clear. Reconnects by
// itself; a server without the route shows the panel as unavailable.

import { $, el, setText } from './dom.js';
import { markUnavailable } from '../api.js';

const MAX_LINES = 3000;

export function lineClass(line) {
  if (/\b(ERR|ERROR|FAIL|FAILED|CRITICAL|exception)\b|❌/i.test(line)) return 'err';
  if (/\bWARN(ING)?\b|⚠/i.test(line)) return 'warn';
  return '';
}

export function setupLogs() {
  const view = $('#log-view');
  const status = $('#log-status');
  const filter = $('#log-filter');
  const pauseBtn = $('#log-pause');
  const card = $('#card-logs');
  const lines = [];
  let pending = []; // lines received but not yet on screen
  let paused = false;
  let ws = null;
  let backoff = 1000;
  let everOpened = false;
  let failures = 0;

  const matches = (l) => {
    const q = filter.value.trim().toLowerCase();
    return !q || l.toLowerCase().includes(q);
  };
  const nodeFor = (l) => el('div', { class: `log-line ${lineClass(l)}`.trim(), text: l });

  function flush() {
    if (paused || !pending.length) return;
    const atBottom = view.scrollHeight - view.scrollTop - view.clientHeight < 30;
    const frag = document.createDocumentFragment();
    for (const l of pending) if (matches(l)) frag.append(nodeFor(l));
    pending = [];
    view.append(frag);
    while (view.childElementCount > MAX_LINES) view.firstElementChild.remove();
    if (atBottom) view.scrollTop = view.scrollHeight;
  }

  function rebuild() {
    pending = [];
    view.replaceChildren(...lines.filter(matches).map(nodeFor));
    view.scrollTop = view.scrollHeight;
  }

  function add(line) {
    lines.push(line);
    if (lines.length > MAX_LINES) lines.splice(0, lines.length - MAX_LINES);
    pending.push(line);
    if (paused) setText(pauseBtn, `Resume (${pending.length})`);
  }

  function connect() {
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    try {
      ws = new WebSocket(`${proto}//${location.host}/view_logs`);
    } catch {
      retry();
      return;
    }
    ws.onopen = () => {
      everOpened = true;
      failures = 0;
      backoff = 1000;
      setText(status, 'live');
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') ev.data.split('\n').forEach((l) => l && add(l));
    };
    ws.onclose = () => {
      ws = null;
      retry();
    };
  }

  function retry() {
    failures++;
    if (!everOpened && failures >= 3) {
      // Never reached: check whether the server offers the route at all.
      fetch('/view_logs', { cache: 'no-store' }).then((r) => {
        if (r.status === 404) {
          markUnavailable(card, '/view_logs');
          setText(status, 'not offered by this server');
          filter.disabled = false;
          pauseBtn.disabled = false;
        }
      }).catch(() => {});
    }
    setText(status, everOpened ? 'reconnecting…' : 'connecting…');
    setTimeout(connect, backoff);
    backoff = Math.min(backoff * 2, 10000);
  }

  filter.addEventListener('input', rebuild);
  pauseBtn.addEventListener('click', () => {
    paused = !paused;
    pauseBtn.setAttribute('aria-pressed', String(paused));
    setText(pauseBtn, paused ? `Resume (${pending.length})` : 'Pause');
    if (!paused) flush();
  });
  $('#log-clear').addEventListener('click', () => {
    lines.length = 0;
    pending = [];
    view.replaceChildren();
  });

  connect();
  setInterval(flush, 200);
  return { add, lines, isPaused: () => paused };
}
