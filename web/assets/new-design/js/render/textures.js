// Textured rectangles and texts.
//
// A rectangle with a texture slot shows the image at its textureUrl, or, for
// a slot that shows an offscreen buffer (userTextures), the buffer drawn by
// the page itself. Texts are images rendered by the server's /text route,
// drawn at the object's position plus the offsets the server reports.

import { SLOT_INVALID } from '../names.js';
import { hasMat3 } from './shapes.js';

const num = (v, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

const TEXTURE_FLAG_NEAREST = 2;

// Image for a texture slot: the slot's fetched image, or its offscreen
// buffer drawn for this frame.
export function textureSource(dc, obj) {
  const slot = obj.textureSlot;
  if (typeof obj.textureUrl === 'string' && obj.textureUrl) return dc.assets.texture(slot, obj.textureUrl);
  return dc.userTexture ? dc.userTexture(slot) : null;
}

function isAffine(m) {
  return m[6] === 0 && m[7] === 0 && m[8] === 1;
}

export function drawTextureRect(dc, obj, ox, oy, applyClip) {
  const img = textureSource(dc, obj);
  if (!img) return null;
  const iw = img.width, ih = img.height;
  let sx = 0, sy = 0, sw = iw, sh = ih;
  if (Array.isArray(obj.sprite) && obj.sprite.length === 4 && obj.sprite[2] > 0 && obj.sprite[3] > 0) {
    [sx, sy, sw, sh] = obj.sprite.map((v) => num(v));
  }
  const tw = Math.max(1, Math.trunc(num(obj.w)));
  const th = Math.max(1, Math.trunc(num(obj.h)));
  const alpha = (num(obj.color, 0xffffffff) >>> 24) & 255;
  if (alpha === 0) return null;
  const ctx = dc.ctx;
  ctx.save();
  applyClip(ctx);
  let px, py, box;
  if (hasMat3(obj) && isAffine(obj.mat3) && !isIdentity3(obj.mat3)) {
    const m = obj.mat3;
    ctx.translate(ox + num(obj.x), oy + num(obj.y));
    ctx.transform(m[0], m[3], m[1], m[4], m[2], m[5]);
    px = 0; py = 0;
    box = null;
  } else {
    px = Math.round(ox + num(obj.x));
    py = Math.round(oy + num(obj.y));
    box = [px, py, px + tw, py + th];
  }
  const r = num(obj.rx);
  if (r > 0) {
    ctx.beginPath();
    ctx.roundRect(px, py, tw, th, Math.min(r, tw / 2, th / 2));
    ctx.clip();
  }
  ctx.globalAlpha = alpha / 255;
  const nearest = (num(obj.textureFlags) & TEXTURE_FLAG_NEAREST) !== 0;
  ctx.imageSmoothingEnabled = !nearest;
  if (!nearest) ctx.imageSmoothingQuality = 'medium';
  ctx.drawImage(img, sx, sy, sw, sh, px, py, tw, th);
  ctx.restore();
  return box;
}

function isIdentity3(m) {
  return m[0] === 1 && m[1] === 0 && m[2] === 0 && m[3] === 0 && m[4] === 1 && m[5] === 0;
}

// Whether the server has a font for a slot (stock fonts in 0 and 1 always).
function fontKnown(dc, slot) {
  if (slot === 0 || slot === 1) return true;
  const fonts = dc.snap && Array.isArray(dc.snap.fonts) ? dc.snap.fonts : [];
  return fonts.some((f) => f && f.slot === slot);
}

const FALLBACK_FONT = '11px ui-monospace, "DejaVu Sans Mono", monospace';

export function drawText(dc, obj, ox, oy, argb, css) {
  const ctx = dc.ctx;
  const fontSlot = Number.isInteger(obj.fontSlot) ? obj.fontSlot : 0;
  const text = typeof obj.text === 'string' ? obj.text : '';
  const x = ox + num(obj.x), y = oy + num(obj.y);
  if (fontSlot !== SLOT_INVALID) {
    const known = fontKnown(dc, fontSlot);
    if (text === '' && known) return null;
    if (text !== '') {
      const scale = Math.round(num(obj.textScale, 1) * 1000) / 1000 || 1;
      const align = Number.isInteger(obj.textAlign) ? obj.textAlign : 0;
      const r = dc.assets.text(obj.id, fontSlot, text, scale, align, argb);
      if (r && r.img) {
        const px = Math.round(x + r.dx), py = Math.round(y + r.dy);
        ctx.imageSmoothingEnabled = false;
        ctx.drawImage(r.img, px, py);
        return [px, py, px + r.img.width, py + r.img.height];
      }
      // Still loading: nothing yet. A 404 for a font the server has means
      // the text has no drawable glyphs: nothing at all.
      if (!r) return null;
      if (r.status === 404 && known) return null;
    }
  }
  // No font for the slot: the built-in fallback font at the top-left corner.
  const shown = text || `[Text obj ${obj.id}]`;
  ctx.font = FALLBACK_FONT;
  ctx.textBaseline = 'top';
  ctx.fillStyle = css;
  ctx.fillText(shown, Math.round(x), Math.round(y));
  const w = ctx.measureText(shown).width;
  return [x, y, x + w, y + 11];
}
