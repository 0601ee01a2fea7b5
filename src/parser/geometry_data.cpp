/*
 * Decodes the little-endian mesh layout into vertex, texture-coordinate and index lists, cutting
 * each section down to the whole items that fit in the data. A cached geometry blob is the same
 * layout with a 4-byte trailer, which is dropped before parsing.
 */
#include "parser/geometry_data.h"

#include <algorithm>

#include "model/protocol.h"

namespace neskws {

Geometry parse_geometry_data(ByteView data) {
  Geometry geometry;
  // Fewer than 4 bytes cannot hold the two counts, so an empty geometry comes back.
  if (data.size() < 4) return geometry;
  const std::size_t vertex_count = _u16_le(data, 0);
  const unsigned index_word = _u16_le(data, 2);
  const bool has_uvs = (index_word & 0x8000) != 0;
  const std::size_t index_count = index_word & 0x7FFF;

  // Section offsets follow the announced counts even when the data is cut short.
  const std::size_t vertex_at = 4;
  // With V=2 and texture coordinates, coordinates start at 4+24=28 and indices at 28+16=44.
  const std::size_t uv_at = vertex_at + 12 * vertex_count;
  const std::size_t index_at = uv_at + (has_uvs ? 8 * vertex_count : 0);
  // Returns the announced count capped by how many items of this width fit from at: 40 bytes of
  // data, at=28, width 8 gives min(count, 12/8)=1; a start at or past the end gives 0.
  auto whole = [&](std::size_t at, std::size_t count, std::size_t width) -> std::size_t {
    if (at >= data.size()) return 0;
    return std::min(count, (data.size() - at) / width);
  };

  const std::size_t vertices = whole(vertex_at, vertex_count, 12);
  geometry.vertices.reserve(vertices * 3);
  // Each whole vertex is three consecutive 4-byte floats.
  for (std::size_t i = 0; i < vertices * 3; ++i) geometry.vertices.push_back(_f32_le(data, vertex_at + 4 * i));

  if (has_uvs) {
    const std::size_t uvs = whole(uv_at, vertex_count, 8);
    // With no whole coordinate pair, uvs stays absent.
    if (uvs > 0) {
      std::vector<float> list(uvs * 2);
      for (std::size_t i = 0; i < list.size(); ++i) list[i] = _f32_le(data, uv_at + 4 * i);
      geometry.uvs = std::move(list);
    }
  }

  const std::size_t indices = whole(index_at, index_count, 2);
  if (indices > 0) {
    std::vector<std::uint16_t> list(indices);
    for (std::size_t i = 0; i < indices; ++i) list[i] = _u16_le(data, index_at + 2 * i);
    geometry.indices = std::move(list);
  }
  return geometry;
}

Geometry _parse_cached_geometry_blob(ByteView raw) {
  // Data under 4 bytes is passed whole; parsing returns an empty geometry for it anyway.
  const ByteView body = raw.size() >= 4 ? raw.first(raw.size() - 4) : raw;
  return parse_geometry_data(body);
}

}  // namespace neskws
