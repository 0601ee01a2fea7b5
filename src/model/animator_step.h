#pragma once
// What one acting tick of an animator does to its object, type by type.
#include "model/animator.h"
#include "model/draw_object.h"

namespace neskws {

// Read once per tick so that the per-animator loop does not touch the atomics.
struct AnimTickContext {
  long long frame = 0;      // the scene's frame_count for this tick
  bool log_cmds = false;    // LOG_CMDS
  bool log_step = false;    // LOG_ANIMATION_STEP
};

// Applies one acting tick of `a` to `obj`; true if the object changed. Throws when a value
// cannot be turned into an integer (NaN, infinity, out of range); the caller reports it.
bool animator_act(Animator& a, DrawObject& obj, const AnimTickContext& ctx);

}  // namespace neskws
