#pragma once
// The scene's animation clock: elapsed time turned into ticks of 1/60 s, whoever drives it.
#include "model/scene.h"

namespace neskws {

inline constexpr double ANIM_TICK_S = 1.0 / 60.0;
// At most this many ticks (5 s of animation) are caught up in one call; a longer gap is dropped.
inline constexpr int ANIM_MAX_CATCHUP_TICKS = 300;

// The time a clock driver passes to advance_to_time: while a replay drives the clock
// (playback_mode with a start time), the log time reached at playback_speed; else the wall
// clock. Call with the scene lock held.
double animation_clock_target(const Scene& scene);

}  // namespace neskws
