// Shape properties: pen, rectangle, radii and angles, point lists, gradients.
#include <algorithm>

#include <fmt/format.h>

#include "model/protocol.h"
#include "parser/draw_handlers.h"

namespace neskws::draw_cmd {
void set_pen(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 6);
  const std::uint16_t id = f.u16(1);
  DrawObject* obj = _get_existing_obj_for_update(p, id, "SET_PEN");
  if (!obj) return;
  const int shape_style = f.u8(3);
  // The high nibble is the pen shape and the low nibble is the line style: 0x21 gives shape 2 and
  // style 1.
  obj->pen_shape = shape_style >> 4;
  obj->line_style = shape_style & 0x0F;
  obj->pen_size = f.fx16(4);
  p.renderer->mark_dirty();
  if (draw_log_on(p))
    dlogf("✅✅✅ DRAW: SET_PEN id={} shape={} style={} size={:.2f} | {}", id, obj->pen_shape, obj->line_style,
          obj->pen_size, object_summary(*obj));
}

// The bytes are width, height and corner radius (stored in rx) as fixed-point values at 3, 5 and
// 7, then a flags byte at 9. ry is left unchanged.
void set_rect(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 10);
  const std::uint16_t id = f.u16(1);
  DrawObject* obj = _get_existing_obj_for_update(p, id, "SET_RECT");
  if (!obj) return;
  obj->w = f.fx16(3);
  obj->h = f.fx16(5);
  obj->rx = f.fx16(7);
  obj->flags = f.u8(9);
  p.renderer->mark_dirty();
  if (draw_log_on(p))
    dlogf("✅✅✅ DRAW: SET_RECT id={} w={:.2f} h={:.2f} radius={:.2f} flags=0x{:02X} | {}", id, obj->w, obj->h,
          obj->rx, obj->flags, object_summary(*obj));
}

// The radii and the two angles are four fixed-point values at 3, 5, 7 and 9.
void set_radial(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 11);
  const std::uint16_t id = f.u16(1);
  DrawObject* obj = _get_existing_obj_for_update(p, id, "SET_RADIAL");
  if (!obj) return;
  obj->rx = f.fx16(3);
  obj->ry = f.fx16(5);
  obj->a0 = f.fx16(7);
  obj->a1 = f.fx16(9);
  p.renderer->mark_dirty();
  if (draw_log_on(p))
    dlogf("✅✅✅ DRAW: SET_RADIAL id={} rx={:.2f} ry={:.2f} a0={:.2f} a1={:.2f} | {}", id, obj->rx, obj->ry, obj->a0,
          obj->a1, object_summary(*obj));
}

void set_points(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 4);
  const std::uint16_t id = f.u16(1);
  // The framing already chose the count form; the length tells which one it took. The two
  // lengths differ modulo 4, so they can never be confused.
  const std::size_t count_a = f.u8(3);
  std::size_t first, count;
  // Example: a count byte of 3 needs exactly 16 bytes for form A. A 22-byte command falls to form
  // B, with (22 − 6) / 4 = 4 points.
  if (cmd.size() == 4 + 4 * count_a) {
    first = 4;
    count = count_a;
  } else {
    first = 6;
    // A command shorter than 6 bytes gives zero points instead of an underflowing count.
    count = cmd.size() >= 6 ? (cmd.size() - 6) / 4 : 0;
  }
  DrawObject* obj = _get_existing_obj_for_update(p, id, "SET_POINTS");
  if (!obj) return;
  // Each point is two fixed-point values, x then y, 4 bytes per point.
  std::vector<Point2> points(count);
  for (std::size_t i = 0; i < count; ++i)
    points[i] = {f.fx16(first + 4 * i), f.fx16(first + 4 * i + 2)};
  // w and h become the bounding-box extent of the points, while x and y are left alone. Example:
  // (1,5), (4,2) and (3,9) give w=3 and h=7. An empty list sets both to 0.
  if (points.empty()) {
    obj->w = obj->h = 0.0f;
  } else {
    const auto [min_x, max_x] = std::minmax_element(points.begin(), points.end(),
                                                    [](const Point2& a, const Point2& b) { return a.first < b.first; });
    const auto [min_y, max_y] = std::minmax_element(
        points.begin(), points.end(), [](const Point2& a, const Point2& b) { return a.second < b.second; });
    obj->w = max_x->first - min_x->first;
    obj->h = max_y->second - min_y->second;
  }
  obj->points = std::move(points);
  p.renderer->mark_dirty();
  if (draw_log_on(p))
    dlogf("✅✅✅ DRAW: SET_POINTS id={} count={} form={} | {}", id, count, first == 4 ? "A" : "B",
          object_summary(*obj));
}

// The 12-byte command holds the size (fixed-point) at 3, the second colour at 5, the angle
// (fixed-point) at 9 and the flags at 11. The whole gradient is replaced, never merged.
void set_grad(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 12);
  const std::uint16_t id = f.u16(1);
  DrawObject* obj = _get_existing_obj_for_update(p, id, "SET_GRAD");
  if (!obj) return;
  Gradient grad;
  grad.size = f.fx16(3);
  grad.color2 = f.u32(5);
  grad.angle = f.fx16(9);
  grad.flags = f.u8(11);
  obj->grad = grad;
  p.renderer->mark_dirty();
  if (always_log_on(p))
    dlogf("🎨 DRAW: SET_GRAD id={} size={:.2f} c2=0x{:08X} flags=0x{:02X} angle={:.2f} -> obj.grad=({}, {}, {}, {})", id,
          grad.size, grad.color2, grad.flags, grad.angle, float_text(grad.size), grad.color2, grad.flags,
          float_text(grad.angle));
  if (draw_log_on(p)) dlogf("✅✅✅ DRAW: SET_GRAD id={} | {}", id, object_summary(*obj));
}

}  // namespace neskws::draw_cmd
