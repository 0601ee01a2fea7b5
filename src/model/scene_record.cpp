// The whole-scene record: every stored field under its own name, encoded as CBOR so byte
// payloads stay binary. Only has to round-trip within one build.
#include <nlohmann/json.hpp>

#include "model/scene.h"

namespace neskws {
namespace {

using nlohmann::json;

// Copies the bytes into a JSON binary value, which CBOR encodes as a byte string rather than as an
// array of small integers.
json bytes_json(const Bytes& b) { return json::binary(std::vector<std::uint8_t>(b.begin(), b.end())); }
// Anything that is not a binary value, such as null or an array, comes back as an empty buffer
// instead of throwing, so a field of the wrong kind restores as an empty payload.
Bytes json_bytes(const json& j) {
  if (j.is_binary()) return Bytes(j.get_binary().begin(), j.get_binary().end());
  return {};
}

// Writes an empty optional as null; get_opt below reads that null back as an empty optional.
template <typename T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
// A null clears the field, and any other value goes through get<T>, which throws if the JSON type
// does not convert. Callers check contains first, so a missing key keeps the value the object was
// built with, while an explicit null clears it.
template <typename T>
void get_opt(const json& j, std::optional<T>& out) {
  if (j.is_null()) out.reset();
  else out = j.get<T>();
}

// Each field is written under its own name, so object_from can read them in any order and give a
// fallback for a missing key. The gradient is the only positional part: a four-element array of
// size, color2, flags and angle.
json object_json(const DrawObject& o) {
  json j;
  j["object_id"] = o.object_id;
  j["obj_type"] = o.obj_type;
  j["x"] = o.x; j["y"] = o.y; j["w"] = o.w; j["h"] = o.h;
  j["color"] = o.color;
  j["color_set_at"] = o.color_set_at;
  j["visual_color"] = opt(o.visual_color);
  j["visual_color_until"] = o.visual_color_until;
  j["pen_size"] = o.pen_size; j["pen_shape"] = o.pen_shape; j["line_style"] = o.line_style;
  j["rx"] = o.rx; j["ry"] = o.ry; j["a0"] = o.a0; j["a1"] = o.a1;
  j["flags"] = o.flags;
  j["points"] = opt(o.points);
  j["text"] = opt(o.text);
  j["font_slot"] = o.font_slot; j["text_scale"] = o.text_scale; j["text_align"] = o.text_align;
  j["texture_slot"] = o.texture_slot; j["texture_flags"] = o.texture_flags;
  j["sprite"] = opt(o.sprite);
  j["mat3x3"] = opt(o.mat3x3);
  j["model_matrix"] = opt(o.model_matrix);
  j["no_view_mat"] = o.no_view_mat;
  j["vec"] = opt(o.vec);
  j["vec_type"] = o.vec_type;
  j["sprite_size"] = opt(o.sprite_size);
  j["projected_vec"] = opt(o.projected_vec);
  j["projected_billboard"] = opt(o.projected_billboard);
  j["vertices3d"] = opt(o.vertices3d);
  j["indices3d"] = opt(o.indices3d);
  j["uvs3d"] = opt(o.uvs3d);
  j["mesh_face_normals"] = opt(o.mesh_face_normals);
  j["light_source_id"] = o.light_source_id;
  if (o.grad) j["grad"] = json::array({o.grad->size, o.grad->color2, o.grad->flags, o.grad->angle});
  else j["grad"] = nullptr;
  return j;
}

// j.value(key, fallback) returns the fallback only when the key is absent. A key that is present
// with a type that does not convert throws, so a damaged record fails the whole load rather than
// half-filling the object.
DrawObject object_from(const json& j) {
  DrawObject o(j.value("object_id", 0));
  o.obj_type = j.value("obj_type", 0);
  o.x = j.value("x", 0.0f); o.y = j.value("y", 0.0f); o.w = j.value("w", 0.0f); o.h = j.value("h", 0.0f);
  o.color = j.value("color", 0xFFFFFFFFu);
  o.color_set_at = j.value("color_set_at", 0.0);
  if (j.contains("visual_color")) get_opt(j["visual_color"], o.visual_color);
  o.visual_color_until = j.value("visual_color_until", 0.0);
  o.pen_size = j.value("pen_size", 1.0f); o.pen_shape = j.value("pen_shape", 0); o.line_style = j.value("line_style", 0);
  o.rx = j.value("rx", 0.0f); o.ry = j.value("ry", 0.0f); o.a0 = j.value("a0", 0.0f); o.a1 = j.value("a1", 0.0f);
  o.flags = j.value("flags", std::uint8_t{0});
  if (j.contains("points")) get_opt(j["points"], o.points);
  if (j.contains("text")) get_opt(j["text"], o.text);
  o.font_slot = j.value("font_slot", std::uint8_t{0});
  o.text_scale = j.value("text_scale", 1.0f);
  o.text_align = j.value("text_align", 0);
  o.texture_slot = j.value("texture_slot", static_cast<std::uint8_t>(SLOT_INVALID));
  o.texture_flags = j.value("texture_flags", std::uint8_t{0});
  if (j.contains("sprite")) get_opt(j["sprite"], o.sprite);
  if (j.contains("mat3x3")) get_opt(j["mat3x3"], o.mat3x3);
  if (j.contains("model_matrix")) get_opt(j["model_matrix"], o.model_matrix);
  o.no_view_mat = j.value("no_view_mat", false);
  if (j.contains("vec")) get_opt(j["vec"], o.vec);
  o.vec_type = j.value("vec_type", 0);
  if (j.contains("sprite_size")) get_opt(j["sprite_size"], o.sprite_size);
  if (j.contains("projected_vec")) get_opt(j["projected_vec"], o.projected_vec);
  if (j.contains("projected_billboard")) get_opt(j["projected_billboard"], o.projected_billboard);
  if (j.contains("vertices3d")) get_opt(j["vertices3d"], o.vertices3d);
  if (j.contains("indices3d")) get_opt(j["indices3d"], o.indices3d);
  if (j.contains("uvs3d")) get_opt(j["uvs3d"], o.uvs3d);
  if (j.contains("mesh_face_normals")) get_opt(j["mesh_face_normals"], o.mesh_face_normals);
  o.light_source_id = j.value("light_source_id", DRAW_OBJ_ID_INVALID);
  // The gradient is restored only from an array of exactly four entries, read in the order
  // object_json wrote them. A null or any other shape leaves the gradient as the constructor set
  // it.
  if (j.contains("grad") && j["grad"].is_array() && j["grad"].size() == 4) {
    const auto& g = j["grad"];
    o.grad = Gradient{g[0].get<float>(), g[1].get<std::uint32_t>(), g[2].get<std::uint8_t>(), g[3].get<float>()};
  }
  return o;
}

// tick_counter and steps_left are stored so the skip cadence and the remaining run carry on where
// they stopped. For example, with skip 2 and tick_counter 4, the next tick makes it 5, and 5 % 3
// is not 0, so the animator waits; at 6 it acts.
json animator_json(const Animator& a) {
  return {{"object_id", a.object_id}, {"animator_id", a.animator_id}, {"animator_type", a.animator_type},
          {"flags", a.flags}, {"skip", a.skip}, {"delta", a.delta}, {"limit", a.limit},
          {"steps_left", opt(a.steps_left)}, {"tick_counter", a.tick_counter}, {"direction", a.direction},
          {"created_at", a.created_at}, {"packet_index", a.packet_index}, {"base_value", opt(a.base_value)},
          {"_sprite_base", opt(a._sprite_base)}, {"_sprite_frame", a._sprite_frame}};
}

// The animator_id read here is also the key deserialize uses for the animators map.
Animator animator_from(const json& j) {
  Animator a;
  a.object_id = j.value("object_id", std::uint16_t{0});
  a.animator_id = j.value("animator_id", std::uint16_t{0});
  a.animator_type = j.value("animator_type", std::uint8_t{0});
  a.flags = j.value("flags", std::uint8_t{0});
  a.skip = j.value("skip", std::uint8_t{0});
  a.delta = j.value("delta", 0.0f);
  a.limit = j.value("limit", 0.0f);
  if (j.contains("steps_left")) get_opt(j["steps_left"], a.steps_left);
  a.tick_counter = j.value("tick_counter", 0LL);
  a.direction = j.value("direction", 1);
  a.created_at = j.value("created_at", 0.0);
  a.packet_index = j.value("packet_index", 0LL);
  if (j.contains("base_value")) get_opt(j["base_value"], a.base_value);
  if (j.contains("_sprite_base")) get_opt(j["_sprite_base"], a._sprite_base);
  a._sprite_frame = j.value("_sprite_frame", 0);
  return a;
}

json geometry_json(const Geometry& g) { return {{"vertices", g.vertices}, {"indices", opt(g.indices)}, {"uvs", opt(g.uvs)}}; }
// A geometry without a vertices key loads with no vertices. Indices and uvs stay empty unless
// present and non-null.
Geometry geometry_from(const json& j) {
  Geometry g;
  g.vertices = j.value("vertices", std::vector<float>{});
  if (j.contains("indices")) get_opt(j["indices"], g.indices);
  if (j.contains("uvs")) get_opt(j["uvs"], g.uvs);
  return g;
}

json upload_json(const UploadProgress& u) {
  return {{"typ", u.typ}, {"slot", u.slot}, {"bytes_received", u.bytes_received}, {"total_bytes", opt(u.total_bytes)},
          {"is_done", u.is_done}, {"started_at", u.started_at}, {"updated_at", u.updated_at}};
}
UploadProgress upload_from(const json& j) {
  // The braces fill typ and slot, the first two members in declaration order; the remaining fields
  // are set one by one below.
  UploadProgress u{j.value("typ", 0), j.value("slot", 0)};
  u.bytes_received = j.value("bytes_received", 0LL);
  if (j.contains("total_bytes")) get_opt(j["total_bytes"], u.total_bytes);
  u.is_done = j.value("is_done", false);
  u.started_at = j.value("started_at", 0.0);
  u.updated_at = j.value("updated_at", 0.0);
  return u;
}

// Writes a map as an array of [key, value] pairs because JSON object keys must be strings while
// these keys are integers; the pairs follow the map's iteration order. For example, {3: [7, 9]}
// becomes [[3, [7, 9]]].
template <typename Map, typename F>
json pairs(const Map& m, F&& value) {
  json out = json::array();
  for (const auto& [k, v] : m) out.push_back(json::array({k, value(v)}));
  return out;
}

}  // namespace

// The video stream maps, decoded fonts, user-facing diagnostics, sim_quat, fail_ota and the
// pending activation lists are not written, so a deserialized scene holds their constructed
// values. Read under the scene lock like every other scene access.
Bytes Scene::serialize() const {
  json r;
  json objs = json::array();
  // objects is an unordered map, so this array's order varies; drawing order travels separately in
  // order and offscreen_orders.
  for (const auto& [id, o] : objects) objs.push_back(object_json(o));
  r["objects"] = objs;
  r["order"] = order;
  r["offscreen_orders"] = pairs(offscreen_orders, [](const auto& v) { return json(v); });
  r["obj_root"] = pairs(obj_root, [](auto v) { return json(v); });
  r["user_textures"] = pairs(user_textures, [](const UserTexture& u) {
    return json::array({u.slot, u.target, u.w, u.h, u.transparent});
  });
  json anims = json::array();
  // Animators are written in the ordered map's iteration order and re-inserted in that same
  // sequence by deserialize, which keeps the order apply_animators steps them in.
  animators.for_each([&](std::uint16_t, const Animator& a) { anims.push_back(animator_json(a)); });
  r["animators"] = anims;
  r["enabled_devices"] = std::vector<int>(enabled_devices.begin(), enabled_devices.end());
  r["viewport_x"] = viewport_x; r["viewport_y"] = viewport_y; r["viewport_w"] = viewport_w; r["viewport_h"] = viewport_h;
  json images = json::array();
  // Each cached image becomes a [slot, bytes] pair in the ordered map's iteration order.
  _cache_images.for_each([&](int slot, const Bytes& b) { images.push_back(json::array({slot, bytes_json(b)})); });
  r["_cache_images"] = images;
  r["_cache_images_np"] = _cache_images_np ? bytes_json(*_cache_images_np) : json(nullptr);
  json fonts = json::array();
  _cache_fonts.for_each([&](int slot, const Bytes& b) { fonts.push_back(json::array({slot, bytes_json(b)})); });
  r["_cache_fonts"] = fonts;
  r["_cache_geometries"] = pairs(_cache_geometries, geometry_json);
  r["_cache_geometries_np"] = _cache_geometries_np ? geometry_json(*_cache_geometries_np) : json(nullptr);
  r["font_params"] = pairs(font_params, [](const std::string& s) { return json(s); });
  // A null shared buffer is written as null. On load, json_bytes turns that null into an empty
  // buffer, so the slot comes back holding an empty payload rather than nothing.
  r["textures_active"] = pairs(textures_active, [](const SharedBytes& b) { return b ? bytes_json(*b) : json(nullptr); });
  r["textures_active_meta"] = pairs(textures_active_meta, [](const auto& m) { return json::array({m.first, m.second}); });
  json meta = json::array();
  // The (type, slot) key is split into two entries, giving the flat triple [type, slot, crc].
  _cache_meta.for_each([&](const CacheKey& k, std::uint32_t crc) { meta.push_back(json::array({k.first, k.second, crc})); });
  r["_cache_meta"] = meta;
  r["cache_to_target"] = pairs(cache_to_target, [](const auto& v) { return json(v); });
  json ups = json::array();
  // Each upload is stored as [type, slot, progress object], matching the CacheKey order.
  for (const auto& [k, u] : uploads) ups.push_back(json::array({k.first, k.second, upload_json(u)}));
  r["uploads"] = ups;
  r["clipping_enabled"] = clipping_enabled;
  r["fonts_active"] = pairs(fonts_active, [](const SharedBytes& b) { return b ? bytes_json(*b) : json(nullptr); });
  r["frame_count"] = frame_count;
  r["obj_counts"] = obj_counts;
  r["phone_connected"] = phone_connected;
  r["last_cmd_time"] = last_cmd_time;
  r["report_fw_version"] = report_fw_version;
  r["report_api_version"] = report_api_version;
  r["powered_on"] = powered_on;
  r["display_on"] = display_on;
  r["battery_level"] = battery_level;
  r["battery_charging"] = battery_charging;
  r["brightness"] = brightness;
  r["auto_brightness_enabled"] = auto_brightness_enabled;
  r["auto_brightness_gain"] = auto_brightness_gain;
  r["ambient_lux"] = ambient_lux;
  r["camera_preview_jpeg"] = camera_preview_jpeg ? bytes_json(*camera_preview_jpeg) : json(nullptr);
  r["camera_preview_ts"] = camera_preview_ts;
  r["mic_level"] = mic_level;
  r["mic_gain"] = mic_gain;
  r["virt_time"] = virt_time;
  r["anim_accumulator"] = anim_accumulator;
  r["playback_mode"] = playback_mode;
  r["playback_speed"] = playback_speed;
  r["playback_start_wall_ts"] = playback_start_wall_ts;
  r["playback_start_log_ts"] = playback_start_log_ts;
  r["is_seeking"] = is_seeking;
  r["_focus_orig_index"] = pairs(_focus_orig_index, [](int v) { return json(v); });
  r["_focus_orig_prev"] = pairs(_focus_orig_prev, [](std::uint16_t v) { return json(v); });
  // Any exception from the encoding reaches the caller.
  return json::to_cbor(r);
}

// Malformed CBOR makes from_cbor throw, and so do the get<T> calls below on a value of the wrong
// type. Nothing is caught except in the older cache-meta layout, so a bad record raises instead of
// returning a partial scene.
std::unique_ptr<Scene> Scene::deserialize(ByteView data) {
  const json r = json::from_cbor(data.begin(), data.end());
  auto s = std::make_unique<Scene>();
  // Treats a missing key and an explicit null alike: in both cases the field stays as Scene()
  // built it.
  auto has = [&](const char* key) { return r.contains(key) && !r[key].is_null(); };
  // These three maps are emptied unconditionally, whatever the constructor put there.
  // offscreen_orders and font_params are emptied only when the record carries them, so a record
  // without those keys keeps the constructor's entries.
  s->objects.clear();
  s->obj_root.clear();
  s->fonts_active.clear();
  if (has("objects"))
    for (const auto& j : r["objects"]) {
      DrawObject o = object_from(j);
      // Keyed by the id inside each object record; if two records share an id, the later one wins.
      s->objects[o.object_id] = o;
    }
  if (has("order")) s->order = r["order"].get<std::vector<std::uint16_t>>();
  if (has("offscreen_orders")) {
    s->offscreen_orders.clear();
    for (const auto& p : r["offscreen_orders"]) s->offscreen_orders[p[0].get<std::uint16_t>()] = p[1].get<std::vector<std::uint16_t>>();
  }
  if (has("obj_root"))
    for (const auto& p : r["obj_root"]) s->obj_root[p[0].get<std::uint16_t>()] = p[1].get<std::uint16_t>();
  if (has("user_textures"))
    for (const auto& p : r["user_textures"]) {
      const auto& u = p[1];
      // The fields are read by position in the order serialize wrote them: slot, target, w, h,
      // transparent.
      s->user_textures[p[0].get<int>()] = UserTexture{u[0].get<int>(), u[1].get<int>(), u[2].get<int>(), u[3].get<int>(), u[4].get<bool>()};
    }
  if (has("animators"))
    for (const auto& j : r["animators"]) {
      Animator a = animator_from(j);
      // Keyed by the animator_id inside the record; a repeated id replaces the earlier animator.
      s->animators.insert_or_assign(a.animator_id, a);
    }
  if (has("enabled_devices")) {
    const auto devs = r["enabled_devices"].get<std::vector<int>>();
    s->enabled_devices = std::set<int>(devs.begin(), devs.end());
  }
  // The fallbacks are the same 0, 0, 640 and 400 that the header gives the viewport fields.
  s->viewport_x = r.value("viewport_x", 0.0f);
  s->viewport_y = r.value("viewport_y", 0.0f);
  s->viewport_w = r.value("viewport_w", 640.0f);
  s->viewport_h = r.value("viewport_h", 400.0f);
  if (has("_cache_images"))
    for (const auto& p : r["_cache_images"]) s->_cache_images.insert_or_assign(p[0].get<int>(), json_bytes(p[1]));
  if (has("_cache_images_np")) s->_cache_images_np = json_bytes(r["_cache_images_np"]);
  if (has("_cache_fonts"))
    for (const auto& p : r["_cache_fonts"]) s->_cache_fonts.insert_or_assign(p[0].get<int>(), json_bytes(p[1]));
  if (has("_cache_geometries"))
    for (const auto& p : r["_cache_geometries"]) s->_cache_geometries[p[0].get<int>()] = geometry_from(p[1]);
  if (has("_cache_geometries_np")) s->_cache_geometries_np = geometry_from(r["_cache_geometries_np"]);
  if (has("font_params")) {
    s->font_params.clear();
    for (const auto& p : r["font_params"]) s->font_params[p[0].get<int>()] = p[1].get<std::string>();
  }
  if (has("textures_active"))
    for (const auto& p : r["textures_active"]) s->textures_active[p[0].get<int>()] = share_bytes(json_bytes(p[1]));
  if (has("textures_active_meta"))
    for (const auto& p : r["textures_active_meta"])
      s->textures_active_meta[p[0].get<int>()] = {p[1][0].get<std::string>(), p[1][1].get<std::string>()};
  if (has("_cache_meta")) {
    const json& meta = r["_cache_meta"];
    if (meta.is_array()) {
      // Current layout: a flat array of [type, slot, crc]. The older layout is an object keyed by
      // slot text with values [type, crc, ...]; for example, "5": [1, 123] becomes key (1, 5) with
      // crc 123. Entries whose key is not a number, or whose value lacks those elements, are
      // skipped silently.
      for (const auto& e : meta) s->_cache_meta.insert_or_assign({e[0].get<int>(), e[1].get<int>()}, e[2].get<std::uint32_t>());
    } else if (meta.is_object()) {
      // Older layout: slot -> (type, crc, ...).
      for (const auto& [slot_text, v] : meta.items()) {
        try {
          s->_cache_meta.insert_or_assign({v.at(0).get<int>(), std::stoi(slot_text)}, v.at(1).get<std::uint32_t>());
        } catch (...) {
        }
      }
    }
  }
  if (has("cache_to_target"))
    for (const auto& p : r["cache_to_target"]) s->cache_to_target[p[0].get<int>()] = p[1].get<std::vector<int>>();
  if (has("uploads"))
    for (const auto& e : r["uploads"]) s->uploads[{e[0].get<int>(), e[1].get<int>()}] = upload_from(e[2]);
  s->clipping_enabled = r.value("clipping_enabled", true);
  if (has("fonts_active"))
    for (const auto& p : r["fonts_active"]) s->fonts_active[p[0].get<int>()] = share_bytes(json_bytes(p[1]));
  s->frame_count = r.value("frame_count", 0LL);
  if (has("obj_counts")) s->obj_counts = r["obj_counts"].get<std::map<std::string, int>>();
  s->phone_connected = r.value("phone_connected", false);
  s->last_cmd_time = r.value("last_cmd_time", 0.0);
  if (has("report_fw_version")) s->report_fw_version = r["report_fw_version"].get<std::array<int, 4>>();
  s->report_api_version = r.value("report_api_version", 1);
  s->powered_on = r.value("powered_on", true);
  s->display_on = r.value("display_on", true);
  s->battery_level = r.value("battery_level", 100);
  s->battery_charging = r.value("battery_charging", false);
  s->brightness = r.value("brightness", 150);
  // Accepts a boolean, or a number where any nonzero value counts as true, so 1.0 gives true and 0
  // gives false. A missing key or any other type gives false.
  s->auto_brightness_enabled = r.contains("auto_brightness_enabled") && r["auto_brightness_enabled"].is_boolean()
                                   ? r["auto_brightness_enabled"].get<bool>()
                                   : (r.contains("auto_brightness_enabled") && r["auto_brightness_enabled"].is_number()
                                          ? r["auto_brightness_enabled"].get<double>() != 0
                                          : false);
  // A numeric gain is truncated toward zero, so 120.9 gives 120. A missing, null or non-numeric
  // value gives 120.
  s->auto_brightness_gain = has("auto_brightness_gain") && r["auto_brightness_gain"].is_number()
                                ? static_cast<int>(r["auto_brightness_gain"].get<double>())
                                : 120;
  // Anything but a number falls back to 150 lux.
  s->ambient_lux = has("ambient_lux") && r["ambient_lux"].is_number() ? r["ambient_lux"].get<double>() : 150.0;
  if (has("camera_preview_jpeg")) s->camera_preview_jpeg = json_bytes(r["camera_preview_jpeg"]);
  s->camera_preview_ts = r.value("camera_preview_ts", 0.0);
  s->mic_level = r.value("mic_level", 0.0);
  s->mic_gain = r.value("mic_gain", 1.0);
  // A restored nonzero virt_time makes advance_to_time count ticks from it rather than treat the
  // next call as the first. For example, a target 0.5 s later adds about 30 ticks, while an
  // earlier target resets the clock with no ticks.
  s->virt_time = r.value("virt_time", 0.0);
  s->anim_accumulator = r.value("anim_accumulator", 0.0);
  s->playback_mode = r.value("playback_mode", false);
  s->playback_speed = r.value("playback_speed", 1.0);
  s->playback_start_wall_ts = r.value("playback_start_wall_ts", 0.0);
  s->playback_start_log_ts = r.value("playback_start_log_ts", 0.0);
  // If the scene was saved mid-seek, the clock keeps following targets without ticking until
  // is_seeking is cleared.
  s->is_seeking = r.value("is_seeking", false);
  if (has("_focus_orig_index"))
    for (const auto& p : r["_focus_orig_index"]) s->_focus_orig_index[p[0].get<std::uint16_t>()] = p[1].get<int>();
  if (has("_focus_orig_prev"))
    for (const auto& p : r["_focus_orig_prev"]) s->_focus_orig_prev[p[0].get<std::uint16_t>()] = p[1].get<std::uint16_t>();
  // The scene is returned unlocked and has not been shared yet.
  return s;
}

}  // namespace neskws
