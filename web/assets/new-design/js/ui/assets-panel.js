// Assets panel: cached and active images and fonts with previews, upload
// progress, and the two cache commands.

import { $, el, setText } from './dom.js';
import { post } from '../api.js';
import { toast } from './toast.js';
import { fmtBytes, cacheTypeName } from '../names.js';
import { sameOriginPath, textUrl } from '../render/assets.js';

function preview(src, alt) {
  if (!src) return el('div', { class: 'pic' }, el('span', { class: 'muted small', text: alt }));
  const img = el('img', { src, alt, loading: 'lazy' });
  const pic = el('div', { class: 'pic' }, el('a', { href: src, target: '_blank', rel: 'noopener', title: 'Open full size' }, img));
  img.addEventListener('error', () => pic.replaceChildren(el('span', { class: 'muted small', text: 'no preview' })));
  return pic;
}

export function setupAssetsPanel(app) {
  let version = 0; // bumped after "Render cache" so previews reload

  $('#btn-render-cache').addEventListener('click', async () => {
    const r = await post('/render_cache', undefined, { card: $('#card-cache') });
    if (r.ok) {
      toast('Rendering previews of the cache into cache/inspected/ …', 'ok');
      setTimeout(() => {
        version++;
        update(app.snap, true);
      }, 3000);
    }
  });
  $('#btn-open-cache').addEventListener('click', async () => {
    const r = await post('/open_cache', undefined, { card: $('#card-cache') });
    if (r.ok) toast(`Opened ${r.data.path || 'the cache folder'}`, 'ok');
  });

  function textureUrlForSlot(snap, slot) {
    for (const o of Object.values(snap.objects || {})) {
      if (o && o.textureSlot === slot && typeof o.textureUrl === 'string' && o.textureUrl) return sameOriginPath(o.textureUrl);
    }
    return null;
  }

  function renderImages(snap) {
    const images = Array.isArray(snap.images) ? snap.images.filter((i) => i && typeof i === 'object') : [];
    setText($('#image-count'), String(images.length));
    const sig = `${version}|` + images.map((i) => `${i.type}:${i.slot}:${i.size}:${i.digest ?? ''}`).join(',');
    const box = $('#image-list');
    if (box.dataset.sig === sig) return;
    box.dataset.sig = sig;
    if (!images.length) {
      box.replaceChildren(el('div', { class: 'list-empty', text: 'No images' }));
      return;
    }
    box.replaceChildren(...images.map((i) => {
      let src = null, label = `Slot ${i.slot}`, kind = i.type;
      if (i.type === 'cached') src = `/api/cache/preview/image/${i.slot}?v=${i.size}.${version}`;
      else if (i.type === 'active') {
        src = textureUrlForSlot(snap, i.slot);
        label = `Texture ${i.slot}`;
      } else if (i.type === 'np') label = 'Slot 127 (temp)';
      else if (i.type === 'user') {
        label = `Texture ${i.slot}`;
        kind = 'offscreen buffer';
      }
      const meta = [kind, i.size ? fmtBytes(i.size) : null, i.digest && i.digest !== 'offscrn' ? i.digest : null].filter(Boolean).join(' · ');
      return el('div', { class: 'thumb', title: `${label} · ${meta}` }, preview(src, i.type === 'user' ? 'drawn by the page' : 'no preview'),
        el('span', { class: 'name', text: label }), el('span', { class: 'meta', text: meta }));
    }));
  }

  function renderFonts(snap) {
    const fonts = Array.isArray(snap.fonts) ? snap.fonts.filter((f) => f && typeof f === 'object') : [];
    setText($('#font-count'), String(fonts.length));
    const sig = `${version}|` + fonts.map((f) => `${f.type}:${f.slot}:${f.size}:${f.param ?? ''}`).join(',');
    const box = $('#font-list');
    if (box.dataset.sig === sig) return;
    box.dataset.sig = sig;
    if (!fonts.length) {
      box.replaceChildren(el('div', { class: 'list-empty', text: 'No fonts' }));
      return;
    }
    box.replaceChildren(...fonts.map((f) => {
      const src = f.type === 'cached'
        ? `/api/cache/preview/font/${f.slot}?v=${f.size}.${version}`
        : textUrl(f.slot, 'Aa Bb 123', 0.5, 0, 0xffffffff);
      const meta = [f.type, f.size ? fmtBytes(f.size) : null, f.param || null].filter(Boolean).join(' · ');
      return el('div', { class: 'thumb font', title: meta }, preview(src, 'no preview'), el('span', { class: 'name', text: `Font ${f.slot}` }), el('span', { class: 'meta', text: meta }));
    }));
  }

  function renderUploads(snap) {
    const ups = Array.isArray(snap.uploads) ? snap.uploads.filter((u) => u && typeof u === 'object') : [];
    setText($('#upload-count'), String(ups.length));
    const box = $('#upload-list');
    const max = Number(snap.cacheMax) || 49136;
    const sig = ups.map((u) => `${u.type}:${u.slot}:${u.recv}:${u.total}:${u.done}`).join(',');
    if (box.dataset.sig === sig) return;
    box.dataset.sig = sig;
    if (!ups.length) {
      box.replaceChildren(el('div', { class: 'list-empty', text: 'No uploads yet' }));
      return;
    }
    box.replaceChildren(...ups.map((u) => {
      const total = Number.isFinite(u.total) ? u.total : null;
      const recv = Number(u.recv) || 0;
      const frac = Math.max(0, Math.min(1, recv / Math.max(1, total ?? max)));
      const label = `${cacheTypeName(u.type)} slot ${u.slot}: ${recv}B${total !== null ? `/${total}B` : ''}${u.done ? ' ✓' : ''}`;
      const fill = el('div', { class: 'bar-fill' });
      fill.style.width = `${(frac * 100).toFixed(1)}%`;
      return el('div', { class: `upload-row${u.done ? ' done' : ''}` }, el('span', { text: label }), el('div', { class: 'bar', role: 'progressbar', 'aria-valuenow': Math.round(frac * 100), 'aria-valuemin': 0, 'aria-valuemax': 100 }, fill));
    }));
  }

  function update(snap, force = false) {
    if (!snap || app.release) return;
    if (!force && !app.panelVisible('assets')) return;
    renderImages(snap);
    renderFonts(snap);
    renderUploads(snap);
    const images = Array.isArray(snap.images) ? snap.images.length : 0;
    const fonts = Array.isArray(snap.fonts) ? snap.fonts.length : 0;
    setText($('#cache-summary'), `${images} image entries, ${fonts} font entries · one cache resource holds up to ${fmtBytes(Number(snap.cacheMax) || 49136)}`);
  }
  return update;
}
