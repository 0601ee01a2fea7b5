// Calls to the control interface. Every call reports its own failures:
// a JSON answer with status "error" or an HTTP error becomes an error toast;
// a 404 marks the panel that owns the control as unavailable (the route is
// not offered by this server) instead of failing loudly.

import { toast } from './ui/toast.js';

export function markUnavailable(card, route) {
  if (!card || card.classList.contains('unavailable')) return;
  card.classList.add('unavailable');
  card.dataset.unavailableRoute = route;
  card.querySelectorAll('button, input, select, textarea').forEach((c) => {
    if (!c.closest('[data-keep-enabled]')) c.disabled = true;
  });
  const head = card.querySelector('.card-head') || card;
  if (!head.querySelector('.badge-unavailable')) {
    const b = document.createElement('span');
    b.className = 'badge badge-unavailable';
    b.textContent = 'unavailable';
    b.title = `${route} is not offered by this server`;
    head.append(b);
  }
}

export function clearUnavailable(card) {
  if (!card || !card.classList.contains('unavailable')) return;
  card.classList.remove('unavailable');
  card.querySelectorAll('.badge-unavailable').forEach((b) => b.remove());
  card.querySelectorAll('button, input, select, textarea').forEach((c) => (c.disabled = false));
}

function describe(method, path) {
  return `${method} ${path.split('?')[0]}`;
}

// Result: {ok, status, data, unavailable, ignored, error}
export async function request(method, path, { body, card, quiet = false, expect = 'json' } = {}) {
  const what = describe(method, path);
  let res;
  try {
    const init = { method, cache: 'no-store', headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    res = await fetch(path, init);
  } catch (err) {
    if (!quiet) toast(`${what}: server unreachable`, 'error');
    return { ok: false, status: 0, error: 'unreachable' };
  }
  if (res.status === 404 || res.status === 405) {
    const route = path.split('?')[0];
    // A route the server does not offer: the panel says so.
    if (card) markUnavailable(card, route);
    return { ok: false, status: res.status, unavailable: true };
  }
  if (card) clearUnavailable(card);
  let data = null;
  const text = await res.text().catch(() => '');
  if (expect === 'json' && text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    let detail = '';
    if (data && typeof data === 'object') detail = data.error || data.detail || data.message || '';
    if (typeof detail !== 'string') detail = JSON.stringify(detail);
    if (!detail) detail = text.slice(0, 160);
    const msg = `${what} failed (${res.status})${detail ? `: ${detail}` : ''}`;
    if (!quiet) toast(msg, 'error');
    return { ok: false, status: res.status, data, error: msg };
  }
  if (expect === 'json' && data === null) {
    const msg = `${what}: answer is not JSON`;
    if (!quiet) toast(msg, 'error');
    return { ok: false, status: res.status, error: msg };
  }
  if (data && typeof data === 'object' && data.status === 'error') {
    const msg = `${what}: ${data.error || 'error'}`;
    if (!quiet) toast(msg, 'error');
    return { ok: false, status: res.status, data, error: msg };
  }
  if (data && typeof data === 'object' && data.status === 'ignored') {
    return { ok: true, status: res.status, data, ignored: data.reason || 'ignored' };
  }
  return { ok: true, status: res.status, data };
}

export const get = (path, opts) => request('GET', path, opts);
export const post = (path, body, opts = {}) => request('POST', path, { ...opts, body });
