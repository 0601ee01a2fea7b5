// Head-tracked projection used for 3D objects the page projects itself
// (points, lines, meshes marked for client projection). Mirrors the
// server's projection: row-major 4x4 matrices, points multiplied on the right.

export const NEAR_Z = 0.01;
export const FAR_Z = 100.0;
// (top, bottom, left, right) of the view at distance 1.
export const DEFAULT_FRUSTUM = [0.0996471, -0.0951447, -0.156296, 0.150819];
// Display mapping from normalised device coordinates: half width, negated
// half height, centre x, centre y.
export const VIEW_PORT = [320, -200, 320, 200];

export function identity44() {
  return [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];
}

export function mul44x44(a, b) {
  const r = new Array(16);
  for (let i = 0; i < 4; i++) {
    for (let j = 0; j < 4; j++) {
      r[i * 4 + j] =
        a[i * 4] * b[j] + a[i * 4 + 1] * b[4 + j] + a[i * 4 + 2] * b[8 + j] + a[i * 4 + 3] * b[12 + j];
    }
  }
  return r;
}

// m × (x, y, z, 1) → [x, y, z, w]
export function mul44x31(m, x, y, z) {
  return [
    m[0] * x + m[1] * y + m[2] * z + m[3],
    m[4] * x + m[5] * y + m[6] * z + m[7],
    m[8] * x + m[9] * y + m[10] * z + m[11],
    m[12] * x + m[13] * y + m[14] * z + m[15],
  ];
}

export function frustumMatrix(top, bottom, left, right, near, far) {
  const dx = 1 / (right - left);
  const dy = 1 / (top - bottom);
  const dz = 1 / (far - near);
  return [
    2 * dx, 0, (right + left) * dx, 0,
    0, 2 * dy, (top + bottom) * dy, 0,
    0, 0, -(far + near) * dz, -2 * far * near * dz,
    0, 0, -1, 0,
  ];
}

export const PROJ_MATRIX = frustumMatrix(...DEFAULT_FRUSTUM, NEAR_Z, FAR_Z);
const EYE_TO_DISPLAY = (() => {
  const m = identity44();
  m[3] = -0.033;
  return m;
})();

// Transpose of the usual rotation matrix of (x, y, z, w).
export function quat2mat4(q) {
  const [x, y, z, w] = q;
  return [
    1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 0,
    2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 0,
    2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y), 0,
    0, 0, 0, 1,
  ];
}

export function viewProjection(quat) {
  let q = Array.isArray(quat) && quat.length === 4 ? quat.map(Number) : [0, 0, 0, 1];
  const len = Math.hypot(q[0], q[1], q[2], q[3]);
  q = Number.isFinite(len) && len >= 1e-6 ? q.map((v) => v / len) : [0, 0, 0, 1];
  return mul44x44(mul44x44(PROJ_MATRIX, EYE_TO_DISPLAY), quat2mat4(q));
}

export function isMatrix16(m) {
  return Array.isArray(m) && m.length === 16 && m.every((v) => typeof v === 'number' && Number.isFinite(v));
}

// The matrix that takes model space to clip space for one object.
export function calcMvp(modelMatrix, noViewMat, vpMatrix) {
  const base = noViewMat ? PROJ_MATRIX : vpMatrix;
  return mul44x44(base, isMatrix16(modelMatrix) ? modelMatrix : identity44());
}

export function clipMask(x, y, z, w, mx = 1, my = 1) {
  let bits = 0;
  if (x < -w * mx) bits |= 1;
  if (x > w * mx) bits |= 2;
  if (y < -w * my) bits |= 4;
  if (y > w * my) bits |= 8;
  if (z < -w) bits |= 16;
  return bits;
}

// Model-space vertex → display point, or null when it is not visible.
export function projectVertex(mvp, x, y, z) {
  const [cx, cy, cz, cw] = mul44x31(mvp, x, y, z);
  if (cw === 0 || clipMask(cx, cy, cz, cw) !== 0) return null;
  return [VIEW_PORT[2] + (cx / cw) * VIEW_PORT[0], VIEW_PORT[3] + (cy / cw) * VIEW_PORT[1]];
}

// Triangles of a mesh for client-side projection: every triangle whose
// three vertices are in front of the eye, in either winding. Returns
// [[x0, y0], [x1, y1], [x2, y2], i0, i1, i2] entries in display units.
export function projectMeshTriangles(vertices, indices, mvp, maxTriangles = 4096) {
  const out = [];
  if (!Array.isArray(vertices)) return out;
  const vcount = Math.floor(vertices.length / 3);
  const idx = Array.isArray(indices) && indices.length ? indices : Array.from({ length: vcount }, (_, i) => i);
  const n = Math.min(Math.floor(idx.length / 3), maxTriangles);
  const cache = new Map();
  const clipOf = (i) => {
    let c = cache.get(i);
    if (c === undefined) {
      c = i * 3 + 2 < vertices.length ? mul44x31(mvp, vertices[i * 3], vertices[i * 3 + 1], vertices[i * 3 + 2]) : null;
      cache.set(i, c);
    }
    return c;
  };
  for (let t = 0; t < n; t++) {
    const i0 = idx[t * 3], i1 = idx[t * 3 + 1], i2 = idx[t * 3 + 2];
    const c0 = clipOf(i0), c1 = clipOf(i1), c2 = clipOf(i2);
    if (!c0 || !c1 || !c2) continue;
    if (c0[3] <= 0.0001 || c1[3] <= 0.0001 || c2[3] <= 0.0001) continue;
    const all = clipMask(...c0) & clipMask(...c1) & clipMask(...c2);
    if (all !== 0) continue;
    const p = [c0, c1, c2].map((c) => [
      VIEW_PORT[2] + (c[0] / c[3]) * VIEW_PORT[0],
      VIEW_PORT[3] + (c[1] / c[3]) * VIEW_PORT[1],
    ]);
    out.push([p[0], p[1], p[2], i0, i1, i2]);
  }
  return out;
}
