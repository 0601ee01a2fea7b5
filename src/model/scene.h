#pragma once
// The simulator's picture of everything the glasses hold: display objects in five drawing
// lists, animators, the asset cache and active slots, video streams and device state.
// One re-entrant lock guards it all; no operation here takes it, every caller holds it.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/ordered_map.h"
#include "model/animator.h"
#include "model/draw_object.h"
#include "model/protocol.h"

namespace neskws {

class Sif2Font;

struct UserTexture {
  int slot = 0;
  int target = SLOT_INVALID;  // offscreen buffer 0..3, or SLOT_INVALID when detached
  int w = 0, h = 0;
  bool transparent = false;
};

struct UploadProgress {
  int typ = 0;
  int slot = 0;
  long long bytes_received = 0;
  std::optional<long long> total_bytes;
  bool is_done = false;
  double started_at = 0.0, updated_at = 0.0;
};

// A parsed 3D geometry from the asset cache.
struct Geometry {
  std::vector<float> vertices;
  std::optional<std::vector<std::uint16_t>> indices;
  std::optional<std::vector<float>> uvs;
};

using SceneMutex = std::recursive_timed_mutex;
// Holding one of these shows that the caller holds the scene lock.
using SceneLock = std::unique_lock<SceneMutex>;
using CacheKey = std::pair<int, int>;  // (cache type, slot)

class Scene {
 public:
  Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // 1. Objects and drawing order
  std::unordered_map<std::uint16_t, DrawObject> objects;
  std::vector<std::uint16_t> order;
  std::map<std::uint16_t, std::vector<std::uint16_t>> offscreen_orders;
  std::unordered_map<std::uint16_t, std::uint16_t> obj_root;
  std::map<std::string, int> obj_counts;
  std::map<std::uint16_t, int> _focus_orig_index;
  std::map<std::uint16_t, std::uint16_t> _focus_orig_prev;

  // 2. Animation
  OrderedMap<std::uint16_t, Animator> animators;
  long long frame_count = 0;
  double virt_time = 0.0;
  double anim_accumulator = 0.0;
  bool playback_mode = false;
  double playback_speed = 1.0;
  double playback_start_wall_ts = 0.0;
  double playback_start_log_ts = 0.0;
  bool is_seeking = false;

  // 3. Asset cache
  OrderedMap<int, Bytes> _cache_images;
  std::optional<Bytes> _cache_images_np;
  OrderedMap<int, Bytes> _cache_fonts;
  std::map<int, Geometry> _cache_geometries;
  std::optional<Geometry> _cache_geometries_np;
  OrderedMap<CacheKey, std::uint32_t, PairHash> _cache_meta;
  std::map<int, std::string> font_params;
  std::map<int, std::vector<int>> cache_to_target;
  std::map<CacheKey, UploadProgress> uploads;
  std::optional<std::vector<int>> _pending_np_image_activations;
  std::optional<std::vector<std::uint16_t>> _pending_np_geometry_activations;

  // 4. Active slots
  std::map<int, SharedBytes> textures_active;
  std::map<int, std::pair<std::string, std::string>> textures_active_meta;  // digest, media type
  std::map<int, SharedBytes> fonts_active;
  std::map<int, std::shared_ptr<Sif2Font>> decoded_fonts;
  std::map<int, UserTexture> user_textures;

  // 5. Video texture streams
  std::set<int> video_texture_slots;
  std::map<int, long long> video_seq_by_slot;
  std::map<int, Bytes> video_stream_by_slot;
  std::map<int, std::vector<Bytes>> video_chunk_history_by_slot;
  std::map<int, Bytes> video_preamble_by_slot;
  std::map<int, SharedBytes> video_decoded_png_by_slot;
  std::map<int, double> video_decode_last_ms_by_slot;
  std::map<int, double> video_decode_heavy_last_ms_by_slot;
  std::map<int, double> video_http_decode_last_ms_by_slot;

  // 6. Device and session state
  std::set<int> enabled_devices;
  float viewport_x = 0.0f, viewport_y = 0.0f, viewport_w = 640.0f, viewport_h = 400.0f;
  bool clipping_enabled = true;
  bool phone_connected = false;
  double last_cmd_time = 0.0;
  std::array<int, 4> report_fw_version{35, 32, 0, 0};
  int report_api_version = 1;
  bool fail_ota = false;
  bool powered_on = true;
  bool display_on = true;
  int battery_level = 100;
  bool battery_charging = false;
  int brightness = 150;
  bool auto_brightness_enabled = false;
  int auto_brightness_gain = 120;
  double ambient_lux = 150.0;
  std::optional<Bytes> camera_preview_jpeg;
  double camera_preview_ts = 0.0;
  double mic_level = 0.0;
  double mic_gain = 1.0;
  std::array<double, 4> sim_quat{0.0, 0.0, 0.0, 1.0};

  // 7. Parser diagnostics
  int _dbg_last_op = -1;
  double _dbg_last_op_ts = 0.0;
  long long _dbg_ops_processed = 0;
  std::vector<int> _dbg_op_hist;
  long long _dbg_pending_buf_len = -1;
  std::optional<int> _dbg_sysinfo_req_type;
  std::optional<int> _dbg_sysinfo_misc;
  double _dbg_sysinfo_ts = 0.0;
  long long _dbg_sysinfo_count = 0;
  std::vector<std::pair<int, int>> _dbg_sysinfo_hist;
  std::string _dbg_sysinfo_action;
  std::string _dbg_sysinfo_reply;

  // 8. The re-entrant lock guarding all of the above.
  mutable SceneMutex lock;
  SceneLock acquire() const { return SceneLock(lock); }

  // Tree operations (caller holds the lock).
  DrawObject& ensure_obj(std::uint16_t obj_id);
  DrawObject* find_obj(std::uint16_t obj_id);
  const DrawObject* find_obj(std::uint16_t obj_id) const;
  void update_obj_type_count(const DrawObject& obj, int new_type);
  void insert_after(std::uint16_t obj_id, std::uint16_t after_id);
  void remove(std::uint16_t obj_id);
  void reset(bool clear_cache = false);
  void clear(bool clear_cache = false) { reset(clear_cache); }
  void set_user_texture(int slot, int flags, int target, int w, int h);
  void focus_objects(const std::vector<std::uint16_t>& ids);
  void unfocus_objects(const std::vector<std::uint16_t>& ids);
  std::string get_ascii_tree(const std::vector<std::uint16_t>& highlight_ids = {},
                             const std::string& title = "SCENE TREE",
                             const std::map<std::uint16_t, std::string>& annotations = {},
                             const NameTable& animator_names = {}) const;
  void _register_stock_fonts();

  // Clock and animators (scene_clock.cpp, animator_step.cpp).
  // Applies the 1/60 s ticks due since the previous call by any driver, at most max_ticks of
  // them; true if a tick changed an object. Take the time after taking the lock.
  bool advance_to_time(double target_ts, int max_ticks = 300);
  // One tick of every animator; true if an object changed.
  bool apply_animators();
  // Next value of a value or channel animator; updates a.base_value and a.direction.
  static float _scalar_step(Animator& a, float current, bool allow_negative = true);

  // Cache files (cache_files.cpp): image_{slot}.bin and font_{slot}.bin in directory.
  void save_cache(const std::string& directory = "cache", std::optional<int> slot = std::nullopt, int typ = 0);
  void load_cache(const std::string& directory = "cache");

  // The whole-scene record (scene_record.cpp).
  Bytes serialize() const;
  static std::unique_ptr<Scene> deserialize(ByteView data);

  static bool is_root_id(std::uint16_t id) { return id >= DRAW_OBJ_ID_ROOT_SCREEN && id <= DRAW_OBJ_ID_ROOT_OFFSCREEN_3; }
  static bool is_offscreen_root(std::uint16_t id) {
    return id >= DRAW_OBJ_ID_ROOT_OFFSCREEN_0 && id <= DRAW_OBJ_ID_ROOT_OFFSCREEN_3;
  }

 private:
  void _restore_roots();
  std::vector<std::uint16_t>* _list_holding(std::uint16_t obj_id);
};

}  // namespace neskws
