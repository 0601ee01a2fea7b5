// 3D properties: inline geometry, 2D/3D matrices and world vectors.
#include <array>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "model/projection.h"
#include "model/protocol.h"
#include "parser/draw_handlers.h"
#include "parser/geometry_data.h"

namespace neskws::draw_cmd {
namespace {

// Python-style list of the 2D matrix with the given decimals per element, for the log.
std::string mat3_text(const std::array<float, 9>& m) {
  // Elements 6 and 7 are rounded to six decimals and the rest to four, so tiny values in those two
  // places stay visible. Example: 0.123456789 at index 0 becomes 1234.56789, then 1235, then
  // 0.1235.
  std::string s = "[";
  for (std::size_t i = 0; i < m.size(); ++i) {
    const double scale = (i == 6 || i == 7) ? 1e6 : 1e4;
    if (i) s += ", ";
    s += float_text(std::nearbyint(static_cast<double>(m[i]) * scale) / scale);
  }
  return s + "]";
}

}  // namespace

// The 7-byte header holds the id at 1, the light-source id at 3 and the inline data size at 5. A
// size of 0 only records the light; otherwise the bytes after the header are parsed into a new
// mesh.
void set_geometry(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 7);
  const std::uint16_t id = f.u16(1);
  const std::uint16_t light = f.u16(3);
  const std::size_t size = f.u16(5);
  DrawObject* obj = _get_existing_obj_for_update(p, id, "SET_GEOMETRY");
  if (size == 0) {
    // The mesh itself comes from a cache activation.
    if (obj) obj->light_source_id = light;
    if (cmds_log_on(p)) dlogf("DRAW: SET_GEOMETRY id={} light={} inline=0 (cache path)", id, light);
  } else if (obj) {
    Geometry g = parse_geometry_data(cmd.subspan(7));
    // Face normals need both vertices and an index list. Without them the old normals are cleared,
    // so they never outlive the mesh they were computed for.
    if (!g.vertices.empty() && g.indices)
      obj->mesh_face_normals = compute_mesh_face_normals(g.vertices, *g.indices);
    else
      obj->mesh_face_normals.reset();
    // Vertices are xyz triples and UVs are pairs. The counts are taken before the moves below
    // empty g.
    const std::size_t verts = g.vertices.size() / 3, indices = g.indices ? g.indices->size() : 0,
                      uvs = g.uvs ? g.uvs->size() / 2 : 0;
    obj->vertices3d = std::move(g.vertices);
    obj->indices3d = std::move(g.indices);
    obj->uvs3d = std::move(g.uvs);
    obj->light_source_id = light;
    if (cmds_log_on(p))
      dlogf("DRAW: SET_GEOMETRY id={} light={} verts={} indices={} uvs={}", id, light, verts, indices, uvs);
  }
  // The renderer is marked dirty even when the object is missing, unlike the other handlers, which
  // return first.
  p.renderer->mark_dirty();
  if (obj && draw_log_on(p)) dlogf("✅✅✅ DRAW: SET_GEOMETRY id={} size={} | {}", id, size, object_summary(*obj));
}

// The 6-byte header holds the id at 1, the flags at 3 and a 16-bit mask at 4 marking which matrix
// elements follow. The matrix starts as identity, and only the marked elements are overwritten, in
// bit order.
void set_matrix(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 6);
  const std::uint16_t id = f.u16(1);
  const int flags = f.u8(3);
  const unsigned used = f.u16(4);
  DrawObject* obj = _get_existing_obj_for_update(p, id, "SET_MATRIX");
  if (!obj) return;
  const bool is4x4 = (flags & MAT_FLAG_4x4) != 0;
  const int k = is4x4 ? 4 : 3;
  std::array<float, 16> m{};
  // This sets the k×k diagonal: m[0], m[4], m[8] for 3×3, and m[0], m[5], m[10], m[15] for 4×4.
  // Elements that are not sent keep these identity values.
  for (int i = 0; i < k; ++i) m[i * k + i] = 1.0f;
  // The used-element bits say which elements follow, in element order; the framing sized the
  // command by the same bits.
  const unsigned elements = used & (is4x4 ? 0xFFFFu : 0x1FFu);
  // Example: used=0x1FF on a 3×3 means nine floats, so the command must span 6 + 36 = 42 bytes.
  const Fields values(cmd, 6 + 4 * static_cast<std::size_t>(std::popcount(elements)));
  std::size_t at = 6;
  for (int i = 0; i < k * k; ++i) {
    if (!((used >> i) & 1u)) continue;
    m[i] = values.f32(at);
    at += 4;
  }

  // The 4×4 model matrix is kept only for the 4×4 form; a 3×3 command clears it.
  obj->model_matrix.reset();
  obj->no_view_mat = (flags & MAT_FLAG_NO_VIEW_MAT) != 0;
  const char* map;
  if (!is4x4) {
    map = "row3";
    obj->mat3x3 = std::array<float, 9>{m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]};
  } else {
    obj->model_matrix = m;
    // Phones disagree on the element order of the 4x4 form; the translation's position tells.
    const float row = std::fabs(m[3]) + std::fabs(m[7]);
    const float col = std::fabs(m[12]) + std::fabs(m[13]);
    // Example: m[12]=100, m[13]=50 and m[3]=m[7]=0 give col=150 > row=0, so col4 is chosen. If the
    // bits are sent at 12/13 and none at 3 or 7, col4 is chosen even when every value is zero. An
    // all-zero translation with no such bits falls to row4.
    const bool col_bits = (used & 0x3000u) != 0 && (used & 0x0088u) == 0;
    if (col > row + 0.000001f || col_bits) {
      map = "col4";
      // This transposes the upper-left 2×2 and takes the translation from 12 and 13, giving [m0,
      // m4, 100; m1, m5, 50; 0, 0, 1] for the example above.
      obj->mat3x3 = std::array<float, 9>{m[0], m[4], m[12], m[1], m[5], m[13], 0.0f, 0.0f, 1.0f};
    } else {
      map = "row4";
      // The first two rows are taken as they are, with the translation from elements 3 and 7.
      obj->mat3x3 = std::array<float, 9>{m[0], m[1], m[3], m[4], m[5], m[7], 0.0f, 0.0f, 1.0f};
    }
  }
  p.renderer->mark_dirty();
  if (p._log && (LOG_DRAW || LOG_CMDS))
    dlogf("CMD SET_MATRIX id={} flags=0x{:02X} used=0x{:04X} is4x4={} map={} mat3={}", id, flags, used, is4x4 ? 1 : 0,
          map, mat3_text(*obj->mat3x3));
  if (draw_log_on(p)) dlogf("✅✅✅ DRAW: SET_MATRIX id={} | {}", id, object_summary(*obj));
}

void set_vec(StreamParser& p, ByteView cmd) {
  // The type byte is read with a 4-byte minimum because it decides the full length: type 2 carries
  // a width and height after the three floats (24 bytes), and every other type carries 16 bytes.
  const int type = Fields(cmd, 4).u8(3);
  const Fields f(cmd, type == 2 ? 24 : 16);
  const std::uint16_t id = f.u16(1);
  DrawObject* obj = _get_existing_obj_for_update(p, id, "SET_VEC");
  if (!obj) return;
  const float x = f.f32(4), y = f.f32(8), z = f.f32(12);
  obj->vec = std::array<float, 3>{x, y, z};
  obj->vec_type = type;
  // Only type 2 keeps a sprite size; any other type clears a size left over from an earlier type-2
  // command.
  if (type == 2)
    obj->sprite_size = std::pair<float, float>{f.f32(16), f.f32(20)};
  else
    obj->sprite_size.reset();
  p.renderer->mark_dirty();
  if (cmds_log_on(p)) {
    const std::string size =
        obj->sprite_size ? fmt::format("sz=({},{})", float_text(obj->sprite_size->first), float_text(obj->sprite_size->second))
                         : std::string();
    dlogf("DRAW: SET_VEC id={} type={} vec=({:.2f},{:.2f},{:.2f}) {}", id, type, x, y, z, size);
  }
  if (draw_log_on(p)) dlogf("✅✅✅ DRAW: SET_VEC id={} type={} | {}", id, type, object_summary(*obj));
}

}  // namespace neskws::draw_cmd
