/*
 * Maps world positions to display pixels for a head-tracked view and shades mesh triangles.
 * start_frame turns the head quaternion into vp_matrix, which world2screen_point,
 * world2screen_billboard and calc_mvp then read, so their results follow the last start_frame.
 * Before the first start_frame, vp_matrix equals proj_matrix. Culling uses outcode masks on clip
 * coordinates before to_screen divides by w.
 */
#include "model/projection.h"

#include <cmath>
#include <numbers>

namespace neskws {

// When w is 0, the undivided rx and ry come back instead of infinities. For example, the identity
// maps (3, 4) to (3, 4) with no divide.
std::pair<float, float> _apply_mat3(const Mat3& m, float x, float y) {
  const float rx = m[0] * x + m[1] * y + m[2];
  const float ry = m[3] * x + m[4] * y + m[5];
  const float w = m[6] * x + m[7] * y + m[8];
  if (w != 0.0f && w != 1.0f) return {rx / w, ry / w};
  return {rx, ry};
}

// Entry (i, j) is row i of a dotted with column j of b, so the result applies b first, then a.
Mat3 _mat3_mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
  return r;
}

// Each normal is (v1 − v0) × (v2 − v0), so it follows the winding: (0,0,0), (1,0,0), (0,1,0) gives
// (0, 0, 1). Indices after the last full triangle are ignored.
std::vector<float> compute_mesh_face_normals(const std::vector<float>& vertices,
                                             const std::vector<std::uint16_t>& indices) {
  const std::size_t tris = indices.size() / 3;
  std::vector<float> out;
  out.reserve(tris * 3);
  for (std::size_t t = 0; t < tris; ++t) {
    const std::size_t o0 = std::size_t{indices[t * 3]} * 3;
    const std::size_t o1 = std::size_t{indices[t * 3 + 1]} * 3;
    const std::size_t o2 = std::size_t{indices[t * 3 + 2]} * 3;
    if (o0 + 2 >= vertices.size() || o1 + 2 >= vertices.size() || o2 + 2 >= vertices.size()) {
      out.insert(out.end(), {0.0f, 0.0f, 1.0f});
      continue;
    }
    const float e0x = vertices[o1] - vertices[o0], e0y = vertices[o1 + 1] - vertices[o0 + 1],
                e0z = vertices[o1 + 2] - vertices[o0 + 2];
    const float e1x = vertices[o2] - vertices[o0], e1y = vertices[o2 + 1] - vertices[o0 + 1],
                e1z = vertices[o2 + 2] - vertices[o0 + 2];
    float nx = e0y * e1z - e0z * e1y;
    float ny = e0z * e1x - e0x * e1z;
    float nz = e0x * e1y - e0y * e1x;
    const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
    // A degenerate triangle keeps its near-zero cross product rather than being divided by it.
    if (len > 1e-8f) {
      nx /= len;
      ny /= len;
      nz /= len;
    }
    out.insert(out.end(), {nx, ny, nz});
  }
  return out;
}

Vec3 transform_normal_model_to_world(const Mat4* model, float nx, float ny, float nz) {
  if (!model) return {nx, ny, nz};
  const Mat4& m = *model;
  return {m[0] * nx + m[1] * ny + m[2] * nz, m[4] * nx + m[5] * ny + m[6] * nz,
          m[8] * nx + m[9] * ny + m[10] * nz};
}

// False for NaN, infinities and any w at or below 0.0001, that is, points on or behind the eye.
bool _safe_perspective_divide_w(float w) { return std::isfinite(w) && w > 0.0001f; }

int mesh_triangle_shade_255(const Mat4* model, const Vec3* light, const std::vector<float>& normals,
                            std::size_t t, const std::vector<float>& vertices,
                            const std::vector<std::uint16_t>& indices, const Mat4& mvp) {
  if (!light || normals.empty() || normals.size() < (t + 1) * 3) return 255;
  const Vec3 nw =
      transform_normal_model_to_world(model, normals[t * 3], normals[t * 3 + 1], normals[t * 3 + 2]);
  if (indices.size() < (t + 1) * 3) return 255;
  std::array<std::size_t, 3> off{};
  for (int k = 0; k < 3; ++k) {
    off[k] = std::size_t{indices[t * 3 + k]} * 3;
    if (off[k] + 2 >= vertices.size()) return 255;
  }
  std::array<Vec4, 3> clip{};
  for (int k = 0; k < 3; ++k) {
    clip[k] = VhudProjection::mul44x31(mvp, vertices[off[k]], vertices[off[k] + 1], vertices[off[k] + 2]);
    if (!_safe_perspective_divide_w(clip[k][3])) return 255;
  }
  int ref = 0;
  for (int k = 1; k < 3; ++k)
    if (clip[k][2] < clip[ref][2]) ref = k;
  const float vx = vertices[off[ref]], vy = vertices[off[ref] + 1], vz = vertices[off[ref] + 2];
  Vec3 world{vx, vy, vz};
  if (model) {
    const Vec4 p = VhudProjection::mul44x31(*model, vx, vy, vz);
    world = {p[0], p[1], p[2]};
  }
  const float lx = (*light)[0] - world[0], ly = (*light)[1] - world[1], lz = (*light)[2] - world[2];
  const double n2 = double{nw[0]} * nw[0] + double{nw[1]} * nw[1] + double{nw[2]} * nw[2];
  const double l2 = double{lx} * lx + double{ly} * ly + double{lz} * lz;
  const double d = std::sqrt(n2 * l2);
  // Negated so that a NaN also falls back to 255.
  if (!(d >= 1e-8)) return 255;
  const double diffuse = (double{nw[0]} * lx + double{nw[1]} * ly + double{nw[2]} * lz) / d;
  if (diffuse < 0.1) return 25;
  if (diffuse < 1.0) {
    const int v = static_cast<int>(255.0 * diffuse);
    return v < 0 ? 0 : (v > 255 ? 255 : v);
  }
  return 255;
}

// view_port flips y: for 640x400, NDC (0, 0) lands on pixel (320, 200) and (1, 1) on (640, 0).
// vp_matrix is the bare projection until start_frame runs.
VhudProjection::VhudProjection(float w, float h, const Frustum& frustum)
    : width(w), height(h), view_port{w * 0.5f, -h * 0.5f, w * 0.5f, h * 0.5f} {
  const Frustum f = _sanitize_frustum(frustum);
  proj_matrix = frustum_matrix(f[0], f[1], f[2], f[3], NEAR_Z, FAR_Z);
  vp_matrix = proj_matrix;
}

Frustum VhudProjection::_sanitize_frustum(const Frustum& f) {
  for (float v : f)
    if (!std::isfinite(v)) return DEFAULT_FRUSTUM;
  // Top must exceed bottom and right must exceed left, which keeps the divisors in frustum_matrix
  // non-zero.
  if (!(f[0] > f[1] && f[3] > f[2])) return DEFAULT_FRUSTUM;
  return f;
}

Mat4 VhudProjection::identity44() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Mat4 VhudProjection::mul44x44(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      r[i * 4 + j] = a[i * 4] * b[j] + a[i * 4 + 1] * b[4 + j] + a[i * 4 + 2] * b[8 + j] +
                     a[i * 4 + 3] * b[12 + j];
  return r;
}

Vec4 VhudProjection::mul44x31(const Mat4& m, float x, float y, float z) {
  return {m[0] * x + m[1] * y + m[2] * z + m[3], m[4] * x + m[5] * y + m[6] * z + m[7],
          m[8] * x + m[9] * y + m[10] * z + m[11], m[12] * x + m[13] * y + m[14] * z + m[15]};
}

// The camera looks down −z: the last row sets w = −z, and depth maps z = −near to NDC −1 and z =
// −far to +1. A point at z = −1 with x = right gets clip x = 1 and w = 1, the right edge.
Mat4 VhudProjection::frustum_matrix(float top, float bottom, float left, float right, float near_z,
                                    float far_z) {
  // Frustum values are extents at distance 1, so the x and y rows carry no near factor.
  const float dx = 1.0f / (right - left);
  const float dy = 1.0f / (top - bottom);
  const float dz = 1.0f / (far_z - near_z);
  return {2 * dx, 0, (right + left) * dx, 0,
          0, 2 * dy, (top + bottom) * dy, 0,
          0, 0, -(far_z + near_z) * dz, -2 * far_z * near_z * dz,
          0, 0, -1, 0};
}

// This is the transpose of the usual rotation matrix for q, so it applies the inverse rotation of
// q. q must be unit length, which start_frame ensures.
Mat4 VhudProjection::quat2mat4(const Vec4& q) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  return {1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 0,
          2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 0,
          2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y), 0,
          0, 0, 0, 1};
}

int VhudProjection::_clip_mask(const Vec4& v) { return _clip_mask_margin(v, 1.0f, 1.0f); }

// Bits are 1 left, 2 right, 4 below, 8 above and 16 nearer than the near plane; there is no far
// bit. v = (1.05, 0, 0, 1) sets bit 2 with mx = 1, but nothing with mx = 1.1.
int VhudProjection::_clip_mask_margin(const Vec4& v, float mx, float my) {
  const float x = v[0], y = v[1], z = v[2], w = v[3];
  int m = 0;
  if (x < -w * mx) m |= 1;
  if (x > w * mx) m |= 2;
  if (y < -w * my) m |= 4;
  if (y > w * my) m |= 8;
  if (z < -w) m |= 16;
  return m;
}

const Mat4& VhudProjection::start_frame(const Vec4& quat) {
  Vec4 q = quat;
  const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // A zero-length or non-finite quaternion becomes the identity orientation instead of being
  // divided by its length.
  if (!std::isfinite(len) || len < 1e-6f) {
    q = {0, 0, 0, 1};
  } else {
    for (float& c : q) c /= len;
  }
  Mat4 view = quat2mat4(q);
  view[7] -= NECK_HEIGHT;
  view[11] -= NECK_DEPTH;
  Mat4 shift = identity44();
  shift[7] = NECK_HEIGHT;
  shift[11] = NECK_DEPTH;
  // Points go through view, then shift, then EYE_TO_DISPLAY, then the projection. Later
  // world-to-screen calls read this stored result.
  vp_matrix = mul44x44(proj_matrix, mul44x44(mul44x44(EYE_TO_DISPLAY, shift), view));
  return vp_matrix;
}

// For 640x400, clip (0.5, 0.5, z, 1) becomes (480, 100). Callers must rule out w = 0 first.
ScreenPoint VhudProjection::to_screen(const Vec4& v) const {
  const float rhw = 1.0f / v[3];
  return {view_port[2] + v[0] * rhw * view_port[0], view_port[3] + v[1] * rhw * view_port[1]};
}

std::optional<ScreenPoint> VhudProjection::world2screen_point(const Vec3& p, float margin_x,
                                                              float margin_y) const {
  const Vec4 v = mul44x31(vp_matrix, p[0], p[1], p[2]);
  if (_clip_mask_margin(v, 1.0f + margin_x, 1.0f + margin_y) != 0 || v[3] == 0.0f) return std::nullopt;
  return to_screen(v);
}

// no_view_mat leaves out the head rotation; the model matrix is applied before the base.
Mat4 VhudProjection::calc_mvp(const Mat4* model, bool no_view_mat) const {
  const Mat4& base = no_view_mat ? proj_matrix : vp_matrix;
  return model ? mul44x44(base, *model) : base;
}

std::optional<std::array<ScreenPoint, 4>> VhudProjection::world2screen_billboard(
    const std::vector<float>& model, float size_w, float size_h) const {
  if (model.size() != 16) return std::nullopt;
  Mat4 m{};
  for (int i = 0; i < 16; ++i) m[i] = model[i];
  return world2screen_billboard(m, size_w, size_h);
}

std::optional<std::array<ScreenPoint, 4>> VhudProjection::world2screen_billboard(
    const Mat4& model, float size_w, float size_h) const {
  const float sx = 0.5f * size_w, sy = 0.5f * size_h;
  const std::array<Vec3, 4> corners{{{sx, -sy, 0}, {-sx, -sy, 0}, {-sx, sy, 0}, {sx, sy, 0}}};
  const Mat4 mvp = mul44x44(vp_matrix, model);
  std::array<Vec4, 4> clip{};
  // The AND keeps only planes that every corner is outside, and the quad is culled only in that
  // case. Partly visible quads return corners that may lie off-screen.
  int all = ~0;
  for (int i = 0; i < 4; ++i) {
    clip[i] = mul44x31(mvp, corners[i][0], corners[i][1], corners[i][2]);
    all &= _clip_mask(clip[i]);
  }
  if (all != 0) return std::nullopt;
  std::array<ScreenPoint, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (clip[i][3] == 0.0f) return std::nullopt;
    out[i] = to_screen(clip[i]);
  }
  return out;
}

// Builds the shortest-arc quaternion (x, y, 0, w) that turns +z toward c, the direction from pos
// to the origin, and uses pos as the translation. For example, pos = (0, 0, −2) gives c = (0, 0,
// 2) and x = y = 0, so no turn is needed.
Mat4 VhudProjection::calc_billboard_model_matrix(const Vec3& pos) {
  const float px = pos[0], py = pos[1], pz = pos[2];
  const float cx = -px, cy = -py, cz = -pz;
  float x = -cy, y = cx;
  float w = std::sqrt(y * y + x * x + cz * cz) + cz;
  // w is 0 when pos lies on the non-negative z axis; the identity returned then drops pos as well.
  if (w == 0.0f) return identity44();
  const float inv = 1.0f / std::sqrt(x * x + y * y + w * w);
  x *= inv;
  y *= inv;
  w *= inv;
  const float q00 = 2 * x * x, q11 = 2 * y * y, q01 = 2 * x * y, q03 = 2 * x * w, q13 = 2 * y * w;
  const Mat4 m = {1 - q11, q01, q13, px,
                  q01, 1 - q00, -q03, py,
                  -q13, q03, 1 - (q11 + q00), pz,
                  0, 0, 0, 1};
  // m·r applies r first, so the quad spins about its own z by the xy angle of c minus 90 degrees
  // before it is turned.
  const float a = std::atan2(cy, cx) - std::numbers::pi_v<float> / 2;
  const float s = std::sin(a), co = std::cos(a);
  const Mat4 r = {co, -s, 0, 0, s, co, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  return mul44x44(m, r);
}

}  // namespace neskws
