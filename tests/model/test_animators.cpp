/*
 * Drives the animator engine through a small rig: Rig creates a Scene holding one object with id
 * 10, add stores animators built by make_animator, and run calls apply_animators once per tick and
 * records one field of the object after each call. The tests cover how values step, clamp, bounce
 * or repeat toward a limit, and how skip counts, colour channels, sprite frames, matrices and
 * gradients change. They also check when animators are removed, the order they act in, error
 * reporting, whether a tick reports a change, and the log lines written when LOG_CMDS is on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/debug.h"
#include "common/util.h"
#include "model/animator.h"
#include "model/projection.h"
#include "model/scene.h"

using namespace neskws;

namespace {
// A limit that is never reached; for MAT_DY it gives the largest long long as the step count.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Id of the only object each Rig creates; animators target it unless told otherwise.
constexpr std::uint16_t kObj = 10;

// obj is bound once to the object made by ensure_obj, so tests can set its fields directly before
// adding animators.
struct Rig {
  Scene scene;
  DrawObject& obj;
  Rig() : obj(scene.ensure_obj(kObj)) {}

  // insert_or_assign keyed by animator id means adding an id again replaces that animator. Type,
  // flags and skip are narrowed to one byte each, and the final 0 is the packet index.
  Animator& add(std::uint16_t aid, int type, float delta, float limit, int flags = 0, int skip = 0,
                std::uint16_t object_id = kObj) {
    return scene.animators.insert_or_assign(
        aid, make_animator(object_id, aid, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(flags),
                           static_cast<std::uint8_t>(skip), delta, limit, 0));
  }

  // Reads the object through objects.at after every tick, so each entry shows the state once that
  // tick's animators have all acted.
  template <typename T>
  std::vector<T> run(int ticks, const std::function<T(const DrawObject&)>& read) {
    std::vector<T> out;
    for (int i = 0; i < ticks; ++i) {
      scene.apply_animators();
      out.push_back(read(scene.objects.at(kObj)));
    }
    return out;
  }
};

using Floats = std::vector<float>;
using Ints = std::vector<int>;
}  // namespace

// Counted types floor a positive limit to whole steps: 3.9 gives 3 and 0.5 gives 0. A zero,
// negative or NaN limit gives no count, and an infinite limit gives the largest long long.
TEST(Animators, MakeAnimatorFollowsSetAnimatorRules) {
  struct Case {
    int type;
    float limit;
    std::optional<long long> steps;
  } cases[] = {
      {ANIM_TYPE_X, 10.0f, std::nullopt},  // value animators have no step count
      {ANIM_TYPE_SPRITE, 3.9f, 3},         {ANIM_TYPE_MAT_RZ, 12.0f, 12},
      {ANIM_TYPE_WORLD_VEC_DZ, 0.5f, 0},   {ANIM_TYPE_MAT_DX, 0.0f, std::nullopt},
      {ANIM_TYPE_MAT_DX, -4.0f, std::nullopt}, {ANIM_TYPE_GRAD_ALPHA, 5.0f, std::nullopt},
      {ANIM_TYPE_MAT_DY, kInf, std::numeric_limits<long long>::max()},
      {ANIM_TYPE_MAT_DY, std::numeric_limits<float>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    const Animator a = make_animator(1, 2, static_cast<std::uint8_t>(c.type), 0, 0, 1.0f, c.limit, 0);
    EXPECT_EQ(a.steps_left, c.steps) << "type " << c.type << " limit " << c.limit;
  }
  // Only the low bits of flags and skip are kept: 0xF6 becomes 0x06 and 0x13 becomes 0x03.
  // created_at comes from wall_time, so it cannot be earlier than before.
  const double before = wall_time();
  const Animator a = make_animator(7, 9, ANIM_TYPE_Y, 0xF6, 0x13, -1.5f, 4.0f, 42);
  EXPECT_EQ(a.object_id, 7);
  EXPECT_EQ(a.animator_id, 9);
  EXPECT_EQ(a.flags, 0x06);
  EXPECT_EQ(a.skip, 0x03);
  EXPECT_EQ(a.packet_index, 42);
  EXPECT_GE(a.created_at, before);
  EXPECT_EQ(a.direction, 1);
  EXPECT_FALSE(a.base_value);
}

// With REPEAT, 0 stepping by 2 would land on 10 at the fifth tick, but jumps back to the starting
// value 0 instead. With REPEAT_BACK, 10 is shown and the direction flips, so the value runs down
// to 0 and then climbs again. An overshoot of 8 + 4 = 12 is clamped to 10.
TEST(Animators, ValueStepThroughLimitWithEachFlag) {
  struct Case {
    const char* what;
    float start, delta, limit;
    int flags;
    Floats want;
  } cases[] = {
      {"no flags holds the limit", 0, 2, 10, 0, {2, 4, 6, 8, 10, 10, 10}},
      {"repeat jumps back to the base", 0, 2, 10, ANIM_FLAG_REPEAT, {2, 4, 6, 8, 0, 2, 4}},
      {"repeat back bounces", 0, 2, 10, ANIM_FLAG_REPEAT_BACK, {2, 4, 6, 8, 10, 8, 6, 4, 2, 0, 2, 4}},
      {"negative delta counts down", 10, -3, 1, 0, {7, 4, 1, 1}},
      {"negative delta bounces", 10, -3, 1, ANIM_FLAG_REPEAT_BACK, {7, 4, 1, 4, 7, 10, 7}},
      {"overshoot lands on the limit", 0, 4, 10, 0, {4, 8, 10}},
      {"infinite limit never ends", 0, 5, kInf, ANIM_FLAG_REPEAT, {5, 10, 15, 20}},
      {"both flags: repeat back wins", 0, 5, 10, ANIM_FLAG_REPEAT | ANIM_FLAG_REPEAT_BACK, {5, 10, 5, 0, 5}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.obj.x = c.start;
    r.add(1, ANIM_TYPE_X, c.delta, c.limit, c.flags);
    EXPECT_EQ(r.run<float>(static_cast<int>(c.want.size()), [](const DrawObject& o) { return o.x; }), c.want)
        << c.what;
  }
}

// Starting at 3 with delta -2 gives 1, then -1, which is clamped to 0 even though the limit is
// -10; A0 instead runs -2, -4 and stops at its limit of -5.
TEST(Animators, NonNegativeFieldsStopAtZero) {
  using Field = float DrawObject::*;
  struct Case {
    int type;
    Field field;
  } cases[] = {{ANIM_TYPE_W, &DrawObject::w},        {ANIM_TYPE_H, &DrawObject::h},
               {ANIM_TYPE_RX, &DrawObject::rx},      {ANIM_TYPE_RY, &DrawObject::ry},
               {ANIM_TYPE_SCALE_FONT, &DrawObject::text_scale}, {ANIM_TYPE_PEN_SIZE, &DrawObject::pen_size}};
  for (const auto& c : cases) {
    Rig r;
    r.obj.*c.field = 3;
    r.add(1, c.type, -2, -10);
    const Field f = c.field;
    EXPECT_EQ(r.run<float>(3, [f](const DrawObject& o) { return o.*f; }), (Floats{1, 0, 0})) << c.type;
  }
  Rig r;  // A0 may go negative
  r.add(1, ANIM_TYPE_A0, -2, -5);
  EXPECT_EQ(r.run<float>(3, [](const DrawObject& o) { return o.a0; }), (Floats{-2, -4, -5}));
}

// Skip 2 moves y only on ticks 3, 6 and 9, but tick_counter still counts all nine ticks.
TEST(Animators, SkipActsOnEverySkipPlusOnethTick) {
  Rig r;
  r.add(1, ANIM_TYPE_Y, 1, kInf, 0, 2);
  EXPECT_EQ(r.run<float>(9, [](const DrawObject& o) { return o.y; }), (Floats{0, 0, 1, 1, 1, 2, 2, 2, 3}));
  EXPECT_EQ(r.scene.animators.find(1)->tick_counter, 9);
}

// Each step adds delta to the stored byte and rounds half to even. R goes 0 + 2.5 = 2.5 to 2, then
// 4.5 to 4, then 6.5 to 6. Alpha at 128 - 0.4 = 127.6 rounds back to 128, so it never moves. G at
// 240 + 20 = 260 stops at 255, even though the limit is 300.
TEST(Animators, ChannelStepRoundsHalfToEvenAndKeepsOtherChannels) {
  struct Case {
    int type;
    std::uint32_t color;
    float delta, limit;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {ANIM_TYPE_ALPHA, 0x80112233, -0.4f, 0, {0x80112233, 0x80112233}},  // |delta| < 0.5 never moves
      {ANIM_TYPE_R, 0x80002233, 2.5f, 255, {0x80022233, 0x80042233, 0x80062233}},  // 2.5 -> 2, 4.5 -> 4
      {ANIM_TYPE_G, 0x8011F033, 20, 300, {0x8011FF33, 0x8011FF33}},  // clamped to 255
      {ANIM_TYPE_B, 0x80112210, -10, 0, {0x80112206, 0x80112200, 0x80112200}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.obj.color = c.color;
    r.add(1, c.type, c.delta, c.limit);
    EXPECT_EQ(r.run<std::uint32_t>(static_cast<int>(c.want.size()), [](const DrawObject& o) { return o.color; }),
              c.want)
        << c.type;
  }
}

// The sprite is {10, 5, 16, 8}; frame n moves only element 0, to 10 + 16n, so frames 1 to 3 give
// 26, 42 and 58, and elements 1 and 2 stay as they were.
TEST(Animators, SpriteFramesRepeatOrExpire) {
  auto rig = [](Rig& r, int flags) {
    r.obj.texture_slot = 3;
    r.obj.sprite = std::array<int, 4>{10, 5, 16, 8};
    r.add(1, ANIM_TYPE_SPRITE, 1, 3, flags);
  };
  auto sx = [](const DrawObject& o) { return (*o.sprite)[0]; };
  {
    Rig r;
    rig(r, ANIM_FLAG_REPEAT);
    EXPECT_EQ(r.run<int>(6, sx), (Ints{26, 42, 58, 26, 42, 58}));  // frames 1 2 3 1 2 3
    EXPECT_EQ((*r.obj.sprite)[1], 5);
    EXPECT_EQ((*r.obj.sprite)[2], 16);
  }
  {
    Rig r;
    rig(r, 0);
    EXPECT_EQ(r.run<int>(3, sx), (Ints{26, 42, 58}));
    EXPECT_TRUE(r.scene.animators.contains(1));
    EXPECT_EQ(r.run<int>(2, sx), (Ints{58, 58}));  // deleted on the fourth tick, frame 3 stays
    EXPECT_FALSE(r.scene.animators.contains(1));
  }
  {
    // Without a texture the step count still runs out: after four ticks the animator is gone, and
    // sx is still 10.
    Rig r;  // no texture: steps are still counted, nothing moves
    rig(r, 0);
    r.obj.texture_slot = SLOT_INVALID;
    EXPECT_EQ(r.run<int>(4, sx), (Ints{10, 10, 10, 10}));
    EXPECT_FALSE(r.scene.animators.contains(1));
  }
}

// These types count down their two steps without changing anything: each tick reports no change,
// the animator is deleted on the third tick, and no 2D matrix is created.
TEST(Animators, CountedTypesWithoutEffectExpire) {
  for (int type : {ANIM_TYPE_MAT_SZ, ANIM_TYPE_WORLD_VEC_DX, ANIM_TYPE_WORLD_VEC_DY, ANIM_TYPE_WORLD_VEC_DZ}) {
    Rig r;
    r.add(1, type, 1, 2);
    EXPECT_FALSE(r.scene.apply_animators());
    EXPECT_FALSE(r.scene.apply_animators());
    EXPECT_TRUE(r.scene.animators.contains(1));
    r.scene.apply_animators();
    EXPECT_FALSE(r.scene.animators.contains(1)) << type;
    EXPECT_FALSE(r.obj.mat3x3);
  }
}

// After two ticks, DX 2 and DY -1 give a translation of (4, -2), written both to the 2D matrix and
// to model-matrix elements 3 and 7. DZ adds 0.25 twice to element 11, which ends at 0.5, and
// element 15 ends at 1 although it started at 0.5.
TEST(Animators, MatrixTranslateAndDepth) {
  Rig r;
  Mat4 model = VhudProjection::identity44();
  model[15] = 0.5f;
  r.obj.model_matrix = model;
  r.add(1, ANIM_TYPE_MAT_DX, 2, 10);
  r.add(2, ANIM_TYPE_MAT_DY, -1, 10);
  r.add(3, ANIM_TYPE_MAT_DZ, 0.25f, 10);
  EXPECT_TRUE(r.scene.apply_animators());
  r.scene.apply_animators();
  const Mat3& m3 = *r.obj.mat3x3;
  EXPECT_EQ(m3, (Mat3{1, 0, 4, 0, 1, -2, 0, 0, 1}));
  const Mat4& m4 = *r.obj.model_matrix;
  EXPECT_EQ(m4[3], 4);
  EXPECT_EQ(m4[7], -2);
  EXPECT_EQ(m4[11], 0.5f);
  EXPECT_EQ(m4[15], 1.0f);
}

// Scaling keeps the centre (w/2, h/2) = (5, 10) fixed: factor 2 gives offsets 5 - 2·5 = -5 and 10
// - 2·10 = -10. Delta -2 means factor 0.5, giving 2.5 and 5. Delta 0 leaves the identity but still
// reports a change.
TEST(Animators, MatrixScaleAboutTheCentre) {
  struct Case {
    int type;
    float delta;
    Mat3 want;
  } cases[] = {
      {ANIM_TYPE_MAT_SCALE, 2, {2, 0, -5, 0, 2, -10, 0, 0, 1}},
      {ANIM_TYPE_MAT_SCALE, -2, {0.5f, 0, 2.5f, 0, 0.5f, 5, 0, 0, 1}},  // negative delta shrinks
      {ANIM_TYPE_MAT_SX, 2, {2, 0, -5, 0, 1, 0, 0, 0, 1}},
      {ANIM_TYPE_MAT_SY, 2, {1, 0, 0, 0, 2, -10, 0, 0, 1}},
      {ANIM_TYPE_MAT_SCALE, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.obj.w = 10;
    r.obj.h = 20;
    r.add(1, c.type, c.delta, 5);
    EXPECT_TRUE(r.scene.apply_animators());  // always a change when it acts
    EXPECT_EQ(*r.obj.mat3x3, c.want) << c.type << " " << c.delta;
  }
  // Running back inverts the factor: two steps up and two back return to the identity.
  Rig r;
  r.obj.w = 10;
  r.obj.h = 20;
  // a refers to the stored animator, so setting its direction to -1 makes the next two ticks
  // divide by 2, which undoes the two doublings.
  Animator& a = r.add(1, ANIM_TYPE_MAT_SCALE, 2, 100);
  r.scene.apply_animators();
  r.scene.apply_animators();
  a.direction = -1;
  r.scene.apply_animators();
  r.scene.apply_animators();
  for (int i = 0; i < 9; ++i) EXPECT_NEAR((*r.obj.mat3x3)[i], (Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1})[i], 1e-5f);
}

// Delta is in degrees: each 3D rotation type replaces the upper 3x3 block with its 30 degree
// rotation, and elements 3, 7 and 11 keep the translation (1, 2, -3).
TEST(Animators, MatrixRotationsKeepTheTranslation) {
  Mat4 model = VhudProjection::identity44();
  model[3] = 1, model[7] = 2, model[11] = -3;
  const float c = std::cos(0.5235988f), s = std::sin(0.5235988f);  // 30 degrees
  struct Case {
    int type;
    Mat4 rot;
  } cases[] = {
      {ANIM_TYPE_MAT_RX, {c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1}},
      {ANIM_TYPE_MAT_RY, {1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1}},
      {ANIM_TYPE_MAT_RZ, {c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
  };
  for (const auto& cs : cases) {
    Rig r;
    r.obj.model_matrix = model;
    r.add(1, cs.type, 30, 10);
    EXPECT_TRUE(r.scene.apply_animators());
    const Mat4& m = *r.obj.model_matrix;
    for (int i = 0; i < 16; ++i) {
      float want = cs.rot[i];
      if (i == 3) want = 1;
      if (i == 7) want = 2;
      if (i == 11) want = -3;
      EXPECT_NEAR(m[i], want, 1e-5f) << "type " << cs.type << " element " << i;
    }
  }
  // MAT_RZ also turns the 2D matrix about the local origin; twelve 30 degree steps come back round.
  Rig r;
  r.add(1, ANIM_TYPE_MAT_RZ, 30, 20);
  r.scene.apply_animators();
  EXPECT_NEAR((*r.obj.mat3x3)[1], -s, 1e-5f);
  EXPECT_EQ((*r.obj.mat3x3)[2], 0.0f);
  for (int i = 1; i < 12; ++i) r.scene.apply_animators();
  for (int i = 0; i < 9; ++i) EXPECT_NEAR((*r.obj.mat3x3)[i], (Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1})[i], 1e-4f);
  // Without a model matrix the 3D rotations change nothing (but still create the 2D matrix).
  Rig bare;
  bare.add(1, ANIM_TYPE_MAT_RX, 30, 10);
  EXPECT_FALSE(bare.scene.apply_animators());
  EXPECT_FALSE(bare.obj.model_matrix);
  EXPECT_EQ(bare.obj.mat3x3, (Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

// With no gradient, all three animators report no change and do not create one. Once a gradient
// with size 6 and angle 350 exists, one tick gives angle 370 wrapped to 10 and size 2, and red
// becomes 0x30. The next tick gives angle 30, and size 2 - 4 = -2 is clamped to 0.
TEST(Animators, GradientRulesNeedAGradient) {
  Rig r;
  r.add(1, ANIM_TYPE_GRAD_ANGLE, 20, 0);
  r.add(2, ANIM_TYPE_GRAD_RED, 16, 255);
  r.add(3, ANIM_TYPE_GRAD_SIZE, -4, -100);
  EXPECT_FALSE(r.scene.apply_animators());
  EXPECT_FALSE(r.obj.grad);
  r.obj.grad = Gradient{6, 0x10203040, 0, 350};
  EXPECT_TRUE(r.scene.apply_animators());
  EXPECT_FLOAT_EQ(r.obj.grad->angle, 10);
  EXPECT_EQ(r.obj.grad->color2, 0x10303040u);
  EXPECT_EQ(r.obj.grad->size, 2);
  r.scene.apply_animators();
  EXPECT_FLOAT_EQ(r.obj.grad->angle, 30);
  EXPECT_EQ(r.obj.grad->size, 0);

  // 10 - 20 = -10 wraps to 350.
  Rig back;  // turning backwards wraps into 0 <= angle < 360
  back.obj.grad = Gradient{0, 0, 0, 10};
  back.add(1, ANIM_TYPE_GRAD_ANGLE, -20, 0);
  back.scene.apply_animators();
  EXPECT_FLOAT_EQ(back.obj.grad->angle, 350);
}

// The animator aimed at the missing object 999 is dropped on the first tick. The counted MAT_DX
// with limit 1 goes on the second, and all the rest go once the object itself is removed.
TEST(Animators, StaleAndExpiredAnimatorsAreRemoved) {
  Rig r;
  r.add(1, ANIM_TYPE_X, 1, kInf, 0, 0, 999);  // no such object
  r.add(2, ANIM_TYPE_X, 1, kInf);
  r.add(3, ANIM_TYPE_MAT_DX, 1, 1);
  r.scene.apply_animators();
  EXPECT_EQ(r.scene.animators.keys(), (std::vector<std::uint16_t>{2, 3}));
  r.scene.apply_animators();
  EXPECT_EQ(r.scene.animators.keys(), (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(r.obj.x, 2);
  r.scene.remove(kObj);
  r.scene.apply_animators();
  EXPECT_TRUE(r.scene.animators.empty());
}

// Whichever W animator was added first acts first. Shrinking first gives 0 - 5 clamped to 0, then
// + 3 = 3; growing first gives 3 - 5 clamped to 0.
TEST(Animators, AnimatorsOnOneFieldActInCreationOrder) {
  // W never goes below 0, so the order of a shrink and a grow shows in the result.
  auto run = [](bool shrink_first) {
    Rig r;
    if (shrink_first) r.add(9, ANIM_TYPE_W, -5, -kInf);
    r.add(4, ANIM_TYPE_W, 3, kInf);
    if (!shrink_first) r.add(9, ANIM_TYPE_W, -5, -kInf);
    r.scene.apply_animators();
    return r.obj.w;
  };
  EXPECT_EQ(run(true), 3);
  EXPECT_EQ(run(false), 0);
  // Replacing an animator keeps its place in the order.
  Rig r;
  r.add(7, ANIM_TYPE_W, -5, -kInf);
  r.add(3, ANIM_TYPE_W, 3, kInf);
  r.add(7, ANIM_TYPE_W, -6, -kInf);
  r.scene.apply_animators();
  EXPECT_EQ(r.obj.w, 3);
}

// The NaN delta makes the sprite animator fail. The error is printed to stdout, the failed
// animator is kept, and the x animator added after it still moves, so the tick reports a change.
TEST(Animators, FailingAnimatorIsReportedAndOthersStillAct) {
  Rig r;
  r.obj.texture_slot = 1;
  r.obj.sprite = std::array<int, 4>{0, 0, 8, 8};
  r.add(4, ANIM_TYPE_SPRITE, std::numeric_limits<float>::quiet_NaN(), 3);
  r.add(5, ANIM_TYPE_X, 1, kInf);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(r.scene.apply_animators());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ANIMATOR update error (aid=4, type=14): "), std::string::npos) << out;
  EXPECT_EQ(r.obj.x, 1);
  EXPECT_TRUE(r.scene.animators.contains(4));
}

// 0 + 5 reaches the limit 5 on the first tick; after that, holding at the limit counts as no
// change. Animators with nothing to act on, including an unknown type, report no change either,
// and the unknown one is kept.
TEST(Animators, ChangeIsReportedOnlyWhenAValueMoves) {
  Rig r;
  r.add(1, ANIM_TYPE_X, 5, 5);
  EXPECT_TRUE(r.scene.apply_animators());
  EXPECT_FALSE(r.scene.apply_animators());  // held at the limit
  r.add(2, ANIM_TYPE_GRAD_ANGLE, 10, 0);  // no gradient
  r.add(3, ANIM_TYPE_MAT_DZ, 1, 10);      // no model matrix
  r.add(4, 99, 1, 10);                    // unknown type
  EXPECT_FALSE(r.scene.apply_animators());
  EXPECT_TRUE(r.scene.animators.contains(4));
}

// The gradient starts with size 10 and the sprite frame is 4 wide. After 60 ticks that gives alpha
// 60, size 10 + 60·0.5 = 40, pen size 16 and sx 60·4 = 240. The MAT_DZ line expected has z =
// 20·0.5 = 10 with 80 of its 100 steps left, which is written on tick 20.
TEST(Animators, DiagnosticLinesWhenSwitchedOn) {
  Rig r;
  r.obj.grad = Gradient{10, 0x00000000, 0, 0};
  r.obj.texture_slot = 2;
  r.obj.sprite = std::array<int, 4>{0, 0, 4, 4};
  r.obj.model_matrix = VhudProjection::identity44();
  r.add(1, ANIM_TYPE_GRAD_ALPHA, 1, 255);
  r.add(2, ANIM_TYPE_GRAD_SIZE, 0.5f, 1000);
  r.add(3, ANIM_TYPE_PEN_SIZE, 0.25f, 1000);
  r.add(4, ANIM_TYPE_SPRITE, 1, 100);
  r.add(5, ANIM_TYPE_MAT_DZ, 0.5f, 100);
  r.add(9, ANIM_TYPE_X, 1, 10, 0, 0, 999);
  std::vector<std::string> lines;
  // These lines are written only while LOG_CMDS is on, and the subscription collects every one of
  // them so they can be searched afterwards.
  LOG_CMDS = true;
  const auto sub = subscribe_logs([&](const std::string& line) { lines.push_back(line); });
  for (int i = 0; i < 60; ++i) r.scene.apply_animators();
  unsubscribe_logs(sub);
  LOG_CMDS = false;
  for (const char* want : {
           "⚠️ ANIMATOR 9: Auto-removing stale animator (object 999 not found)",
           "ANIMATOR 1: GRAD_ALPHA obj=10 59 -> 60 (delta=1.0000, dir=1)",
           "ANIMATOR 2: GRAD_SIZE obj=10 39.50 -> 40.00 (delta=0.5000, dir=1)",
           "ANIMATOR 3: PEN_SIZE obj=10 15.75 -> 16.00 (delta=0.2500, dir=1)",
           "ANIMATOR 4: SPRITE obj=10 frame=59->60 sx=240 (max=100)",
           "3dr anim-step obj=10 type=MAT_DZ t=(0.000,0.000,10.000) step_left=80",
       }) {
    // Each expected text may appear anywhere in any collected line, because lines from all 60
    // ticks are kept.
    const bool found = std::any_of(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.find(want) != std::string::npos; });
    EXPECT_TRUE(found) << want;
  }
}
