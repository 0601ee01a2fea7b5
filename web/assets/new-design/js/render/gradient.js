// Gradient fills of 2D shapes. A shape with a gradient is painted into its
// own layer (its box plus a small pad); the layer then gets its alpha ramp,
// colour ramp, feather or blur and is composited onto the frame, clipped
// like any other shape.
//
// grad = {size, color2, flags, angle}:
//   flags 8   colour gradient: mix from color2 at the edge to the object's colour
//   flags 32  ramp at the start edge, 64 at the end edge (start when neither)
//   flags 128 blur (ellipses: feather the outer part of the radius)

import { argbParts, cssRgba } from './color.js';

const FLAG_COLOR = 8;
const FLAG_START = 32;
const FLAG_END = 64;
const FLAG_BLUR = 128;
const CONIC_STOPS = 96;

let scratch = null;
function layerCanvas(w, h) {
  if (!scratch || scratch.width < w || scratch.height < h) {
    const cw = Math.max(w, scratch ? scratch.width : 0, 64);
    const ch = Math.max(h, scratch ? scratch.height : 0, 64);
    scratch = typeof OffscreenCanvas !== 'undefined' ? new OffscreenCanvas(cw, ch) : Object.assign(document.createElement('canvas'), { width: cw, height: ch });
  }
  const ctx = scratch.getContext('2d');
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalCompositeOperation = 'source-over';
  ctx.clearRect(0, 0, w + 1, h + 1);
  return [scratch, ctx];
}

const num = (v, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

export function gradientApplies(grad) {
  return !!grad && typeof grad === 'object' && num(grad.size) > 0 && (num(grad.flags) & 255) !== 0;
}

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

// Linear ramp across a layer of w × h pixels: the gradient line and stops
// (position → t) such that t follows the distance from the start and/or
// end edge over `size` pixels.
export function linearRamp(w, h, size, flags, angleDeg) {
  const th = (num(angleDeg) * Math.PI) / 180;
  let dx = Math.sin(th), dy = -Math.cos(th);
  if (!Number.isFinite(dx) || !Number.isFinite(dy) || Math.abs(dx) + Math.abs(dy) < 1e-6) {
    dx = 0; dy = -1;
  }
  const D = size > 1e-6 ? size : 1;
  const ps = [[0.5, 0.5], [w - 0.5, 0.5], [0.5, h - 0.5], [w - 0.5, h - 0.5]].map(([x, y]) => x * dx + y * dy);
  const pmin = Math.min(...ps), pmax = Math.max(...ps);
  const at = (p) => [dx * p, dy * p];
  const both = (flags & FLAG_START) && (flags & FLAG_END);
  const endOnly = !both && (flags & FLAG_END);
  if (both) {
    const L = pmax - pmin;
    if (L <= 1e-9) return { from: at(pmin), to: at(pmin + 1), stops: [[0, 0], [1, 0]] };
    const stops = 2 * D <= L
      ? [[0, 0], [D / L, 1], [1 - D / L, 1], [1, 0]]
      : [[0, 0], [0.5, L / (2 * D)], [1, 0]];
    return { from: at(pmin), to: at(pmax), stops };
  }
  if (endOnly) return { from: at(pmax), to: at(pmax - D), stops: [[0, 0], [1, 1]] };
  return { from: at(pmin), to: at(pmin + D), stops: [[0, 0], [1, 1]] };
}

// Angular ramp of an ellipse: t as a function of the direction from the
// layer's centre (0° = right, clockwise), sampled for a conic gradient.
export function angularRampT(phiDeg, gradAngle, R, size, flags) {
  const wrap = (v) => ((((v + 180) % 360) + 360) % 360) - 180;
  const g = ((num(gradAngle) % 360) + 360) % 360;
  const diff = wrap(phiDeg - g);
  const tOf = (d) => clamp01((R * (1 - Math.cos((Math.abs(d) * Math.PI) / 180))) / Math.max(1e-6, size));
  let t = tOf(diff);
  if ((flags & FLAG_START) && (flags & FLAG_END)) t = Math.min(t, tOf(wrap(diff + 180)));
  return t;
}

function rampStyle(ctx, w, h, ox, oy, grad, hint, colorAt) {
  const flags = num(grad.flags) & 255;
  const size = num(grad.size);
  if (hint && hint[0] > 0 && hint[1] > 0) {
    const R = (hint[0] + hint[1]) / 2;
    const cg = ctx.createConicGradient(0, ox + w / 2, oy + h / 2);
    for (let i = 0; i <= CONIC_STOPS; i++) {
      const phi = (360 * i) / CONIC_STOPS;
      cg.addColorStop(i / CONIC_STOPS, colorAt(angularRampT(phi, grad.angle, R, size, flags)));
    }
    return cg;
  }
  const r = linearRamp(w, h, size, flags, grad.angle);
  const lg = ctx.createLinearGradient(ox + r.from[0], oy + r.from[1], ox + r.to[0], oy + r.to[1]);
  for (const [pos, t] of r.stops) lg.addColorStop(clamp01(pos), colorAt(t));
  return lg;
}

// Paints `shape` with its gradient onto ctx. `drawArgb` is the colour the
// shape is painted in; `baseArgb` the object's own colour (colour mixing).
// Ramps become gradient fill styles in frame coordinates, so the shape is
// painted once, straight onto the frame; only blurs need a layer.
export function drawShapeWithGradient(ctx, shape, grad, baseArgb, drawArgb, applyClip) {
  const [bx0, by0, bx1, by1] = shape.bbox;
  const w = bx1 - bx0, h = by1 - by0;
  if (w <= 0 || h <= 0) return;
  const flags = num(grad.flags) & 255;
  const size = num(grad.size);
  const hint = shape.hint;

  if (!(flags & FLAG_BLUR)) {
    let colorAt;
    if (flags & FLAG_COLOR) {
      const base = argbParts(baseArgb);
      const other = argbParts(grad.color2 ?? 0);
      colorAt = (t) => {
        const m = other.map((v, i) => Math.max(0, Math.min(255, Math.trunc(v * (1 - t) + base[i] * t))));
        return cssRgba(m[0], m[1], m[2], m[3]);
      };
    } else {
      const [r, g, b, a] = argbParts(drawArgb);
      colorAt = (t) => cssRgba(r, g, b, Math.trunc(a * t));
    }
    ctx.save();
    applyClip(ctx);
    shape.paint(ctx, rampStyle(ctx, w, h, bx0, by0, grad, hint, colorAt));
    ctx.restore();
    return;
  }

  const [layer, lctx] = layerCanvas(w, h);
  const [r, g, b, a] = argbParts(drawArgb);
  const css = cssRgba(r, g, b, a);
  let filter = 'none';
  lctx.setTransform(1, 0, 0, 1, -bx0, -by0);
  shape.paint(lctx, css);
  if (hint && hint[0] > 0 && hint[1] > 0) {
    // Feather: fade the outer part of the ellipse's radius.
    const [rx, ry] = hint;
    const ang = (num(grad.angle) * Math.PI) / 180;
    const root = Math.sqrt((ry * Math.cos(ang)) ** 2 + (rx * Math.sin(ang)) ** 2);
    if (root > 0) {
      const d = (2 * rx * ry) / root;
      const pct = clamp01(size / Math.max(1e-6, d));
      if (pct > 0) {
        lctx.setTransform(rx, 0, 0, ry, w / 2, h / 2);
        const rg = lctx.createRadialGradient(0, 0, 0, 0, 0, 1);
        rg.addColorStop(0, '#000');
        rg.addColorStop(clamp01(1 - pct), '#000');
        rg.addColorStop(1, '#0000');
        lctx.globalCompositeOperation = 'destination-in';
        lctx.fillStyle = rg;
        lctx.fillRect(-(w / rx) - 1, -(h / ry) - 1, (2 * w) / rx + 2, (2 * h) / ry + 2);
        lctx.globalCompositeOperation = 'source-over';
      }
    }
  } else {
    filter = `blur(${Math.max(0.5, size / 2)}px)`;
  }
  ctx.save();
  applyClip(ctx);
  if (filter !== 'none') {
    // The blur stays inside the shape's layer.
    ctx.beginPath();
    ctx.rect(bx0, by0, w, h);
    ctx.clip();
    ctx.filter = filter;
  }
  ctx.drawImage(layer, 0, 0, w, h, bx0, by0, w, h);
  ctx.restore();
}
