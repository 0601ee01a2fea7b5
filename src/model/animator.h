#pragma once
// One animator attached to a display object; the glasses step it on their own clock.
#include <array>
#include <cstdint>
#include <optional>

namespace neskws {

inline constexpr int ANIM_FLAG_REPEAT = 0x02;
inline constexpr int ANIM_FLAG_REPEAT_BACK = 0x04;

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

}  // namespace neskws
