// The animation clock and the per-tick pass over the animators.
#include "model/scene_clock.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/debug.h"
#include "common/util.h"
#include "model/animator_step.h"

namespace neskws {
namespace {

void log_pass_summary(Scene& scene) {
  const long long frame = scene.frame_count;
  const std::size_t n = scene.animators.size();
  if (frame % 60 == 0) {
    if (n == 0) {
      dlogf("⚠️ ANIMATORS: ZERO active at frame {}", frame);
    } else {
      std::string sample;
      int shown = 0;
      scene.animators.for_each([&](std::uint16_t aid, const Animator& a) {
        if (shown++ >= 3) return;
        sample += fmt::format("{}({}, {}, {})", sample.empty() ? "" : ", ", aid, a.animator_type, a.object_id);
      });
      dlogf("⚡ ANIMATORS: {} active at frame {} | Sample: [{}]", n, frame, sample);
    }
  }
  if (frame % 300 == 0 && n > 1) {
    std::string ids;
    scene.animators.for_each([&](std::uint16_t aid, const Animator&) {
      ids += fmt::format("{}{}", ids.empty() ? "" : ", ", aid);
    });
    dlogf("🔄 FRAME {}: Applying {} animators: [{}]", frame, n, ids);
  }
}

// Steps ran out: a repeating animator reloads and acts again this tick; true if it lives on.
bool reload_steps(Animator& a, DrawObject& obj, bool& changed) {
  if (!(a.flags & (ANIM_FLAG_REPEAT | ANIM_FLAG_REPEAT_BACK))) return false;
  if (a.animator_type >= ANIM_TYPE_SPRITE) {
    a.steps_left = animator_step_count(a.limit);
    if (a.animator_type == ANIM_TYPE_SPRITE && a._sprite_base) {
      a._sprite_frame = 0;
      if (obj.sprite != a._sprite_base) changed = true;
      obj.sprite = a._sprite_base;
    }
  }
  if (a.flags & ANIM_FLAG_REPEAT_BACK) a.direction = -a.direction;
  return true;
}

}  // namespace

bool Scene::advance_to_time(double target_ts, int max_ticks) {
  // A non-finite time would leave virt_time NaN and stop the clock for good.
  if (!std::isfinite(target_ts)) return false;
  if (is_seeking) {
    virt_time = target_ts;
    anim_accumulator = 0.0;
    return false;
  }
  if (virt_time == 0.0) {  // first call since construction or reset: no ticks for the time before
    virt_time = target_ts;
    return false;
  }
  const double dt = target_ts - virt_time;
  if (dt < 0.0) {
    virt_time = target_ts;
    anim_accumulator = 0.0;
    return false;
  }
  virt_time = target_ts;
  anim_accumulator += dt;

  int ticks = 0;
  bool changed = false;
  while (anim_accumulator >= ANIM_TICK_S && ticks < max_ticks) {
    anim_accumulator -= ANIM_TICK_S;
    changed |= apply_animators();
    ++ticks;
  }
  if (ticks > 1 && LOG_ANIMATION_STEP && !is_seeking)
    dlogf("⚡ ADVANCE: caught up {} ticks (dt={:.1f}ms)", ticks, dt * 1000.0);
  if (anim_accumulator >= ANIM_TICK_S) anim_accumulator = 0.0;  // cap hit: drop the rest of the gap
  return changed;
}

bool Scene::apply_animators() {
  ++frame_count;
  const AnimTickContext ctx{frame_count, LOG_CMDS.load(std::memory_order_relaxed),
                            LOG_ANIMATION_STEP.load(std::memory_order_relaxed)};
  if (ctx.log_step && !is_seeking) log_pass_summary(*this);

  bool changed = false;
  std::vector<std::uint16_t> finished;  // erased after the pass; the walk must not erase

  auto step = [&](std::uint16_t aid, Animator& a, DrawObject* target) {
    if (!target) {
      if (ctx.log_cmds)
        dlogf("⚠️ ANIMATOR {}: Auto-removing stale animator (object {} not found)", aid, a.object_id);
      finished.push_back(aid);
      return;
    }
    ++a.tick_counter;
    if (a.skip > 0 && a.tick_counter % (a.skip + 1) != 0) return;
    if (a.steps_left) {
      if (*a.steps_left <= 0) {
        if (!reload_steps(a, *target, changed)) {
          finished.push_back(aid);  // the object keeps its last values
          return;
        }
      } else {
        --*a.steps_left;
      }
    }
    try {
      changed |= animator_act(a, *target, ctx);
    } catch (const std::exception& e) {
      std::fputs(fmt::format("ANIMATOR update error (aid={}, type={}): {}\n", aid, a.animator_type, e.what()).c_str(),
                 stdout);
      std::fflush(stdout);
    }
  };

  // Objects are looked up a batch at a time in a tight loop, where the independent lookups
  // overlap their cache misses; interleaved with the stepping they would wait one by one.
  // Objects are neither added nor removed during the tick, so the pointers stay valid.
  constexpr std::size_t kBatch = 64;
  std::array<std::pair<std::uint16_t, Animator*>, kBatch> batch;
  std::array<DrawObject*, kBatch> targets;
  std::size_t queued = 0;
  auto flush = [&] {
    for (std::size_t i = 0; i < queued; ++i) {
      const std::uint16_t id = batch[i].second->object_id;
      // Animators of one object tend to sit together (X and Y started by one command).
      if (i > 0 && id == batch[i - 1].second->object_id) {
        targets[i] = targets[i - 1];
        continue;
      }
      const auto it = objects.find(id);
      targets[i] = it == objects.end() ? nullptr : &it->second;
    }
    for (std::size_t i = 0; i < queued; ++i) step(batch[i].first, *batch[i].second, targets[i]);
    queued = 0;
  };
  animators.for_each([&](std::uint16_t aid, Animator& a) {
    batch[queued++] = {aid, &a};
    if (queued == kBatch) flush();
  });
  flush();
  for (std::uint16_t aid : finished) animators.erase(aid);
  return changed;
}

double animation_clock_target(const Scene& scene) {
  if (scene.playback_mode && scene.playback_start_wall_ts > 0.0)
    return scene.playback_start_log_ts + (monotonic_time() - scene.playback_start_wall_ts) * scene.playback_speed;
  return wall_time();
}

}  // namespace neskws
