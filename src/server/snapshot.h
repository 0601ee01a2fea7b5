#pragma once
// The scene snapshot: the document the browser dashboard draws the display from, built for
// every frame of every connected browser. Building copies what it needs under the scene lock
// into plain records and does everything else on the copy; the JSON text is written from the
// finished document outside every lock.
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/draw_object.h"
#include "model/scene.h"

namespace neskws {

class AppState;
class Router;

inline constexpr int DEFAULT_SNAPSHOT_PORT = 8765;

struct SnapshotStats {
  // False for the reduced set of the stand-in document made when the scene lock stays busy.
  bool full = true;
  bool connected = false;
  long long frames = 0;
  std::map<std::string, int> objects;
  int brightness = 150;
  double ambient_lux = 150.0;
  bool auto_brightness_enabled = false;
  int auto_brightness_gain = 120;
  int battery = 100;
  bool battery_charging = false;
  bool powered_on = true;
  bool display_on = true;
  double camera_preview_ts = 0.0;
  double mic_level = 0.0;
  double mic_gain = 1.0;
  bool mic_enabled = false;
  bool camera_enabled = false;
  bool quat_enabled = false;
  bool clipping_enabled = true;
  bool is_recording = false;
};

struct SnapshotImageEntry {
  int slot = 0;
  long long size = 0;
  const char* type = "cached";  // "cached", "np", "active" or "user"
  std::optional<std::string> digest;  // active and user entries only
};

struct SnapshotFontEntry {
  int slot = 0;
  long long size = 0;
  const char* type = "cached";  // "cached" or "active"
  std::optional<std::string> param;  // active entries only
};

struct SnapshotAnimatorEntry {
  int id = 0, obj = 0, type = 0;
  double delta = 0.0, limit = 0.0;  // already rounded
  int flags = 0, direction = 1;
  std::optional<long long> steps_left;
};

struct SnapshotUploadEntry {
  int type = 0, slot = 0;
  long long recv = 0;
  std::optional<long long> total;
  bool done = false;
  double started = 0.0;
};

using SnapshotPoint = std::array<float, 2>;

struct SnapshotMeshTriangle {
  std::array<SnapshotPoint, 3> points;  // relative to the viewport origin
  int shade = 255;
  std::array<int, 3> indices{};
};

// One entry of `objects`: the object as copied under the lock plus what the builder derived.
struct SnapshotObject {
  DrawObject obj;
  bool offscreen = false;  // offscreen entries carry a smaller set of keys
  float x = 0.0f, y = 0.0f, w = 0.0f, h = 0.0f;  // replaced for world-anchored 2D objects
  std::uint32_t color = 0;  // display colour on screen, stored colour offscreen
  std::optional<SnapshotPoint> projected_vec;
  std::optional<std::array<SnapshotPoint, 4>> projected_billboard;
  bool world_clipped_out = false;
  std::vector<SnapshotMeshTriangle> mesh_triangles;  // written only when not empty
  bool mesh_client_project = false;
  bool is_video_texture = false;
  bool has_texture_url = false;  // the key is written (possibly as null)
  std::optional<std::string> texture_url;
  bool has_sprite = false;
};

struct SnapshotViewport {
  float x = 0.0f, y = 0.0f, w = 640.0f, h = 400.0f;
};

// The snapshot document. Large parts are shared, so a document handed on with a few fields
// changed (the stand-ins below) costs little to copy.
struct SceneSnapshot {
  // The stand-in made when the lock stays busy and no earlier document exists: no
  // simulatorVersion, projection, buffers or user textures.
  bool minimal = false;
  std::vector<std::uint16_t> order;
  std::shared_ptr<const std::vector<SnapshotObject>> objects;  // in the order they were added
  SnapshotViewport viewport;
  std::string fw_version;
  SnapshotStats stats;
  std::shared_ptr<const std::vector<SnapshotImageEntry>> images;
  std::shared_ptr<const std::vector<SnapshotFontEntry>> fonts;
  std::shared_ptr<const std::vector<SnapshotAnimatorEntry>> animators;
  std::shared_ptr<const std::vector<SnapshotUploadEntry>> uploads;
  std::array<float, 16> vp_matrix{};
  std::array<double, 4> sim_quat{0.0, 0.0, 0.0, 1.0};
  std::vector<std::pair<int, std::vector<std::uint16_t>>> offscreen_orders;  // buffer 0..3 -> list, root first
  std::vector<UserTexture> user_textures;
  long long playback_index = -1;
  bool playback_paused = true;
  double playback_next_delay = 0.0;
  double playback_next_ts = 0.0;
  double server_time = 0.0;
  long long total_commands = 0;
  std::optional<std::string> active_log;

  std::size_t object_count() const { return objects ? objects->size() : 0; }
};

// What the session recorder and the replay engine report to the snapshot. They install a source
// when they exist; without one nothing records and nothing is loaded for replay.
struct SnapshotSessionInfo {
  bool is_recording = false;
  std::optional<std::string> active_log;  // file name of the current log, without its folder
  long long total_commands = 0;
};
void set_snapshot_session_source(std::function<SnapshotSessionInfo()> source);
SnapshotSessionInfo snapshot_session_info();

// Device values for the stand-in documents made while the scene lock is busy; every holder of
// the lock that wants those documents fresh publishes them (the builder and the clock drivers).
void publish_snapshot_live_values(const Scene& scene, const SceneLock& held);

// Where the browser reached the server: the Host header's text before the first ':' and the
// number after it; 8765 without a colon or for a port that is not a number; a missing header
// counts as "127.0.0.1:8765".
struct SnapshotAddress {
  std::string host = "127.0.0.1";
  int port = DEFAULT_SNAPSHOT_PORT;
};
SnapshotAddress snapshot_address_from_host(const std::string* host_header);

// Builds a snapshot whose texture URLs point at host:port. Waits at most 0.1 s for the scene
// lock, otherwise hands back the previous document refreshed (or a minimal one). Updates
// STATE's last_snapshot and counters. Safe from several threads at once.
std::shared_ptr<const SceneSnapshot> _scene_snapshot(AppState& state, const std::string& host, int port);

// Non-finite numbers become 0.0; every number of the snapshot's text passes through here.
inline double _sanitize_for_json(double value) { return std::isfinite(value) ? value : 0.0; }
inline float _sanitize_for_json(float value) { return std::isfinite(value) ? value : 0.0f; }

// Compact JSON text, ASCII only; never a non-finite number.
std::string _snapshot_to_json_text(const SceneSnapshot& snapshot);
// Pieces for the debug route.
std::string snapshot_object_json(const SnapshotObject& entry);
std::string snapshot_stats_json(const SnapshotStats& stats);

// GET /api/scene_snapshot and GET /debug/snapshot.
void register_snapshot_routes(Router& router, AppState& state);

}  // namespace neskws
