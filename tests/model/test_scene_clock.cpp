#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/debug.h"
#include "common/util.h"
#include "model/scene_clock.h"

using namespace neskws;

namespace {
constexpr double T0 = 1'700'000'000.0;  // wall-clock seconds, as the drivers pass them
constexpr float kInf = std::numeric_limits<float>::infinity();

// A scene with one X animator of delta 1, so x counts the ticks that acted.
struct Clocked {
  Scene scene;
  Clocked() {
    scene.ensure_obj(1);
    scene.animators.insert_or_assign(1, make_animator(1, 1, ANIM_TYPE_X, 0, 0, 1.0f, kInf, 0));
  }
  float x() const { return scene.objects.at(1).x; }
};
}  // namespace

TEST(SceneClock, FirstCallStartsTheClockThenTicksAccumulate) {
  Clocked c;
  EXPECT_FALSE(c.scene.advance_to_time(T0));
  EXPECT_EQ(c.scene.frame_count, 0);
  EXPECT_TRUE(c.scene.advance_to_time(T0 + 0.11));
  EXPECT_EQ(c.scene.frame_count, 6);
  EXPECT_EQ(c.x(), 6);
  EXPECT_NEAR(c.scene.anim_accumulator, 0.11 - 6 * ANIM_TICK_S, 1e-6);
  // The kept remainder counts towards the next tick.
  EXPECT_TRUE(c.scene.advance_to_time(T0 + 0.11 + 0.007));
  EXPECT_EQ(c.scene.frame_count, 7);
}

TEST(SceneClock, LongPauseCatchesUpAtMostFiveSeconds) {
  Clocked c;
  c.scene.advance_to_time(T0);
  c.scene.advance_to_time(T0 + 10.0);
  EXPECT_EQ(c.scene.frame_count, ANIM_MAX_CATCHUP_TICKS);
  EXPECT_EQ(c.scene.anim_accumulator, 0.0);
  // The dropped part of the gap is not owed later.
  c.scene.advance_to_time(T0 + 10.0 + 0.5 * ANIM_TICK_S);
  EXPECT_EQ(c.scene.frame_count, ANIM_MAX_CATCHUP_TICKS);
  // A smaller cap given by the caller.
  c.scene.advance_to_time(T0 + 11.0, 4);
  EXPECT_EQ(c.scene.frame_count, ANIM_MAX_CATCHUP_TICKS + 4);
  EXPECT_EQ(c.scene.anim_accumulator, 0.0);
}

TEST(SceneClock, TimeGoingBackwardsAppliesNothing) {
  Clocked c;
  c.scene.advance_to_time(T0);
  c.scene.advance_to_time(T0 + 0.025);
  ASSERT_GT(c.scene.anim_accumulator, 0.0);
  EXPECT_FALSE(c.scene.advance_to_time(T0 + 0.01));
  EXPECT_EQ(c.scene.frame_count, 1);
  EXPECT_EQ(c.scene.anim_accumulator, 0.0);
  EXPECT_EQ(c.scene.virt_time, T0 + 0.01);
}

TEST(SceneClock, SeveralDriversDoNotSpeedAnimationUp) {
  // A 60 Hz, a 30 Hz and a 45 ms driver all pass the same clock for ten seconds; together they
  // apply what one driver would: 60 ticks per second.
  std::vector<double> times;
  for (int i = 0; i <= 600; ++i) times.push_back(T0 + i / 60.0);
  for (int i = 0; i <= 300; ++i) times.push_back(T0 + i / 30.0);
  for (int i = 0; i * 0.045 <= 10.0; ++i) times.push_back(T0 + i * 0.045);
  std::sort(times.begin(), times.end());
  times.push_back(T0 + 10.0);  // the last driver turn, repeated at the same time

  Clocked many, one;
  for (double t : times) many.scene.advance_to_time(t);
  for (int i = 0; i <= 600; ++i) one.scene.advance_to_time(T0 + i / 60.0);
  one.scene.advance_to_time(T0 + 10.0);
  EXPECT_NEAR(many.scene.frame_count, 600, 1);
  EXPECT_NEAR(many.scene.frame_count, one.scene.frame_count, 1);
  EXPECT_EQ(many.x(), static_cast<float>(many.scene.frame_count));
}

TEST(SceneClock, SeekingAndResetRestartTheClock) {
  Clocked c;
  c.scene.advance_to_time(T0);
  c.scene.is_seeking = true;
  EXPECT_FALSE(c.scene.advance_to_time(T0 + 3.0));
  EXPECT_EQ(c.scene.frame_count, 0);
  EXPECT_EQ(c.scene.virt_time, T0 + 3.0);
  c.scene.is_seeking = false;
  c.scene.advance_to_time(T0 + 3.0 + 2 * ANIM_TICK_S + 1e-6);
  EXPECT_EQ(c.scene.frame_count, 2);

  c.scene.reset();
  EXPECT_EQ(c.scene.virt_time, 0.0);
  EXPECT_FALSE(c.scene.advance_to_time(T0 + 100.0));  // first call after a reset: no ticks
  EXPECT_EQ(c.scene.frame_count, 0);
}

TEST(SceneClock, ReportsChangeOnlyWhenATickChangedSomething) {
  Scene s;
  s.ensure_obj(1);
  s.advance_to_time(T0);
  EXPECT_FALSE(s.advance_to_time(T0 + 0.5));  // ticks, but no animators
  EXPECT_EQ(s.frame_count, 30);
  s.animators.insert_or_assign(1, make_animator(1, 1, ANIM_TYPE_X, 0, 0, 1.0f, 1.0f, 0));
  EXPECT_TRUE(s.advance_to_time(T0 + 0.6));
  EXPECT_FALSE(s.advance_to_time(T0 + 0.7));  // held at its limit
}

TEST(SceneClock, NonFiniteTimeLeavesTheClockRunning) {
  Clocked c;
  c.scene.advance_to_time(T0);
  EXPECT_FALSE(c.scene.advance_to_time(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(c.scene.advance_to_time(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(c.scene.virt_time, T0);
  c.scene.advance_to_time(T0 + 0.055);
  EXPECT_EQ(c.scene.frame_count, 3);
}

TEST(SceneClock, PlaybackTargetFollowsTheLogTime) {
  Scene s;
  const double wall = wall_time();
  EXPECT_NEAR(animation_clock_target(s), wall, 5.0);
  s.playback_mode = true;
  EXPECT_NEAR(animation_clock_target(s), wall, 5.0);  // no start time yet: still the wall clock
  s.playback_start_log_ts = 1000.0;
  s.playback_start_wall_ts = monotonic_time() - 2.0;
  s.playback_speed = 4.0;
  const double t = animation_clock_target(s);
  EXPECT_GE(t, 1008.0);
  EXPECT_LT(t, 1100.0);
}

TEST(SceneClock, StepLogsWhenSwitchedOn) {
  Clocked c;
  LOG_ANIMATION_STEP = true;
  std::vector<std::string> lines;
  const auto sub = subscribe_logs([&](const std::string& line) { lines.push_back(line); });
  c.scene.advance_to_time(T0);
  c.scene.advance_to_time(T0 + 1.0 + 1e-6);
  unsubscribe_logs(sub);
  LOG_ANIMATION_STEP = false;
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("⚡ ANIMATORS: 1 active at frame 60 | Sample: [(1, 1, 1)]"));
  EXPECT_TRUE(has("⚡ ADVANCE: caught up 60 ticks (dt=1000.0ms)"));
}
