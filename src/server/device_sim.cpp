/*
 * Applies dashboard device controls to the shared scene and tells connected phones. Each operation
 * changes scene fields under the scene lock and releases it. Where needed, it then builds and
 * broadcasts packets through broadcast_to_phones, saves the setting, and marks the renderer dirty.
 * Resets and clipping changes also invalidate the cached snapshot. Broadcasting walks a copy of
 * the phone set, so failed sessions can be erased afterwards.
 */
#include "server/device_sim.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "common/debug.h"
#include "model/device_state.h"
#include "model/protocol.h"
#include "server/app_state.h"
#include "server/phone_session.h"
#include "server/phone_streams.h"
#include "server/sim_settings.h"

namespace neskws {

int broadcast_to_phones(AppState& state, const Bytes& data) {
  const auto clients = state.ws_phone_clients;  // a send failure edits the set
  dlogf("broadcast_to_phones: Starting broadcast of {} bytes to {} clients", data.size(), clients.size());
  int sent = 0;
  std::vector<std::shared_ptr<PhoneSession>> failed;
  for (const auto& session : clients) {
    // Whole messages only: the connection queues each one and never interleaves two.
    if (session->conn->send_binary(data)) {
      ++sent;
      _dlog("broadcast_to_phones: Successfully sent to client");
    } else {
      _dlog("broadcast_to_phones: Failed to send to client: connection closed or not reading");
      failed.push_back(session);
    }
  }
  // Erasing after the loop leaves the copy being walked undisturbed; dropped phones miss all later
  // broadcasts.
  for (const auto& session : failed) state.ws_phone_clients.erase(session);
  dlogf("broadcast_to_phones: Completed. Sent to {} clients, {} disconnected", sent, failed.size());
  return sent;
}

Bytes build_current_system_status(AppState& state) {
  SystemStatusFields f;
  {
    // Fields are copied under the lock and encoded after it is released, which keeps lock time
    // short.
    SceneLock guard(state.scene.lock);
    const Scene& sc = state.scene;
    f.fw_version0 = sc.report_fw_version[0];
    f.fw_version1 = sc.report_fw_version[1];
    f.fw_version2 = sc.report_fw_version[2];
    f.fw_version3 = sc.report_fw_version[3];
    f.api_version = sc.report_api_version;
    f.system_on_state = _get_sys_on_state(sc);
    f.battery_pts = sc.battery_level;
  }
  return make_in_system_status(f);
}

int broadcast_system_status(AppState& state) { return broadcast_to_phones(state, build_current_system_status(state)); }

int _broadcast_system_power(AppState& state, std::uint32_t system_on_state) {
  SystemPowerFields p;
  p.system_on_state = system_on_state;
  {
    SceneLock guard(state.scene.lock);
    // This packet reports brightness only as on or off, not the scene's brightness value.
    p.brightness = state.scene.display_on ? 100 : 0;
  }
  return broadcast_to_phones(state, make_in_system_power(p));
}

int _compute_auto_brightness_from_ambient(double ambient_lux, double gain) {
  // NaN is checked first because std::clamp would pass it through unchanged.
  const double a = std::isnan(ambient_lux) ? 0.0 : std::clamp(ambient_lux, 0.0, 10000.0);
  const double g = std::isnan(gain) ? 120.0 : std::clamp(gain, 0.0, 255.0);
  // log1p maps 0..10000 lux onto 0..1 on a logarithmic scale.
  const double norm = std::log1p(a) / std::log1p(10000.0);
  // Example with gain 120: 0 lux gives 54, and 10000 lux gives 54+66+95=215. Gain 0 at 0 lux gives
  // 0, which is raised to the minimum of 1.
  const double target = round_half_even(g * 0.45 + norm * g * 0.55 + norm * 95.0);
  return static_cast<int>(std::clamp(target, 1.0, 255.0));
}

void _broadcast_ambient_and_auto_brightness(AppState& state) {
  {
    SceneLock guard(state.scene.lock);
    Scene& sc = state.scene;
    // Without automatic mode the stored brightness stays as it was set.
    if (sc.auto_brightness_enabled)
      sc.brightness = _compute_auto_brightness_from_ambient(sc.ambient_lux, sc.auto_brightness_gain);
  }
  // The phone learns the new brightness from later status packets; nothing is sent here.
  state.mark_dirty();
}

std::set<long long>& focused_ids(Scene& scene) {
  // Kept beside the scene rather than in it; the scene lock guards each set, this mutex the map.
  static std::mutex mutex;
  // Keyed by the scene's address, and entries are never removed; std::map references stay valid
  // while other entries are added.
  static std::map<const Scene*, std::set<long long>> sets;
  std::lock_guard guard(mutex);
  return sets[&scene];
}

void power_off(AppState& state) {
  {
    SceneLock guard(state.scene.lock);
    state.scene.powered_on = false;
    state.scene.display_on = false;
    state.scene.phone_connected = false;
    state.scene.reset(false);
  }
  state.invalidate_snapshot();
  state.mark_dirty();
  // Walks a copy, and swallows each session's exception so that every phone gets a close.
  for (const auto& session : std::set<std::shared_ptr<PhoneSession>>(state.ws_phone_clients)) {
    try {
      session->conn->close_with(kWsCloseNormal, "powered off");
    } catch (...) {
    }
  }
  // Cleared whatever the close calls did.
  state.ws_phone_clients.clear();
}

// Only the flags change: no packet is sent and nothing is marked dirty.
void power_on(AppState& state) {
  SceneLock guard(state.scene.lock);
  state.scene.powered_on = true;
  state.scene.display_on = true;
}

bool screen_toggle(AppState& state) {
  bool display_on;
  std::uint32_t mask;
  {
    SceneLock guard(state.scene.lock);
    state.scene.display_on = !state.scene.display_on;
    display_on = state.scene.display_on;
    // The mask is read under the same lock as the toggle, so the packets match the new state.
    mask = _get_sys_on_state(state.scene);
  }
  // SYSTEM_POWER goes out first, followed by the full SYSTEM_STATUS.
  _broadcast_system_power(state, mask);
  broadcast_system_status(state);
  state.mark_dirty();
  return display_on;
}

BatteryState set_battery(AppState& state, std::optional<double> level, std::optional<bool> charging) {
  BatteryState result;
  {
    SceneLock guard(state.scene.lock);
    // Truncated, then clamped: 73.9 becomes 73, -5 becomes 0 and 150 becomes 100.
    if (level) state.scene.battery_level = static_cast<int>(std::clamp(std::trunc(*level), 0.0, 100.0));
    if (charging) state.scene.battery_charging = *charging;
    result = {state.scene.battery_level, state.scene.battery_charging};
  }
  // Only the fields that were given are saved, but phones get the status in every case.
  if (level) save_sim_setting_int("battery_level", result.level);
  if (charging) save_sim_setting_bool("battery_charging", result.charging);
  broadcast_system_status(state);
  state.mark_dirty();
  return result;
}

AmbientResult set_ambient(AppState& state, double ambient_lux) {
  // Same lux range and NaN rule as the automatic brightness formula.
  const double lux = std::isnan(ambient_lux) ? 0.0 : std::clamp(ambient_lux, 0.0, 10000.0);
  {
    SceneLock guard(state.scene.lock);
    state.scene.ambient_lux = lux;
  }
  save_sim_setting_float("ambientLux", lux);
  _broadcast_ambient_and_auto_brightness(state);
  // Locks again to report the brightness that the automatic mode just computed.
  SceneLock guard(state.scene.lock);
  return {state.scene.ambient_lux, state.scene.auto_brightness_enabled, state.scene.brightness};
}

int inject_input(AppState& state, int dev, int event) {
  return broadcast_to_phones(state, make_in_input_event(dev, event));
}

long long sensor_timestamp_ms() {
  using namespace std::chrono;
  const long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Wraps every 2^24 ms, about 4.66 hours.
  return ms % (1LL << 24);
}

std::optional<int> inject_sensors(AppState& state, double x, double y, double z, double w) {
  {
    SceneLock guard(state.scene.lock);
    // Nothing is stored or sent unless the phone enabled the quaternion device.
    if (!state.scene.enabled_devices.count(DEV_TYPE_QUAT)) return std::nullopt;
    state.scene.sim_quat = {x, y, z, w};
  }
  // Sent once right away; the value stored above is what the periodic quaternion stream repeats.
  return broadcast_to_phones(state, make_in_sensor_event(DEV_TYPE_QUAT, sensor_timestamp_ms(), x, y, z, w, 1));
}

void focus_ids(AppState& state, const std::vector<long long>& ids, bool focus) {
  {
    SceneLock guard(state.scene.lock);
    // The scene lock is held while the set is edited, as focused_ids requires.
    auto& set = focused_ids(state.scene);
    for (long long id : ids) {
      if (focus)
        set.insert(id);
      else
        set.erase(id);
    }
  }
  state.mark_dirty();
}

void set_clipping(AppState& state, bool enabled) {
  {
    SceneLock guard(state.scene.lock);
    state.scene.clipping_enabled = enabled;
  }
  save_sim_setting_bool("clippingEnabled", enabled);
  state.invalidate_snapshot();
  state.mark_dirty();
}

void clear_scene(AppState& state) {
  // Playback is paused and its index reset before the scene is emptied.
  state.playback_paused = true;
  state.playback_index = -1;
  {
    SceneLock guard(state.scene.lock);
    state.scene.reset(false);
  }
  // Without this the cached snapshot would still show the objects that were just removed.
  state.invalidate_snapshot();
  state.mark_dirty();
  _dlog("Scene cleared via UI");
}

}  // namespace neskws
