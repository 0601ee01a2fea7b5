// Images the display needs from the server: texture images at each object's
// textureUrl and text images from /text/{font_slot} with their placement
// offsets. Images are decoded once, kept in a bounded LRU, and fetched with a
// limit on concurrent requests. While a new image for a slot or an object is
// on its way, the previous one keeps being drawn so video and animated text
// never flicker.

const RETRY_AFTER_MS = 8000;

function nowMs() {
  return performance.now();
}

// Texture URLs are absolute and name the host the server saw; fetch them
// from the page's own origin so the canvas never becomes cross-origin.
export function sameOriginPath(url) {
  try {
    const u = new URL(url, location.href);
    return u.pathname + u.search;
  } catch {
    return null;
  }
}

export function textUrl(fontSlot, text, scale, align, color) {
  const q = new URLSearchParams({ t: text, s: String(scale), a: String(align), c: String(color >>> 0) });
  return `/text/${fontSlot}?${q.toString()}`;
}

export class AssetStore {
  constructor({ onChange = () => {}, maxEntries = 384, maxInFlight = 8, log = () => {} } = {}) {
    this.onChange = onChange;
    this.maxEntries = maxEntries;
    this.maxInFlight = maxInFlight;
    this.log = log;
    this.entries = new Map(); // key → entry
    this.queue = [];
    this.inFlight = 0;
    this.lastBySlot = new Map(); // texture slot → entry of the last image shown
    this.lastByObj = new Map(); // object id → entry of the last text image shown
    this.waiters = [];
    this.tick = 0;
    this.waitingByGroup = new Map();
    this.stats = { loaded: 0, failed: 0 };
  }

  // Entry for a key; `makePath` builds the request path on first use. A new
  // key in a group (one texture slot, one text object) drops the group's
  // request that is still waiting: a video slot's URL changes with every
  // chunk, and only the newest frame is worth fetching.
  _get(key, makePath, kind, group) {
    let e = this.entries.get(key);
    if (e) {
      e.lastUse = ++this.tick;
      if (e.state === 'failed' && e.retryAt && nowMs() > e.retryAt) {
        e.state = 'queued';
        this._enqueue(e);
      }
      return e;
    }
    const waiting = this.waitingByGroup.get(group);
    if (waiting && waiting.state === 'queued') {
      waiting.state = 'cancelled';
      this.entries.delete(waiting.key);
    }
    const path = makePath();
    e = { key, path, kind, state: path ? 'queued' : 'failed', img: null, dx: 0, dy: 0, status: 0, retryAt: 0, lastUse: ++this.tick };
    this.entries.set(key, e);
    if (path) {
      this.waitingByGroup.set(group, e);
      this._enqueue(e);
    }
    if (this.entries.size > this.maxEntries) this._evict();
    return e;
  }

  _enqueue(e) {
    this.queue.push(e);
    this._pump();
  }

  // Drops the least recently used tenth of the entries.
  _evict() {
    const inUse = new Set([...this.lastBySlot.values(), ...this.lastByObj.values()]);
    const victims = [...this.entries.values()]
      .filter((e) => e.state !== 'loading' && e.state !== 'queued' && !inUse.has(e))
      .sort((a, b) => a.lastUse - b.lastUse)
      .slice(0, Math.max(1, Math.floor(this.maxEntries / 10)));
    for (const e of victims) {
      this.entries.delete(e.key);
      if (e.img && typeof e.img.close === 'function') e.img.close();
    }
  }

  _pump() {
    while (this.inFlight < this.maxInFlight && this.queue.length) {
      const e = this.queue.shift();
      if (e.state !== 'queued') continue;
      e.state = 'loading';
      this.inFlight++;
      this._load(e).finally(() => {
        this.inFlight--;
        this._pump();
        this.onChange();
        if (this.pending() === 0) {
          const w = this.waiters;
          this.waiters = [];
          w.forEach((fn) => fn());
        }
      });
    }
  }

  async _load(e) {
    try {
      const res = await fetch(e.path);
      e.status = res.status;
      if (!res.ok) {
        e.state = 'failed';
        e.retryAt = nowMs() + RETRY_AFTER_MS;
        this.stats.failed++;
        return;
      }
      if (e.kind === 'text') {
        e.dx = parseFloat(res.headers.get('X-Text-Offset-X')) || 0;
        e.dy = parseFloat(res.headers.get('X-Text-Offset-Y')) || 0;
      }
      const blob = await res.blob();
      e.img = await createImageBitmap(blob);
      e.state = 'ok';
      this.stats.loaded++;
    } catch (err) {
      e.state = 'failed';
      e.retryAt = nowMs() + RETRY_AFTER_MS;
      this.stats.failed++;
      this.log(`image ${e.path} skipped: ${err && err.message ? err.message : err}`);
    }
  }

  // The image to draw for a texture slot showing `url`: the image of that URL
  // once loaded, the slot's previous image while it loads, else null.
  texture(slot, url) {
    const e = this._get(url, () => sameOriginPath(url), 'texture', `t${slot}`);
    if (e.state === 'ok') {
      this.lastBySlot.set(slot, e);
      return e.img;
    }
    const prev = this.lastBySlot.get(slot);
    return prev && prev.img ? prev.img : null;
  }

  // Text image for an object: {img, dx, dy}, {missing: true, status} when
  // the server has no image for it, or null while nothing can be shown yet.
  text(objId, fontSlot, text, scale, align, color) {
    const key = `\u0001${fontSlot}\u0001${scale}\u0001${align}\u0001${color >>> 0}\u0001${text}`;
    const e = this._get(key, () => textUrl(fontSlot, text, scale, align, color), 'text', `o${objId}`);
    if (e.state === 'ok') {
      this.lastByObj.set(objId, e);
      return e;
    }
    if (e.state === 'failed') return { missing: true, status: e.status };
    const prev = this.lastByObj.get(objId);
    return prev && prev.img ? prev : null;
  }

  pending() {
    if (this.queue.length > 64) this.queue = this.queue.filter((e) => e.state === 'queued');
    return this.inFlight + this.queue.filter((e) => e.state === 'queued').length;
  }

  settled() {
    if (this.pending() === 0) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  forgetObjects(liveIds) {
    for (const id of this.lastByObj.keys()) if (!liveIds.has(id)) this.lastByObj.delete(id);
  }
}
