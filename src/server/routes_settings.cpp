// GET and POST /sim_settings: reported firmware version, simulated update failure, background video.
#include <optional>
#include <string>

#include "server/app_state.h"
#include "server/control_routes.h"
#include "server/device_sim.h"
#include "server/http_json.h"
#include "server/router.h"
#include "server/sim_settings.h"
#include "server/sim_settings_json.h"

namespace neskws {
namespace {

using json = nlohmann::json;

// True only when the key exists and holds the boolean true. A missing key, a non-boolean value or
// false all give false.
bool file_bg_video_enabled(const json& file) {
  auto it = file.find("bgVideoEnabled");
  return it != file.end() && it->is_boolean() && it->get<bool>();
}

// Each value prefers the settings file and falls back to the live scene; bgVideoEnabled comes only
// from the file.
json current_settings(AppState& state) {
  const json file = _load_sim_settings();
  std::string fw;
  // An empty or non-string fwVersion counts as absent. Text that normalizes is reported as its
  // major text; text that does not is reported as stored.
  if (auto it = file.find("fwVersion"); it != file.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    const auto parsed = _normalize_fw_version_str(it->get<std::string>());
    fw = parsed.version ? parsed.version->major_text : it->get<std::string>();
  } else {
    SceneLock guard(state.scene.lock);
    // The fallback reports only the first element of the scene's report_fw_version, read under the
    // scene lock.
    fw = std::to_string(state.scene.report_fw_version[0]);
  }
  bool fail_ota;
  // A failOta value that is not a boolean counts as absent, and the scene's flag is used.
  if (auto it = file.find("failOta"); it != file.end() && it->is_boolean()) {
    fail_ota = it->get<bool>();
  } else {
    SceneLock guard(state.scene.lock);
    fail_ota = state.scene.fail_ota;
  }
  return {{"fwVersion", fw},
          {"failOta", fail_ota},
          {"bgVideoEnabled", file_bg_video_enabled(file)},
          {"bgVideoUrl", BG_VIDEO_URL}};
}

HttpResponse update_settings(AppState& state, const HttpRequest& r) {
  const json& body = *r.json;
  std::optional<std::string> fw_version;
  std::optional<bool> fail_ota, bg_video;
  // Values of other types are ignored, as if absent.
  if (auto it = body.find("fwVersion"); it != body.end() && it->is_string()) fw_version = it->get<std::string>();
  if (auto it = body.find("failOta"); it != body.end() && it->is_boolean()) fail_ota = it->get<bool>();
  if (auto it = body.find("bgVideoEnabled"); it != body.end() && it->is_boolean()) bg_video = it->get<bool>();
  // The request is rejected only when none of the three fields has a usable type.
  if (!fw_version && !fail_ota && !bg_video)
    return json_response(200, json{{"status", "error"}, {"error", "Missing fwVersion/failOta/bgVideoEnabled"}});

  std::optional<std::string> applied_fw;
  // The firmware version is applied first. If it is rejected, the handler returns before failOta
  // and bgVideoEnabled are touched.
  if (fw_version) {
    auto [ok, message] = set_reported_fw_version(state, *fw_version);
    if (!ok) return json_response(200, json{{"status", "error"}, {"error", message}});
    // On success, the message is the normalized major text, which is echoed as fwVersion.
    applied_fw = message;
  }
  if (fail_ota) {
    {
      // The scene lock is released before save_sim_setting does file I/O.
      SceneLock guard(state.scene.lock);
      state.scene.fail_ota = *fail_ota;
    }
    // save_sim_setting logs a failed write instead of throwing, so the request still ends as ok.
    save_sim_setting("failOta", *fail_ota);
  }
  if (bg_video) save_sim_setting("bgVideoEnabled", *bg_video);
  // One status broadcast is sent after all changes are applied.
  broadcast_system_status(state);

  json doc = {{"status", "ok"}};
  if (applied_fw) doc["fwVersion"] = *applied_fw;
  {
    SceneLock guard(state.scene.lock);
    // failOta is read back from the scene, which already holds the new value even if saving it
    // failed.
    doc["failOta"] = state.scene.fail_ota;
  }
  // bgVideoEnabled is re-read from the file, so a failed save shows up here as the old value.
  doc["bgVideoEnabled"] = file_bg_video_enabled(_load_sim_settings());
  doc["bgVideoUrl"] = BG_VIDEO_URL;
  return json_response(200, doc);
}

}  // namespace

void register_settings_routes(Router& router, AppState& state) {
  router.get_async("/sim_settings", {},
                   run_on_loop([&state](const HttpRequest&) { return json_response(200, current_settings(state)); }));
  // Declared as free-form body fields: the router parses the body (400 when malformed) and the
  // handler picks the values of the right types.
  router.post_async("/sim_settings",
                    {in_body("fwVersion", ParamType::Any, Presence::Optional),
                     in_body("failOta", ParamType::Any, Presence::Optional),
                     in_body("bgVideoEnabled", ParamType::Any, Presence::Optional)},
                    run_on_loop([&state](const HttpRequest& r) { return update_settings(state, r); }));
}

}  // namespace neskws
