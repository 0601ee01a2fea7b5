/*
 * Stores simulator settings as a JSON object in the file at SIM_SETTINGS_PATH and applies them to
 * the scene. A missing, unreadable or non-object file reads as an empty object. Every change goes
 * through _update_sim_settings, which loads, edits and rewrites the whole file under a
 * process-wide mutex, writing a temporary file, syncing it and renaming it over the old one.
 * Firmware version text is reduced to a major number between 34 and 255, and the scene's reported
 * version is built from that major.
 */
#include "server/sim_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/debug.h"
#include "server/app_state.h"
#include "server/sim_settings_json.h"

namespace neskws {
namespace {

using json = nlohmann::json;

// One read-change-write at a time within the process, so two changes cannot lose each other
// and never share the temporary file.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

// Strips ASCII whitespace from both ends; text made only of whitespace becomes empty.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Accepts a JSON number or numeric text. The whole trimmed text must parse, out-of-range text is
// rejected, and non-finite results are rejected. For example, " 2.5 " gives 2.5, while "2.5x" and
// "inf" give nullopt.
std::optional<double> read_number(const json& v) {
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string text = trim(v.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Integers, floats (truncated) and integer texts.
std::optional<long long> read_integer(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The 9e18 bound keeps the cast within long long range. Truncation goes toward zero, so 3.9
    // gives 3 and -3.9 gives -3.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string text = trim(v.get_ref<const std::string&>());
    std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    // Text of at most 18 characters, sign included, cannot overflow stoll. A lone sign, and any
    // text with a non-digit such as "1.0", is rejected.
    if (i == text.size() || text.size() > 18) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k)
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
    return std::stoll(text);
  }
  return std::nullopt;
}

// Writes the whole text, looping over partial writes and retrying writes interrupted by EINTR; any
// other error throws.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

json _load_sim_settings() {
  try {
    std::ifstream in(SIM_SETTINGS_PATH, std::ios::binary);
    if (!in) return json::object();
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Parsing is done without exceptions. Malformed text yields a discarded value, which is not an
    // object, so it reads as an empty object.
    json data = json::parse(buffer.str(), nullptr, false);
    return data.is_object() ? data : json::object();
  } catch (...) {
    return json::object();
  }
}

void _save_sim_settings(const json& data) {
  const std::filesystem::path path = SIM_SETTINGS_PATH;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // The file is written with two-space indent and a trailing newline. Invalid UTF-8 in strings is
  // replaced rather than making dump throw.
  const std::string text = data.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  // The temporary name is fixed, which is why writers are serialized by settings_mutex.
  const std::string tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp);
  try {
    write_all(fd, text);
    // On disk before the rename, so a crash leaves the old file or the new one, never an empty one.
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync " + tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    // The temporary file is closed and removed before the error is rethrown, so a failed write
    // leaves the settings file untouched.
    throw;
  }
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw std::system_error(errno, std::generic_category(), "close " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first because unlink may overwrite it.
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "rename " + tmp);
  }
}

// The change edits a local copy, so if it throws, the file is not rewritten. Errors from the
// change or from saving propagate to the caller after the lock is released.
void _update_sim_settings(const std::function<void(json&)>& change) {
  std::lock_guard guard(settings_mutex());
  json data = _load_sim_settings();
  change(data);
  _save_sim_settings(data);
}

void save_sim_setting(const char* key, const json& value) {
  try {
    // Errors are logged, not thrown, so callers cannot tell whether the value was stored.
    _update_sim_settings([&](json& data) { data[key] = value; });
  } catch (const std::exception& e) {
    dlogf("SETTINGS: could not store {}: {}", key, e.what());
  }
}

void save_sim_setting_int(const char* key, int value) { save_sim_setting(key, value); }
void save_sim_setting_float(const char* key, double value) { save_sim_setting(key, value); }
void save_sim_setting_bool(const char* key, bool value) { save_sim_setting(key, value); }

FwVersionParse _normalize_fw_version_str(const std::string& text) {
  FwVersionParse result;
  // For example, " 035_1 " trims to "035_1", becomes "035.1", yields major "035", loses its
  // leading zero and reads as 35. Text with no dot is taken whole as the major.
  std::string s = trim(text);
  if (s.empty()) {
    result.error = "empty version";
    return result;
  }
  std::replace(s.begin(), s.end(), '_', '.');
  std::string major = trim(s.substr(0, s.find('.')));
  if (major.empty() || !std::all_of(major.begin(), major.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    result.error = "major must be an integer (e.g. 34)";
    return result;
  }
  // Leading zeros are stripped but at least one digit is kept, so "000" becomes "0", which is then
  // out of range.
  major.erase(0, std::min(major.find_first_not_of('0'), major.size() - 1));
  // A major longer than three digits maps to 1000, which keeps stoi from overflowing and always
  // fails the range check.
  const int value = major.size() > 3 ? 1000 : std::stoi(major);
  if (value < 34 || value > 255) {
    result.error = "major out of range (34..255)";
    return result;
  }
  result.version = FwVersion{major, value};
  return result;
}

std::pair<bool, std::string> set_reported_fw_version(AppState& state, const std::string& text) {
  const FwVersionParse parsed = _normalize_fw_version_str(text);
  if (!parsed.version) return {false, "Invalid version: " + parsed.error};
  const FwVersion& v = *parsed.version;
  {
    SceneLock guard(state.scene.lock);
    // The scene is updated before the value is saved, so a failed save returns false while the
    // scene keeps the new version.
    state.scene.report_fw_version = {v.major, 32, 0, 0};
  }
  try {
    _update_sim_settings([&](json& data) { data["fwVersion"] = v.major_text; });
  } catch (const std::exception& e) {
    return {false, std::string("Applied but failed to persist: ") + e.what()};
  }
  return {true, v.major_text};
}

void _apply_sim_settings_to_scene(AppState& state, const json& data) {
  if (!data.is_object()) return;
  SceneLock guard(state.scene.lock);
  Scene& sc = state.scene;
  // Each key on its own: a value of the wrong type is skipped and the others still apply.
  auto apply = [&](const char* key, auto&& use) {
    try {
      auto it = data.find(key);
      if (it != data.end()) use(*it);
    } catch (const std::exception& e) {
      dlogf("SETTINGS: skipped {}: {}", key, e.what());
    }
  };
  apply("fwVersion", [&](const json& v) {
    std::string text;
    if (v.is_string())
      text = v.get<std::string>();
    else if (v.is_number_integer())
      text = std::to_string(v.get<long long>());
    // A value that is neither a string nor an integer leaves the text empty, so the parse fails
    // and the scene keeps its current version.
    if (auto parsed = _normalize_fw_version_str(text); parsed.version)
      sc.report_fw_version = {parsed.version->major, 32, 0, 0};
  });
  apply("failOta", [&](const json& v) {
    if (v.is_boolean()) sc.fail_ota = v.get<bool>();
  });
  apply("brightness", [&](const json& v) {
    // Integers or integer text, clamped to 0..255. For example, 300 gives 255 and "12" gives 12.
    if (auto n = read_integer(v)) sc.brightness = static_cast<int>(std::clamp<long long>(*n, 0, 255));
  });
  // An absent ambientLux resets the scene to 150, while a present but unreadable value leaves the
  // scene's value unchanged; clippingEnabled below works the same way with a default of true.
  if (!data.contains("ambientLux")) sc.ambient_lux = 150.0;
  apply("ambientLux", [&](const json& v) {
    if (auto n = read_number(v)) sc.ambient_lux = std::clamp(*n, 0.0, 10000.0);
  });
  apply("battery_level", [&](const json& v) {
    if (auto n = read_integer(v)) sc.battery_level = static_cast<int>(std::clamp<long long>(*n, 0, 100));
  });
  apply("battery_charging", [&](const json& v) {
    if (v.is_boolean())
      sc.battery_charging = v.get<bool>();
    else if (v.is_number())
      sc.battery_charging = v.get<double>() != 0.0;
  });
  if (!data.contains("clippingEnabled")) sc.clipping_enabled = true;
  apply("clippingEnabled", [&](const json& v) {
    if (v.is_boolean()) sc.clipping_enabled = v.get<bool>();
  });
  apply("micGain", [&](const json& v) {
    if (auto n = read_number(v)) sc.mic_gain = std::clamp(*n, 0.0, 6.0);
  });
}

void load_and_apply_sim_settings(AppState& state) {
  try {
    _apply_sim_settings_to_scene(state, _load_sim_settings());
  } catch (const std::exception& e) {
    // Parse and lookup errors are already handled per key; this catches anything else and logs
    // that the settings were not applied.
    dlogf("SETTINGS: not applied: {}", e.what());
  }
}

}  // namespace neskws
