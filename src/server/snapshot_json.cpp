// The snapshot's JSON text, written straight from the document: this runs for every frame of
// every browser, so no intermediate JSON tree is built.
#include <charconv>

#include "server/app_state.h"
#include "server/json_writer.h"
#include "server/snapshot.h"

namespace neskws {
namespace {

// Turns snapshot structs into JSON text that the JsonWriter appends to the caller's string, so
// that string must outlive the writer. Each public method emits one complete JSON value, and
// members appear in the order of the calls.
class SnapshotWriter {
 public:
  explicit SnapshotWriter(std::string& out) : w_(out) {}

  // Writes the whole scene document as one object. When d.minimal is set it leaves out
  // simulatorVersion, vp_matrix, sim_quat, offscreenOrders and userTextures. The other members are
  // always present, apart from activeLog.
  void document(const SceneSnapshot& d) {
    w_.begin_object();
    w_.member("w", DISPLAY_WIDTH);
    w_.member("h", DISPLAY_HEIGHT);
    w_.key("order");
    ids(d.order);
    w_.key("objects");
    w_.begin_object();
    // A null object list still yields "objects": {}, never null.
    if (d.objects)
      for (const auto& e : *d.objects) {
        // JSON keys must be strings, so each object is keyed by its id in decimal; id 42 becomes
        // the key "42".
        id_key(e.obj.object_id);
        object(e);
      }
    w_.end_object();
    w_.key("viewport");
    w_.begin_object();
    num("x", d.viewport.x);
    num("y", d.viewport.y);
    num("w", d.viewport.w);
    num("h", d.viewport.h);
    w_.end_object();
    if (!d.minimal) w_.member("simulatorVersion", SIMULATOR_VERSION);
    w_.member("fwVersion", d.fw_version);
    w_.key("stats");
    stats(d.stats);
    // Adds the images, fonts, animators and uploads arrays as members of this same top-level
    // object.
    lists(d);
    w_.member("cacheMax", MAX_CACHE_SIZE);
    if (!d.minimal) {
      w_.key("vp_matrix");
      floats(d.vp_matrix.data(), d.vp_matrix.size());
      w_.key("sim_quat");
      w_.begin_array();
      for (double v : d.sim_quat) num(v);
      w_.end_array();
      w_.key("offscreenOrders");
      w_.begin_object();
      // Each offscreen target id becomes a key, and its value is the array of object ids drawn
      // into that target.
      for (const auto& [target, list] : d.offscreen_orders) {
        id_key(target);
        ids(list);
      }
      w_.end_object();
      w_.key("userTextures");
      w_.begin_object();
      // Keyed by slot, with the slot repeated inside each entry.
      for (const auto& t : d.user_textures) {
        id_key(t.slot);
        w_.begin_object();
        w_.member("slot", t.slot);
        w_.member("target", t.target);
        w_.member("w", t.w);
        w_.member("h", t.h);
        w_.member("transparent", t.transparent);
        w_.end_object();
      }
      w_.end_object();
    }
    w_.member("playbackIndex", d.playback_index);
    w_.member("playbackPaused", d.playback_paused);
    num("playbackNextDelay", d.playback_next_delay);
    num("playbackNextTs", d.playback_next_ts);
    num("serverTime", d.server_time);
    w_.member("totalCommands", d.total_commands);
    // With no active log the key is left out entirely rather than written as null.
    if (d.active_log) w_.member("activeLog", *d.active_log);
    w_.end_object();
  }

  // Public so that snapshot_stats_json can emit stats on their own. s.full adds batteryCharging
  // and the camera, mic, quat and clipping fields. Per-type object counts are written in the map's
  // iteration order.
  void stats(const SnapshotStats& s) {
    w_.begin_object();
    w_.member("connected", s.connected);
    w_.member("frames", s.frames);
    w_.key("objects");
    w_.begin_object();
    for (const auto& [name, count] : s.objects) w_.member(name, count);
    w_.end_object();
    w_.member("brightness", s.brightness);
    num("ambientLux", s.ambient_lux);
    w_.member("autoBrightnessEnabled", s.auto_brightness_enabled);
    w_.member("autoBrightnessGain", s.auto_brightness_gain);
    w_.member("battery", s.battery);
    if (s.full) w_.member("batteryCharging", s.battery_charging);
    w_.member("poweredOn", s.powered_on);
    w_.member("displayOn", s.display_on);
    if (s.full) {
      num("cameraPreviewTs", s.camera_preview_ts);
      num("micLevel", s.mic_level);
      num("micGain", s.mic_gain);
      w_.member("micEnabled", s.mic_enabled);
      w_.member("cameraEnabled", s.camera_enabled);
      w_.member("quatEnabled", s.quat_enabled);
      w_.member("clippingEnabled", s.clipping_enabled);
    }
    w_.member("isRecording", s.is_recording);
    w_.end_object();
  }

  // Writes one object record. Values that may be missing (points, text, mat3, vec, spriteSize) are
  // written as null, so their keys are always there. For offscreen entries the model matrix,
  // noViewMat, vecType, isVideoTexture and every screen-space key are left out.
  void object(const SnapshotObject& e) {
    const DrawObject& o = e.obj;
    w_.begin_object();
    w_.member("id", o.object_id);
    w_.member("type", o.obj_type);
    // Position, size and colour come from the snapshot entry, not from the DrawObject.
    num("x", e.x);
    num("y", e.y);
    num("w", e.w);
    num("h", e.h);
    w_.member("color", e.color);
    num("penSize", o.pen_size);
    w_.member("penShape", o.pen_shape);
    w_.member("lineStyle", o.line_style);
    num("rx", o.rx);
    num("ry", o.ry);
    num("a0", o.a0);
    num("a1", o.a1);
    w_.key("points");
    if (o.points) {
      w_.begin_array();
      for (const auto& [x, y] : *o.points) point(x, y);
      w_.end_array();
    } else {
      w_.null();
    }
    w_.key("text");
    if (o.text)
      w_.string(*o.text);
    else
      w_.null();
    w_.key("mat3");
    optional_floats(o.mat3x3);
    if (!e.offscreen) {
      w_.key("modelMatrix");
      optional_floats(o.model_matrix);
      w_.member("noViewMat", o.no_view_mat);
    }
    w_.key("vec");
    optional_floats(o.vec);
    if (!e.offscreen) w_.member("vecType", o.vec_type);
    w_.key("spriteSize");
    if (o.sprite_size)
      point(o.sprite_size->first, o.sprite_size->second);
    else
      w_.null();
    if (!e.offscreen) screen_keys(e);
    w_.member("textureSlot", o.texture_slot);
    // Rectangle corner flags and nearest-neighbour sampling, so the dashboard draws as the glasses do.
    w_.member("flags", static_cast<int>(o.flags));
    // Both flag fields are cast to int so that they are written as plain numbers.
    w_.member("textureFlags", static_cast<int>(o.texture_flags));
    if (!e.offscreen) w_.member("isVideoTexture", e.is_video_texture);
    w_.member("fontSlot", o.font_slot);
    num("textScale", o.text_scale);
    w_.member("textAlign", o.text_align);
    // Gives three outcomes: no key when has_texture_url is false, null when the URL is absent, and
    // otherwise the string. The sprite below follows the same pattern.
    if (e.has_texture_url) {
      w_.key("textureUrl");
      if (e.texture_url)
        w_.string(*e.texture_url);
      else
        w_.null();
    }
    if (e.has_sprite) {
      w_.key("sprite");
      if (o.sprite) {
        w_.begin_array();
        for (int v : *o.sprite) w_.integer(v);
        w_.end_array();
      } else {
        w_.null();
      }
    }
    // Unlike the other optional fields, a missing gradient leaves out the key instead of writing
    // null.
    if (o.grad) {
      w_.key("grad");
      w_.begin_object();
      num("size", o.grad->size);
      w_.member("color2", o.grad->color2);
      w_.member("flags", static_cast<int>(o.grad->flags));
      num("angle", o.grad->angle);
      w_.end_object();
    }
    w_.end_object();
  }

 private:
  // Screen-space data for on-screen objects only. worldClippedOut and meshClientProject are
  // written only when true, and projectedMeshTriangles only when at least one triangle was kept.
  void screen_keys(const SnapshotObject& e) {
    const DrawObject& o = e.obj;
    w_.key("projectedVec");
    if (e.projected_vec)
      point((*e.projected_vec)[0], (*e.projected_vec)[1]);
    else
      w_.null();
    w_.key("projectedBillboard");
    if (e.projected_billboard) {
      w_.begin_array();
      for (const auto& p : *e.projected_billboard) point(p[0], p[1]);
      w_.end_array();
    } else {
      w_.null();
    }
    w_.key("vertices3d");
    optional_floats(o.vertices3d);
    w_.key("indices3d");
    if (o.indices3d) {
      w_.begin_array();
      for (auto i : *o.indices3d) w_.integer(i);
      w_.end_array();
    } else {
      w_.null();
    }
    w_.key("uvs3d");
    optional_floats(o.uvs3d);
    w_.member("lightSourceId", o.light_source_id);
    if (e.world_clipped_out) w_.member("worldClippedOut", true);
    if (!e.mesh_triangles.empty()) {
      w_.key("projectedMeshTriangles");
      w_.begin_array();
      for (const auto& t : e.mesh_triangles) {
        w_.begin_array();
        // Each triangle is one flat array of its points, then its shade, then its vertex indices,
        // for example [[10,20],[30,20],[10,40],255,0,1,2].
        for (const auto& p : t.points) point(p[0], p[1]);
        w_.integer(t.shade);
        for (int i : t.indices) w_.integer(i);
        w_.end_array();
      }
      w_.end_array();
    }
    if (e.mesh_client_project) w_.member("meshClientProject", true);
  }

  void num(std::string_view name, double v) {
    w_.key(name);
    num(v);
  }
  void num(std::string_view name, float v) {
    w_.key(name);
    num(v);
  }
  // Every number passes through _sanitize_for_json before it reaches the writer, whether it is a
  // float or a double.
  void num(double v) { w_.number(_sanitize_for_json(v)); }
  void num(float v) { w_.number(_sanitize_for_json(v)); }

  // A point is a two-element array [x, y].
  void point(float x, float y) {
    w_.begin_array();
    num(x);
    num(y);
    w_.end_array();
  }

  // A count of zero writes [].
  void floats(const float* values, std::size_t count) {
    w_.begin_array();
    for (std::size_t i = 0; i < count; ++i) num(values[i]);
    w_.end_array();
  }

  // Works with any optional-like holder that has data() and size(). An absent value gives null,
  // while a present but empty container gives [].
  template <typename Optional>
  void optional_floats(const Optional& values) {
    if (values)
      floats(values->data(), values->size());
    else
      w_.null();
  }

  void ids(const std::vector<std::uint16_t>& list) {
    w_.begin_array();
    for (auto id : list) w_.integer(id);
    w_.end_array();
  }

  // 24 chars holds the longest long long, which is 20 characters including the sign. The key uses
  // the length that to_chars reports, so no terminator is needed.
  void id_key(long long id) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, id);
    w_.key(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }

  // All four arrays are always written, and each is empty when its source list is null. An absent
  // digest or param drops that key, while an absent steps_left or total is written as null.
  void lists(const SceneSnapshot& d) {
    w_.key("images");
    w_.begin_array();
    if (d.images)
      for (const auto& i : *d.images) {
        w_.begin_object();
        w_.member("slot", i.slot);
        if (i.digest) w_.member("digest", *i.digest);
        w_.member("size", i.size);
        w_.member("type", i.type);
        w_.end_object();
      }
    w_.end_array();
    w_.key("fonts");
    w_.begin_array();
    if (d.fonts)
      for (const auto& f : *d.fonts) {
        w_.begin_object();
        w_.member("slot", f.slot);
        w_.member("size", f.size);
        w_.member("type", f.type);
        if (f.param) w_.member("param", *f.param);
        w_.end_object();
      }
    w_.end_array();
    w_.key("animators");
    w_.begin_array();
    if (d.animators)
      for (const auto& a : *d.animators) {
        w_.begin_object();
        w_.member("id", a.id);
        w_.member("obj", a.obj);
        w_.member("type", a.type);
        num("delta", a.delta);
        num("limit", a.limit);
        w_.member("flags", a.flags);
        w_.member("direction", a.direction);
        w_.key("steps_left");
        if (a.steps_left)
          w_.integer(*a.steps_left);
        else
          w_.null();
        w_.end_object();
      }
    w_.end_array();
    w_.key("uploads");
    w_.begin_array();
    if (d.uploads)
      for (const auto& u : *d.uploads) {
        w_.begin_object();
        w_.member("type", u.type);
        w_.member("slot", u.slot);
        w_.member("recv", u.recv);
        w_.key("total");
        if (u.total)
          w_.integer(*u.total);
        else
          w_.null();
        w_.member("done", u.done);
        num("started", u.started);
        w_.end_object();
      }
    w_.end_array();
  }

  JsonWriter w_;
};

}  // namespace

// With 10 objects the reserve is 1024 + 10 * 768 = 8704 bytes.
std::string _snapshot_to_json_text(const SceneSnapshot& snapshot) {
  std::string out;
  // About 700 bytes per plain object; growing from empty would copy the text several times.
  out.reserve(1024 + snapshot.object_count() * 768);
  SnapshotWriter(out).document(snapshot);
  return out;
}

// Returns a lone object value, not a full document; debug_summary embeds it with raw_value.
std::string snapshot_object_json(const SnapshotObject& entry) {
  std::string out;
  SnapshotWriter(out).object(entry);
  return out;
}

// Returns a lone stats object for embedding in another document.
std::string snapshot_stats_json(const SnapshotStats& stats) {
  std::string out;
  SnapshotWriter(out).stats(stats);
  return out;
}

}  // namespace neskws
