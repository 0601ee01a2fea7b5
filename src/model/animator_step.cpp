// Animator rules: value, channel and frame steps, matrix steps, gradient and pen.
#include "model/animator_step.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/debug.h"
#include "model/projection.h"
#include "model/scene.h"

namespace neskws {
namespace {

// The row-major 3x3 identity, used when an object has no 2D matrix yet.
constexpr Mat3 kIdentity3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};

bool is_pos_inf(double v) { return std::isinf(v) && v > 0; }

// Rounds half to even, refusing what has no int value (the caller reports the failure).
int round_to_int(double v) {
  if (std::isnan(v)) throw std::domain_error("cannot convert float NaN to integer");
  if (std::isinf(v)) throw std::overflow_error("cannot convert float infinity to integer");
  // nearbyint uses the current rounding mode, which rounds half to even by default: 2.5 gives 2
  // and 3.5 gives 4.
  const double r = std::nearbyint(v);
  if (r < INT_MIN || r > INT_MAX) throw std::overflow_error("value out of integer range");
  return static_cast<int>(r);
}

int checked_int(long long v) {
  if (v < INT_MIN || v > INT_MAX) throw std::overflow_error("value out of integer range");
  return static_cast<int>(v);
}

bool every(const AnimTickContext& ctx, int n) { return ctx.frame % n == 0; }

// The value step; Scene::_scalar_step is its public name, this copy inlines into the hot path.
inline float scalar_step(Animator& a, float current, bool allow_negative = true) {
  // The first call records the starting value as the base that REPEAT returns to and REPEAT_BACK
  // turns at.
  if (!a.base_value) a.base_value = current;
  const double delta = a.delta, limit = a.limit, base = *a.base_value;
  double next = double{current} + delta * a.direction;
  if (!allow_negative && next < 0.0) next = 0.0;
  // With an infinite limit or a zero delta, the value moves freely and no end is checked.
  if (is_pos_inf(limit) || delta == 0.0) return static_cast<float>(next);
  if (a.direction > 0) {
    // The end test follows delta's sign. Example with current 0, delta 10, limit 25: steps give 10
    // and 20, then 30 reaches the end. REPEAT shows 0 next. REPEAT_BACK shows 25, then 15 and 5,
    // and then -5 passes the base, so it shows 0 and turns forward. With neither flag the value
    // stays at 25.
    const bool at_end = delta > 0 ? next >= limit : next <= limit;
    if (at_end) {
      if (a.flags & ANIM_FLAG_REPEAT_BACK) {
        next = limit;
        a.direction = -a.direction;
      } else if (a.flags & ANIM_FLAG_REPEAT) {
        next = base;  // the limit itself is not shown
      } else {
        next = limit;
      }
    }
  } else if (a.direction < 0) {
    const bool at_start = delta > 0 ? next <= base : next >= base;
    if (at_start && (a.flags & ANIM_FLAG_REPEAT_BACK)) {
      next = base;
      a.direction = -a.direction;
    }
  }
  return static_cast<float>(next);
}

bool value_step(Animator& a, float& field, bool allow_negative) {
  const float next = scalar_step(a, field, allow_negative);
  // Reports a change only when the float actually moved, so a value held at its limit returns
  // false.
  const bool changed = next != field;
  field = next;
  return changed;
}

// A non-negative value step that logs "{name} obj=... old -> new" every 60th frame.
bool logged_size_step(Animator& a, float& field, const char* name, const AnimTickContext& ctx) {
  const float old = field;
  const bool changed = value_step(a, field, false);
  if (ctx.log_cmds && every(ctx, 60))
    dlogf("ANIMATOR {}: {} obj={} {:.2f} -> {:.2f} (delta={:.4f}, dir={})", a.animator_id, name, a.object_id, old,
          field, a.delta, a.direction);
  return changed;
}

// One 8-bit channel of an ARGB colour; re-read as an integer every tick, so a |delta| below
// 0.5 never moves it.
bool channel_step(Animator& a, std::uint32_t& color, int shift, int* old_out = nullptr,
                  int* new_out = nullptr) {
  // The channel is read back as an integer every tick, so fractions never build up across ticks.
  const int cur = static_cast<int>((color >> shift) & 0xFFu);
  // round_to_int can throw, for example on NaN; the result is clamped to the 0..255 byte range.
  const int next = std::clamp(round_to_int(scalar_step(a, static_cast<float>(cur))), 0, 255);
  if (old_out) *old_out = cur;
  if (new_out) *new_out = next;
  if (next == cur) return false;
  // Clears only this channel's byte before OR-ing in the new value; shift 24 is alpha and shift 0
  // is blue.
  color = (color & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(next) << shift);
  return true;
}

bool sprite_step(Animator& a, DrawObject& o, const AnimTickContext& ctx) {
  // Needs both a sprite rectangle and a texture slot; without them nothing changes.
  if (!o.sprite || o.texture_slot == SLOT_INVALID) return false;
  // The first step records the sprite as frame 0, and every later frame is computed from that
  // record, not from the current sprite.
  if (!a._sprite_base) {
    a._sprite_base = *o.sprite;
    a._sprite_frame = 0;
  }
  // A zero delta still advances one frame per step.
  const long long step = a.delta == 0.0f ? 1 : round_to_int(a.delta);
  const int cur = a._sprite_frame;
  const long long max_frame = is_pos_inf(a.limit) ? cur : round_to_int(a.limit);
  long long next = cur + step * a.direction;
  // A non-negative limit clamps the frame to 0..limit, while a negative limit leaves it unclamped.
  // Example: base x 0, third value 32, delta 1, limit 3 gives x 32, 64, 96, then stays at 96 and
  // reports no change.
  if (max_frame >= 0) next = std::clamp<long long>(next, 0, max_frame);
  const auto& base = *a._sprite_base;
  // Frame n moves the source x by n times the sprite's third value, and the result is checked to
  // fit an int.
  const int sx = checked_int(base[0] + next * static_cast<long long>(base[2]));
  const bool changed = sx != (*o.sprite)[0];
  o.sprite = std::array<int, 4>{sx, base[1], base[2], base[3]};
  a._sprite_frame = checked_int(next);
  if (ctx.log_cmds && every(ctx, 60))
    dlogf("ANIMATOR {}: SPRITE obj={} frame={}->{} sx={} (max={})", a.animator_id, a.object_id, cur, next, sx,
          max_frame);
  return changed;
}

// Scale factor of MAT_SCALE / MAT_SX / MAT_SY: a negative delta shrinks by 1/|delta|; running
// back inverts the factor.
float scale_factor(const Animator& a) {
  // Example: delta 2 gives 2, delta -2 gives 0.5 and delta 0 gives 1; the 1e-9 floor keeps both
  // divisions finite.
  double s = a.delta == 0.0f ? 1.0 : (a.delta < 0.0f ? 1.0 / std::max(1e-9, std::fabs(double{a.delta})) : a.delta);
  if (a.direction < 0) s = 1.0 / std::max(1e-9, s);
  return static_cast<float>(s);
}

// Rotating animators mostly share one step angle, so the previous cosine and sine usually
// serve again; the trigonometry was a third of a tick over a mixed scene.
std::pair<float, float> cos_sin_degrees(float deg) {
  // thread_local keeps a separate cache per thread, so concurrent ticks need no lock; the starting
  // pair (1, 0) is already correct for 0 degrees.
  thread_local float last_deg = 0.0f;
  thread_local std::pair<float, float> last{1.0f, 0.0f};
  if (deg != last_deg) {
    const double t = deg * std::numbers::pi / 180.0;
    last = {static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t))};
    last_deg = deg;
  }
  return last;
}

// Post-multiplies the model matrix by a rotation, keeping its translation.
void rotate_model(Mat4& m, const Mat4& r) {
  // In this row-major layout, elements 3, 7 and 11 hold the translation. Restoring them makes the
  // object turn in place instead of swinging around the origin, and element 15 is reset to 1.
  const float tx = m[3], ty = m[7], tz = m[11];
  m = VhudProjection::mul44x44(m, r);
  m[3] = tx;
  m[7] = ty;
  m[11] = tz;
  m[15] = 1.0f;
}

void log_model_step(const Animator& a, const DrawObject& o, const AnimTickContext& ctx, const char* name) {
  // Logs only on every 20th frame. The caller must pass an object whose model_matrix is set,
  // because it is dereferenced.
  if (!every(ctx, 20)) return;
  const Mat4& m = *o.model_matrix;
  const std::string steps = a.steps_left ? std::to_string(*a.steps_left) : "None";
  dlogf("3dr anim-step obj={} type={} t=({:.3f},{:.3f},{:.3f}) step_left={}", a.object_id, name, m[3], m[7],
        m[11], steps);
}

bool matrix_step(Animator& a, DrawObject& o, const AnimTickContext& ctx) {
  const int type = a.animator_type;
  // MAT_SZ and the world-vector types are counted but change nothing.
  if (type == ANIM_TYPE_MAT_SZ || type >= ANIM_TYPE_WORLD_VEC_DX) return false;
  // Creates the 2D matrix on first use for every type that reaches this point, including those
  // that then change only the model matrix.
  if (!o.mat3x3) o.mat3x3 = kIdentity3;
  Mat3& m3 = *o.mat3x3;
  // Running back negates the delta in the translation and rotation cases.
  const float d = a.delta * static_cast<float>(a.direction);

  switch (type) {
    case ANIM_TYPE_MAT_SCALE:
    case ANIM_TYPE_MAT_SX:
    case ANIM_TYPE_MAT_SY: {
      const float s = scale_factor(a);
      const float cx = o.w * 0.5f, cy = o.h * 0.5f;
      const float sx = type == ANIM_TYPE_MAT_SY ? 1.0f : s;
      const float sy = type == ANIM_TYPE_MAT_SX ? 1.0f : s;
      // Post-multiplies a scale about the object's centre. With w 100, cx is 50, and s 2 maps x 50
      // to 2*50 + 50 - 100 = 50, so the centre stays put. The case reports a change even when s is
      // 1.
      m3 = _mat3_mul(m3, Mat3{sx, 0, cx - sx * cx, 0, sy, cy - sy * cy, 0, 0, 1});
      return true;
    }
    case ANIM_TYPE_MAT_DX:
    case ANIM_TYPE_MAT_DY: {
      // Index 2 or 5 holds the x or y translation of the row-major 3x3 matrix, and index 3 or 7
      // holds the same in the 4x4 model matrix.
      const int i3 = type == ANIM_TYPE_MAT_DX ? 2 : 5;
      const int i4 = type == ANIM_TYPE_MAT_DX ? 3 : 7;
      const float old3 = m3[i3];
      m3[i3] += d;
      bool changed = m3[i3] != old3;
      if (o.model_matrix) {
        const float old4 = (*o.model_matrix)[i4];
        (*o.model_matrix)[i4] += d;
        changed |= (*o.model_matrix)[i4] != old4;
      }
      return changed;
    }
    case ANIM_TYPE_MAT_DZ:
      // Only a model matrix has a z translation, so without one nothing moves.
      if (!o.model_matrix) return false;
      (*o.model_matrix)[11] += d;
      (*o.model_matrix)[15] = 1.0f;
      log_model_step(a, o, ctx, "MAT_DZ");
      return true;
    case ANIM_TYPE_MAT_RX:
    case ANIM_TYPE_MAT_RY:
    case ANIM_TYPE_MAT_RZ: {
      const auto [c, s] = cos_sin_degrees(d);
      // Only MAT_RZ also rotates the 2D matrix, so RX and RY report no change when the object has
      // no model matrix.
      if (type == ANIM_TYPE_MAT_RZ) m3 = _mat3_mul(m3, Mat3{c, -s, 0, s, c, 0, 0, 0, 1});
      if (!o.model_matrix) return type == ANIM_TYPE_MAT_RZ;
      if (type == ANIM_TYPE_MAT_RX)
        rotate_model(*o.model_matrix, Mat4{c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1});
      else if (type == ANIM_TYPE_MAT_RY)
        rotate_model(*o.model_matrix, Mat4{1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1});
      else
        rotate_model(*o.model_matrix, Mat4{c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
      log_model_step(a, o, ctx,
                     type == ANIM_TYPE_MAT_RX ? "MAT_RX" : (type == ANIM_TYPE_MAT_RY ? "MAT_RY" : "MAT_RZ"));
      return true;
    }
    default:
      return false;
  }
}

bool gradient_step(Animator& a, DrawObject& o, const AnimTickContext& ctx) {
  const int type = a.animator_type;
  if (!o.grad) {
    // The missing-gradient warning applies to GRAD_ANGLE only and repeats at most once every 240
    // frames.
    if (type == ANIM_TYPE_GRAD_ANGLE && ctx.log_cmds && every(ctx, 240))
      dlogf("⚠️ ANIMATOR {}: GRAD_ANGLE but obj {} has NO gradient set!", a.animator_id, a.object_id);
    return false;
  }
  Gradient& g = *o.grad;
  if (type == ANIM_TYPE_GRAD_ANGLE) {
    const float old = g.angle;
    // The angle wraps into 0..360 and ignores the limit and the repeat flags: 350 plus 20 gives
    // 10, and 5 minus 10 gives -5, which becomes 355.
    float next = std::fmod(old + a.delta * static_cast<float>(a.direction), 360.0f);
    if (next < 0.0f) next += 360.0f;
    if (next >= 360.0f) next = 0.0f;  // a tiny negative remainder rounds up to 360
    g.angle = next;
    if (ctx.log_step && every(ctx, 60))
      dlogf("⚡ GRAD_ANGLE {}: obj={} {:.1f}° → {:.1f}° (Δ={:.2f}° dir={} skip={})", a.animator_id, a.object_id, old,
            next, a.delta, a.direction, a.skip);
    return next != old;
  }
  if (type == ANIM_TYPE_GRAD_SIZE) return logged_size_step(a, g.size, "GRAD_SIZE", ctx);
  static constexpr int kShift[] = {24, 16, 8, 0};
  static constexpr const char* kName[] = {"GRAD_ALPHA", "GRAD_RED", "GRAD_GREEN", "GRAD_BLUE"};
  // Types 28..31 index both tables, from alpha at bits 24..31 to blue at bits 0..7 of color2.
  const int i = type - ANIM_TYPE_GRAD_ALPHA;
  int old = 0, next = 0;
  const bool changed = channel_step(a, g.color2, kShift[i], &old, &next);
  if (ctx.log_cmds && every(ctx, 60))
    dlogf("ANIMATOR {}: {} obj={} {} -> {} (delta={:.4f}, dir={})", a.animator_id, kName[i], a.object_id, old, next,
          a.delta, a.direction);
  return changed;
}

}  // namespace

float Scene::_scalar_step(Animator& a, float current, bool allow_negative) {
  // Gives the same step rule under the Scene name.
  return scalar_step(a, current, allow_negative);
}

// Returns whether the object changed on this tick. W, H, RX, RY, SCALE_FONT and PEN_SIZE are kept
// non-negative, while X, Y, A0 and A1 may go below zero; exceptions thrown while rounding pass on
// to the caller.
bool animator_act(Animator& a, DrawObject& o, const AnimTickContext& ctx) {
  switch (a.animator_type) {
    case ANIM_TYPE_X: return value_step(a, o.x, true);
    case ANIM_TYPE_Y: return value_step(a, o.y, true);
    case ANIM_TYPE_W: return value_step(a, o.w, false);
    case ANIM_TYPE_H: return value_step(a, o.h, false);
    case ANIM_TYPE_ALPHA: return channel_step(a, o.color, 24);
    case ANIM_TYPE_R: return channel_step(a, o.color, 16);
    case ANIM_TYPE_G: return channel_step(a, o.color, 8);
    case ANIM_TYPE_B: return channel_step(a, o.color, 0);
    case ANIM_TYPE_RX: return value_step(a, o.rx, false);
    case ANIM_TYPE_RY: return value_step(a, o.ry, false);
    case ANIM_TYPE_A0: return value_step(a, o.a0, true);
    case ANIM_TYPE_A1: return value_step(a, o.a1, true);
    case ANIM_TYPE_SCALE_FONT: return value_step(a, o.text_scale, false);
    case ANIM_TYPE_SPRITE: return sprite_step(a, o, ctx);
    case ANIM_TYPE_PEN_SIZE: return logged_size_step(a, o.pen_size, "PEN_SIZE", ctx);
    default:
      // Types 15..27 go to matrix_step, and types 28..33 go to gradient_step.
      if (a.animator_type >= ANIM_TYPE_MAT_SCALE && a.animator_type <= ANIM_TYPE_WORLD_VEC_DZ)
        return matrix_step(a, o, ctx);
      if (a.animator_type >= ANIM_TYPE_GRAD_ALPHA && a.animator_type <= ANIM_TYPE_GRAD_ANGLE)
        return gradient_step(a, o, ctx);
      return false;  // unknown codes tick but change nothing
  }
}

}  // namespace neskws
