#pragma once
// The settings that survive restarts (cache/simulator_settings.json), the firmware version the
// glasses report, and the reboot that follows a firmware update.
#include <optional>
#include <string>
#include <utility>

namespace neskws {

class AppState;

inline constexpr const char* SIM_SETTINGS_PATH = "cache/simulator_settings.json";
inline constexpr const char* BG_VIDEO_URL = "/asset/bg_video";

// Reads the settings file and applies it to the scene; call once at start, before the asset
// cache loads. A missing or damaged file leaves the defaults.
void load_and_apply_sim_settings(AppState& state);

// Stores one key of the settings file; failures are ignored (the in-memory state already changed).
void save_sim_setting_int(const char* key, int value);
void save_sim_setting_float(const char* key, double value);
void save_sim_setting_bool(const char* key, bool value);

struct FwVersion {
  std::string major_text;  // decimal, no leading zeros
  int major = 0;
};
// The major number of a version text ("36", " 36.1.2.3 ", "36_7", "036"), or the error text.
struct FwVersionParse {
  std::optional<FwVersion> version;
  std::string error;
};
FwVersionParse _normalize_fw_version_str(const std::string& text);

// Sets report_fw_version to (major, 32, 0, 0) and stores it. Returns (true, major text), or
// (false, "Invalid version: ...") and nothing changes, or (false, "Applied but failed to
// persist: ...") with the new version in force.
std::pair<bool, std::string> set_reported_fw_version(AppState& state, const std::string& text);

// Phones are dropped after delay_s and refused for down_s more. Event loop only.
void _schedule_ota_reboot(AppState& state, double delay_s, double down_s);

}  // namespace neskws
