#pragma once
// Head-tracked projection of world-anchored objects onto the 640x400 display, plus the small
// matrix, normal and shading helpers around it. Matrices are flat row-major float arrays;
// points are column vectors multiplied on the right, so a 4x4 translation sits at 3, 7, 11.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace neskws {

using Mat3 = std::array<float, 9>;
using Mat4 = std::array<float, 16>;
using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;      // clip position (x, y, z, w) or quaternion (x, y, z, w)
using Frustum = std::array<float, 4>;   // top, bottom, left, right at distance 1
using ScreenPoint = std::array<float, 2>;

// 3x3 homogeneous transform of a 2D point; divides only when w is neither 0 nor 1.
std::pair<float, float> _apply_mat3(const Mat3& m, float x, float y);
Mat3 _mat3_mul(const Mat3& a, const Mat3& b);

// One unit normal (3 floats) per whole triangle; (0, 0, 1) for triangles with out-of-range indices.
std::vector<float> compute_mesh_face_normals(const std::vector<float>& vertices,
                                             const std::vector<std::uint16_t>& indices);

// Upper-left 3x3 of `model` times the normal; not normalised. Unchanged without a model matrix.
Vec3 transform_normal_model_to_world(const Mat4* model, float nx, float ny, float nz);
inline Vec3 transform_normal_model_to_world(const std::optional<Mat4>& model, float nx, float ny,
                                            float nz) {
  return transform_normal_model_to_world(model ? &*model : nullptr, nx, ny, nz);
}

bool _safe_perspective_divide_w(float w);

// Lambert shade (25 ... 255) of triangle `t`. Any missing input means "unlit" (255).
int mesh_triangle_shade_255(const Mat4* model, const Vec3* light, const std::vector<float>& normals,
                            std::size_t t, const std::vector<float>& vertices,
                            const std::vector<std::uint16_t>& indices, const Mat4& mvp);
inline int mesh_triangle_shade_255(const std::optional<Mat4>& model, const std::optional<Vec3>& light,
                                   const std::vector<float>& normals, std::size_t t,
                                   const std::vector<float>& vertices,
                                   const std::vector<std::uint16_t>& indices, const Mat4& mvp) {
  return mesh_triangle_shade_255(model ? &*model : nullptr, light ? &*light : nullptr, normals, t,
                                 vertices, indices, mvp);
}

class VhudProjection {
 public:
  static constexpr float NECK_HEIGHT = 0.149f;
  static constexpr float NECK_DEPTH = 0.17f;
  static constexpr float NEAR_Z = 0.01f;
  static constexpr float FAR_Z = 100.0f;
  static constexpr Frustum DEFAULT_FRUSTUM = {0.0996471f, -0.0951447f, -0.156296f, 0.150819f};
  static constexpr Mat4 EYE_TO_DISPLAY = {1, 0, 0, -0.033f, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

  explicit VhudProjection(float width = 640.0f, float height = 400.0f,
                          const Frustum& frustum = DEFAULT_FRUSTUM);

  float width;
  float height;
  std::array<float, 4> view_port;  // NDC -> pixels: scale x, scale y (flipped), offset x, offset y
  Mat4 proj_matrix;
  Mat4 vp_matrix;  // view-projection of the current frame

  static Frustum _sanitize_frustum(const Frustum& frustum);
  static Mat4 identity44();
  static Mat4 mul44x44(const Mat4& a, const Mat4& b);
  static Vec4 mul44x31(const Mat4& m, float x, float y, float z);
  static Mat4 frustum_matrix(float top, float bottom, float left, float right, float near_z,
                             float far_z);
  static Mat4 quat2mat4(const Vec4& q);
  static int _clip_mask(const Vec4& v);
  static int _clip_mask_margin(const Vec4& v, float mx, float my);

  const Mat4& start_frame(const Vec4& quat);
  std::optional<ScreenPoint> world2screen_point(const Vec3& p, float margin_x = 0.0f,
                                                float margin_y = 0.0f) const;
  Mat4 calc_mvp(const Mat4* model, bool no_view_mat = false) const;
  Mat4 calc_mvp(const std::optional<Mat4>& model, bool no_view_mat = false) const {
    return calc_mvp(model ? &*model : nullptr, no_view_mat);
  }
  // Absent when the matrix is not 16 values or all four corners are outside the same plane.
  std::optional<std::array<ScreenPoint, 4>> world2screen_billboard(const std::vector<float>& model,
                                                                   float size_w, float size_h) const;
  std::optional<std::array<ScreenPoint, 4>> world2screen_billboard(const Mat4& model, float size_w,
                                                                   float size_h) const;
  static Mat4 calc_billboard_model_matrix(const Vec3& position);

 private:
  ScreenPoint to_screen(const Vec4& v) const;
};

}  // namespace neskws
