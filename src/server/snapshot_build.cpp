// Building the scene snapshot: a plain copy under the scene lock, everything else outside it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <bitset>
#include <set>

#include <fmt/format.h>

#include "common/debug.h"
#include "common/util.h"
#include "model/projection.h"
#include "server/app_state.h"
#include "server/snapshot.h"
#include "server/snapshot_mesh.h"

namespace neskws {
namespace {

constexpr auto kLockWait = std::chrono::milliseconds(100);
// The images, fonts and uploads lists are rebuilt when no earlier document exists or the last
// rebuild is older than this many seconds; otherwise the previous document's lists are reused.
constexpr double kStaticListsMaxAge = 0.5;
// Builds that take longer than 16 ms are printed to stdout.
constexpr double kSlowBuildS = 0.016;
// The uploads list keeps at most this many records, the most recently updated ones.
constexpr std::size_t kMaxUploads = 20;
// At most this many nearly empty builds in a row are replaced by the previous document before an
// empty display is shown.
constexpr int kMaxEmptyHoldBack = 3;

// Device values that the stand-in documents show while the scene lock is busy.
struct LiveValues {
  int fw_major = 35;
  bool connected = false;
  long long frame_count = 0;
  std::map<std::string, int> obj_counts;
  int brightness = 150;
  double ambient_lux = 150.0;
  bool auto_brightness_enabled = false;
  int auto_brightness_gain = 120;
  int battery = 100;
  bool powered_on = true;
  bool display_on = true;
};

// Written after every successful copy and by publish_snapshot_live_values; read by
// stand_in_snapshot while the scene lock is busy.
std::mutex g_live_mutex;
LiveValues g_live;

std::mutex g_session_mutex;
// Guarded by g_session_mutex. snapshot_session_info copies it out first, so the callback runs
// outside that mutex.
std::function<SnapshotSessionInfo()> g_session_source;

// The caller must hold the scene lock. The object counts map is copied as well.
LiveValues read_live(const Scene& scene) {
  LiveValues v;
  v.fw_major = scene.report_fw_version[0];
  v.connected = scene.phone_connected;
  v.frame_count = scene.frame_count;
  v.obj_counts = scene.obj_counts;
  v.brightness = scene.brightness;
  v.ambient_lux = scene.ambient_lux;
  v.auto_brightness_enabled = scene.auto_brightness_enabled;
  v.auto_brightness_gain = scene.auto_brightness_gain;
  v.battery = scene.battery_level;
  v.powered_on = scene.powered_on;
  v.display_on = scene.display_on;
  return v;
}

void store_live(LiveValues values) {
  std::lock_guard guard(g_live_mutex);
  g_live = std::move(values);
}

LiveValues published_live() {
  std::lock_guard guard(g_live_mutex);
  return g_live;
}

// Entry arrays of finished documents come back here for the next build: a fresh array of a few
// hundred entries is large enough for the allocator to map new pages each time, and the page
// faults would cost more than the whole build.
class EntryArrayPool {
 public:
  using Entries = std::vector<SnapshotObject>;

  // Reuses a returned array when one is free, along with its capacity; otherwise allocates a new
  // one.
  Entries* take() {
    std::lock_guard guard(mutex_);
    if (free_.empty()) return new Entries();
    Entries* entries = free_.back();
    free_.pop_back();
    return entries;
  }

  // A cleared array is kept only while its capacity is at most 4096 entries and fewer than 16
  // arrays are pooled. Any other array is deleted, which bounds the pool's memory.
  void give_back(Entries* entries) {
    entries->clear();
    if (entries->capacity() <= kMaxKeptEntries) {
      std::lock_guard guard(mutex_);
      if (free_.size() < kMaxKeptArrays) {
        free_.push_back(entries);
        return;
      }
    }
    delete entries;
  }

  // Lives for the whole process: documents may be released by any thread at any time.
  static EntryArrayPool& instance() {
    static auto* pool = new EntryArrayPool();
    return *pool;
  }

 private:
  static constexpr std::size_t kMaxKeptArrays = 16;
  static constexpr std::size_t kMaxKeptEntries = 4096;
  std::mutex mutex_;
  std::vector<Entries*> free_;
};

struct GiveEntriesBack {
  // Deleter of the document's objects array: it returns the array to the pool instead of freeing
  // it. The const_cast is needed because the document holds a pointer to const.
  void operator()(const std::vector<SnapshotObject>* entries) const {
    EntryArrayPool::instance().give_back(const_cast<std::vector<SnapshotObject>*>(entries));
  }
};
using PooledEntries = std::unique_ptr<std::vector<SnapshotObject>, GiveEntriesBack>;

bool is_3d_type(int type) {
  return type == OBJ_TYPE_POINT_3D || type == OBJ_TYPE_LINE_3D || type == OBJ_TYPE_MESH_3D ||
         type == OBJ_TYPE_LIGHT_3D;
}

// Rounds with the current rounding mode (half to even by default): round_to(1.23456, 1000) gives
// 1.235, and round_to(2.46, 10) gives 2.5.
double round_to(double value, double scale) { return std::nearbyint(value * scale) / scale; }

// The first `count` characters (code points) of UTF-8 text.
std::string cut_characters(const std::string& text, std::size_t count) {
  // Each step passes one lead byte and then every following continuation byte (10xxxxxx). For
  // "héllo" with count 2, the result is "hé" (3 bytes). A count larger than the text returns the
  // whole text, and 0 returns an empty string.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Everything the snapshot needs from the scene, copied while the lock is held.
struct SceneCopy {
  SnapshotViewport viewport;
  // Entries of the screen list's objects in drawing order (root excluded), filled in outside the
  // lock; the document's `objects` array in the end.
  PooledEntries screen{EntryArrayPool::instance().take()};
  // used_textures holds the texture slot of every screen object, even an invalid one; used_fonts
  // holds only valid font slots. Both limit the active lists below.
  std::set<int> used_textures, used_fonts;
  std::array<double, 4> sim_quat{0.0, 0.0, 0.0, 1.0};
  std::vector<UserTexture> user_textures;
  std::vector<std::pair<int, std::vector<std::uint16_t>>> offscreen_orders;
  // Objects of the buffers that user textures draw into, leaving out any id already taken by the
  // screen list.
  std::vector<SnapshotObject> offscreen;
  // Active texture digests by slot; empty digests are left out, so their slots get no digest URL.
  std::map<int, std::string> digests;
  std::set<int> video_slots;
  std::map<int, long long> video_seq;
  std::vector<SnapshotAnimatorEntry> animators;
  LiveValues live;
  SnapshotStats stats;
  // Only when the static lists are rebuilt.
  std::vector<std::pair<int, std::size_t>> cached_images, cached_fonts, active_textures, active_fonts;
  std::optional<std::size_t> np_image_size;
  std::map<int, std::string> font_params;
  std::vector<UploadProgress> uploads;
};

// The SceneLock parameter is there only to show that the caller holds the lock. Everything after
// the stats is copied only when include_static is set.
void copy_scene(const Scene& scene, const SceneLock&, bool include_static, SceneCopy& c) {
  c.viewport = {scene.viewport_x, scene.viewport_y, scene.viewport_w, scene.viewport_h};
  // The bitset covers every 16-bit id. A later appearance of an id, whether repeated in the screen
  // list or named again by a buffer list, is skipped, so each object gets exactly one entry.
  std::bitset<65536> seen;  // each id is written once, whichever list names it
  c.screen->reserve(scene.order.size());
  for (const std::uint16_t id : scene.order) {
    // The root is never an entry. An id with no object is skipped without being marked as seen.
    if (id == DRAW_OBJ_ID_ROOT_SCREEN || seen[id]) continue;
    const DrawObject* obj = scene.find_obj(id);
    if (!obj) continue;
    seen[id] = true;
    c.screen->emplace_back().obj = *obj;
    c.used_textures.insert(obj->texture_slot);
    if (obj->font_slot != SLOT_INVALID) c.used_fonts.insert(obj->font_slot);
  }
  c.sim_quat = scene.sim_quat;

  std::set<int> targets;
  for (const auto& [slot, tex] : scene.user_textures) {
    c.user_textures.push_back(tex);
    // Only targets 0..3 get a buffer list; any other target is ignored. The set visits each buffer
    // once, in ascending order.
    if (tex.target >= 0 && tex.target <= 3) targets.insert(tex.target);
  }
  for (const int t : targets) {
    const auto root = static_cast<std::uint16_t>(DRAW_OBJ_ID_ROOT_OFFSCREEN_0 + t);
    auto it = scene.offscreen_orders.find(root);
    // A buffer with no recorded list gets a list that holds only its root, so offscreenOrders
    // still names it.
    std::vector<std::uint16_t> list = it != scene.offscreen_orders.end() ? it->second : std::vector<std::uint16_t>{root};
    for (const std::uint16_t id : list) {
      if (id == root || seen[id]) continue;
      if (const DrawObject* obj = scene.find_obj(id)) {
        seen[id] = true;
        c.offscreen.emplace_back().obj = *obj;
      }
    }
    c.offscreen_orders.emplace_back(t, std::move(list));
  }

  for (const auto& [slot, meta] : scene.textures_active_meta)
    if (!meta.first.empty()) c.digests.emplace(slot, meta.first);
  c.video_slots = scene.video_texture_slots;
  c.video_seq = scene.video_seq_by_slot;

  c.animators.reserve(scene.animators.size());
  scene.animators.for_each([&](std::uint16_t aid, const Animator& a) {
    // delta is kept to three decimals and limit to one: a delta of 0.12345 is stored as 0.123.
    c.animators.push_back({aid, a.object_id, a.animator_type, round_to(a.delta, 1000.0), round_to(a.limit, 10.0),
                           a.flags, a.direction, a.steps_left});
  });

  c.live = read_live(scene);
  SnapshotStats& s = c.stats;
  s.connected = scene.phone_connected;
  // Glasses that are powered off report zero frames and no object counts. The live values keep the
  // real figures.
  s.frames = scene.powered_on ? scene.frame_count : 0;
  if (scene.powered_on) s.objects = scene.obj_counts;
  s.brightness = scene.brightness;
  s.ambient_lux = scene.ambient_lux;
  s.auto_brightness_enabled = scene.auto_brightness_enabled;
  s.auto_brightness_gain = scene.auto_brightness_gain;
  s.battery = scene.battery_level;
  s.battery_charging = scene.battery_charging;
  s.powered_on = scene.powered_on;
  s.display_on = scene.display_on;
  s.camera_preview_ts = scene.camera_preview_ts;
  s.mic_level = scene.mic_level;
  s.mic_gain = scene.mic_gain;
  // A device counts as enabled only while a phone is connected and the device is in the enabled
  // set.
  const auto enabled = [&](int dev) { return scene.phone_connected && scene.enabled_devices.count(dev) > 0; };
  s.mic_enabled = enabled(DEV_TYPE_MIC);
  s.camera_enabled = enabled(DEV_TYPE_CAMERA);
  s.quat_enabled = enabled(DEV_TYPE_QUAT);
  s.clipping_enabled = scene.clipping_enabled;

  if (!include_static) return;
  scene._cache_images.for_each([&](int slot, const Bytes& data) { c.cached_images.emplace_back(slot, data.size()); });
  if (scene._cache_images_np) c.np_image_size = scene._cache_images_np->size();
  for (const auto& [slot, data] : scene.textures_active)
    if (c.used_textures.count(slot)) c.active_textures.emplace_back(slot, data ? data->size() : 0);
  scene._cache_fonts.for_each([&](int slot, const Bytes& data) { c.cached_fonts.emplace_back(slot, data.size()); });
  // The same rule applies to fonts; a font's parameter text is copied only for a font that is
  // used.
  for (const auto& [slot, data] : scene.fonts_active) {
    if (!c.used_fonts.count(slot)) continue;
    c.active_fonts.emplace_back(slot, data ? data->size() : 0);
    if (auto it = scene.font_params.find(slot); it != scene.font_params.end()) c.font_params.emplace(slot, it->second);
  }
  c.uploads.reserve(scene.uploads.size());
  // All upload records are copied as they stand; sorting and trimming happen outside the lock, in
  // build_uploads.
  for (const auto& [key, record] : scene.uploads) c.uploads.push_back(record);
}

// The texture rule: where the browser fetches the image of the object's texture slot.
class TextureUrls {
 public:
  TextureUrls(const SceneCopy& copy, const std::string& host, int port)
      : copy_(copy), prefix_(fmt::format("http://{}:{}/texture/", host, port)) {
    for (const auto& tex : copy.user_textures) user_targets_[tex.slot] = tex.target;
  }

  // An invalid slot writes no key at all. Every other slot writes the key, and the URL stays null
  // when no rule below yields one.
  void apply(SnapshotObject& e) const {
    const int s = e.obj.texture_slot;
    if (s == SLOT_INVALID) return;
    e.has_texture_url = true;
    const auto digest = copy_.digests.find(s);
    const bool has_digest = digest != copy_.digests.end();
    // A video slot uses its sequence when it is above zero (slot 3 with sequence 26 gives
    // ".../texture/3/v1a"), otherwise its digest. It is marked as a sprite even without a URL.
    if (copy_.video_slots.count(s)) {
      const auto seq = copy_.video_seq.find(s);
      if (seq != copy_.video_seq.end() && seq->second > 0)
        e.texture_url = fmt::format("{}{}/v{:x}", prefix_, s, seq->second);
      else if (has_digest)
        e.texture_url = fmt::format("{}{}/{}", prefix_, s, digest->second);
      e.has_sprite = true;
    } else if (auto user = user_targets_.find(s); user != user_targets_.end()) {
      // A user texture on a buffer is drawn by the browser itself from offscreenOrders.
      if (user->second == SLOT_INVALID && has_digest) e.texture_url = fmt::format("{}{}/{}", prefix_, s, digest->second);
      e.has_sprite = true;
    } else if (has_digest) {
      e.texture_url = fmt::format("{}{}/{}", prefix_, s, digest->second);
      e.has_sprite = true;
    }
  }

 private:
  const SceneCopy& copy_;
  std::string prefix_;
  std::map<int, int> user_targets_;
};

void log_mesh(const DrawObject& o, std::size_t triangles) {
  // The translation is read from elements 3, 7 and 11 of the model matrix.
  const std::string translation =
      o.model_matrix ? fmt::format("({}, {}, {})", (*o.model_matrix)[3], (*o.model_matrix)[7], (*o.model_matrix)[11])
                     : "n/a";
  dlogf("3dr snap obj={} type=MESH_3D verts={} idx={} mm={} tris={} noView={} t={}", o.object_id,
        o.vertices3d ? o.vertices3d->size() / 3 : 0, o.indices3d ? o.indices3d->size() : 0,
        o.model_matrix ? "yes" : "no", triangles, o.no_view_mat ? "True" : "False", translation);
}

// Starts from the object's stored box and the colour it shows at `now`. Projected points are made
// relative to the viewport by subtracting its origin; a failed projection leaves the point unset.
void fill_screen_entry(SnapshotObject& e, double now, const VhudProjection& proj, const SnapshotViewport& vp,
                       const std::map<std::uint16_t, Vec3>& lights, bool log_meshes) {
  const DrawObject& o = e.obj;
  e.x = o.x, e.y = o.y, e.w = o.w, e.h = o.h;
  e.color = o.display_color(now);

  if (o.vec) {
    if (auto p = proj.world2screen_point(*o.vec)) e.projected_vec = SnapshotPoint{(*p)[0] - vp.x, (*p)[1] - vp.y};
    if (o.sprite_size) {
      const Mat4 model = VhudProjection::calc_billboard_model_matrix(*o.vec);
      if (auto corners = proj.world2screen_billboard(model, o.sprite_size->first, o.sprite_size->second)) {
        std::array<SnapshotPoint, 4> out;
        for (int k = 0; k < 4; ++k) out[k] = {(*corners)[k][0] - vp.x, (*corners)[k][1] - vp.y};
        e.projected_billboard = out;
      }
    }
    // For 2D objects with vec_type 1 or 2, the box is replaced. The billboard's bounding box comes
    // first: corner x values 10, 30, 30, 10 and y values 5, 5, 25, 25 give x=10, y=5, w=20, h=20.
    // The projected anchor comes next. With neither, the object is marked clipped and keeps its
    // stored box.
    if ((o.vec_type == 1 || o.vec_type == 2) && !is_3d_type(o.obj_type)) {
      if (e.projected_billboard) {
        const auto& c = *e.projected_billboard;
        const auto [min_x, max_x] = std::minmax({c[0][0], c[1][0], c[2][0], c[3][0]});
        const auto [min_y, max_y] = std::minmax({c[0][1], c[1][1], c[2][1], c[3][1]});
        e.x = min_x, e.y = min_y, e.w = max_x - min_x, e.h = max_y - min_y;
      } else if (e.projected_vec) {
        // The object's own position is an offset from its anchor.
        e.x = (*e.projected_vec)[0] + o.x;
        e.y = (*e.projected_vec)[1] + o.y;
      } else {
        e.world_clipped_out = true;
      }
    }
  }

  if (o.obj_type == OBJ_TYPE_MESH_3D) {
    std::size_t triangles = 0;
    // When mesh projection throws, the exception is logged and the entry keeps no triangles; the
    // log line then shows 0 triangles.
    try {
      // A light id that names no light object passes a null light.
      auto light = lights.find(o.light_source_id);
      auto mesh = project_mesh_for_snapshot(proj, o, light != lights.end() ? &light->second : nullptr, vp.x, vp.y);
      triangles = mesh.triangles.size();
      e.mesh_triangles = std::move(mesh.triangles);
      e.mesh_client_project = mesh.client_project;
    } catch (const std::exception& ex) {
      dlogf("3dr snap MESH_3D exception obj={}: {}", o.object_id, ex.what());
    }
    if (log_meshes) log_mesh(o, triangles);
  }
}

// Offscreen entries keep their stored box and stored colour and are not projected.
void fill_offscreen_entry(SnapshotObject& e) {
  e.offscreen = true;
  e.x = e.obj.x, e.y = e.obj.y, e.w = e.obj.w, e.h = e.obj.h;
  e.color = e.obj.color;
}

// The order is cached, non-persistent, active, then user. An active entry shows the first 8
// characters of its digest, or "?" when there is none. A user texture is listed, with size 0, only
// when a screen object uses its slot.
std::shared_ptr<const std::vector<SnapshotImageEntry>> build_images(const SceneCopy& c) {
  auto out = std::make_shared<std::vector<SnapshotImageEntry>>();
  for (const auto& [slot, size] : c.cached_images) out->push_back({slot, static_cast<long long>(size), "cached", {}});
  if (c.np_image_size)
    out->push_back({CACHE_NON_PERSISTENT_SLOT, static_cast<long long>(*c.np_image_size), "np", {}});
  for (const auto& [slot, size] : c.active_textures) {
    const auto digest = c.digests.find(slot);
    out->push_back({slot, static_cast<long long>(size), "active",
                    digest != c.digests.end() ? digest->second.substr(0, 8) : std::string("?")});
  }
  for (const auto& tex : c.user_textures)
    if (c.used_textures.count(tex.slot)) out->push_back({tex.slot, 0, "user", std::string("offscrn")});
  return out;
}

// An active font's parameter text is cut to 30 characters; it is empty when no parameter exists.
std::shared_ptr<const std::vector<SnapshotFontEntry>> build_fonts(const SceneCopy& c) {
  auto out = std::make_shared<std::vector<SnapshotFontEntry>>();
  for (const auto& [slot, size] : c.cached_fonts) out->push_back({slot, static_cast<long long>(size), "cached", {}});
  for (const auto& [slot, size] : c.active_fonts) {
    const auto param = c.font_params.find(slot);
    out->push_back({slot, static_cast<long long>(size), "active",
                    param != c.font_params.end() ? cut_characters(param->second, 30) : std::string()});
  }
  return out;
}

std::shared_ptr<const std::vector<SnapshotUploadEntry>> build_uploads(std::vector<UploadProgress> records) {
  // Newest update first. The stable sort keeps records with equal times in copied order, and then
  // the 20 newest are kept.
  std::stable_sort(records.begin(), records.end(),
                   [](const UploadProgress& a, const UploadProgress& b) { return a.updated_at > b.updated_at; });
  if (records.size() > kMaxUploads) records.resize(kMaxUploads);
  auto out = std::make_shared<std::vector<SnapshotUploadEntry>>();
  out->reserve(records.size());
  for (const auto& r : records)
    out->push_back({r.typ, r.slot, r.bytes_received, r.total_bytes, r.is_done, r.started_at});
  return out;
}

// Sets neither is_recording nor active_log; callers set those where they need them.
void set_session_keys(SceneSnapshot& doc, const AppState& state, const SnapshotSessionInfo& session) {
  doc.playback_index = state.playback_index.load();
  doc.playback_paused = state.playback_paused.load();
  doc.playback_next_delay = state.playback_next_delay;
  doc.playback_next_ts = state.playback_next_ts;
  doc.total_commands = session.total_commands;
}

// The scene lock stayed busy: the previous document with fresh device values, or a minimal one.
std::shared_ptr<const SceneSnapshot> stand_in_snapshot(AppState& state) {
  // Counts every miss; every 60th miss is logged.
  const long long misses = ++state._snapshot_lock_misses;
  if (misses % 60 == 0)
    dlogf("SNAPSHOT_LOCK: {} total lock acquisition failures (scene may not be rendering)", misses);
  // The live values and session info are read before snapshot_mutex is taken, so the session
  // callback never runs under it.
  const LiveValues live = published_live();
  const SnapshotSessionInfo session = snapshot_session_info();

  std::lock_guard guard(state.snapshot_mutex);
  if (state.last_snapshot) {
    // Documents already handed out may be in a writer's hands: refresh a copy, not the original.
    auto doc = std::make_shared<SceneSnapshot>(*state.last_snapshot);
    doc->fw_version = std::to_string(live.fw_major);
    SnapshotStats& s = doc->stats;
    s.connected = live.connected;
    s.frames = live.frame_count;
    s.objects = live.obj_counts;
    s.brightness = live.brightness;
    s.ambient_lux = live.ambient_lux;
    s.auto_brightness_enabled = live.auto_brightness_enabled;
    s.auto_brightness_gain = live.auto_brightness_gain;
    s.battery = live.battery;
    s.powered_on = live.powered_on;
    s.display_on = live.display_on;
    s.is_recording = session.is_recording;
    set_session_keys(*doc, state, session);
    state.last_snapshot = doc;
    return doc;
  }

  // Battery and brightness keep their defaults here. Every list pointer is set to an empty list,
  // so none is null.
  auto doc = std::make_shared<SceneSnapshot>();
  doc->minimal = true;
  doc->objects = std::make_shared<const std::vector<SnapshotObject>>();
  doc->fw_version = std::to_string(live.fw_major);
  SnapshotStats& s = doc->stats;
  s.full = false;
  s.connected = live.connected;
  s.ambient_lux = live.ambient_lux;
  s.auto_brightness_enabled = live.auto_brightness_enabled;
  s.auto_brightness_gain = live.auto_brightness_gain;
  s.powered_on = live.powered_on;
  s.display_on = live.display_on;
  set_session_keys(*doc, state, session);
  doc->server_time = wall_time();
  doc->images = std::make_shared<const std::vector<SnapshotImageEntry>>();
  doc->fonts = std::make_shared<const std::vector<SnapshotFontEntry>>();
  doc->animators = std::make_shared<const std::vector<SnapshotAnimatorEntry>>();
  doc->uploads = std::make_shared<const std::vector<SnapshotUploadEntry>>();
  return doc;
}

}  // namespace

void set_snapshot_session_source(std::function<SnapshotSessionInfo()> source) {
  std::lock_guard guard(g_session_mutex);
  g_session_source = std::move(source);
}

SnapshotSessionInfo snapshot_session_info() {
  std::function<SnapshotSessionInfo()> source;
  {
    std::lock_guard guard(g_session_mutex);
    source = g_session_source;
  }
  // Without a source, or when the source throws, the result is the default: not recording, no log
  // and zero commands.
  if (!source) return {};
  try {
    return source();
  } catch (...) {
    return {};
  }
}

void publish_snapshot_live_values(const Scene& scene, const SceneLock& held) {
  (void)held;
  store_live(read_live(scene));
}

std::shared_ptr<const SceneSnapshot> _scene_snapshot(AppState& state, const std::string& host, int port) {
  const double started = monotonic_time();
  std::shared_ptr<const SceneSnapshot> previous;
  bool include_static;
  {
    std::lock_guard guard(state.snapshot_mutex);
    previous = state.last_snapshot;
    // Static lists are rebuilt when no document exists yet or the last rebuild is more than 0.5 s
    // old.
    include_static = !previous || started - state.last_snapshot_ts > kStaticListsMaxAge;
  }

  SceneCopy copy;
  long long frame_count;
  {
    SceneLock guard(state.scene.lock, std::defer_lock);
    if (!guard.try_lock_for(kLockWait)) return stand_in_snapshot(state);
    copy_scene(state.scene, guard, include_static, copy);
    // Read under the lock so mesh logging can pick every 20th frame.
    frame_count = state.scene.frame_count;
  }
  store_live(copy.live);
  const SnapshotSessionInfo session = snapshot_session_info();
  const double now = wall_time();

  auto doc = std::make_shared<SceneSnapshot>();
  doc->viewport = copy.viewport;
  doc->fw_version = std::to_string(copy.live.fw_major);
  doc->stats = copy.stats;
  doc->stats.is_recording = session.is_recording;

  VhudProjection proj;
  proj.start_frame(Vec4{static_cast<float>(copy.sim_quat[0]), static_cast<float>(copy.sim_quat[1]),
                        static_cast<float>(copy.sim_quat[2]), static_cast<float>(copy.sim_quat[3])});
  doc->vp_matrix = proj.vp_matrix;
  doc->sim_quat = copy.sim_quat;

  // Light positions come only from lights on the screen list: the first three values of
  // vertices3d, or else the anchor vector.
  std::map<std::uint16_t, Vec3> lights;
  for (const SnapshotObject& entry : *copy.screen) {
    const DrawObject& o = entry.obj;
    if (o.obj_type != OBJ_TYPE_LIGHT_3D) continue;
    if (o.vertices3d && o.vertices3d->size() >= 3)
      lights[o.object_id] = {(*o.vertices3d)[0], (*o.vertices3d)[1], (*o.vertices3d)[2]};
    else if (o.vec)
      lights[o.object_id] = *o.vec;
  }

  const TextureUrls urls(copy, host, port);
  const bool log_meshes = LOG_DRAW && frame_count % 20 == 0;
  doc->order.reserve(copy.screen->size());
  // `order` lists the screen objects in drawing order. Offscreen entries are appended to `objects`
  // after them but never appear in `order`.
  for (SnapshotObject& e : *copy.screen) {
    fill_screen_entry(e, now, proj, doc->viewport, lights, log_meshes);
    e.is_video_texture = copy.video_slots.count(e.obj.texture_slot) > 0;
    urls.apply(e);
    doc->order.push_back(e.obj.object_id);
  }
  doc->offscreen_orders = std::move(copy.offscreen_orders);
  doc->user_textures = copy.user_textures;
  std::vector<SnapshotObject>& objects = *copy.screen;
  objects.reserve(objects.size() + copy.offscreen.size());
  for (SnapshotObject& e : copy.offscreen) {
    fill_offscreen_entry(e);
    urls.apply(e);
    objects.push_back(std::move(e));
  }
  // The pooled array moves into the shared pointer together with its pool deleter, so it returns
  // to the pool when the last document using it is released.
  doc->objects = std::shared_ptr<const std::vector<SnapshotObject>>(std::move(copy.screen));

  if (include_static) {
    doc->images = build_images(copy);
    doc->fonts = build_fonts(copy);
    doc->uploads = build_uploads(std::move(copy.uploads));
  } else {
    // `previous` cannot be null here, because include_static is always set when no earlier
    // document exists.
    doc->images = previous->images;
    doc->fonts = previous->fonts;
    doc->uploads = previous->uploads;
  }
  // Animators are rebuilt on every build.
  doc->animators = std::make_shared<const std::vector<SnapshotAnimatorEntry>>(std::move(copy.animators));

  set_session_keys(*doc, state, session);
  doc->server_time = now;
  doc->active_log = session.active_log;

  std::shared_ptr<const SceneSnapshot> result;
  {
    std::lock_guard guard(state.snapshot_mutex);
    const auto& last = state.last_snapshot;
    // Holds back the new document when it has at most one object, the last one had more, and fewer
    // than three hold-backs have happened in a row. The held copy gets fresh playback state,
    // connection, frames and object counts. A fourth nearly empty build in a row is shown, and any
    // shown document resets the count.
    if (doc->order.size() <= 1 && last && last->order.size() > 1 && state._empty_snapshot_count < kMaxEmptyHoldBack) {
      // A display that empties all at once is usually a phone redrawing; show it only if it stays empty.
      ++state._empty_snapshot_count;
      auto held = std::make_shared<SceneSnapshot>(*last);
      held->playback_index = doc->playback_index;
      held->playback_paused = doc->playback_paused;
      held->stats.connected = doc->stats.connected;
      held->stats.frames = doc->stats.frames;
      held->stats.objects = doc->stats.objects;
      state.last_snapshot = held;
      result = std::move(held);
    } else {
      state._empty_snapshot_count = 0;
      state.last_snapshot = doc;
      // The timestamp moves only when the static lists were rebuilt, so the 0.5 s age counts from
      // the last rebuild.
      if (include_static) state.last_snapshot_ts = monotonic_time();
      result = doc;
    }
  }

  // The time includes the lock wait. The object count comes from the new document even when a
  // held-back copy is returned.
  const double took = monotonic_time() - started;
  if (took > kSlowBuildS) {
    std::fputs(fmt::format("BIG!!! snapshot took {:.2f}ms objects={} includeStatic={}\n", took * 1000.0,
                           doc->order.size(), include_static ? 1 : 0)
                   .c_str(),
               stdout);
    std::fflush(stdout);
  }
  // Every 60th build is logged when LOG_CMDS is set.
  const long long diag = ++state._snapshot_diag_count;
  if (diag % 60 == 0 && LOG_CMDS)
    dlogf("SNAPSHOT_DIAG: objects={} connected={} frames={}", doc->order.size(),
          doc->stats.connected ? "True" : "False", doc->stats.frames);
  return result;
}

}  // namespace neskws
