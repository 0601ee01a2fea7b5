// Short notices in the corner: errors stay longer than confirmations.

import { el } from './dom.js';

let host = null;
const recent = new Map(); // message → time shown, to fold repeats

export function toast(message, kind = 'info', ms) {
  if (!host) {
    host = document.getElementById('toasts');
    if (!host) {
      host = el('div', { id: 'toasts', role: 'status', 'aria-live': 'polite' });
      document.body.append(host);
    }
  }
  const now = performance.now();
  const seen = recent.get(message);
  if (seen && now - seen < 2000) return null;
  recent.set(message, now);
  if (recent.size > 50) recent.clear();
  const node = el('div', { class: `toast toast-${kind}` }, message);
  const close = el('button', { class: 'toast-close', 'aria-label': 'Dismiss', text: '×' });
  close.addEventListener('click', () => node.remove());
  node.append(close);
  host.append(node);
  while (host.children.length > 5) host.firstElementChild.remove();
  setTimeout(() => node.remove(), ms ?? (kind === 'error' ? 8000 : 3500));
  return node;
}
