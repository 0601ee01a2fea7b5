/*
 * Builds drawing commands in the byte form the parser reads: an opcode byte followed by
 * little-endian fields in a fixed order. Writer appends each field and returns itself, so every
 * builder is one chained expression that converts to Bytes when returned. Coordinates, sizes and
 * angles go through fx16, a signed 16-bit count of sixteenths, while animator values, matrices and
 * vectors are raw 32-bit floats. Tests join several commands with concat to feed them as one
 * buffer.
 */
#pragma once
// Builders of drawing commands in wire form, for the drawing-command tests.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace neskws::testing::wire {

// Holds the command under construction; the constructor writes the opcode as the first byte, and
// each method appends one field and returns the same Writer for chaining.
struct Writer {
  Bytes out;
  explicit Writer(int op) { out.push_back(static_cast<std::uint8_t>(op)); }
  Writer& u8(int v) {
    out.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // Low byte first; only the low 16 bits are kept, so -1 is written as FF FF and 0x12345 as 45 23.
  Writer& u16(int v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    return *this;
  }
  Writer& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Scales by 16, rounds to nearest and keeps 16-bit two's complement: 12.5 becomes 200, -3.25
  // becomes -52 and is written as CC FF.
  Writer& fx16(double v) { return u16(static_cast<int>(std::lround(v * 16.0)) & 0xFFFF); }
  // Copies the float's bit pattern unchanged, so NaN, infinities and negative zero reach the
  // parser exactly as given.
  Writer& f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(bits);
  }
  Writer& raw(const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  operator Bytes() const { return out; }
};

inline Bytes add_object(int type, int id, int after = 0xFFFF) { return Writer(16).u8(type).u16(id).u16(after); }
inline Bytes remove_object(int id) { return Writer(17).u16(id); }
inline Bytes set_color(int id, std::uint32_t argb) { return Writer(18).u16(id).u32(argb); }
inline Bytes set_xy(int id, double x, double y) { return Writer(19).u16(id).fx16(x).fx16(y); }
// Shape goes in the high nibble and style in the low one, so shape 2 and style 3 give 0x23;
// nothing masks them, so a shape above 15 spills into the next field.
inline Bytes set_pen(int id, int shape, int style, double size) {
  return Writer(20).u16(id).u8(shape << 4 | style).fx16(size);
}
inline Bytes set_points_a(int id, std::initializer_list<std::pair<double, double>> pts) {
  Writer w(21);
  w.u16(id).u8(static_cast<int>(pts.size()));
  for (auto [x, y] : pts) w.fx16(x).fx16(y);
  return w;
}
// Same opcode as form A, but the byte after the id (0xEE by default) is followed by a 16-bit
// count, where form A has a one-byte count.
inline Bytes set_points_b(int id, std::initializer_list<std::pair<double, double>> pts, int byte3 = 0xEE) {
  Writer w(21);
  w.u16(id).u8(byte3).u16(static_cast<int>(pts.size()));
  for (auto [x, y] : pts) w.fx16(x).fx16(y);
  return w;
}
// The length is one byte, so it counts bytes of the UTF-8 text, not characters; scale16 is read
// back in sixteenths, with 24 giving 1.5.
inline Bytes set_text(int id, int font, int scale16, int align_byte, std::string_view text) {
  Writer w(22);
  w.u16(id).u8(font).u8(scale16).u8(align_byte).u8(static_cast<int>(text.size()));
  for (char c : text) w.u8(static_cast<unsigned char>(c));
  return w;
}
inline Bytes set_texture(int id, int slot, int flags, int sx, int sy, int sw, int sh) {
  return Writer(23).u16(id).u8(slot).u8(flags).u16(sx).u16(sy).u16(sw).u16(sh);
}
inline Bytes set_rect(int id, double w, double h, double radius, int flags) {
  return Writer(25).u16(id).fx16(w).fx16(h).fx16(radius).u8(flags);
}
inline Bytes set_radial(int id, double rx, double ry, double a0, double a1) {
  return Writer(26).u16(id).fx16(rx).fx16(ry).fx16(a0).fx16(a1);
}
inline Bytes set_grad(int id, double size, std::uint32_t color2, double angle, int flags) {
  return Writer(27).u16(id).fx16(size).u32(color2).fx16(angle).u8(flags);
}
// Skip shares one byte with the flags, skip in the high nibble and flags in the low nibble.
inline Bytes set_animator(int obj, int anim, int type, int skip, int flags, float delta, float limit) {
  return Writer(28).u16(obj).u16(anim).u8(type).u8(skip << 4 | flags).f32(delta).f32(limit);
}
// An empty data block gives a zero length, which the tests use for the cache form of the command.
inline Bytes set_geometry(int id, int light, const Bytes& data) {
  return Writer(29).u16(id).u16(light).u16(static_cast<int>(data.size())).raw(data);
}
inline Bytes set_matrix(int id, int flags, int used, std::initializer_list<float> values) {
  Writer w(30);
  w.u16(id).u8(flags).u16(used);
  for (float v : values) w.f32(v);
  return w;
}
inline Bytes set_vec(int id, int type, float x, float y, float z) { return Writer(31).u16(id).u8(type).f32(x).f32(y).f32(z); }
// Type 2 carries two floats after the position, giving 20 bytes of floats where other types give
// 12.
inline Bytes set_vec_sized(int id, float x, float y, float z, float w, float h) {
  return Writer(31).u16(id).u8(2).f32(x).f32(y).f32(z).f32(w).f32(h);
}
inline Bytes user_texture(int slot, int flags, int target, int w, int h) {
  return Writer(37).u8(slot).u8(flags).u8(target).u16(w).u16(h);
}

// Geometry data: vertex count, index count with the texture-coordinate bit, then the lists.
inline Bytes geometry_data(int announced_vertices, const std::vector<float>& vertices, const std::vector<float>& uvs,
                           const std::vector<int>& indices, int announced_indices = -1) {
  Writer w(0);
  // The constructor always writes an opcode byte; clearing it leaves a bare payload that is
  // embedded in SET_GEOMETRY or uploaded to the cache.
  w.out.clear();
  const int count = announced_indices < 0 ? static_cast<int>(indices.size()) : announced_indices;
  // The top bit of the index count says texture coordinates follow; announced_indices lets a test
  // claim a count that differs from what is sent.
  w.u16(announced_vertices).u16(count | (uvs.empty() ? 0 : 0x8000));
  for (float v : vertices) w.f32(v);
  for (float v : uvs) w.f32(v);
  for (int i : indices) w.u16(i);
  return w;
}

}  // namespace neskws::testing::wire
