/*
 * Projects a mesh's 3-D triangles to 2-D screen triangles for the snapshot, each with a shade, and
 * makes the points relative to the given origin. The mesh's own indices are used when it has them,
 * otherwise consecutive vertices. Each vertex is multiplied by the model-view-projection matrix. A
 * triangle is dropped when an index is out of range, a vertex has w at or below 0.0001, or all
 * three vertices share a bit in their clip masks. Front-facing triangles are kept in a first pass,
 * and back-facing ones in a second pass only when the first pass kept none and rejected some for
 * winding. When nothing results for a textured mesh with enough UVs, the caller is told to project
 * it itself.
 */
#include "server/snapshot_mesh.h"

#include <algorithm>
#include <numeric>

namespace neskws {

MeshSnapshotResult project_mesh_for_snapshot(const VhudProjection& projection, const DrawObject& mesh,
                                             const Vec3* light, float origin_x, float origin_y) {
  MeshSnapshotResult result;
  // No vertices or no model matrix gives projected == false and no triangles.
  if (!mesh.vertices3d || mesh.vertices3d->empty() || !mesh.model_matrix) return result;
  result.projected = true;
  const std::vector<float>& verts = *mesh.vertices3d;
  const Mat4 mvp = projection.calc_mvp(mesh.model_matrix, mesh.no_view_mat);

  // Without indices consecutive vertex triples are the triangles; only the capped count is needed.
  std::vector<std::uint16_t> generated;
  const std::vector<std::uint16_t>* indices = &generated;
  if (mesh.indices3d && !mesh.indices3d->empty()) {
    indices = &*mesh.indices3d;
  } else {
    // Generated indices are capped by the vertex count, by enough indices for the triangle cap,
    // and by 65536 because they are uint16. For example, 30 floats give 10 indices and therefore 3
    // triangles.
    const std::size_t n = std::min<std::size_t>({verts.size() / 3, kSnapshotMeshTriangleCap * 3, 65536});
    generated.resize(n);
    std::iota(generated.begin(), generated.end(), std::uint16_t{0});
  }
  static const std::vector<float> kNoNormals;
  const std::vector<float>& normals = mesh.mesh_face_normals ? *mesh.mesh_face_normals : kNoNormals;
  const std::size_t triangle_count = std::min(indices->size() / 3, kSnapshotMeshTriangleCap);
  const auto& vp = projection.view_port;

  std::size_t winding_rejects = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t t = 0; t < triangle_count; ++t) {
      Vec4 clip[3];
      // Starts as all ones and is ANDed with each vertex's mask, so it stays nonzero only when
      // some bit is set for all three vertices.
      int mask = ~0;
      bool usable = true;
      for (int k = 0; k < 3 && usable; ++k) {
        const std::size_t at = static_cast<std::size_t>((*indices)[t * 3 + k]) * 3;
        // An index whose xyz would run past the vertex data makes the triangle unusable.
        if (at + 2 >= verts.size()) {
          usable = false;
          break;
        }
        clip[k] = VhudProjection::mul44x31(mvp, verts[at], verts[at + 1], verts[at + 2]);
        // w at or below 0.0001 would make the later 1/w divide meaningless, so such vertices are
        // rejected.
        if (clip[k][3] <= 0.0001f) usable = false;
        mask &= VhudProjection::_clip_mask(clip[k]);
      }
      if (!usable || mask != 0) continue;
      // Twice the signed area in clip x and y, without dividing by w. Pass 0 keeps only positive
      // values and pass 1 only negative ones, so zero-area triangles are never kept.
      const float s = clip[0][0] * (clip[1][1] - clip[2][1]) + clip[1][0] * (clip[2][1] - clip[0][1]) +
                      clip[2][0] * (clip[0][1] - clip[1][1]);
      if (pass == 0 && !(s > 0.0f)) {
        ++winding_rejects;
        continue;
      }
      if (pass == 1 && !(s < 0.0f)) continue;
      SnapshotMeshTriangle tri;
      for (int k = 0; k < 3; ++k) {
        const float rhw = 1.0f / clip[k][3];
        // Perspective divide, then the viewport mapping. For example, clip x = 0.5 with w = 1,
        // vp[0] = 320, vp[2] = 320 and origin_x = 0 gives 320 + 0.5 * 320 = 480.
        tri.points[k] = {vp[2] + clip[k][0] * rhw * vp[0] - origin_x, vp[3] + clip[k][1] * rhw * vp[1] - origin_y};
        tri.indices[k] = (*indices)[t * 3 + k];
      }
      // The shade is 255 when there is no light, or when fewer than 3 normal floats exist for this
      // triangle.
      tri.shade = light && normals.size() >= (t + 1) * 3
                      ? mesh_triangle_shade_255(&*mesh.model_matrix, light, normals, t, verts, *indices, mvp)
                      : 255;
      result.triangles.push_back(tri);
    }
    // Pass 1 runs only when pass 0 kept nothing but rejected at least one triangle for its
    // winding; otherwise another pass could add nothing.
    if (pass == 0 && (!result.triangles.empty() || winding_rejects == 0)) break;
  }

  // Client-side projection needs a texture, at least 3 vertices (9 floats) and 2 UV floats per
  // vertex.
  if (result.triangles.empty() && mesh.texture_slot != SLOT_INVALID && verts.size() >= 9 && mesh.uvs3d &&
      mesh.uvs3d->size() >= 2 * (verts.size() / 3))
    result.client_project = true;
  return result;
}

}  // namespace neskws
