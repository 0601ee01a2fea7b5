// Object lifetime, position and colour; user textures.
#include "common/util.h"
#include "model/protocol.h"
#include "parser/draw_handlers.h"

namespace neskws::draw_cmd {
namespace {

// Status colours of the ring: a warm outline the phone shows only for a moment must still be
// seen, so it is held on screen for a minimum time.
constexpr double kWarmRingHoldS = 0.35;

// The alpha byte is masked off, so a colour matches whatever its opacity, as long as its RGB
// equals one of the three listed values.
bool is_warm_ring(std::uint32_t argb) {
  const std::uint32_t rgb = argb & 0xFFFFFF;
  return rgb == 0xFF0000 || rgb == 0xFF9800 || rgb == 0xF44336;
}

}  // namespace

// The bytes are type at 1, id at 2, and the id to place it after at 4. Adding an id that already
// exists reuses that object: it is retyped and moved in the list, not duplicated.
void add_object(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 6);
  const int type = f.u8(1);
  const std::uint16_t id = f.u16(2);
  const std::uint16_t after = f.u16(4);
  // The five roots head their drawing lists; moving or retyping one would break every list
  // walk that relies on that.
  if (Scene::is_root_id(id)) {
    if (p._log) dlogf("DRAW: ADD_OBJECT id=0x{:04X} ignored (reserved root id)", id);
    return;
  }
  DrawObject& obj = p.scene.ensure_obj(id);
  // The type count is updated before obj_type is overwritten, so the scene still sees the object's
  // previous type.
  p.scene.update_obj_type_count(obj, type);
  obj.obj_type = type;
  p.scene.insert_after(id, after);
  p.renderer->mark_dirty();
  if (draw_log_on(p))
    dlogf("✅✅✅ DRAW: ADD_OBJECT id={} type={} after=0x{:04X} | {}", id, obj_type_name(type), after,
          object_summary(obj));
}

void remove_object(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 3);
  const std::uint16_t id = f.u16(1);
  // There is no existence check here; the renderer is marked dirty whether or not the id was
  // present.
  p.scene.remove(id);
  p.renderer->mark_dirty();
  if (draw_log_on(p)) dlogf("✅✅✅ DRAW: REMOVE_OBJECT id=0x{:04X}", id);
}

void set_xy(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 7);
  const std::uint16_t id = f.u16(1);
  DrawObject* obj = _get_existing_obj_for_update(p, id, "SET_XY");
  if (!obj) return;
  // x and y are 16-bit fixed-point values at offsets 3 and 5.
  obj->x = f.fx16(3);
  obj->y = f.fx16(5);
  p.renderer->mark_dirty();
  if (draw_log_on(p)) dlogf("✅✅✅ DRAW: SET_XY id={} x={:.2f} y={:.2f} | {}", id, obj->x, obj->y, object_summary(*obj));
}

void set_color(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 7);
  const std::uint16_t id = f.u16(1);
  const std::uint32_t color = f.u32(3);
  DrawObject* obj = _get_existing_obj_for_update(p, id, "SET_COLOR");
  if (!obj) return;
  const double now = wall_time();
  const std::uint32_t old = obj->color;
  // Example: a warm ring colour set at t=10.00 and replaced by a non-warm one at t=10.10 is under
  // 0.35 s old, so the old colour is still shown until 10.35. A change at 10.40 gets no hold.
  // color_set_at > 0 skips objects whose colour was never set.
  if (obj->obj_type == OBJ_TYPE_ELLIPSE && is_warm_ring(old) && !is_warm_ring(color) && obj->color_set_at > 0.0 &&
      now - obj->color_set_at < kWarmRingHoldS) {
    obj->visual_color = old;
    obj->visual_color_until = obj->color_set_at + kWarmRingHoldS;
  }
  // The logical colour always takes the new value at once; only visual_color and
  // visual_color_until carry the hold.
  obj->color = color;
  obj->color_set_at = now;
  p.renderer->mark_dirty();
  if (draw_log_on(p))
    dlogf("✅✅✅ DRAW: SET_COLOR id={} color=0x{:08X} (was 0x{:08X}) | {}", id, color, old, object_summary(*obj));
}

void user_texture(StreamParser& p, ByteView cmd) {
  const Fields f(cmd, 8);
  const int slot = f.u8(1);
  const int flags = f.u8(2);
  const int target = f.u8(3);
  const int w = f.u16(4);
  const int h = f.u16(6);
  // A failure in set_user_texture is logged and swallowed. The dirty mark and an ERROR_OK
  // acknowledgement carrying the slot are still sent, so the phone always gets its reply.
  try {
    p.scene.set_user_texture(slot, flags, target, w, h);
  } catch (const std::exception& e) {
    if (p._log) dlogf("DRAW: USER_TEXTURE slot={} failed: {}", slot, e.what());
  } catch (...) {
    if (p._log) dlogf("DRAW: USER_TEXTURE slot={} failed", slot);
  }
  p.renderer->mark_dirty();
  p.queue_bin(make_in_status_ack(OUT_OPCODE_USER_TEXTURE, ERROR_OK, slot));
  if (always_log_on(p))
    dlogf("🧵 DRAW: USER_TEXTURE slot={} flags=0x{:02X} target={} w={} h={}", slot, flags, target, w, h);
}

}  // namespace neskws::draw_cmd
