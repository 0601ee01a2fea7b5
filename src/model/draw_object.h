#pragma once
// One display object, a plain record; every field has a default so that an object can be
// created from its id alone.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/protocol.h"

namespace neskws {

struct Gradient {
  float size = 0.0f;
  std::uint32_t color2 = 0;
  std::uint8_t flags = 0;
  float angle = 0.0f;
};

using Point2 = std::pair<float, float>;

struct DrawObject {
  std::uint16_t object_id = 0;
  int obj_type = OBJ_TYPE_INVALID;
  float x = 0.0f, y = 0.0f;
  float w = 0.0f, h = 0.0f;
  std::uint32_t color = 0xFFFFFFFF;
  double color_set_at = 0.0;
  std::optional<std::uint32_t> visual_color;
  double visual_color_until = 0.0;
  float pen_size = 1.0f;
  int pen_shape = 0;
  int line_style = 0;
  float rx = 0.0f, ry = 0.0f;
  float a0 = 0.0f, a1 = 0.0f;
  std::uint8_t flags = 0;
  std::optional<std::vector<Point2>> points;
  std::optional<std::string> text;
  std::uint8_t font_slot = 0;
  float text_scale = 1.0f;
  int text_align = 0;
  std::uint8_t texture_slot = SLOT_INVALID;
  std::uint8_t texture_flags = 0;
  std::optional<std::array<int, 4>> sprite;  // sx, sy, w, h
  std::optional<std::array<float, 9>> mat3x3;
  std::optional<std::array<float, 16>> model_matrix;
  bool no_view_mat = false;
  std::optional<std::array<float, 3>> vec;
  int vec_type = 0;
  std::optional<std::pair<float, float>> sprite_size;
  std::optional<Point2> projected_vec;
  std::optional<std::array<Point2, 4>> projected_billboard;
  std::optional<std::vector<float>> vertices3d;
  std::optional<std::vector<std::uint16_t>> indices3d;
  std::optional<std::vector<float>> uvs3d;
  std::optional<std::vector<float>> mesh_face_normals;
  std::uint16_t light_source_id = DRAW_OBJ_ID_INVALID;
  std::optional<Gradient> grad;

  DrawObject() = default;
  explicit DrawObject(std::uint16_t id) : object_id(id) {}

  // The colour to show at wall-clock time now: the held colour while a hold lasts.
  std::uint32_t display_color(double now) const {
    if (visual_color && now < visual_color_until) return *visual_color;
    return color;
  }
  std::uint32_t display_color() const;
};

}  // namespace neskws
