// Building and encoding one scene snapshot of a 300-object scene (texts, shapes, textures,
// world-anchored objects, a lit mesh), against building and dumping an equivalent document as a
// general-purpose JSON tree, timed in the same run. Goal: ratio (tree / ours) at least 5.
#include <time.h>

#include <cmath>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/util.h"
#include "model/projection.h"
#include "server/app_state.h"
#include "server/snapshot.h"
#include "server/snapshot_mesh.h"

using namespace neskws;
using ojson = nlohmann::ordered_json;

namespace {

double cpu_now_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kObjects = 300;

// The object is stored marked OBJ_TYPE_INVALID. update_obj_type_count then sees it still invalid
// along with its real type, and only after that is the real type restored and the id linked into
// the order after DRAW_OBJ_ID_ALL.
void add(Scene& scene, DrawObject obj) {
  const std::uint16_t id = obj.object_id;
  const int type = obj.obj_type;
  obj.obj_type = OBJ_TYPE_INVALID;
  DrawObject& placed = scene.ensure_obj(id);
  placed = std::move(obj);
  scene.update_obj_type_count(placed, type);
  placed.obj_type = type;
  scene.insert_after(id, DRAW_OBJ_ID_ALL);
}

void fill_scene(Scene& scene) {
  SceneLock guard(scene.lock);
  for (int slot = 0; slot < 6; ++slot) {
    // Six slots, each holding 3000 + slot bytes of 7. The cached image, the active texture and the
    // texture's digest all come from the same contents.
    scene._cache_images.insert_or_assign(slot, Bytes(3000 + slot, 7));
    scene.textures_active[slot] = share_bytes(Bytes(3000 + slot, 7));
    scene.textures_active_meta[slot] = {_short_digest(Bytes(3000 + slot, 7)), "image/png"};
  }
  // One light and a 10 x 10 grid mesh (200 triangles) 3 m ahead.
  DrawObject light(1);
  light.obj_type = OBJ_TYPE_LIGHT_3D;
  light.vec = Vec3{0.5f, 0.5f, 0.0f};
  add(scene, std::move(light));
  DrawObject mesh(2);
  mesh.obj_type = OBJ_TYPE_MESH_3D;
  std::vector<float> verts;
  std::vector<std::uint16_t> idx;
  for (int y = 0; y <= 10; ++y)
    for (int x = 0; x <= 10; ++x) verts.insert(verts.end(), {x * 0.05f - 0.25f, y * 0.05f - 0.25f, -3.0f});
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      // For vertex a, a + 1 is its right neighbour, a + 11 the one below and a + 12 the one
      // diagonally below right. So each of the 100 cells gives two triangles, 600 indices in all.
      const auto a = static_cast<std::uint16_t>(y * 11 + x);
      idx.insert(idx.end(), {a, static_cast<std::uint16_t>(a + 1), static_cast<std::uint16_t>(a + 12)});
      idx.insert(idx.end(), {a, static_cast<std::uint16_t>(a + 12), static_cast<std::uint16_t>(a + 11)});
    }
  // The normals are computed while verts and idx still hold their data, before both are moved into
  // the mesh.
  mesh.mesh_face_normals = compute_mesh_face_normals(verts, idx);
  mesh.vertices3d = std::move(verts);
  mesh.indices3d = std::move(idx);
  mesh.model_matrix = VhudProjection::identity44();
  // Refers to the light added as object 1. tree_snapshot looks up that light's vec by this id.
  mesh.light_source_id = 1;
  add(scene, std::move(mesh));

  // Objects 3..300, 298 in all, each 40 by 20. Alpha is forced to 0xFF while the colour bits vary
  // with i.
  for (int i = 3; i <= kObjects; ++i) {
    DrawObject o(static_cast<std::uint16_t>(i));
    o.x = static_cast<float>(i % 600);
    o.y = static_cast<float>((i * 7) % 380);
    o.w = 40, o.h = 20;
    o.color = 0xFF000000u | static_cast<std::uint32_t>(i * 2654435761u >> 8);
    // By i modulo 6: two sixths are texts, then a gradient rectangle, a textured sprite, an
    // 8-point path and a world-anchored arc.
    switch (i % 6) {
      case 0:
      case 1:
        o.obj_type = OBJ_TYPE_TEXT;
        o.text = "Label " + std::to_string(i) + " \xC2\xB0 status";
        break;
      case 2:
        o.obj_type = OBJ_TYPE_RECT_FILLED;
        o.rx = 4;
        o.grad = Gradient{8.0f, 0x80FFFFFF, 1, 45.0f};
        break;
      case 3:
        o.obj_type = OBJ_TYPE_RECT_FILLED;
        o.texture_slot = static_cast<std::uint8_t>(i % 6);
        o.sprite = std::array<int, 4>{0, 0, 32, 32};
        break;
      case 4:
        o.obj_type = OBJ_TYPE_PATH;
        o.points = std::vector<Point2>{};
        for (int k = 0; k < 8; ++k) o.points->push_back({static_cast<float>(k * 5), static_cast<float>(k * k)});
        break;
      default:
        o.obj_type = OBJ_TYPE_ARC;
        o.rx = o.ry = 30;
        o.a0 = 10, o.a1 = 200;
        o.vec = Vec3{static_cast<float>(i % 5) * 0.1f - 0.2f, 0.0f, -2.0f};  // world-anchored
        o.vec_type = 1;
        break;
    }
    add(scene, std::move(o));
  }
  // Ten animators keyed 1..10, each built with ANIM_TYPE_X, a delta of 0.5 and a limit of 100.
  for (std::uint16_t a = 1; a <= 10; ++a)
    scene.animators.insert_or_assign(a, make_animator(static_cast<std::uint16_t>(10 + a), a, ANIM_TYPE_X, 0, 0, 0.5f,
                                                      100.0f, 0));
}

// Non-finite values are written as 0.0, so the document never holds NaN or infinity.
ojson floats(const float* v, std::size_t n) {
  ojson a = ojson::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(std::isfinite(v[i]) ? v[i] : 0.0f);
  return a;
}

// Absent optionals become JSON null, and present ones become arrays of floats.
template <typename Optional>
ojson optional_floats(const Optional& v) {
  return v ? floats(v->data(), v->size()) : ojson(nullptr);
}

// The baseline: the same document as a JSON tree, built straight from the scene under its lock
// with the same projections, then dumped as ASCII.
std::string tree_snapshot(AppState& state, const std::string& host, int port) {
  // The lock is held for the whole build, so the document reflects one consistent state of the
  // scene.
  SceneLock guard(state.scene.lock);
  const Scene& s = state.scene;
  const double now = wall_time();
  ojson doc;
  doc["w"] = 640;
  doc["h"] = 400;
  ojson order = ojson::array();
  ojson objects = ojson::object();
  VhudProjection proj;
  proj.start_frame(Vec4{0, 0, 0, 1});
  std::map<std::uint16_t, Vec3> lights;
  // Lights are collected first, so a mesh can find its light wherever the two sit in the order.
  for (auto id : s.order) {
    const DrawObject* o = s.find_obj(id);
    if (o && o->obj_type == OBJ_TYPE_LIGHT_3D && o->vec) lights[id] = *o->vec;
  }
  for (auto id : s.order) {
    if (id == DRAW_OBJ_ID_ROOT_SCREEN) continue;
    const DrawObject* op = s.find_obj(id);
    if (!op) continue;
    const DrawObject& o = *op;
    ojson e;
    e["id"] = o.object_id;
    e["type"] = o.obj_type;
    e["x"] = o.x;
    e["y"] = o.y;
    e["w"] = o.w;
    e["h"] = o.h;
    e["color"] = o.display_color(now);
    e["penSize"] = o.pen_size;
    e["penShape"] = o.pen_shape;
    e["lineStyle"] = o.line_style;
    e["rx"] = o.rx;
    e["ry"] = o.ry;
    e["a0"] = o.a0;
    e["a1"] = o.a1;
    if (o.points) {
      ojson pts = ojson::array();
      for (auto [x, y] : *o.points) pts.push_back({x, y});
      e["points"] = pts;
    } else {
      e["points"] = nullptr;
    }
    e["text"] = o.text ? ojson(*o.text) : ojson(nullptr);
    e["mat3"] = optional_floats(o.mat3x3);
    e["modelMatrix"] = optional_floats(o.model_matrix);
    e["noViewMat"] = o.no_view_mat;
    e["vec"] = optional_floats(o.vec);
    e["vecType"] = o.vec_type;
    e["spriteSize"] = nullptr;
    e["projectedVec"] = nullptr;
    // A world-anchored object's x and y act as offsets from its projected point. If
    // world2screen_point returns nothing, the raw x and y stay and projectedVec stays null.
    if (o.vec) {
      if (auto p = proj.world2screen_point(*o.vec)) {
        e["projectedVec"] = {(*p)[0], (*p)[1]};
        e["x"] = (*p)[0] + o.x;
        e["y"] = (*p)[1] + o.y;
      }
    }
    e["projectedBillboard"] = nullptr;
    e["vertices3d"] = optional_floats(o.vertices3d);
    if (o.indices3d) {
      ojson a = ojson::array();
      for (auto i : *o.indices3d) a.push_back(i);
      e["indices3d"] = a;
    } else {
      e["indices3d"] = nullptr;
    }
    e["uvs3d"] = optional_floats(o.uvs3d);
    e["lightSourceId"] = o.light_source_id;
    if (o.obj_type == OBJ_TYPE_MESH_3D) {
      auto light = lights.find(o.light_source_id);
      const auto mesh = project_mesh_for_snapshot(proj, o, light != lights.end() ? &light->second : nullptr, 0, 0);
      ojson tris = ojson::array();
      for (const auto& t : mesh.triangles)
        tris.push_back({{t.points[0][0], t.points[0][1]},
                        {t.points[1][0], t.points[1][1]},
                        {t.points[2][0], t.points[2][1]},
                        t.shade,
                        t.indices[0],
                        t.indices[1],
                        t.indices[2]});
      // The key is left out entirely when no triangle was produced.
      if (!tris.empty()) e["projectedMeshTriangles"] = tris;
    }
    e["textureSlot"] = o.texture_slot;
    e["isVideoTexture"] = false;
    e["fontSlot"] = o.font_slot;
    e["textScale"] = o.text_scale;
    e["textAlign"] = o.text_align;
    if (o.texture_slot != SLOT_INVALID) {
      auto meta = s.textures_active_meta.find(o.texture_slot);
      if (meta != s.textures_active_meta.end()) {
        e["textureUrl"] = "http://" + host + ":" + std::to_string(port) + "/texture/" + std::to_string(o.texture_slot) +
                          "/" + meta->second.first;
        e["sprite"] = o.sprite ? ojson(*o.sprite) : ojson(nullptr);
      } else {
        e["textureUrl"] = nullptr;
      }
    }
    if (o.grad) e["grad"] = {{"size", o.grad->size}, {"color2", o.grad->color2}, {"flags", o.grad->flags}, {"angle", o.grad->angle}};
    order.push_back(id);
    // Objects are keyed by their decimal id in text, while the order array keeps the draw order.
    objects[std::to_string(id)] = std::move(e);
  }
  doc["order"] = std::move(order);
  doc["objects"] = std::move(objects);
  doc["viewport"] = {{"x", s.viewport_x}, {"y", s.viewport_y}, {"w", s.viewport_w}, {"h", s.viewport_h}};
  doc["simulatorVersion"] = SIMULATOR_VERSION;
  doc["fwVersion"] = std::to_string(s.report_fw_version[0]);
  doc["stats"] = {{"connected", s.phone_connected}, {"frames", s.frame_count},   {"objects", s.obj_counts},
                  {"brightness", s.brightness},     {"ambientLux", s.ambient_lux}, {"battery", s.battery_level}};
  ojson images = ojson::array();
  s._cache_images.for_each([&](int slot, const Bytes& b) {
    images.push_back({{"slot", slot}, {"size", b.size()}, {"type", "cached"}});
  });
  doc["images"] = images;
  doc["fonts"] = ojson::array();
  ojson animators = ojson::array();
  s.animators.for_each([&](std::uint16_t aid, const Animator& a) {
    animators.push_back({{"id", aid}, {"obj", a.object_id}, {"type", a.animator_type}, {"delta", a.delta},
                         {"limit", a.limit}, {"flags", a.flags}, {"direction", a.direction}, {"steps_left", nullptr}});
  });
  doc["animators"] = animators;
  doc["uploads"] = ojson::array();
  doc["cacheMax"] = MAX_CACHE_SIZE;
  doc["vp_matrix"] = floats(proj.vp_matrix.data(), 16);
  doc["sim_quat"] = s.sim_quat;
  doc["offscreenOrders"] = ojson::object();
  doc["userTextures"] = ojson::object();
  doc["playbackIndex"] = -1;
  doc["playbackPaused"] = true;
  doc["serverTime"] = now;
  // Compact output (indent -1) with ensure_ascii set, so every non-ASCII character is escaped.
  // Invalid UTF-8 is replaced instead of throwing.
  return doc.dump(-1, ' ', true, ojson::error_handler_t::replace);
}

void BM_SnapshotBuildAndEncode(benchmark::State& state) {
  auto app = std::make_unique<AppState>();
  fill_scene(app->scene);
  // build measures only _scene_snapshot. ours covers building and encoding together, and tree
  // covers the whole baseline.
  double ours = 0.0, tree = 0.0, build = 0.0;
  std::size_t our_bytes = 0, tree_bytes = 0;
  long long n = 0;
  for (auto _ : state) {
    const double t0 = cpu_now_s();
    // The baseline runs first in each iteration, and both results are kept alive so neither call
    // can be optimised away.
    const std::string a = tree_snapshot(*app, "127.0.0.1", 8765);
    const double t1 = cpu_now_s();
    const auto doc = _scene_snapshot(*app, "127.0.0.1", 8765);
    const double built = cpu_now_s();
    const std::string b = _snapshot_to_json_text(*doc);
    const double t2 = cpu_now_s();
    build += built - t1;
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    tree += t1 - t0;
    ours += t2 - t1;
    tree_bytes = a.size();
    our_bytes = b.size();
    ++n;
  }
  // A higher value means the tree-based snapshot is slower; the goal is at least 5.
  state.counters["ratio_tree_vs_ours"] = tree / ours;
  state.counters["ours_us"] = ours * 1e6 / static_cast<double>(n);
  state.counters["ours_build_us"] = build * 1e6 / static_cast<double>(n);
  state.counters["tree_us"] = tree * 1e6 / static_cast<double>(n);
  state.counters["ours_bytes"] = static_cast<double>(our_bytes);
  state.counters["tree_bytes"] = static_cast<double>(tree_bytes);
}

}  // namespace

BENCHMARK(BM_SnapshotBuildAndEncode)->Unit(benchmark::kMicrosecond);
