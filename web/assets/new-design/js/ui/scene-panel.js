// Scene panel: object counts, the drawing order with focus, and animators.

import { $, el, setText } from './dom.js';
import { objTypeName, animTypeName, SLOT_INVALID } from '../names.js';

const f1 = (v) => (typeof v === 'number' && Number.isFinite(v) ? (Math.round(v * 10) / 10).toString() : '?');

export function describeObject(o) {
  const parts = [];
  parts.push(`(${f1(o.x)}, ${f1(o.y)})`);
  if (o.w || o.h) parts.push(`${f1(o.w)}×${f1(o.h)}`);
  if (o.rx || o.ry) parts.push(`r ${f1(o.rx)}/${f1(o.ry)}`);
  if (typeof o.text === 'string' && o.text) parts.push(`"${o.text.length > 30 ? `${o.text.slice(0, 30)}…` : o.text}"`);
  if (Number.isInteger(o.textureSlot) && o.textureSlot !== SLOT_INVALID) parts.push(`tex ${o.textureSlot}`);
  if (Array.isArray(o.points)) parts.push(`${o.points.length} pts`);
  if (Array.isArray(o.vertices3d)) parts.push(`${Math.floor(o.vertices3d.length / 3)} verts`);
  if (o.grad) parts.push('grad');
  if (o.worldClippedOut) parts.push('off view');
  return parts.join(' · ');
}

export function setupScenePanel(app) {
  const list = $('#obj-list');
  const filter = $('#obj-filter');
  const clearBtn = $('#focus-clear');
  const rows = new Map(); // id → row element
  let lastSig = '';

  list.addEventListener('click', (ev) => {
    const row = ev.target.closest('.obj-row');
    if (row) app.toggleFocus(Number(row.dataset.id));
  });
  list.addEventListener('mouseover', (ev) => {
    const row = ev.target.closest('.obj-row');
    app.setHover(row ? Number(row.dataset.id) : null);
  });
  list.addEventListener('mouseleave', () => app.setHover(null));
  filter.addEventListener('input', () => {
    lastSig = '';
    update(app.snap, true);
  });
  clearBtn.addEventListener('click', () => app.clearFocus(true));

  function renderCounts(stats) {
    const counts = stats && stats.objects && typeof stats.objects === 'object' ? stats.objects : {};
    const names = Object.keys(counts).sort();
    const total = names.reduce((n, k) => n + (Number(counts[k]) || 0), 0);
    setText($('#count-total'), `${total} items`);
    const sig = names.map((k) => `${k}:${counts[k]}`).join(',');
    const chips = $('#count-chips');
    if (chips.dataset.sig === sig) return;
    chips.dataset.sig = sig;
    chips.replaceChildren(
      ...(names.length ? names.map((k) => el('span', { class: 'chip' }, `${k} `, el('b', { text: String(counts[k]) }))) : [el('span', { class: 'muted small', text: 'No objects' })]),
    );
  }

  function renderObjects(snap) {
    const order = Array.isArray(snap.order) ? snap.order : [];
    const objects = snap.objects || {};
    const q = filter.value.trim().toLowerCase();
    const focus = new Set(app.focus);
    const shown = [];
    for (const id of order) {
      const o = objects[String(id)];
      if (!o) continue;
      const name = objTypeName(o.type);
      const desc = describeObject(o);
      if (q && !`${id} ${name} ${desc}`.toLowerCase().includes(q)) continue;
      shown.push([id, name, desc]);
    }
    const sig = shown.map((s) => s.join('|')).join('\n') + `#${[...focus].join(',')}`;
    if (sig === lastSig) return;
    lastSig = sig;
    const keep = new Set();
    const frag = [];
    for (const [id, name, desc] of shown) {
      let row = rows.get(id);
      if (!row) {
        row = el('div', { class: 'list-row obj-row', role: 'option', dataset: { id: String(id) } },
          el('span', { class: 'i' }), el('span', { class: 't' }), el('span', { class: 'd' }));
        rows.set(id, row);
      }
      setText(row.children[0], String(id));
      setText(row.children[1], name);
      setText(row.children[2], desc);
      row.title = `${name} ${id}: ${desc}`;
      const f = focus.has(id);
      row.classList.toggle('focused', f);
      row.setAttribute('aria-selected', f ? 'true' : 'false');
      keep.add(id);
      frag.push(row);
    }
    for (const id of rows.keys()) if (!keep.has(id)) rows.delete(id);
    if (frag.length) list.replaceChildren(...frag);
    else list.replaceChildren(el('div', { class: 'list-empty', text: order.length ? 'No object matches the filter' : 'The scene is empty' }));
  }

  function renderAnimators(snap) {
    const anims = Array.isArray(snap.animators) ? snap.animators.filter((a) => a && typeof a === 'object') : [];
    setText($('#anim-count'), String(anims.length));
    const box = $('#anim-list');
    if (!anims.length) {
      if (box.dataset.sig !== 'none') {
        box.dataset.sig = 'none';
        box.replaceChildren(el('div', { class: 'list-empty', text: 'No animators' }));
      }
      return;
    }
    const sorted = [...anims].sort((a, b) => (a.id ?? 0) - (b.id ?? 0));
    const lines = sorted.map((a) => {
      const status = a.steps_left === null || a.steps_left === undefined ? '' : a.steps_left <= 0 ? ' [DONE]' : ` [${a.steps_left}]`;
      const flags = `${(a.flags & 2) ? 'R' : ''}${(a.flags & 4) ? 'B' : ''}`;
      const delta = Number(a.delta);
      return [
        `A${String(a.id).padStart(3, '0')}`,
        `${animTypeName(a.type)} ${a.direction === 1 ? '→' : '←'}`,
        `obj ${a.obj}${status} · Δ ${delta >= 0 ? '+' : ''}${Number.isFinite(delta) ? delta.toFixed(2) : '?'} · lim ${Number(a.limit).toFixed(1)}${flags ? ` · ${flags}` : ''}`,
      ];
    });
    const sig = lines.map((l) => l.join('|')).join('\n');
    if (box.dataset.sig === sig) return;
    box.dataset.sig = sig;
    box.replaceChildren(...lines.map(([a, b, c]) => el('div', { class: 'list-row anim-row' }, el('span', { text: a }), el('span', { class: 't', text: b }), el('span', { class: 'd', text: c }))));
  }

  function update(snap, force = false) {
    if (!snap) return;
    renderCounts(snap.stats);
    clearBtn.disabled = app.focus.length === 0;
    if (!force && !app.panelVisible('scene')) return;
    if (!app.release) {
      renderObjects(snap);
      renderAnimators(snap);
    }
  }
  return update;
}
