/*
 * Checks the head-up display projection maths. start_frame turns a head quaternion into vp_matrix,
 * and world2screen_point and world2screen_billboard push points through it with a clip-mask test.
 * Free helpers cover 3x3 maps, face normals and Lambert shading. The tests show that matrices are
 * row-major, with translation in elements 3, 7 and 11, and that a Frustum is ordered top, bottom,
 * left, right, as tangents at unit depth. Each test builds its own VhudProjection, so no state is
 * shared between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "model/projection.h"

using namespace neskws;

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kEps = 1e-4f;

// Compares all sixteen elements, so a failure names the element index.
void expect_mat_near(const Mat4& a, const Mat4& b, float eps = 1e-5f) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], eps) << "element " << i;
}

// Divides by the length, so callers must pass a non-zero vector; the billboard test only feeds
// positions away from the origin.
Vec3 normalised(Vec3 v) {
  const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}
}  // namespace

TEST(Projection, KnownPointsStraightAhead) {
  VhudProjection p;
  // Identity head pose; the pixel values below are fixed reference results.
  p.start_frame({0, 0, 0, 1});
  auto a = p.world2screen_point({0, 0, -1});
  // Moving the point deeper shifts x from 256.94 to 291.32 while y stays at 204.62, so the
  // straight-ahead ray does not stay on one screen point.
  auto b = p.world2screen_point({0, 0, -2});
  ASSERT_TRUE(a && b);
  EXPECT_NEAR((*a)[0], 256.94f, 0.01f);
  EXPECT_NEAR((*a)[1], 204.62f, 0.01f);
  EXPECT_NEAR((*b)[0], 291.32f, 0.01f);
  EXPECT_NEAR((*b)[1], 204.62f, 0.01f);
  EXPECT_FALSE(p.world2screen_point({0, 0, 1}));  // behind the eye
  EXPECT_FALSE(p.world2screen_point({5, 0, -1}));  // far right
}

TEST(Projection, UnusableQuaternionsActAsIdentity) {
  VhudProjection ref;
  ref.start_frame({0, 0, 0, 1});
  // Zero, NaN and a norm of 1e-9 cannot be normalised and fall back to identity. {0,0,0,7}
  // normalises to identity, so all four must match the reference.
  for (const Vec4& q : {Vec4{0, 0, 0, 0}, Vec4{kNaN, 0, 0, 1}, Vec4{0, 0, 0, 1e-9f}, Vec4{0, 0, 0, 7}}) {
    VhudProjection p;
    p.start_frame(q);
    expect_mat_near(p.vp_matrix, ref.vp_matrix);
  }
}

TEST(Projection, HeadRotationBringsSidePointToTheCentre) {
  // Head turned 90 degrees to the left about y: what was at the left is now straight ahead.
  const float h = std::sqrt(0.5f);
  VhudProjection ahead, turned;
  ahead.start_frame({0, 0, 0, 1});
  // {0, h, 0, h} with h = sqrt(0.5) is a 90-degree turn about y.
  turned.start_frame({0, h, 0, h});
  auto want = ahead.world2screen_point({0, 0, -1});
  auto got = turned.world2screen_point({-1, 0, 0});
  ASSERT_TRUE(want && got);
  EXPECT_NEAR((*got)[0], (*want)[0], 0.01f);
  EXPECT_NEAR((*got)[1], (*want)[1], 0.01f);
  // After the turn, the old straight-ahead point lies to the side and is culled.
  EXPECT_FALSE(turned.world2screen_point({0, 0, -1}));
}

TEST(Projection, NeckOffsetsCancelSoTheViewRotatesAboutTheEye) {
  const Vec4 q = {0.1f, -0.3f, 0.2f, 0.9f};
  // n = sqrt(0.95), about 0.975, so start_frame has to normalise q itself for the product below to
  // match.
  const float n = std::sqrt(0.01f + 0.09f + 0.04f + 0.81f);
  VhudProjection p;
  p.start_frame(q);
  // The expected value is projection times eye-to-display times head rotation with no translation
  // term, so any neck offsets applied inside start_frame must cancel out.
  const Mat4 want = VhudProjection::mul44x44(
      p.proj_matrix, VhudProjection::mul44x44(VhudProjection::EYE_TO_DISPLAY,
                                              VhudProjection::quat2mat4({q[0] / n, q[1] / n, q[2] / n, q[3] / n})));
  expect_mat_near(p.vp_matrix, want);
}

TEST(Projection, FrustumMatrixMapsFrustumEdgesToUnitCube) {
  const Frustum f = {0.3f, -0.1f, -0.2f, 0.4f};
  // Near plane 0.5 and far plane 20.
  const Mat4 m = VhudProjection::frustum_matrix(f[0], f[1], f[2], f[3], 0.5f, 20.0f);
  for (float d : {0.5f, 3.0f, 20.0f}) {
    // At any depth d, the corner (right·d, top·d, -d) must land on NDC (1, 1), and (left·d,
    // bottom·d, -d) on (-1, -1).
    const Vec4 tr = VhudProjection::mul44x31(m, f[3] * d, f[0] * d, -d);
    const Vec4 bl = VhudProjection::mul44x31(m, f[2] * d, f[1] * d, -d);
    EXPECT_NEAR(tr[0] / tr[3], 1.0f, kEps);
    EXPECT_NEAR(tr[1] / tr[3], 1.0f, kEps);
    EXPECT_NEAR(bl[0] / bl[3], -1.0f, kEps);
    EXPECT_NEAR(bl[1] / bl[3], -1.0f, kEps);
  }
  // OpenGL depth range: the near plane maps to -1 and the far plane to +1.
  const Vec4 n = VhudProjection::mul44x31(m, 0, 0, -0.5f), fa = VhudProjection::mul44x31(m, 0, 0, -20.0f);
  EXPECT_NEAR(n[2] / n[3], -1.0f, kEps);
  EXPECT_NEAR(fa[2] / fa[3], 1.0f, kEps);
}

TEST(Projection, SanitizeFrustum) {
  const Frustum ok = {0.2f, -0.2f, -0.3f, 0.3f};
  struct Case {
    Frustum in;
    bool kept;
  } cases[] = {
      {ok, true},
      {{0.2f, 0.2f, -0.3f, 0.3f}, false},   // top == bottom
      {{-0.2f, 0.2f, -0.3f, 0.3f}, false},  // top < bottom
      {{0.2f, -0.2f, 0.3f, -0.3f}, false},  // right < left
      {{kNaN, -0.2f, -0.3f, 0.3f}, false},
      {{0.2f, -0.2f, -std::numeric_limits<float>::infinity(), 0.3f}, false},
  };
  // A rejected frustum comes back as DEFAULT_FRUSTUM rather than being repaired.
  for (const auto& c : cases) EXPECT_EQ(VhudProjection::_sanitize_frustum(c.in), c.kept ? c.in : VhudProjection::DEFAULT_FRUSTUM);
  // Top 0.1 is below bottom 0.2, so the constructor falls back and must build the same projection
  // matrix as the default one.
  VhudProjection bad(640, 400, {0.1f, 0.2f, -0.1f, 0.1f});
  VhudProjection def;
  EXPECT_EQ(bad.proj_matrix, def.proj_matrix);
}

TEST(Projection, ClipMaskBitsAndMargins) {
  // Bit 1 is x < -w·mx, 2 is x > w·mx, 4 is y < -w·my, 8 is y > w·my and 16 is z < -w. For
  // example, (1.4, -1.4) with my = 1 trips only bit 4.
  struct Case {
    Vec4 v;
    float mx, my;
    int mask;
  } cases[] = {
      {{0, 0, 0, 1}, 1, 1, 0},       {{-1.2f, 0, 0, 1}, 1, 1, 1},  {{1.2f, 0, 0, 1}, 1, 1, 2},
      {{0, -1.2f, 0, 1}, 1, 1, 4},   {{0, 1.2f, 0, 1}, 1, 1, 8},   {{0, 0, -1.2f, 1}, 1, 1, 16},
      {{0, 0, 5, 1}, 1, 1, 0},       // no far-plane bit
      {{1.4f, -1.4f, 0, 1}, 1.5f, 1.5f, 0}, {{1.4f, -1.4f, 0, 1}, 1.5f, 1.0f, 4},
      {{0, 0, -1.2f, 1}, 3, 3, 16},  // the z test ignores the margin
      {{0, 0, 0, -1}, 1, 1, 1 | 2 | 4 | 8 | 16},  // behind the eye fails every test
  };
  // A negative w flips every bound: with w = -1, the origin fails both x < 1 and x > -1, and
  // likewise for y and z.
  for (const auto& c : cases) EXPECT_EQ(VhudProjection::_clip_mask_margin(c.v, c.mx, c.my), c.mask);
  // _clip_mask is the margin-1 case: (1.2, 1.2) sets the right and top bits.
  EXPECT_EQ(VhudProjection::_clip_mask({1.2f, 1.2f, 0, 1}), 2 | 8);
}

TEST(Projection, PointMarginWidensTheAcceptedArea) {
  VhudProjection p;
  p.vp_matrix = VhudProjection::identity44();  // clip = world, w = 1
  // |x| = 1.4 is outside the unit clip box.
  EXPECT_FALSE(p.world2screen_point({1.4f, 0, 0}));
  // An extra x margin of 0.5 lets 1.4 through, and the screen x of 320 + 1.4·320 is returned as it
  // is, with no clamping.
  auto s = p.world2screen_point({1.4f, 0, 0}, 0.5f, 0.0f);
  ASSERT_TRUE(s);
  EXPECT_NEAR((*s)[0], 320 + 1.4f * 320, kEps);
  EXPECT_NEAR((*s)[1], 200, kEps);
  EXPECT_FALSE(p.world2screen_point({1.6f, 0, 0}, 0.5f, 0.0f));
  EXPECT_FALSE(p.world2screen_point({0, 1.4f, 0}, 0.5f, 0.0f));
  // NDC y = 0.5 maps to 200 - 0.5·200 = 100.
  auto up = p.world2screen_point({0, 0.5f, 0});
  ASSERT_TRUE(up);
  EXPECT_NEAR((*up)[1], 100, kEps);  // y is flipped: up in NDC is up on screen
}

TEST(Projection, CalcMvpUsesViewOrProjectionOnly) {
  VhudProjection p;
  // A turned head makes vp_matrix differ from proj_matrix, so the two branches below can be told
  // apart.
  p.start_frame({0, 0.2f, 0, 0.98f});
  Mat4 model = VhudProjection::identity44();
  model[3] = 2;
  expect_mat_near(p.calc_mvp(&model), VhudProjection::mul44x44(p.vp_matrix, model));
  expect_mat_near(p.calc_mvp(&model, true), VhudProjection::mul44x44(p.proj_matrix, model));
  // A null or empty model acts as the identity.
  expect_mat_near(p.calc_mvp(nullptr), p.vp_matrix);
  expect_mat_near(p.calc_mvp(std::optional<Mat4>{}, true), p.proj_matrix);
}

TEST(Projection, BillboardFacesTheEye) {
  // One position is behind the eye (z = 0.5) and one is almost straight overhead.
  for (const Vec3& pos : {Vec3{1, 0, -1}, Vec3{0.3f, -0.7f, -2}, Vec3{-2, 1, 0.5f}, Vec3{0, 0, -3}, Vec3{0, 2, -0.1f}}) {
    const Mat4 m = VhudProjection::calc_billboard_model_matrix(pos);
    // The translation column holds the position unchanged.
    EXPECT_NEAR(m[3], pos[0], kEps);
    EXPECT_NEAR(m[7], pos[1], kEps);
    EXPECT_NEAR(m[11], pos[2], kEps);
    // The third column must be the unit vector from the object back to the eye at the origin.
    const Vec3 to_eye = normalised({-pos[0], -pos[1], -pos[2]});
    EXPECT_NEAR(m[2], to_eye[0], kEps);
    EXPECT_NEAR(m[6], to_eye[1], kEps);
    EXPECT_NEAR(m[10], to_eye[2], kEps);
    // Columns stay orthonormal: a rotation, no scale.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const float dot = m[i] * m[j] + m[4 + i] * m[4 + j] + m[8 + i] * m[8 + j];
        EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, kEps);
      }
  }
  // A point on the +z axis and the origin are both special-cased to the identity, translation
  // included, instead of following the rule above.
  EXPECT_EQ(VhudProjection::calc_billboard_model_matrix({0, 0, 2}), VhudProjection::identity44());
  EXPECT_EQ(VhudProjection::calc_billboard_model_matrix({0, 0, 0}), VhudProjection::identity44());
}

TEST(Projection, BillboardCornersAndCulling) {
  VhudProjection p;
  p.start_frame({0, 0, 0, 1});
  const Vec3 centre = {0, 0, -2};
  auto quad = p.world2screen_billboard(VhudProjection::calc_billboard_model_matrix(centre), 0.4f, 0.2f);
  ASSERT_TRUE(quad);
  auto c = p.world2screen_point(centre);
  float mx = 0, my = 0;
  // The mean of the four corners must project to the same pixel as the centre.
  for (const auto& q : *quad) mx += q[0] / 4, my += q[1] / 4;
  EXPECT_NEAR(mx, (*c)[0], 0.01f);
  EXPECT_NEAR(my, (*c)[1], 0.01f);
  // Corners 0 -> 2 and 1 -> 3 are the diagonals.
  EXPECT_NEAR((*quad)[0][0] + (*quad)[2][0], (*quad)[1][0] + (*quad)[3][0], 0.01f);

  EXPECT_FALSE(p.world2screen_billboard(VhudProjection::calc_billboard_model_matrix({-5, 0, -1}), 0.2f, 0.2f));
  // A matrix of 15 floats instead of 16 is refused.
  EXPECT_FALSE(p.world2screen_billboard(std::vector<float>(15, 0.0f), 1, 1));
  // Straddling the left edge: all four corners come back, some off screen.
  auto edge = p.world2screen_billboard(VhudProjection::calc_billboard_model_matrix({-0.19f, 0, -1}), 0.2f, 0.2f);
  ASSERT_TRUE(edge);
  int off = 0;
  for (const auto& q : *edge) off += q[0] < 0;
  EXPECT_GT(off, 0);
  EXPECT_LT(off, 4);
  const auto m = VhudProjection::calc_billboard_model_matrix({-0.19f, 0, -1});
  // The vector<float> overload must give the same corners as the array form.
  EXPECT_EQ(p.world2screen_billboard(std::vector<float>(m.begin(), m.end()), 0.2f, 0.2f), edge);
}

TEST(Projection, ApplyMat3DividesOnlyForProjectiveW) {
  struct Case {
    Mat3 m;
    // m is row-major and w = m[6]·x + m[7]·y + m[8].
    float x, y, ex, ey;
  } cases[] = {
      {{2, 0, 1, 0, 3, 2, 0, 0, 0}, 1, 1, 3, 5},  // last row zero: affine result, no division
      {{2, 0, 1, 0, 3, 2, 0, 0, 1}, 1, 1, 3, 5},  // w == 1
      {{2, 0, 1, 0, 3, 2, 0, 0, 2}, 1, 1, 1.5f, 2.5f},
      {{1, 0, 0, 0, 1, 0, 1, 0, 1}, 3, 4, 0.75f, 1.0f},  // w = x + 1
  };
  for (const auto& c : cases) {
    // Case 1 gives x = 2·1 + 1 = 3 and y = 3·1 + 2 = 5, with w = 0 and so no division. Case 3
    // divides by w = 2. Case 4 has w = 3 + 1 = 4, giving 0.75 and 1.0.
    auto [x, y] = _apply_mat3(c.m, c.x, c.y);
    EXPECT_FLOAT_EQ(x, c.ex);
    EXPECT_FLOAT_EQ(y, c.ey);
  }
}

TEST(Projection, MatrixProducts) {
  const Mat3 a = {1, 2, 3, 4, 5, 6, 7, 8, 9}, b = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  // Plain row-by-column product; the first element is 1·9 + 2·6 + 3·3 = 30.
  EXPECT_EQ(_mat3_mul(a, b), (Mat3{30, 24, 18, 84, 69, 54, 138, 114, 90}));
  Mat4 t = VhudProjection::identity44();
  t[3] = 1, t[7] = 2, t[11] = 3;
  const Mat4 r = VhudProjection::quat2mat4({0, 0, std::sqrt(0.5f), std::sqrt(0.5f)});
  // mul44x31 takes w = 1, so the translation adds (1, 2, 3).
  EXPECT_EQ(VhudProjection::mul44x31(t, 1, 1, 1), (Vec4{2, 3, 4, 1}));
  // Rotate then translate: the translation is applied last.
  const Vec4 p = VhudProjection::mul44x31(VhudProjection::mul44x44(t, r), 1, 0, 0);
  const Vec4 q = VhudProjection::mul44x31(r, 1, 0, 0);
  EXPECT_NEAR(p[0], q[0] + 1, kEps);
  EXPECT_NEAR(p[1], q[1] + 2, kEps);
  // quat2mat4 is the inverse rotation: z +90 degrees maps x to -y.
  EXPECT_NEAR(q[0], 0, kEps);
  EXPECT_NEAR(q[1], -1, kEps);
}

TEST(MeshNormals, KnownTriangles) {
  // Five vertices: the origin, (2,0,0), (0,3,0), (0,0,5) and a repeat of the origin.
  const std::vector<float> v = {0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0};
  const std::vector<std::uint16_t> idx = {
      0, 1, 2,   // counter-clockwise in xy: +z, scaled edges still give a unit normal
      0, 2, 1,   // reversed winding: -z
      0, 1, 3,   // xz plane: -y
      0, 4, 1,   // degenerate (vertex 4 equals vertex 0): zero normal
      0, 1, 9,   // index past the vertex list
      0, 1};     // incomplete trailing triangle is ignored
  // One normal of three floats per complete triangle: 17 indices make five triangles and 15
  // floats.
  const auto n = compute_mesh_face_normals(v, idx);
  // Each normal is the edge cross product (v1-v0)×(v2-v0), normalised. For (0,1,3) that is
  // (2,0,0)×(0,0,5) = (0,-10,0), which becomes -y. The out-of-range triangle gets (0,0,1).
  const std::vector<float> want = {0, 0, 1, 0, 0, -1, 0, -1, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(n.size(), want.size());
  for (std::size_t i = 0; i < n.size(); ++i) EXPECT_NEAR(n[i], want[i], 1e-6f) << i;
  EXPECT_TRUE(compute_mesh_face_normals({}, {}).empty());
}

TEST(MeshNormals, TransformToWorldIsNotNormalised) {
  Mat4 m = VhudProjection::identity44();
  m[0] = 2, m[5] = 2, m[10] = 2, m[3] = 100;  // translation never reaches a normal
  // A scale of 2 doubles the length, so callers must normalise the result themselves.
  EXPECT_EQ(transform_normal_model_to_world(&m, 0, 0, 1), (Vec3{0, 0, 2}));
  const Mat4 r = VhudProjection::quat2mat4({0, 0, std::sqrt(0.5f), std::sqrt(0.5f)});
  const Vec3 t = transform_normal_model_to_world(&r, 1, 0, 0);
  EXPECT_NEAR(t[1], -1, kEps);
  // No matrix leaves the normal as given.
  EXPECT_EQ(transform_normal_model_to_world(nullptr, 1, 2, 3), (Vec3{1, 2, 3}));
}

TEST(MeshShade, LambertAgainstLightPosition) {
  VhudProjection p;
  p.start_frame({0, 0, 0, 1});
  // One triangle at depth 2 facing +z, toward the eye.
  const std::vector<float> v = {0, 0, -2, 1, 0, -2, 0, 1, -2};
  const std::vector<std::uint16_t> idx = {0, 1, 2};
  const std::vector<float> normals = {0, 0, 1};
  const Mat4 model = VhudProjection::identity44();
  const Mat4 mvp = p.calc_mvp(&model);
  // For the 60-degree case, the light lies at offset (sin 60, 0, 0.5) from vertex 0, so its unit
  // dot with the normal is 0.5, and 0.5 × 255 = 127.5 gives 127.
  const float s60 = std::sin(std::numbers::pi_v<float> / 3), c60 = 0.5f;
  struct Case {
    std::optional<Vec3> light;
    int shade;
  } cases[] = {
      {Vec3{0, 0, 0}, 255},          // straight above the reference vertex 0
      {Vec3{s60, 0, -2 + c60}, 127},  // 60 degrees off the normal
      {Vec3{0, 0, -5}, 25},          // below the face: never darker than 25
      {Vec3{0.995f, 0, -1.9f}, 25},  // diffuse just under 0.1
      {std::nullopt, 255},
  };
  // In case 4 the direction (0.995, 0, 0.1) has a length of about 1, so its cosine is just under
  // 0.1 and hits the same 25 as a light behind the face.
  for (const auto& c : cases) EXPECT_EQ(mesh_triangle_shade_255(model, c.light, normals, 0, v, idx, mvp), c.shade);
  // Without a model matrix the identity stands in.
  EXPECT_EQ(mesh_triangle_shade_255(std::nullopt, std::optional<Vec3>{Vec3{s60, 0, -1.5f}}, normals, 0, v, idx, mvp),
            127);
}

TEST(MeshShade, ReferenceVertexIsTheNearest) {
  VhudProjection p;
  p.start_frame({0, 0, 0, 1});
  // Distances from the eye: vertex 1, at sqrt(5) ≈ 2.24, is nearer than vertex 0 at 3 and vertex 2
  // at about 4.12.
  const std::vector<float> v = {0, 0, -3, 1, 0, -2, 0, 1, -4};
  const std::vector<std::uint16_t> idx = {0, 1, 2};
  const Mat4 mvp = p.calc_mvp(nullptr);
  // Light right above vertex 1 (the nearest): fully lit; from vertex 0 it would be 228.
  const Vec3 light = {1, 0, -1};
  // From vertex 0 the light lies along (1,0,2)/sqrt(5), a cosine of about 0.894, which is where
  // 228 would come from.
  EXPECT_EQ(mesh_triangle_shade_255(nullptr, &light, {0, 0, 1}, 0, v, idx, mvp), 255);
}

TEST(MeshShade, UnusableInputsShadeFullyLit) {
  VhudProjection p;
  p.start_frame({0, 0, 0, 1});
  const Vec3 light = {0, 0, 0};
  // Vertices 3 and 4 sit at z = 1, behind the eye.
  const std::vector<float> v = {0, 0, -2, 1, 0, -2, 0, 1, -2, 0, 0, 1, 1, 0, 1};
  const Mat4 mvp = p.calc_mvp(nullptr);
  struct Case {
    const char* what;
    std::vector<float> normals;
    std::vector<std::uint16_t> idx;
    // t is the triangle index, and normals hold three floats per triangle.
    std::size_t t;
  } cases[] = {
      {"no normals", {}, {0, 1, 2}, 0},
      {"too few normals", {0, 0, 1}, {0, 1, 2, 0, 1, 2}, 1},
      {"missing indices", {0, 0, 1, 0, 0, 1}, {0, 1, 2}, 1},
      {"index past vertices", {0, 0, 1}, {0, 1, 7}, 0},
      {"behind the eye", {0, 0, 1}, {3, 4, 0}, 0},
      {"degenerate normal", {0, 0, 0}, {0, 1, 2}, 0},
  };
  // Every case must fall back to fully lit, 255, rather than throw or shade dark.
  for (const auto& c : cases)
    EXPECT_EQ(mesh_triangle_shade_255(nullptr, &light, c.normals, c.t, v, c.idx, mvp), 255) << c.what;
  // A w of 0.001 is accepted and 0.0001 is not, so the cut-off lies between them. Infinite and NaN
  // w are refused.
  EXPECT_TRUE(_safe_perspective_divide_w(0.001f));
  EXPECT_FALSE(_safe_perspective_divide_w(0.0001f));
  EXPECT_FALSE(_safe_perspective_divide_w(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(_safe_perspective_divide_w(kNaN));
}
