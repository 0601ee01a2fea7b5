#pragma once
// The simulated glasses' buttons, battery, brightness, touch pad and head sensor, and how the
// phone hears about them. Operations that send to phones run on the server's event loop (the
// desktop window posts them there); the others are safe from any thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace neskws {

class AppState;
class Scene;

// Sends one binary message to every phone in ws_phone_clients and returns how many were reached;
// a phone whose send fails is dropped from the set. Event loop only.
int broadcast_to_phones(AppState& state, const Bytes& data);

// SYSTEM_STATUS from the current state: firmware and API version, system-on-state mask, battery.
Bytes build_current_system_status(AppState& state);
int broadcast_system_status(AppState& state);
// SYSTEM_POWER with the mask; brightness 100 while the display is on, else 0.
int _broadcast_system_power(AppState& state, std::uint32_t system_on_state);

// Brightness of the automatic mode, 1..255. A lux or gain that is not a number counts as 0 lux or
// gain 120.
int _compute_auto_brightness_from_ambient(double ambient_lux, double gain);

// Objects the user marked as focused in the dashboard; guarded by the scene lock. The drawing order
// is left alone: the dashboard draws these on top itself.
std::set<long long>& focused_ids(Scene& scene);

// Device operations behind the control routes.
void power_off(AppState& state);
void power_on(AppState& state);
bool screen_toggle(AppState& state);  // the new display state

struct BatteryState {
  int level = 0;
  bool charging = false;
};
BatteryState set_battery(AppState& state, std::optional<double> level, std::optional<bool> charging);

struct AmbientResult {
  double ambient_lux = 0.0;
  bool auto_brightness_enabled = false;
  int brightness = 0;
};
AmbientResult set_ambient(AppState& state, double ambient_lux);

int inject_input(AppState& state, int dev, int event);  // phones reached
// Phones reached, or nothing when the phone has not enabled the orientation sensor.
std::optional<int> inject_sensors(AppState& state, double x, double y, double z, double w);
void focus_ids(AppState& state, const std::vector<long long>& ids, bool focus);
void set_clipping(AppState& state, bool enabled);
void clear_scene(AppState& state);

// Milliseconds since the epoch modulo 2^24, the sensor packets' time stamp.
long long sensor_timestamp_ms();

}  // namespace neskws
