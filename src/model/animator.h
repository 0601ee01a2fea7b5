#pragma once
// One animator attached to a display object; the glasses step it on their own clock.
#include <array>
#include <cstdint>
#include <optional>

namespace neskws {

inline constexpr int ANIM_FLAG_REPEAT = 0x02;
inline constexpr int ANIM_FLAG_REPEAT_BACK = 0x04;

// Animator types; their log names are in ANIM_TYPE_NAMES.
inline constexpr int ANIM_TYPE_X = 1;
inline constexpr int ANIM_TYPE_Y = 2;
inline constexpr int ANIM_TYPE_W = 3;
inline constexpr int ANIM_TYPE_H = 4;
inline constexpr int ANIM_TYPE_ALPHA = 5;
inline constexpr int ANIM_TYPE_R = 6;
inline constexpr int ANIM_TYPE_G = 7;
inline constexpr int ANIM_TYPE_B = 8;
inline constexpr int ANIM_TYPE_RX = 9;
inline constexpr int ANIM_TYPE_RY = 10;
inline constexpr int ANIM_TYPE_A0 = 11;
inline constexpr int ANIM_TYPE_A1 = 12;
inline constexpr int ANIM_TYPE_SCALE_FONT = 13;
inline constexpr int ANIM_TYPE_SPRITE = 14;
inline constexpr int ANIM_TYPE_MAT_SCALE = 15;
inline constexpr int ANIM_TYPE_MAT_SX = 16;
inline constexpr int ANIM_TYPE_MAT_SY = 17;
inline constexpr int ANIM_TYPE_MAT_SZ = 18;
inline constexpr int ANIM_TYPE_MAT_DX = 19;
inline constexpr int ANIM_TYPE_MAT_DY = 20;
inline constexpr int ANIM_TYPE_MAT_DZ = 21;
inline constexpr int ANIM_TYPE_MAT_RX = 22;
inline constexpr int ANIM_TYPE_MAT_RY = 23;
inline constexpr int ANIM_TYPE_MAT_RZ = 24;
inline constexpr int ANIM_TYPE_WORLD_VEC_DX = 25;
inline constexpr int ANIM_TYPE_WORLD_VEC_DY = 26;
inline constexpr int ANIM_TYPE_WORLD_VEC_DZ = 27;
inline constexpr int ANIM_TYPE_GRAD_ALPHA = 28;
inline constexpr int ANIM_TYPE_GRAD_RED = 29;
inline constexpr int ANIM_TYPE_GRAD_GREEN = 30;
inline constexpr int ANIM_TYPE_GRAD_BLUE = 31;
inline constexpr int ANIM_TYPE_GRAD_SIZE = 32;
inline constexpr int ANIM_TYPE_GRAD_ANGLE = 33;
inline constexpr int ANIM_TYPE_PEN_SIZE = 34;

// SPRITE, the matrix types and the world-vector types run a counted number of steps.
inline constexpr bool anim_type_has_steps(int type) {
  return type >= ANIM_TYPE_SPRITE && type <= ANIM_TYPE_WORLD_VEC_DZ;
}

struct Animator {
  std::uint16_t object_id = 0;
  std::uint16_t animator_id = 0;
  std::uint8_t animator_type = 0;
  std::uint8_t flags = 0;  // 4 bits
  std::uint8_t skip = 0;   // 4 bits: act on every (skip + 1)-th tick only
  float delta = 0.0f;
  float limit = 0.0f;
  std::optional<long long> steps_left;
  long long tick_counter = 0;
  int direction = 1;
  double created_at = 0.0;
  long long packet_index = 0;
  std::optional<double> base_value;
  std::optional<std::array<int, 4>> _sprite_base;
  int _sprite_frame = 0;
};

// The step count of a counted animator: the integer part of `limit`, absent when limit <= 0
// (or NaN). A limit beyond the integer range, up to +infinity, saturates rather than overflow.
std::optional<long long> animator_step_count(float limit);

// A new animator as SET_ANIMATOR creates it: defaults, the step count for counted types,
// created_at = now (wall clock) and the parser's message number.
Animator make_animator(std::uint16_t object_id, std::uint16_t animator_id, std::uint8_t animator_type,
                       std::uint8_t flags, std::uint8_t skip, float delta, float limit,
                       long long packet_index);

}  // namespace neskws
