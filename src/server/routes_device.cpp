// Device controls: power, display, battery, ambient light, touch and orientation input, focus,
// clipping, and the scene's clear button. Routes that send to phones run on the event loop.
#include <cmath>
#include <optional>
#include <vector>

#include "model/protocol.h"
#include "server/app_state.h"
#include "server/control_routes.h"
#include "server/device_sim.h"
#include "server/http_json.h"
#include "server/router.h"

namespace neskws {
namespace {

using json = nlohmann::json;

// Returns the body's value for key. When the request has no parsed JSON body or lacks the key, it
// returns a function-local static null. The reference stays valid after the call because it points
// into request.json or at that static. Callers test the type, so a missing field and an explicit
// JSON null are treated alike.
const json& body_value(const HttpRequest& request, const char* key) {
  static const json null_value;
  if (!request.json) return null_value;
  auto it = request.json->find(key);
  return it == request.json->end() ? null_value : *it;
}

json ok() { return {{"status", "ok"}}; }
// The handlers below send these with HTTP 200, so clients must read the status field to tell
// success from failure.
json error(const char* text) { return {{"status", "error"}, {"error", text}}; }

// A number, or a text that reads as one (as the dashboard's inputs send them).
std::optional<double> number_from(const json& v) {
  // Strings are handed to coerce_json as ParamType::Float, and on success the double alternative
  // is taken from its variant result. Booleans, null, arrays, objects and strings it cannot coerce
  // all give nullopt.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto parsed = coerce_json(v, ParamType::Float)) return std::get<double>(*parsed);
  }
  return std::nullopt;
}

std::optional<long long> object_id_from(const json& v) {
  // Booleans are rejected before coercion, whatever coerce_json would make of them, so true or
  // false can never become an object id.
  if (v.is_boolean()) return std::nullopt;
  // Every other value goes to coerce_json as ParamType::Int, and the int64 alternative of the
  // result is returned.
  if (auto parsed = coerce_json(v, ParamType::Int)) return std::get<std::int64_t>(*parsed);
  return std::nullopt;
}

// Both bounds are inclusive: with 0..255, the values 0 and 255 pass and 256 fails.
bool in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

}  // namespace

// Every handler captures state by reference, so state must outlive the router.
void register_device_routes(Router& router, AppState& state) {
  router.post_async("/power_off", {}, run_on_loop([&state](const HttpRequest&) {
                      power_off(state);
                      return json_response(200, ok());
                    }));
  router.post_async("/power_on", {}, run_on_loop([&state](const HttpRequest&) {
                      power_on(state);
                      return json_response(200, ok());
                    }));
  router.post_async("/screen_toggle", {}, run_on_loop([&state](const HttpRequest&) {
                      // screen_toggle returns the resulting display state, which is echoed as
                      // display_on.
                      const bool on = screen_toggle(state);
                      return json_response(200, json{{"status", "ok"}, {"display_on", on}});
                    }));
  router.post_async("/battery",
                    {in_body("level", ParamType::Float, Presence::Optional),
                     in_body("charging", ParamType::Bool, Presence::Optional)},
                    run_on_loop([&state](const HttpRequest& r) {
                      // Each field is set only when the request carries it, so an omitted field
                      // reaches set_battery as nullopt rather than a default. The reply echoes the
                      // BatteryState that set_battery returns.
                      std::optional<double> level;
                      std::optional<bool> charging;
                      if (r.has_arg("level")) level = r.arg_float("level");
                      if (r.has_arg("charging")) charging = r.arg_bool("charging");
                      const BatteryState b = set_battery(state, level, charging);
                      return json_response(200, json{{"status", "ok"}, {"level", b.level}, {"charging", b.charging}});
                    }));
  // ambientLux is declared as Any so the router does not reject a text value; number_from then
  // accepts a number or numeric text.
  router.post_async("/ambient", {in_body("ambientLux", ParamType::Any, Presence::Optional)},
                    run_on_loop([&state](const HttpRequest& r) {
                      const auto lux = number_from(body_value(r, "ambientLux"));
                      // A missing, null, boolean or non-numeric value ends here, before
                      // set_ambient is called.
                      if (!lux) return json_response(200, error("Invalid ambientLux"));
                      const AmbientResult a = set_ambient(state, *lux);
                      // The reply reports set_ambient's result rather than the request, including
                      // the brightness it produced.
                      return json_response(200, json{{"status", "ok"},
                                                     {"ambientLux", a.ambient_lux},
                                                     {"autoBrightnessEnabled", a.auto_brightness_enabled},
                                                     {"brightness", a.brightness}});
                    }));
  router.get_async("/sim_state", {}, run_on_loop([&state](const HttpRequest&) {
                     json doc;
                     {
                       // The scene lock is held only while the scene fields are copied;
                       // recording_active is read after the block, outside that lock.
                       SceneLock guard(state.scene.lock);
                       const Scene& sc = state.scene;
                       doc = {{"poweredOn", sc.powered_on},
                              {"displayOn", sc.display_on},
                              {"brightness", sc.brightness},
                              {"ambientLux", sc.ambient_lux},
                              {"autoBrightnessEnabled", sc.auto_brightness_enabled},
                              {"autoBrightnessGain", sc.auto_brightness_gain},
                              {"micGain", sc.mic_gain}};
                     }
                     doc["isRecording"] = recording_active();
                     return json_response(200, doc);
                   }));
  router.post_async("/input", {in_query("dev", ParamType::Int), in_query("event", ParamType::Int)},
                    run_on_loop([&state](const HttpRequest& r) {
                      // Both values are required query parameters, read as 64-bit integers before
                      // the range checks narrow them to int.
                      const std::int64_t dev = r.arg_int("dev"), event = r.arg_int("event");
                      // The packet has one byte for the device and 15 bits for the event.
                      if (!in_range(dev, 0, 255)) throw HttpError(422, "dev must lie in 0..255");
                      // For example, event 32767 passes, while 32768 or any negative value is
                      // rejected with 422 before inject_input is called.
                      if (!in_range(event, 0, 0x7FFF)) throw HttpError(422, "event must lie in 0..32767");
                      // inject_input returns a count, which is reported as delivered_to.
                      const int n = inject_input(state, static_cast<int>(dev), static_cast<int>(event));
                      return json_response(200, json{{"status", "ok"}, {"delivered_to", n}});
                    }));
  router.post_async("/sensors",
                    {in_body("x", ParamType::Float, Presence::Optional), in_body("y", ParamType::Float, Presence::Optional),
                     in_body("z", ParamType::Float, Presence::Optional), in_body("w", ParamType::Float, Presence::Optional)},
                    run_on_loop([&state](const HttpRequest& r) {
                      // Missing axes default to 0 for x, y and z and to 1 for w.
                      const auto n = inject_sensors(state, r.arg_float("x", 0.0), r.arg_float("y", 0.0),
                                                    r.arg_float("z", 0.0), r.arg_float("w", 1.0));
                      // An empty result from inject_sensors is reported as ignored with reason
                      // disabled, still with HTTP 200.
                      if (!n) return json_response(200, json{{"status", "ignored"}, {"reason", "disabled"}});
                      return json_response(200, json{{"status", "ok"}, {"delivered_to", *n}});
                    }));
  router.post_async("/focus",
                    {in_body("ids", ParamType::Any, Presence::Optional),
                     in_body("focus", ParamType::Bool, Presence::Optional)},
                    run_on_loop([&state](const HttpRequest& r) {
                      const json& ids = body_value(r, "ids");
                      // A missing ids field, or a non-array one, is rejected before any focus
                      // change.
                      if (!ids.is_array()) return json_response(200, error("Missing ids"));
                      std::vector<long long> list;
                      // Every element must convert, or the whole request fails before focus_ids
                      // runs, so no partial list is applied. For example, [3, 4] passes, while [3,
                      // true] returns Invalid ids.
                      for (const json& v : ids) {
                        const auto id = object_id_from(v);
                        if (!id) return json_response(200, error("Invalid ids"));
                        list.push_back(*id);
                      }
                      // focus defaults to true when the field is absent.
                      const bool focus = r.arg_bool("focus", true);
                      focus_ids(state, list, focus);
                      // focused echoes the id list when focusing and an empty array when
                      // unfocusing.
                      return json_response(200, json{{"status", "ok"}, {"focused", focus ? list : std::vector<long long>{}}});
                    }));
  router.post_async("/clipping", {in_body("enabled", ParamType::Bool, Presence::Optional)},
                    run_on_loop([&state](const HttpRequest& r) {
                      // Clipping is enabled when the field is absent.
                      const bool enabled = r.arg_bool("enabled", true);
                      set_clipping(state, enabled);
                      return json_response(200, json{{"status", "ok"}, {"enabled", enabled}});
                    }));
  // Nothing is sent to phones, so a worker thread serves it.
  router.post("/clear", [&state](const HttpRequest&) {
    clear_scene(state);
    return json_response(200, ok());
  });
}

}  // namespace neskws
