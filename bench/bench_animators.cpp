// One clock tick over a scene of 10 000 animators, against a plain loop that adds each
// animator's delta to a float, timed in the same run. Goal: ratio at most 10.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "model/animator.h"
#include "model/scene.h"
#include "model/scene_clock.h"

using namespace neskws;

namespace {

// Thread CPU time: other work sharing the machine then hardly skews the ratio.
double cpu_now_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kAnimators = 10'000;
constexpr double T0 = 1'700'000'000.0;

// One object per animator with a mix of the common types; none ever ends during the run.
void fill_scene(Scene& scene, bool mixed) {
  static constexpr int kTypes[] = {ANIM_TYPE_X,      ANIM_TYPE_Y,      ANIM_TYPE_ALPHA, ANIM_TYPE_W,
                                   ANIM_TYPE_MAT_DX, ANIM_TYPE_MAT_RZ, ANIM_TYPE_GRAD_ANGLE, ANIM_TYPE_PEN_SIZE};
  for (int i = 0; i < kAnimators; ++i) {
    const auto id = static_cast<std::uint16_t>(i + 1);
    DrawObject& o = scene.ensure_obj(id);
    o.w = 100;
    o.grad = Gradient{4, 0x80FFFFFF, 0, 0};
    const int type = mixed ? kTypes[i % 8] : ANIM_TYPE_X;
    const float limit = type == ANIM_TYPE_ALPHA ? 0.0f : 1e9f;
    scene.animators.insert_or_assign(
        id, make_animator(id, id, static_cast<std::uint8_t>(type), ANIM_FLAG_REPEAT_BACK, 0,
                          type == ANIM_TYPE_ALPHA ? -1.0f : 0.5f, limit, 0));
  }
}

void run(benchmark::State& state, bool mixed) {
  Scene scene;
  fill_scene(scene, mixed);
  std::vector<float> plain(kAnimators, 0.0f);
  // Start half a tick in so that every one-tick step of the clock applies exactly one tick.
  long long k = 0;
  scene.advance_to_time(T0);
  scene.advance_to_time(T0 + 0.5 * ANIM_TICK_S);

  double base = 0.0, tick = 0.0;
  for (auto _ : state) {
    const double t0 = cpu_now_s();
    std::size_t i = 0;
    scene.animators.for_each([&](std::uint16_t, const Animator& a) { plain[i++] += a.delta; });
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
    const double t1 = cpu_now_s();
    ++k;
    benchmark::DoNotOptimize(scene.advance_to_time(T0 + (k + 0.5) * ANIM_TICK_S));
    const double t2 = cpu_now_s();
    base += t1 - t0;
    tick += t2 - t1;
  }
  if (scene.frame_count != k) state.SkipWithError("clock did not apply one tick per step");
  state.counters["ratio_vs_plain_loop"] = tick / base;
  state.counters["tick_us"] = tick * 1e6 / static_cast<double>(k);
  state.counters["plain_us"] = base * 1e6 / static_cast<double>(k);
}

void BM_AdvanceOneTick_ValueAnimators(benchmark::State& state) { run(state, false); }
void BM_AdvanceOneTick_MixedTypes(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_AdvanceOneTick_ValueAnimators)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdvanceOneTick_MixedTypes)->Unit(benchmark::kMicrosecond);
