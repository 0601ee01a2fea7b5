#pragma once
// Screen triangles of a mesh for the snapshot. Internal to the snapshot builder.
#include <vector>

#include "model/draw_object.h"
#include "model/projection.h"
#include "server/snapshot.h"

namespace neskws {

// At most this many triangles of one mesh are projected per snapshot.
inline constexpr std::size_t kSnapshotMeshTriangleCap = 4096;

struct MeshSnapshotResult {
  bool projected = false;  // the mesh had vertices and a 16-value model matrix
  std::vector<SnapshotMeshTriangle> triangles;
  bool client_project = false;  // textured mesh with UVs that produced no triangle
};

// Front faces first; only when none was kept and some were rejected for their winding, the
// back faces, so meshes wound the other way still show. `light` is the world position of the
// mesh's light, when it has one; points are made relative to (origin_x, origin_y).
MeshSnapshotResult project_mesh_for_snapshot(const VhudProjection& projection, const DrawObject& mesh,
                                             const Vec3* light, float origin_x, float origin_y);

}  // namespace neskws
