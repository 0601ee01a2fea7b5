/*
 * Builds animator records and derives how many steps a counted animator runs.
 */
#include "model/animator.h"

#include <cmath>
#include <limits>

#include "common/util.h"

namespace neskws {

std::optional<long long> animator_step_count(float limit) {
  // The negated comparison also catches NaN, because every comparison with NaN is false.
  if (!(limit > 0.0f)) return std::nullopt;
  constexpr double kMax = static_cast<double>(std::numeric_limits<long long>::max());
  const double t = std::trunc(static_cast<double>(limit));
  // kMax rounds up to 2^63 as a double, so this test catches infinity and every value too large
  // for long long. Example: 3.7 gives 3 steps, and 0.5 gives 0 steps, which is a value, not an
  // empty result.
  return t >= kMax ? std::numeric_limits<long long>::max() : static_cast<long long>(t);
}

Animator make_animator(std::uint16_t object_id, std::uint16_t animator_id, std::uint8_t animator_type,
                       std::uint8_t flags, std::uint8_t skip, float delta, float limit,
                       long long packet_index) {
  Animator a;
  a.object_id = object_id;
  a.animator_id = animator_id;
  a.animator_type = animator_type;
  a.flags = flags & 0x0F;
  a.skip = skip & 0x0F;
  a.delta = delta;
  a.limit = limit;
  // Only types 14..27 get a step count; all other types leave steps_left empty.
  if (anim_type_has_steps(animator_type)) a.steps_left = animator_step_count(limit);
  a.created_at = wall_time();
  a.packet_index = packet_index;
  return a;
}

}  // namespace neskws
