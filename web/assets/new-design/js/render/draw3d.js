// 3D objects: points and lights (small discs), lines, and mesh triangles.
// The snapshot gives mesh triangles already projected (with a Lambert shade
// per triangle); points and lines, and meshes marked meshClientProject, are
// projected here with the snapshot's view-projection matrix.
//
// 3D primitives replace the pixels they cover, alpha included, like the
// desktop window does: a point with alpha 0 punches a hole.

import { OBJ_TYPE } from '../names.js';
import { argbParts, cssRgba } from './color.js';
import { calcMvp, projectVertex, projectMeshTriangles } from './projection.js';
import { textureSource } from './textures.js';

const num = (v, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

function fillReplace(ctx, buildPath, css, alpha) {
  if (alpha === 255) {
    buildPath();
    ctx.fillStyle = css;
    ctx.fill();
    return;
  }
  ctx.save();
  buildPath();
  ctx.clip();
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  if (alpha > 0) {
    ctx.fillStyle = css;
    ctx.fill();
  }
  ctx.restore();
}

// The index list, or the vertex numbers 0, 1, 2, … when it is missing.
function vertexIndices(obj) {
  const v = Array.isArray(obj.vertices3d) ? obj.vertices3d : [];
  if (Array.isArray(obj.indices3d) && obj.indices3d.length) return obj.indices3d;
  const n = Math.floor(v.length / 3);
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = i;
  return out;
}

// Affine transform that maps the texture triangle (u, v in pixels) onto the
// screen triangle; null when the texture triangle is degenerate.
export function triangleTransform(s0, s1, s2, t0, t1, t2) {
  const [u0, v0] = t0, [u1, v1] = t1, [u2, v2] = t2;
  const [x0, y0] = s0, [x1, y1] = s1, [x2, y2] = s2;
  const den = (u1 - u0) * (v2 - v0) - (u2 - u0) * (v1 - v0);
  if (Math.abs(den) < 1e-12) return null;
  const a = ((x1 - x0) * (v2 - v0) - (x2 - x0) * (v1 - v0)) / den;
  const b = ((x2 - x0) * (u1 - u0) - (x1 - x0) * (u2 - u0)) / den;
  const c = ((y1 - y0) * (v2 - v0) - (y2 - y0) * (v1 - v0)) / den;
  const d = ((y2 - y0) * (u1 - u0) - (y1 - y0) * (u2 - u0)) / den;
  return [a, c, b, d, x0 - a * u0 - b * v0, y0 - c * u0 - d * v0];
}

function expandTriangle(p) {
  // Half a pixel outwards from the centroid hides seams between triangles.
  const cx = (p[0][0] + p[1][0] + p[2][0]) / 3, cy = (p[0][1] + p[1][1] + p[2][1]) / 3;
  return p.map(([x, y]) => {
    const dx = x - cx, dy = y - cy, l = Math.hypot(dx, dy) || 1;
    return [x + (dx / l) * 0.5, y + (dy / l) * 0.5];
  });
}

function drawTexturedTriangle(ctx, img, pts, uvs, sprite, shade) {
  const [sx, sy, sw, sh] = sprite || [0, 0, img.width, img.height];
  const tex = uvs.map(([u, v]) => [sx + u * sw, sy + v * sh]);
  const m = triangleTransform(pts[0], pts[1], pts[2], tex[0], tex[1], tex[2]);
  if (!m) return;
  const e = expandTriangle(pts);
  ctx.save();
  ctx.beginPath();
  ctx.moveTo(e[0][0], e[0][1]);
  ctx.lineTo(e[1][0], e[1][1]);
  ctx.lineTo(e[2][0], e[2][1]);
  ctx.closePath();
  ctx.clip();
  ctx.transform(...m);
  ctx.drawImage(img, 0, 0);
  ctx.restore();
  if (shade < 255) {
    ctx.beginPath();
    ctx.moveTo(pts[0][0], pts[0][1]);
    ctx.lineTo(pts[1][0], pts[1][1]);
    ctx.lineTo(pts[2][0], pts[2][1]);
    ctx.closePath();
    ctx.fillStyle = `rgba(0,0,0,${(1 - shade / 255).toFixed(4)})`;
    ctx.fill();
  }
}

function meshTriangles(dc, obj) {
  if (Array.isArray(obj.projectedMeshTriangles)) {
    return obj.projectedMeshTriangles
      .filter((t) => Array.isArray(t) && t.length >= 3)
      .map((t) => ({ pts: [t[0], t[1], t[2]], shade: num(t[3], 255), idx: [t[4], t[5], t[6]] }));
  }
  if (obj.meshClientProject) {
    const mvp = calcMvp(obj.modelMatrix, !!obj.noViewMat, dc.vp);
    return projectMeshTriangles(obj.vertices3d, obj.indices3d, mvp).map((t) => ({
      pts: [t[0], t[1], t[2]], shade: 255, idx: [t[3], t[4], t[5]],
    }));
  }
  return [];
}

export function is3dType(type) {
  return type >= OBJ_TYPE.POINT_3D && type <= OBJ_TYPE.LIGHT_3D;
}

// Draws a 3D object; returns its box in frame pixels (or null).
export function draw3d(dc, obj, type, ox, oy) {
  const ctx = dc.ctx;
  const argb = num(obj.color, 0xffffffff) >>> 0;
  const [r, g, b, a] = argbParts(argb);
  const css = cssRgba(r, g, b, a);
  const verts = Array.isArray(obj.vertices3d) ? obj.vertices3d : [];
  const box = [Infinity, Infinity, -Infinity, -Infinity];
  const grow = (x, y) => {
    if (x < box[0]) box[0] = x;
    if (y < box[1]) box[1] = y;
    if (x > box[2]) box[2] = x;
    if (y > box[3]) box[3] = y;
  };

  if (type === OBJ_TYPE.POINT_3D || type === OBJ_TYPE.LIGHT_3D) {
    const mvp = calcMvp(obj.modelMatrix, !!obj.noViewMat, dc.vp);
    for (let i = 0; i + 2 < verts.length; i += 3) {
      const p = projectVertex(mvp, verts[i], verts[i + 1], verts[i + 2]);
      if (!p) continue;
      const px = ox + p[0], py = oy + p[1];
      fillReplace(ctx, () => {
        ctx.beginPath();
        ctx.ellipse(px, py, 2, 2, 0, 0, Math.PI * 2);
      }, css, a);
      grow(px - 2, py - 2);
      grow(px + 2, py + 2);
    }
  } else if (type === OBJ_TYPE.LINE_3D) {
    const mvp = calcMvp(obj.modelMatrix, !!obj.noViewMat, dc.vp);
    const idx = vertexIndices(obj);
    ctx.beginPath();
    let any = false;
    for (let k = 0; k + 1 < idx.length; k += 2) {
      const i0 = idx[k], i1 = idx[k + 1];
      if (i0 * 3 + 2 >= verts.length || i1 * 3 + 2 >= verts.length) continue;
      const p0 = projectVertex(mvp, verts[i0 * 3], verts[i0 * 3 + 1], verts[i0 * 3 + 2]);
      const p1 = projectVertex(mvp, verts[i1 * 3], verts[i1 * 3 + 1], verts[i1 * 3 + 2]);
      if (!p0 || !p1) continue;
      ctx.moveTo(ox + p0[0], oy + p0[1]);
      ctx.lineTo(ox + p1[0], oy + p1[1]);
      grow(ox + p0[0], oy + p0[1]);
      grow(ox + p1[0], oy + p1[1]);
      any = true;
    }
    if (any) {
      ctx.strokeStyle = css;
      ctx.lineWidth = Math.max(1, Math.trunc(num(obj.penSize, 1)));
      ctx.lineCap = 'butt';
      ctx.stroke();
    }
  } else if (type === OBJ_TYPE.MESH_3D) {
    const tris = meshTriangles(dc, obj);
    const uvs = Array.isArray(obj.uvs3d) ? obj.uvs3d : null;
    const textured = obj.textureSlot !== undefined && obj.textureSlot !== 127 && uvs;
    const img = textured ? textureSource(dc, obj) : null;
    const sprite = Array.isArray(obj.sprite) && obj.sprite.length === 4 && obj.sprite[2] > 0 ? obj.sprite : null;
    for (const t of tris) {
      const pts = t.pts.map(([x, y]) => [ox + num(x), oy + num(y)]);
      pts.forEach(([x, y]) => grow(x, y));
      const shade = Math.max(0, Math.min(255, t.shade));
      const haveUv = img && t.idx.every((i) => Number.isInteger(i) && i * 2 + 1 < uvs.length);
      if (haveUv) {
        drawTexturedTriangle(ctx, img, pts, t.idx.map((i) => [uvs[i * 2], uvs[i * 2 + 1]]), sprite, shade);
        continue;
      }
      const k = shade / 255;
      const tcss = cssRgba(Math.trunc(r * k), Math.trunc(g * k), Math.trunc(b * k), a);
      const path = () => {
        ctx.beginPath();
        ctx.moveTo(pts[0][0], pts[0][1]);
        ctx.lineTo(pts[1][0], pts[1][1]);
        ctx.lineTo(pts[2][0], pts[2][1]);
        ctx.closePath();
      };
      fillReplace(ctx, path, tcss, a);
      if (a === 255) {
        ctx.strokeStyle = tcss;
        ctx.lineWidth = 1;
        ctx.stroke();
      }
    }
    const bb = obj.projectedBillboard;
    if (Array.isArray(bb) && bb.length === 4) {
      ctx.beginPath();
      bb.forEach(([x, y], i) => (i ? ctx.lineTo(ox + x, oy + y) : ctx.moveTo(ox + x, oy + y)));
      ctx.closePath();
      ctx.strokeStyle = css;
      ctx.lineWidth = 1;
      ctx.stroke();
    }
  }
  return box[0] <= box[2] ? box : null;
}
