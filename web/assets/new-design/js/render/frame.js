// Composes one 640 × 400 frame from a scene snapshot: viewport marker,
// objects in drawing order (focused objects last, on top), clip pairs and
// the viewport clip when clipping is on, offscreen buffers for user
// textures, and finally the display brightness.

import { OBJ_TYPE, SLOT_INVALID, ROOT_SCREEN } from '../names.js';
import { argbCss, brightFromId } from './color.js';
import { shapeFor, drawRoundMask } from './shapes.js';
import { gradientApplies, drawShapeWithGradient } from './gradient.js';
import { drawTextureRect, drawText } from './textures.js';
import { draw3d, is3dType } from './draw3d.js';
import { viewProjection, isMatrix16 } from './projection.js';

export const DISPLAY_W = 640;
export const DISPLAY_H = 400;

const num = (v, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const NO_CLIP = () => {};

// Type of an object entry; type 0 is inferred from its fields.
export function effectiveType(obj) {
  const t = num(obj.type);
  if (t !== OBJ_TYPE.INVALID) return t;
  if (num(obj.rx) > 0 || num(obj.ry) > 0) return OBJ_TYPE.ELLIPSE;
  if (num(obj.w) > 0 || num(obj.h) > 0) return OBJ_TYPE.RECT;
  if (Array.isArray(obj.points) && obj.points.length) return OBJ_TYPE.PATH;
  if (typeof obj.text === 'string' && obj.text) return OBJ_TYPE.TEXT;
  return OBJ_TYPE.INVALID;
}

// Clip regions of a drawing list: clip objects pair up in order (open,
// close, open, …); an unmatched opening clip is dropped.
export function clipRegions(ids, objects) {
  const regions = [];
  let open = -1;
  for (let i = 0; i < ids.length; i++) {
    const o = objects[String(ids[i])];
    if (!o || num(o.type) !== OBJ_TYPE.CLIP) continue;
    if (open < 0) open = i;
    else {
      regions.push([open, i, objects[String(ids[open])]]);
      open = -1;
    }
  }
  return regions;
}

// Clip rectangle of the object at `index`, relative to the list's origin:
// undefined = not clipped, null = clipped away entirely.
function clipRectFor(index, regions, viewClip) {
  if (!viewClip) return undefined;
  const reg = regions.find(([s, e]) => s < index && index < e);
  if (!reg) return viewClip;
  const c = reg[2];
  const x0 = Math.max(num(c.x), viewClip[0]);
  const y0 = Math.max(num(c.y), viewClip[1]);
  const x1 = Math.min(num(c.x) + num(c.w), viewClip[0] + viewClip[2]);
  const y1 = Math.min(num(c.y) + num(c.h), viewClip[1] + viewClip[3]);
  if (x1 <= x0 || y1 <= y0) return null;
  return [x0, y0, x1 - x0, y1 - y0];
}

function makeClip(rect, ox, oy, canvasW, canvasH) {
  if (!rect) return NO_CLIP;
  const cx0 = Math.round(ox + rect[0]), cy0 = Math.round(oy + rect[1]);
  const cx1 = Math.round(ox + rect[0] + rect[2]), cy1 = Math.round(oy + rect[1] + rect[3]);
  // The kept area reaches one pixel beyond the right and bottom edges.
  if (cx0 <= 0 && cy0 <= 0 && cx1 + 1 >= canvasW && cy1 + 1 >= canvasH) return NO_CLIP;
  return (ctx) => {
    ctx.beginPath();
    ctx.rect(cx0, cy0, Math.max(0, cx1 - cx0 + 1), Math.max(0, cy1 - cy0 + 1));
    ctx.clip();
  };
}

export class FrameRenderer {
  constructor(canvas, assets, { log = () => {} } = {}) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.assets = assets;
    this.log = log;
    this.boxes = []; // [id, x0, y0, x1, y1] in drawing order, for picking
    this.buffers = new Map(); // texture slot → offscreen canvas
    this.lastMs = 0;
    this.errors = 0;
  }

  // Draws the snapshot; returns the time taken in milliseconds.
  draw(snap, { focus = [], showBlacks = false } = {}) {
    const t0 = performance.now();
    const ctx = this.ctx;
    const W = this.canvas.width, H = this.canvas.height;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'source-over';
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, W, H);
    this.boxes = [];
    if (!snap || typeof snap !== 'object') {
      this.lastMs = performance.now() - t0;
      return this.lastMs;
    }

    const vp = snap.viewport && typeof snap.viewport === 'object' ? snap.viewport : {};
    const vpx = num(vp.x), vpy = num(vp.y), vpw = num(vp.w, DISPLAY_W), vph = num(vp.h, DISPLAY_H);
    const vx = Math.round(vpx), vy = Math.round(vpy), vw = Math.round(vpw), vh = Math.round(vph);
    if (vw > 0 && vh > 0) {
      // Viewport marker: translucent grey with a light inner outline.
      ctx.fillStyle = '#66666680';
      ctx.fillRect(vx, vy, vw, vh);
      ctx.strokeStyle = '#aaaaaa';
      ctx.lineWidth = 2;
      ctx.strokeRect(vx + 1, vy + 1, vw - 2, vh - 2);
    }

    const stats = snap.stats && typeof snap.stats === 'object' ? snap.stats : {};
    const clipping = stats.clippingEnabled !== false;
    const objects = snap.objects && typeof snap.objects === 'object' ? snap.objects : {};
    const order = Array.isArray(snap.order) ? snap.order : [];

    const dc = {
      ctx,
      snap,
      assets: this.assets,
      showBlacks,
      vp: isMatrix16(snap.vp_matrix) ? snap.vp_matrix : viewProjection(snap.sim_quat),
      depth: 0,
      memo: new Map(),
    };
    dc.userTexture = (slot) => this._userTexture(dc, slot);

    this._drawList(dc, order.filter((id) => id !== ROOT_SCREEN), objects, vx, vy, clipping ? [0, 0, Math.max(0, vpw), Math.max(0, vph)] : null, focus, true);

    // Brightness dims the whole frame.
    let brightness = Number.isFinite(stats.brightness) ? stats.brightness : 150;
    brightness = Math.max(0, Math.min(255, Math.trunc(brightness)));
    if (brightness < 255) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.globalAlpha = 1;
      ctx.fillStyle = `rgba(0,0,0,${(1 - brightness / 255).toFixed(4)})`;
      ctx.fillRect(0, 0, W, H);
    }
    this.lastMs = performance.now() - t0;
    return this.lastMs;
  }

  _drawList(dc, ids, objects, ox, oy, viewClip, focus, record) {
    const regions = viewClip ? clipRegions(ids, objects) : [];
    const focusSet = new Set(focus);
    const indexOf = new Map();
    ids.forEach((id, i) => indexOf.set(id, i));
    const sequence = [];
    for (let i = 0; i < ids.length; i++) if (!focusSet.has(ids[i])) sequence.push(i);
    for (const id of focus) if (indexOf.has(id)) sequence.push(indexOf.get(id));
    const cw = dc.ctx.canvas.width, ch = dc.ctx.canvas.height;
    for (const i of sequence) {
      const obj = objects[String(ids[i])];
      if (!obj || typeof obj !== 'object') continue;
      const rect = clipRectFor(i, regions, viewClip);
      if (rect === null) continue;
      try {
        const box = this.drawObject(dc, obj, ox, oy, makeClip(rect, ox, oy, cw, ch));
        if (record && box) this.boxes.push([ids[i], ...box]);
      } catch (err) {
        this.errors++;
        if (this.errors % 100 === 1) this.log(`object ${ids[i]} skipped: ${err && err.message ? err.message : err}`);
        dc.ctx.restore?.();
        dc.ctx.setTransform(1, 0, 0, 1, 0, 0);
      }
    }
  }

  drawObject(dc, obj, ox, oy, applyClip) {
    const ctx = dc.ctx;
    const type = effectiveType(obj);
    if (type === OBJ_TYPE.INVALID || type === OBJ_TYPE.CLIP) return null;
    if (is3dType(type)) return draw3d(dc, obj, type, ox, oy);
    const slot = obj.textureSlot;
    if ((type === OBJ_TYPE.RECT || type === OBJ_TYPE.RECT_FILLED) && Number.isInteger(slot) && slot !== SLOT_INVALID) {
      return drawTextureRect(dc, obj, ox, oy, applyClip);
    }
    const argb = num(obj.color, 0xffffffff) >>> 0;
    let drawArgb = argb;
    if (dc.showBlacks && (argb & 0xffffff) === 0 && argb >>> 24 > 0) {
      const [r, g, b] = brightFromId(num(obj.id));
      drawArgb = ((argb & 0xff000000) | (r << 16) | (g << 8) | b) >>> 0;
    }
    const css = argbCss(drawArgb);
    if (type === OBJ_TYPE.MASK_ROUND) {
      ctx.save();
      applyClip(ctx);
      drawRoundMask(ctx, obj, ox, oy);
      ctx.restore();
      return null;
    }
    if (type === OBJ_TYPE.TEXT) return drawText(dc, obj, ox, oy, drawArgb, css);
    const shape = shapeFor(obj, type, ox, oy);
    if (!shape) return null;
    if (gradientApplies(obj.grad)) {
      drawShapeWithGradient(ctx, shape, obj.grad, argb, drawArgb, applyClip);
    } else if (applyClip === NO_CLIP) {
      shape.paint(ctx, css);
    } else {
      ctx.save();
      applyClip(ctx);
      shape.paint(ctx, css);
      ctx.restore();
    }
    return shape.hit || shape.bbox;
  }

  // Offscreen buffer shown in a texture slot, drawn once per frame.
  _userTexture(dc, slot) {
    const snap = dc.snap;
    const ut = snap.userTextures && snap.userTextures[String(slot)];
    if (!ut || typeof ut !== 'object') return null;
    const target = num(ut.target, SLOT_INVALID);
    const w = Math.trunc(num(ut.w)), h = Math.trunc(num(ut.h));
    if (target === SLOT_INVALID || w <= 0 || h <= 0 || w > 4096 || h > 4096) return null;
    if (dc.memo.has(slot)) return dc.memo.get(slot);
    if (dc.depth > 1) return null;
    const list = snap.offscreenOrders && snap.offscreenOrders[String(target)];
    let canvas = this.buffers.get(slot);
    if (!canvas || canvas.width !== w || canvas.height !== h) {
      canvas = typeof OffscreenCanvas !== 'undefined' ? new OffscreenCanvas(w, h) : Object.assign(document.createElement('canvas'), { width: w, height: h });
      this.buffers.set(slot, canvas);
    }
    dc.memo.set(slot, null); // a buffer that shows itself draws nothing there
    const bctx = canvas.getContext('2d');
    bctx.setTransform(1, 0, 0, 1, 0, 0);
    bctx.clearRect(0, 0, w, h);
    if (!ut.transparent) {
      bctx.fillStyle = '#000';
      bctx.fillRect(0, 0, w, h);
    }
    if (Array.isArray(list)) {
      const inner = { ...dc, ctx: bctx, depth: dc.depth + 1 };
      inner.userTexture = (s) => this._userTexture(inner, s);
      const ids = list.slice(1);
      const clip = snap.stats && snap.stats.clippingEnabled === false ? null : [0, 0, w, h];
      this._drawList(inner, ids, snap.objects || {}, 0, 0, clip, [], false);
    }
    dc.memo.set(slot, canvas);
    return canvas;
  }

  // Topmost object whose drawn box contains the display point (x, y).
  pick(x, y) {
    for (let i = this.boxes.length - 1; i >= 0; i--) {
      const [id, x0, y0, x1, y1] = this.boxes[i];
      if (x >= x0 && x <= x1 && y >= y0 && y <= y1) return id;
    }
    return null;
  }
}

