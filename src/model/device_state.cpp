/*
 * Builds the system-on bitmask from scene flags. Three device bits are always set, and each other
 * bit comes from a scene flag, an enabled_devices entry, or either of the two.
 */
#include "model/device_state.h"

#include "model/scene.h"

namespace neskws {

std::uint32_t _get_sys_on_state(const Scene& s) {
  // The shift needs dev below 32 to fit the 32-bit mask.
  auto bit = [](int dev) { return 1u << dev; };
  auto enabled = [&](int dev) { return s.enabled_devices.count(dev) != 0; };
  std::uint32_t mask = bit(DEV_TYPE_TOUCH) | bit(DEV_TYPE_PROX) | bit(DEV_TYPE_GLASSES_ON_FACE);
  if (s.battery_charging) mask |= bit(DEV_TYPE_POWER_CONNECTED) | bit(DEV_TYPE_CHARGING);
  // Display and automatic brightness count as on when either their flag or their enabled entry
  // says so.
  if (s.display_on || enabled(DEV_TYPE_DISPLAY)) mask |= bit(DEV_TYPE_DISPLAY);
  if (enabled(DEV_TYPE_CAMERA)) mask |= bit(DEV_TYPE_CAMERA);
  if (s.auto_brightness_enabled || enabled(DEV_TYPE_AUTO_BRIGHTNESS)) mask |= bit(DEV_TYPE_AUTO_BRIGHTNESS);
  if (enabled(DEV_TYPE_MIC)) mask |= bit(DEV_TYPE_MIC);
  if (enabled(DEV_TYPE_QUAT)) mask |= bit(DEV_TYPE_QUAT);
  return mask;
}

}  // namespace neskws
