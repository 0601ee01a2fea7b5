// Drawing commands: dispatch to the per-command handlers, and the helpers they share.
#include <fmt/format.h>

#include "model/protocol.h"
#include "parser/draw_handlers.h"

namespace neskws {

// Each handler receives the parser itself, so it reaches the scene, the renderer and the log flags
// through it. An opcode with no case here is only logged with its byte count; nothing is changed
// and no reply is queued.
void StreamParser::_handle_draw_command(int op, ByteView cmd) {
  using namespace draw_cmd;
  switch (op) {
    case OUT_OPCODE_ADD_OBJECT: return add_object(*this, cmd);
    case OUT_OPCODE_REMOVE_OBJECT: return remove_object(*this, cmd);
    case OUT_OPCODE_SET_OBJECT_COLOR: return set_color(*this, cmd);
    case OUT_OPCODE_SET_OBJECT_XY: return set_xy(*this, cmd);
    case OUT_OPCODE_SET_OBJECT_PEN: return set_pen(*this, cmd);
    case OUT_OPCODE_SET_OBJECT_POINTS: return set_points(*this, cmd);
    case OUT_OPCODE_SET_OBJECT_TEXT: return set_text(*this, cmd);
    case OUT_OPCODE_SET_OBJECT_TEXTURE: return set_texture(*this, cmd);
    case OUT_OPCODE_SET_OBJECT_RECT: return set_rect(*this, cmd);
    case OUT_OPCODE_SET_OBJECT_RADIAL: return set_radial(*this, cmd);
    case OUT_OPCODE_SET_OBJECT_GRAD: return set_grad(*this, cmd);
    case OUT_OPCODE_SET_ANIMATOR: return set_animator(*this, cmd);
    case OUT_OPCODE_SET_GEOMETRY: return set_geometry(*this, cmd);
    case OUT_OPCODE_SET_OBJECT_MATRIX: return set_matrix(*this, cmd);
    case OUT_OPCODE_SET_OBJECT_VEC: return set_vec(*this, cmd);
    case OUT_OPCODE_USER_TEXTURE: return user_texture(*this, cmd);
    default:
      if (_log) dlogf("DRAW: no handler for op=0x{:02X}, {} bytes skipped", op, cmd.size());
  }
}

namespace draw_cmd {

// Returns null when the id has no object, and logs that only when draw logging is on. Most callers
// return at once on null, so an update to an unknown id leaves the scene untouched and the
// renderer unmarked.
DrawObject* _get_existing_obj_for_update(StreamParser& p, std::uint16_t obj_id, std::string_view op_name) {
  DrawObject* obj = p.scene.find_obj(obj_id);
  if (!obj && draw_log_on(p))
    dlogf("DRAW: {} id={} ignored (object missing; requires ADD_OBJECT)", op_name, obj_id);
  return obj;
}

// fmt's "{}" gives the shortest form that reads back exactly, so whole values lose their point:
// 2.0 prints as "2" and becomes "2.0". "1e+20" keeps its form because of the 'e'. "nan" and "inf"
// are matched by the 'n' and stay bare.
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Only 0, 1 and 2 have names; any other value prints as align_N, so unexpected bytes still show in
// the log.
std::string align_name(int align) {
  switch (align) {
    case 0: return "LEFT";
    case 1: return "CENTER";
    case 2: return "RIGHT";
    default: return fmt::format("align_{}", align);
  }
}

namespace {

// The first max_chars code points of UTF-8 text, and whether it was longer.
std::string cut_text(const std::string& text, std::size_t keep, std::size_t longer_than) {
  // Continuation bytes (10xxxxxx) are skipped, so chars counts code points. cut is set at the byte
  // where code point number keep begins. Example: 50 ASCII characters with keep 37 and longer_than
  // 40 give the first 37 characters plus "..."; a text of exactly 40 characters is returned whole.
  std::size_t chars = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == keep) cut = i;
    ++chars;
  }
  if (chars <= longer_than) return text;
  return text.substr(0, cut) + "...";
}

}  // namespace

// One log line with the object's whole state. Text is added only when set, and the texture part
// only when a slot is assigned; "sprite=full" means no sub-rectangle was given.
std::string object_summary(const DrawObject& o) {
  std::string s = fmt::format(
      "{} id={} pos=({:.1f},{:.1f}) size=({:.1f}x{:.1f}) r=({:.1f},{:.1f}) ang=({:.1f},{:.1f}) pen={:.1f} "
      "color=0x{:08X} font={} scale={:.2f} align={}",
      obj_type_name(o.obj_type), o.object_id, o.x, o.y, o.w, o.h, o.rx, o.ry, o.a0, o.a1, o.pen_size, o.color,
      o.font_slot, o.text_scale, align_name(o.text_align));
  if (o.text) s += fmt::format(" text='{}'", cut_text(*o.text, 37, 40));
  if (o.texture_slot != SLOT_INVALID) {
    s += fmt::format(" tex={} tflags=0x{:02X}", o.texture_slot, o.texture_flags);
    if (o.sprite)
      s += fmt::format(" sprite=({},{},{},{})", (*o.sprite)[0], (*o.sprite)[1], (*o.sprite)[2], (*o.sprite)[3]);
    else
      s += " sprite=full";
  }
  return s;
}

}  // namespace draw_cmd
}  // namespace neskws
