// Animators: start, replace and reset. The animator changes the picture only when it runs,
// so starting one does not tell the renderer.
#include <cmath>

#include <fmt/format.h>

#include "model/animator.h"
#include "model/protocol.h"
#include "parser/draw_handlers.h"

namespace neskws::draw_cmd {
namespace {

std::string anim_type_name(int type) { return name_or(ANIM_TYPE_NAMES, type, "TYPE_"); }

// Both flags give "REPEAT|REPEAT_BACK"; neither gives "NONE".
std::string anim_flag_desc(int flags) {
  std::string s;
  if (flags & ANIM_FLAG_REPEAT) s = "REPEAT";
  if (flags & ANIM_FLAG_REPEAT_BACK) s += s.empty() ? "REPEAT_BACK" : "|REPEAT_BACK";
  return s.empty() ? "NONE" : s;
}

void reset_animators(StreamParser& p, std::uint16_t animator_id) {
  // The all-objects ID used as an animator ID clears every animator.
  if (animator_id == DRAW_OBJ_ID_ALL)
    p.scene.animators.clear();
  else
    p.scene.animators.erase(animator_id);
  if (cmds_log_on(p)) dlogf("DRAW: RESET_ANIMATOR animator_id={}", animator_id);
  // Dropping animators changes the picture, unlike starting one, so the renderer is told.
  p.renderer->mark_dirty();
}

// The animation diagnostic: animators that repeat the running one exactly, or that give an
// object a second animator of the same type.
void note_anomalies(StreamParser& p, const Animator& a) {
  const std::string tname = anim_type_name(a.animator_type);
  // Compares against the animator stored under this ID before set_animator replaces it; called
  // after insert_or_assign it would always match itself.
  if (const Animator* current = p.scene.animators.find(a.animator_id);
      current && current->delta == a.delta && current->limit == a.limit && current->flags == a.flags &&
      current->skip == a.skip) {
    AnimationAnomaly anomaly;
    anomaly.kind = "redundant";
    // Uses the same key text and one-decimal rounding as the time-desync check, so the summary
    // lists both under one heading.
    anomaly.key = fmt::format("[animtationtype:{}, delta: {}]", tname,
                              float_text(std::nearbyint(static_cast<double>(a.delta) * 10.0) / 10.0));
    anomaly.message =
        fmt::format("⚠️ REDUNDANT ANIMATOR: Animator {} parameters identical to current state.", a.animator_id);
    anomaly.objects.push_back(a.object_id);
    p._packet_anomalies.push_back(std::move(anomaly));
  }
  std::optional<std::uint16_t> other;
  // Only the first matching other animator is kept, in for_each order.
  p.scene.animators.for_each([&](std::uint16_t id, const Animator& existing) {
    if (!other && id != a.animator_id && existing.object_id == a.object_id &&
        existing.animator_type == a.animator_type)
      other = id;
  });
  if (other) {
    AnimationAnomaly anomaly;
    anomaly.kind = "duplicate";
    anomaly.key = "DUPLICATE";
    anomaly.message =
        fmt::format("⚠️ DUPLICATE ANIMATOR: Object {} already has type {} (ID:{})", a.object_id, tname, *other);
    anomaly.objects.push_back(a.object_id);
    p._packet_anomalies.push_back(std::move(anomaly));
  }
  // Recorded for _check_packet_time_desyncs; this happens only while LOG_ANIMATION_ISSUE is on.
  p._current_packet_animators.push_back(a.animator_id);
}

}  // namespace

void set_animator(StreamParser& p, ByteView cmd) {
  // 15 bytes: the opcode byte, then the fields up to the float limit at offsets 11 to 14.
  const Fields f(cmd, 15);
  const std::uint16_t object_id = f.u16(1);
  const std::uint16_t animator_id = f.u16(3);
  const int type = f.u8(5);
  const int skip_flags = f.u8(6);
  const float delta = f.f32(7);
  const float limit = f.f32(11);
  // An all-objects target with type 0 is a reset, not a start; animator_id picks which one, or
  // all.
  if (object_id == DRAW_OBJ_ID_ALL && type == 0) return reset_animators(p, animator_id);

  // The skip/flags byte splits into its low and high nibbles: 0x21 gives 1 and 2.
  const Animator a = make_animator(object_id, animator_id, static_cast<std::uint8_t>(type),
                                   static_cast<std::uint8_t>(skip_flags & 0x0F),
                                   static_cast<std::uint8_t>(skip_flags >> 4), delta, limit, p._packet_count);

  if (LOG_ANIMATION_ISSUE) note_anomalies(p, a);
  // The object need not exist yet; the animator waits for it.
  p.scene.animators.insert_or_assign(animator_id, a);
  ++p._zlib_block_animator_count;

  if (cmds_log_on(p)) {
    dlogf("✅ SCENE: Animator {} created. Total animators now: {}", animator_id, p.scene.animators.size());
    const DrawObject* obj = p.scene.find_obj(object_id);
    // A reset with type 0 has already returned, so the RESET label only appears for an all-objects
    // target with a non-zero type.
    dlogf("{} obj={} anim_id={} type={}({}) flags={}(0x{:X}) skip={} delta={:.4f} limit={:.4f} | CURRENT_OBJ_VAL={}",
          object_id == DRAW_OBJ_ID_ALL ? "RESET ANIMATOR" : "⚡⚡⚡ START ANIMATOR", object_id, animator_id,
          anim_type_name(type), type, anim_flag_desc(a.flags), a.flags, a.skip, delta, limit,
          obj ? object_summary(*obj) : std::string("N/A"));
  }
}

}  // namespace neskws::draw_cmd
