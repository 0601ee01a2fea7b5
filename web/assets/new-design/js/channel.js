// Scene snapshots from the server: the /view WebSocket when it works, GET
// /api/scene_snapshot polling while it cannot connect or stops delivering.
// Reconnects by itself with a growing pause; malformed documents are
// counted and skipped, never drawn.

export function validateSnapshot(doc) {
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return 'not a JSON object';
  if (!Array.isArray(doc.order)) return 'missing "order" array';
  if (!doc.objects || typeof doc.objects !== 'object' || Array.isArray(doc.objects)) return 'missing "objects" object';
  return null;
}

export function parseSnapshot(text) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (err) {
    return { error: `invalid JSON (${err.message})` };
  }
  const problem = validateSnapshot(doc);
  return problem ? { error: problem } : { doc };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class SnapshotChannel {
  constructor({
    onSnapshot = () => {},
    onState = () => {},
    log = () => {},
    viewPath = '/view',
    pollPath = '/api/scene_snapshot',
    stallMs = 1500,
    pollMs = 100,
  } = {}) {
    this.onSnapshot = onSnapshot;
    this.onState = onState;
    this.log = log;
    this.viewPath = viewPath;
    this.pollPath = pollPath;
    this.stallMs = stallMs;
    this.pollMs = pollMs;
    this.state = 'connecting';
    this.ws = null;
    this.wsBackoff = 500;
    this.lastWsAt = 0;
    this.wsOpenedAt = 0;
    this.polling = false;
    this.stopped = true;
    this.stats = { received: 0, malformed: 0, lastError: '', rate: 0, viaWs: 0, viaPoll: 0 };
    this._rateCount = 0;
    this._rateAt = performance.now();
  }

  start() {
    if (!this.stopped) return;
    this.stopped = false;
    this._connect();
    this._watch = setInterval(() => this._watchdog(), 250);
  }

  stop() {
    this.stopped = true;
    clearInterval(this._watch);
    clearTimeout(this._reconnectTimer);
    this.polling = false;
    if (this.ws) {
      try { this.ws.close(); } catch { /* already closed */ }
      this.ws = null;
    }
  }

  _setState(s) {
    if (this.state !== s) {
      this.state = s;
      this.onState(s);
    }
  }

  _wsUrl() {
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return `${proto}//${location.host}${this.viewPath}`;
  }

  _connect() {
    if (this.stopped) return;
    let ws;
    try {
      ws = new WebSocket(this._wsUrl());
    } catch (err) {
      this.log(`viewer channel: ${err.message}`);
      this._scheduleReconnect();
      return;
    }
    this.ws = ws;
    this.connectStartedAt = performance.now();
    ws.onopen = () => {
      this.wsOpenedAt = performance.now();
    };
    ws.onmessage = (ev) => {
      if (this.ws !== ws) return;
      this.lastWsAt = performance.now();
      this.wsBackoff = 500;
      if (typeof ev.data !== 'string') return;
      if (this._deliver(ev.data, 'ws')) {
        this.polling = false;
        this._setState('live');
      }
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this._scheduleReconnect();
    };
    ws.onerror = () => { /* onclose follows */ };
  }

  _scheduleReconnect() {
    if (this.stopped) return;
    this._startPolling();
    clearTimeout(this._reconnectTimer);
    const wait = this.wsBackoff;
    this.wsBackoff = Math.min(this.wsBackoff * 2, 8000);
    this._reconnectTimer = setTimeout(() => this._connect(), wait);
  }

  _watchdog() {
    const now = performance.now();
    if (now - this._rateAt >= 1000) {
      this.stats.rate = (this._rateCount * 1000) / (now - this._rateAt);
      this._rateCount = 0;
      this._rateAt = now;
    }
    const ws = this.ws;
    if (!ws) return;
    const since = now - Math.max(this.lastWsAt, this.wsOpenedAt);
    if (ws.readyState === WebSocket.OPEN && since > this.stallMs) {
      // Open but silent: show polled snapshots meanwhile, and start over
      // if it stays silent.
      this._startPolling();
      if (since > this.stallMs * 3) {
        this.log('viewer channel stalled; reconnecting');
        this.ws = null;
        try { ws.close(); } catch { /* ignore */ }
        this._scheduleReconnect();
      }
    } else if (ws.readyState === WebSocket.CONNECTING && now - this.connectStartedAt > 4000) {
      this.ws = null;
      try { ws.close(); } catch { /* ignore */ }
      this._scheduleReconnect();
    }
  }

  _deliver(text, via) {
    const r = parseSnapshot(text);
    if (r.error) {
      this.stats.malformed++;
      this.stats.lastError = r.error;
      if (this.stats.malformed <= 5 || this.stats.malformed % 100 === 0) {
        this.log(`snapshot skipped (${via}): ${r.error}`);
      }
      return false;
    }
    this.stats.received++;
    this._rateCount++;
    if (via === 'ws') this.stats.viaWs++;
    else this.stats.viaPoll++;
    this.onSnapshot(r.doc, via);
    return true;
  }

  async _startPolling() {
    if (this.polling || this.stopped) return;
    this.polling = true;
    let failures = 0;
    while (this.polling && !this.stopped) {
      try {
        const res = await fetch(this.pollPath, { cache: 'no-store' });
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const text = await res.text();
        if (!this.polling) break;
        if (this._deliver(text, 'poll')) this._setState('polling');
        failures = 0;
        await sleep(this.pollMs);
      } catch (err) {
        failures++;
        this.stats.lastError = err.message;
        this._setState('offline');
        await sleep(Math.min(500 * failures, 3000));
      }
    }
  }
}
