// 2D shapes of the display: rectangles (rounded, with square-corner flags,
// or as quadrilaterals through a 3 × 3 matrix), ellipses, round masks,
// polygons, paths and arcs. Each builder turns an object entry into a shape:
// its layer bounds in frame pixels, an optional ellipse hint for gradients,
// and a paint(ctx, style) function that draws it with one fill or stroke, so
// overlapping parts of one shape are never blended twice.

import { OBJ_TYPE } from '../names.js';

export const RECT_FLAG_NO_TOP_LEFT = 16;
export const RECT_FLAG_NO_TOP_RIGHT = 32;
export const RECT_FLAG_NO_BOTTOM_LEFT = 64;
export const RECT_FLAG_NO_BOTTOM_RIGHT = 128;

const num = (v, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

export function penWidth(obj) {
  return Math.max(1, Math.trunc(num(obj.penSize, 1)));
}

export function applyMat3(m, x, y) {
  const w = m[6] * x + m[7] * y + m[8];
  const ax = m[0] * x + m[1] * y + m[2];
  const ay = m[3] * x + m[4] * y + m[5];
  if (w !== 0 && w !== 1) return [ax / w, ay / w];
  return [ax, ay];
}

export function hasMat3(obj) {
  return Array.isArray(obj.mat3) && obj.mat3.length === 9;
}

function bounds(pts, pad) {
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const [x, y] of pts) {
    if (x < x0) x0 = x;
    if (y < y0) y0 = y;
    if (x > x1) x1 = x;
    if (y > y1) y1 = y;
  }
  return [Math.floor(x0 - pad), Math.floor(y0 - pad), Math.ceil(x1 + pad), Math.ceil(y1 + pad)];
}

function roundRectPath(ctx, x0, y0, x1, y1, r, flags) {
  const w = x1 - x0, h = y1 - y0;
  const rr = Math.max(0, Math.min(r, w / 2, h / 2));
  ctx.beginPath();
  if (rr <= 0) {
    ctx.rect(x0, y0, w, h);
    return;
  }
  const c = (bit) => (flags & bit ? 0 : rr);
  ctx.roundRect(x0, y0, w, h, [
    c(RECT_FLAG_NO_TOP_LEFT), c(RECT_FLAG_NO_TOP_RIGHT), c(RECT_FLAG_NO_BOTTOM_RIGHT), c(RECT_FLAG_NO_BOTTOM_LEFT),
  ]);
}

// Points of a path or polygon in frame pixels.
function objectPoints(obj, ox, oy) {
  if (!Array.isArray(obj.points) || obj.points.length === 0) return null;
  const x = num(obj.x), y = num(obj.y);
  const m = hasMat3(obj) ? obj.mat3 : null;
  const out = [];
  for (const p of obj.points) {
    if (!Array.isArray(p) || p.length < 2) continue;
    const [tx, ty] = m ? applyMat3(m, num(p[0]), num(p[1])) : [num(p[0]), num(p[1])];
    out.push([ox + x + tx, oy + y + ty]);
  }
  return out.length ? out : null;
}

export function polygonShape(pts, filled, W) {
  if (!pts || pts.length === 0) return null;
  if (!filled && pts.length < 2) return null;
  const b = bounds(pts, filled ? 0 : W);
  if (b[2] - b[0] <= 0 || b[3] - b[1] <= 0) return null;
  return {
    bbox: b,
    hint: null,
    paint(ctx, style) {
      ctx.beginPath();
      ctx.moveTo(pts[0][0], pts[0][1]);
      for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i][0], pts[i][1]);
      ctx.closePath();
      if (filled) {
        ctx.fillStyle = style;
        ctx.fill('evenodd');
      } else {
        ctx.strokeStyle = style;
        ctx.lineWidth = W;
        ctx.lineJoin = 'miter';
        ctx.stroke();
      }
    },
  };
}

export function rectShape(obj, ox, oy, filled) {
  const W = penWidth(obj);
  const x = num(obj.x), y = num(obj.y), w = num(obj.w), h = num(obj.h);
  if (hasMat3(obj)) {
    const corners = [[0, 0], [w, 0], [w, h], [0, h]].map(([px, py]) => {
      const [tx, ty] = applyMat3(obj.mat3, px, py);
      return [ox + x + tx, oy + y + ty];
    });
    return polygonShape(corners, filled, W);
  }
  let x0 = ox + Math.min(x, x + w), x1 = ox + Math.max(x, x + w);
  let y0 = oy + Math.min(y, y + h), y1 = oy + Math.max(y, y + h);
  let r = Math.max(0, num(obj.rx));
  const flags = num(obj.flags) & 255;
  if (!filled) {
    x0 += W / 2; y0 += W / 2; x1 -= W / 2; y1 -= W / 2;
    r = Math.max(0, r - W / 2);
    if (x1 <= x0 || y1 <= y0) return null;
  }
  const bbox = [Math.floor(x0 - 1), Math.floor(y0 - 1), Math.ceil(x1 + 1), Math.ceil(y1 + 1)];
  return {
    bbox,
    hint: null,
    paint(ctx, style) {
      if (filled) {
        roundRectPath(ctx, x0, y0, x1, y1, r, flags);
        ctx.fillStyle = style;
        ctx.fill();
        return;
      }
      // The outline lies inside the (already inset) box, W pixels wide.
      const ix0 = x0 + W / 2, iy0 = y0 + W / 2, ix1 = x1 - W / 2, iy1 = y1 - W / 2;
      if (ix1 <= ix0 || iy1 <= iy0) {
        roundRectPath(ctx, x0, y0, x1, y1, r, flags);
        ctx.fillStyle = style;
        ctx.fill();
        return;
      }
      const rr = Math.min(r, (x1 - x0) / 2, (y1 - y0) / 2);
      roundRectPath(ctx, ix0, iy0, ix1, iy1, Math.max(0, rr - W / 2), flags);
      ctx.strokeStyle = style;
      ctx.lineWidth = W;
      ctx.lineJoin = 'miter';
      ctx.stroke();
    },
  };
}

function radii(obj) {
  const rx = num(obj.rx) === 0 ? 1.0 : num(obj.rx);
  const ry = num(obj.ry) === 0 ? rx : num(obj.ry);
  return [Math.abs(rx), Math.abs(ry)];
}

export function ellipseShape(obj, ox, oy, filled) {
  const W = penWidth(obj);
  const [rx, ry] = radii(obj);
  const cx = ox + num(obj.x), cy = oy + num(obj.y);
  let x0 = cx - rx, y0 = cy - ry, x1 = cx + rx, y1 = cy + ry;
  if (!filled) {
    x0 += W / 2; y0 += W / 2; x1 -= W / 2; y1 -= W / 2;
    if (x1 <= x0 || y1 <= y0) return null;
  }
  const bbox = [Math.floor(x0 - 1), Math.floor(y0 - 1), Math.ceil(x1 + 1), Math.ceil(y1 + 1)];
  const erx = (x1 - x0) / 2, ery = (y1 - y0) / 2;
  return {
    bbox,
    hint: [erx, ery],
    paint(ctx, style) {
      ctx.beginPath();
      if (filled || erx <= W / 2 || ery <= W / 2) {
        ctx.ellipse(cx, cy, erx, ery, 0, 0, Math.PI * 2);
        ctx.fillStyle = style;
        ctx.fill();
        return;
      }
      ctx.ellipse(cx, cy, erx - W / 2, ery - W / 2, 0, 0, Math.PI * 2);
      ctx.strokeStyle = style;
      ctx.lineWidth = W;
      ctx.stroke();
    },
  };
}

export function pathShape(obj, ox, oy) {
  const pts = objectPoints(obj, ox, oy);
  if (!pts || pts.length < 2) return null;
  const W = penWidth(obj);
  const round = num(obj.penShape) === 2;
  const b = bounds(pts, W);
  if (b[2] - b[0] <= 0 || b[3] - b[1] <= 0) return null;
  return {
    bbox: b,
    hint: null,
    paint(ctx, style) {
      ctx.beginPath();
      if (round) {
        ctx.moveTo(pts[0][0], pts[0][1]);
        for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i][0], pts[i][1]);
        ctx.lineCap = 'round';
        ctx.lineJoin = 'round';
      } else {
        // Each segment on its own, without join shaping.
        for (let i = 1; i < pts.length; i++) {
          ctx.moveTo(pts[i - 1][0], pts[i - 1][1]);
          ctx.lineTo(pts[i][0], pts[i][1]);
        }
        ctx.lineCap = 'butt';
      }
      ctx.strokeStyle = style;
      ctx.lineWidth = W;
      ctx.stroke();
    },
  };
}

export function polyShape(obj, ox, oy) {
  return polygonShape(objectPoints(obj, ox, oy), true, 0);
}

// Sweep of an arc in degrees: clockwise from a0 to a1, a full turn when the
// two angles are equal.
export function arcSweep(a0, a1) {
  const d = a1 - a0;
  if (Math.abs(d) >= 360) return 360;
  let s = ((d % 360) + 360) % 360;
  if (s === 0) s = 360;
  return s;
}

export function arcShape(obj, ox, oy) {
  const W = penWidth(obj);
  const [r1, r2] = radii(obj);
  const outer = Math.max(r1, r2), inner = Math.min(r1, r2);
  const cx = ox + num(obj.x), cy = oy + num(obj.y);
  const sweep = arcSweep(num(obj.a0), num(obj.a1));
  const filled = Math.abs(num(obj.penSize, 1) - outer) < 0.001;
  const ring = outer - inner > 0.001;
  const start = ((num(obj.a0) - 90) * Math.PI) / 180;
  const end = start + (sweep * Math.PI) / 180;
  const full = sweep >= 360;
  // The layer (and so a gradient's ramp) spans the circle plus the pen
  // width; picking uses the circle alone.
  const bbox = [Math.floor(cx - outer - W), Math.floor(cy - outer - W), Math.ceil(cx + outer + W), Math.ceil(cy + outer + W)];
  return {
    bbox,
    hit: [cx - outer, cy - outer, cx + outer, cy + outer],
    hint: null,
    paint(ctx, style) {
      ctx.beginPath();
      if (filled) {
        if (full) {
          ctx.arc(cx, cy, outer, 0, Math.PI * 2);
          if (ring) {
            ctx.moveTo(cx + inner, cy);
            ctx.arc(cx, cy, inner, 0, Math.PI * 2, true);
          }
        } else if (ring) {
          ctx.arc(cx, cy, outer, start, end);
          ctx.arc(cx, cy, inner, end, start, true);
          ctx.closePath();
        } else {
          ctx.moveTo(cx, cy);
          ctx.arc(cx, cy, outer, start, end);
          ctx.closePath();
        }
        ctx.fillStyle = style;
        ctx.fill('evenodd');
        return;
      }
      const r = Math.max(0.5, outer - W / 2);
      if (full) ctx.arc(cx, cy, r, 0, Math.PI * 2);
      else ctx.arc(cx, cy, r, start, end);
      ctx.strokeStyle = style;
      ctx.lineWidth = Math.min(W, outer * 2);
      ctx.lineCap = 'butt';
      ctx.stroke();
    },
  };
}

// Round mask: opaque black around an elliptical window.
export function drawRoundMask(ctx, obj, ox, oy) {
  const [rx, ry] = radii(obj);
  let x, y, w, h;
  if (num(obj.w) > 0 && num(obj.h) > 0) {
    x = Math.trunc(ox + num(obj.x)); y = Math.trunc(oy + num(obj.y));
    w = Math.trunc(num(obj.w)); h = Math.trunc(num(obj.h));
  } else {
    x = Math.trunc(ox + num(obj.x) - rx); y = Math.trunc(oy + num(obj.y) - ry);
    w = Math.trunc(2 * rx); h = Math.trunc(2 * ry);
  }
  if (w <= 0 || h <= 0) return;
  ctx.beginPath();
  ctx.rect(x, y, w, h);
  ctx.ellipse(x + w / 2, y + h / 2, rx, ry, 0, 0, Math.PI * 2);
  ctx.fillStyle = '#000';
  ctx.fill('evenodd');
}

// Shape of a 2D object, or null when the type has no shape of its own here.
export function shapeFor(obj, type, ox, oy) {
  switch (type) {
    case OBJ_TYPE.RECT: return rectShape(obj, ox, oy, false);
    case OBJ_TYPE.RECT_FILLED: return rectShape(obj, ox, oy, true);
    case OBJ_TYPE.ELLIPSE: return ellipseShape(obj, ox, oy, false);
    case OBJ_TYPE.ELLIPSE_FILLED: return ellipseShape(obj, ox, oy, true);
    case OBJ_TYPE.PATH: return pathShape(obj, ox, oy);
    case OBJ_TYPE.POLY_TRI:
    case OBJ_TYPE.POLY_STRIP:
    case OBJ_TYPE.POLY_FAN: return polyShape(obj, ox, oy);
    case OBJ_TYPE.ARC: return arcShape(obj, ox, oy);
    default: return null;
  }
}
