// The scene snapshot document: keys, projections, texture addresses, list reuse, the emptiness
// hold-back, the busy-lock stand-ins and the JSON text.
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util.h"
#include "model/projection.h"
#include "server/app_state.h"
#include "server/json_writer.h"
#include "server/snapshot.h"

namespace neskws {
namespace {

using nlohmann::json;

// Each test gets its own server state so that the process-wide one stays untouched.
class SnapshotTest : public ::testing::Test {
 protected:
  // Tests that need a fresh scene inside a loop replace state_, and every helper reads it anew.
  std::unique_ptr<AppState> state_ = std::make_unique<AppState>();
  Scene& scene() { return state_->scene; }

  // Creates or reuses the object under the scene lock and links it into the on-screen list that
  // the document reports as "order".
  DrawObject& add(std::uint16_t id, int type) {
    SceneLock guard(scene().lock);
    DrawObject& obj = scene().ensure_obj(id);
    // Called while obj_type still holds the earlier type, before the new type is stored on the
    // next line.
    scene().update_obj_type_count(obj, type);
    obj.obj_type = type;
    scene().insert_after(id, DRAW_OBJ_ID_ALL);
    return obj;
  }

  // Builds the document, turns it into text and parses it back, so every test also checks that the
  // text is valid JSON. Texture addresses are formed from host and port.
  json snapshot(const std::string& host = "127.0.0.1", int port = 8765) {
    const auto doc = _scene_snapshot(*state_, host, port);
    const std::string text = _snapshot_to_json_text(*doc);
    for (unsigned char c : text) EXPECT_LT(c, 0x80) << "non-ASCII byte in the snapshot text";
    return json::parse(text);
  }

  // Objects are keyed by the decimal id as a string.
  json entry(const json& doc, int id) { return doc.at("objects").at(std::to_string(id)); }
};

TEST_F(SnapshotTest, EmptySceneHasEveryTopLevelKey) {
  const json doc = snapshot();
  EXPECT_EQ(doc["w"], 640);
  EXPECT_EQ(doc["h"], 400);
  EXPECT_EQ(doc["order"], json::array());
  EXPECT_EQ(doc["objects"], json::object());
  EXPECT_EQ(doc["viewport"], (json{{"x", 0}, {"y", 0}, {"w", 640}, {"h", 400}}));
  EXPECT_EQ(doc["simulatorVersion"], "0.1.0");
  EXPECT_EQ(doc["fwVersion"], "35");
  EXPECT_EQ(doc["cacheMax"], 49136);
  EXPECT_EQ(doc["vp_matrix"].size(), 16u);
  EXPECT_EQ(doc["sim_quat"], (json{0, 0, 0, 1}));
  EXPECT_EQ(doc["offscreenOrders"], json::object());
  EXPECT_EQ(doc["userTextures"], json::object());
  EXPECT_EQ(doc["playbackIndex"], -1);
  EXPECT_EQ(doc["playbackPaused"], true);
  EXPECT_FALSE(doc.contains("activeLog"));
  // serverTime is wall-clock seconds; the 60 s window only guards against a clock that is plainly
  // wrong.
  EXPECT_NEAR(doc["serverTime"].get<double>(), wall_time(), 60.0);
  for (const char* key : {"connected", "frames", "objects", "brightness", "ambientLux", "autoBrightnessEnabled",
                          "autoBrightnessGain", "battery", "batteryCharging", "poweredOn", "displayOn",
                          "cameraPreviewTs", "micLevel", "micGain", "micEnabled", "cameraEnabled", "quatEnabled",
                          "clippingEnabled", "isRecording"})
    EXPECT_TRUE(doc["stats"].contains(key)) << key;
}

// An optional field that is not set still appears as null, but textureUrl and sprite are left out
// without a texture slot. The colour shown is visual_color while visual_color_until lies in the
// future. Object counts are keyed by type name.
TEST_F(SnapshotTest, ScreenEntryCarriesTheObjectsFields) {
  DrawObject& rect = add(7, OBJ_TYPE_RECT_FILLED);
  {
    SceneLock guard(scene().lock);
    rect.x = 20, rect.y = 15, rect.w = 120, rect.h = 70, rect.rx = 14;
    rect.flags = 0x05;
    rect.texture_flags = 0x02;
    rect.color = 0xFF112233;
    rect.visual_color = 0x80FFFFFF;  // a colour hold in force: the display colour is shown
    rect.visual_color_until = wall_time() + 60.0;
    rect.points = std::vector<Point2>{{1, 2}, {3.5f, 4}};
    rect.text = "hi";
    rect.grad = Gradient{4.0f, 0xFF00FF00, 3, 90.0f};
    scene().frame_count = 12;
    scene().enabled_devices = {DEV_TYPE_MIC};
    scene().phone_connected = true;
  }
  const json doc = snapshot();
  EXPECT_EQ(doc["order"], json{7});
  const json e = entry(doc, 7);
  EXPECT_EQ(e["id"], 7);
  EXPECT_EQ(e["type"], OBJ_TYPE_RECT_FILLED);
  EXPECT_EQ(e["x"], 20);
  EXPECT_EQ(e["rx"], 14);
  // The display colour from the hold, not the stored 0xFF112233.
  EXPECT_EQ(e["color"], 0x80FFFFFFu);
  EXPECT_EQ(e["points"], (json{{1, 2}, {3.5, 4}}));
  EXPECT_EQ(e["text"], "hi");
  EXPECT_EQ(e["grad"], (json{{"size", 4}, {"color2", 0xFF00FF00u}, {"flags", 3}, {"angle", 90}}));
  EXPECT_EQ(e["textureSlot"], SLOT_INVALID);
  EXPECT_EQ(e["flags"], 0x05);
  EXPECT_EQ(e["textureFlags"], 0x02);
  EXPECT_FALSE(e.contains("textureUrl"));
  EXPECT_FALSE(e.contains("sprite"));
  EXPECT_FALSE(e.contains("worldClippedOut"));
  for (const char* key : {"mat3", "modelMatrix", "vec", "spriteSize", "projectedVec", "projectedBillboard",
                          "vertices3d", "indices3d", "uvs3d"})
    EXPECT_TRUE(e.at(key).is_null()) << key;
  EXPECT_EQ(doc["stats"]["frames"], 12);
  EXPECT_EQ(doc["stats"]["objects"], (json{{obj_type_name(OBJ_TYPE_RECT_FILLED), 1}}));
  EXPECT_EQ(doc["stats"]["connected"], true);
  EXPECT_EQ(doc["stats"]["micEnabled"], true);
  EXPECT_EQ(doc["stats"]["quatEnabled"], false);
}

// With power off, frames reads 0 and the counts are empty even though the scene holds 500 frames
// and one object.
TEST_F(SnapshotTest, PoweredOffHidesFramesAndCounts) {
  add(1, OBJ_TYPE_RECT);
  {
    SceneLock guard(scene().lock);
    scene().frame_count = 500;
    scene().powered_on = false;
  }
  const json doc = snapshot();
  EXPECT_EQ(doc["stats"]["frames"], 0);
  EXPECT_EQ(doc["stats"]["objects"], json::object());
  EXPECT_EQ(doc["stats"]["poweredOn"], false);
}

// Expected positions come from a separate VhudProjection started with the identity quaternion, the
// same orientation the empty scene reports. An anchor moves x/y to the projected point minus the
// viewport origin plus the object's own x/y. A billboard replaces x, y, w and h with the box
// around its four projected corners. A point behind the viewer cannot be projected and keeps its
// own position.
TEST_F(SnapshotTest, WorldAnchoredObjects) {
  struct Case {
    const char* name;
    Vec3 vec;
    int vec_type;
    std::optional<std::pair<float, float>> sprite_size;
    float viewport_x, viewport_y;
  };
  const Case cases[] = {
      {"anchor in front", {0, 0, -1}, 1, std::nullopt, 0, 0},
      {"anchor with a shifted viewport", {0, 0, -1}, 2, std::nullopt, 10, 20},
      {"billboard", {0, 0, -2}, 1, std::pair{0.2f, 0.1f}, 0, 0},
      {"behind the viewer", {0, 0, 1}, 1, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so objects and viewport offsets from one case do not carry into
    // the next.
    state_ = std::make_unique<AppState>();
    DrawObject& obj = add(3, OBJ_TYPE_RECT);
    {
      SceneLock guard(scene().lock);
      obj.x = 5, obj.y = 7, obj.w = 30, obj.h = 10;
      obj.vec = c.vec;
      obj.vec_type = c.vec_type;
      obj.sprite_size = c.sprite_size;
      scene().viewport_x = c.viewport_x;
      scene().viewport_y = c.viewport_y;
    }
    VhudProjection proj;
    proj.start_frame({0, 0, 0, 1});
    const auto point = proj.world2screen_point(c.vec);
    const json e = entry(snapshot(), 3);
    // The point behind the viewer gives no projection, which the document marks with
    // worldClippedOut and a null projectedVec.
    if (!point) {
      EXPECT_TRUE(e["projectedVec"].is_null());
      EXPECT_EQ(e["worldClippedOut"], true);
      EXPECT_EQ(e["x"], 5);  // drawn at its own position
      continue;
    }
    EXPECT_FALSE(e.contains("worldClippedOut"));
    ASSERT_TRUE(e["projectedVec"].is_array());
    EXPECT_NEAR(e["projectedVec"][0].get<double>(), (*point)[0] - c.viewport_x, 1e-3);
    EXPECT_NEAR(e["projectedVec"][1].get<double>(), (*point)[1] - c.viewport_y, 1e-3);
    if (!c.sprite_size) {
      EXPECT_TRUE(e["projectedBillboard"].is_null());
      // For example, a projected x of 256.94 with viewport x 0 and object x 5 gives x = 261.94.
      EXPECT_NEAR(e["x"].get<double>(), (*point)[0] - c.viewport_x + 5, 1e-3);
      EXPECT_NEAR(e["y"].get<double>(), (*point)[1] - c.viewport_y + 7, 1e-3);
      EXPECT_EQ(e["w"], 30);
      continue;
    }
    const json& corners = e["projectedBillboard"];
    ASSERT_EQ(corners.size(), 4u);
    double min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
    for (const auto& p : corners) {
      min_x = std::min(min_x, p[0].get<double>()), max_x = std::max(max_x, p[0].get<double>());
      min_y = std::min(min_y, p[1].get<double>()), max_y = std::max(max_y, p[1].get<double>());
    }
    EXPECT_NEAR(e["x"].get<double>(), min_x, 1e-3);
    EXPECT_NEAR(e["y"].get<double>(), min_y, 1e-3);
    EXPECT_NEAR(e["w"].get<double>(), max_x - min_x, 1e-3);
    EXPECT_NEAR(e["h"].get<double>(), max_y - min_y, 1e-3);
    EXPECT_GT(max_x - min_x, 1.0);  // a 0.2 wide sprite at 2 m is some pixels wide
  }
}

// Fixes the numbers for the straight-ahead anchor 1 m away: projectedVec is (256.94, 204.62), and
// x adds the object's 5 to give 261.94.
TEST_F(SnapshotTest, KnownAnchorPosition) {
  DrawObject& obj = add(1, OBJ_TYPE_TEXT);
  {
    SceneLock guard(scene().lock);
    obj.x = 5;
    obj.vec = Vec3{0, 0, -1};
    obj.vec_type = 1;
  }
  const json e = entry(snapshot(), 1);
  EXPECT_NEAR(e["x"].get<double>(), 261.94, 0.01);
  EXPECT_NEAR(e["projectedVec"][0].get<double>(), 256.94, 0.01);
  EXPECT_NEAR(e["projectedVec"][1].get<double>(), 204.62, 0.01);
}

TEST_F(SnapshotTest, TextureAddresses) {
  constexpr int kOrdinary = 2, kNoImage = 3, kVideo = 4, kUserOnBuffer = 5, kUserDetached = 6, kVideoNoChunk = 8;
  {
    SceneLock guard(scene().lock);
    scene().textures_active_meta[kOrdinary] = {"00112233aabbccdd", "image/png"};
    scene().textures_active_meta[kUserDetached] = {"ffeeddccbbaa9988", "image/png"};
    scene().textures_active_meta[kVideoNoChunk] = {"1234123412341234", "image/png"};
    scene().video_texture_slots = {kVideo, kVideoNoChunk};
    scene().video_seq_by_slot[kVideo] = 10;
    // Argument order is not spelled out here; the userTextures check in the next test reads the
    // same call back as slot 9, target 1, 64 x 32.
    scene().set_user_texture(kUserOnBuffer, 0, 1, 64, 32);
    scene().user_textures[kUserDetached] = UserTexture{kUserDetached, SLOT_INVALID, 16, 16, false};
  }
  for (int slot : {kOrdinary, kNoImage, kVideo, kUserOnBuffer, kUserDetached, kVideoNoChunk}) {
    DrawObject& obj = add(static_cast<std::uint16_t>(100 + slot), OBJ_TYPE_RECT_FILLED);
    SceneLock guard(scene().lock);
    obj.texture_slot = static_cast<std::uint8_t>(slot);
    obj.sprite = std::array<int, 4>{1, 2, 3, 4};
  }
  struct Case {
    int slot;
    const char* url;  // nullptr: null
    bool sprite;
    bool video;
  };
  const Case cases[] = {
      {kOrdinary, "http://example.test:9000/texture/2/00112233aabbccdd", true, false},
      {kNoImage, nullptr, false, false},
      {kVideo, "http://example.test:9000/texture/4/va", true, true},
      {kUserOnBuffer, nullptr, true, false},
      {kUserDetached, "http://example.test:9000/texture/6/ffeeddccbbaa9988", true, false},
      {kVideoNoChunk, "http://example.test:9000/texture/8/1234123412341234", true, true},
  };
  const json doc = snapshot("example.test", 9000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    const json e = entry(doc, 100 + c.slot);
    ASSERT_TRUE(e.contains("textureUrl"));
    if (c.url)
      EXPECT_EQ(e["textureUrl"], c.url);
    else
      EXPECT_TRUE(e["textureUrl"].is_null());
    EXPECT_EQ(e.contains("sprite"), c.sprite);
    if (c.sprite) {
      EXPECT_EQ(e["sprite"], (json{1, 2, 3, 4}));
    }
    // isVideoTexture appears on every screen entry with a texture slot and is true for both video
    // slots, even the one that fell back to a digest.
    EXPECT_EQ(e["isVideoTexture"], c.video);
  }
  // Each chunk and each new image gives a new address.
  {
    SceneLock guard(scene().lock);
    // A lower sequence still changes the address; the address follows the current value, not a
    // growing one.
    scene().video_seq_by_slot[kVideo] = 4;
    scene().textures_active_meta[kOrdinary] = {"9999999999999999", "image/png"};
  }
  const json later = snapshot("example.test", 9000);
  EXPECT_EQ(entry(later, 100 + kVideo)["textureUrl"], "http://example.test:9000/texture/4/v4");
  EXPECT_EQ(entry(later, 100 + kOrdinary)["textureUrl"], "http://example.test:9000/texture/2/9999999999999999");
}

// A user texture bound to buffer 1 brings that buffer's list into offscreenOrders under "1",
// starting with the buffer's root id. Buffer 2 is not shown by any user texture, so neither its
// list nor object 60 appears.
TEST_F(SnapshotTest, UserTextureBringsItsOffscreenBuffer) {
  DrawObject& screen = add(1, OBJ_TYPE_RECT_FILLED);
  {
    SceneLock guard(scene().lock);
    screen.texture_slot = 9;
    scene().set_user_texture(9, 0, 1, 64, 32);
    DrawObject& off = scene().ensure_obj(50);
    off.obj_type = OBJ_TYPE_TEXT;
    off.color = 0xFF0000FF;
    off.visual_color = 0xFFFFFFFF;  // offscreen entries show the stored colour
    off.visual_color_until = wall_time() + 60.0;
    off.text = "buffer";
    off.texture_slot = 2;
    scene().textures_active_meta[2] = {"abcdefabcdefabcd", "image/png"};
    scene().insert_after(50, DRAW_OBJ_ID_ROOT_OFFSCREEN_1);
    DrawObject& unused = scene().ensure_obj(60);  // buffer 2: no user texture shows it
    unused.obj_type = OBJ_TYPE_RECT;
    scene().insert_after(60, DRAW_OBJ_ID_ROOT_OFFSCREEN_2);
  }
  const json doc = snapshot();
  EXPECT_EQ(doc["order"], json{1});
  EXPECT_EQ(doc["offscreenOrders"], (json{{"1", {DRAW_OBJ_ID_ROOT_OFFSCREEN_1, 50}}}));
  EXPECT_EQ(doc["userTextures"]["9"], (json{{"slot", 9}, {"target", 1}, {"w", 64}, {"h", 32}, {"transparent", false}}));
  // The screen object's texture is the buffer itself, so it has no image address.
  EXPECT_TRUE(entry(doc, 1)["textureUrl"].is_null());
  const json off = entry(doc, 50);
  // Offscreen entries ignore the colour hold and show the stored colour.
  EXPECT_EQ(off["color"], 0xFF0000FFu);
  EXPECT_EQ(off["text"], "buffer");
  EXPECT_EQ(off["textureUrl"], "http://127.0.0.1:8765/texture/2/abcdefabcdefabcd");
  // Offscreen entries carry neither world projection nor video keys.
  EXPECT_FALSE(off.contains("projectedVec"));
  EXPECT_FALSE(off.contains("isVideoTexture"));
  EXPECT_FALSE(doc["objects"].contains("60"));
  // Only slots used on screen are listed; buffer objects do not count.
  const json& images = doc["images"];
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], (json{{"slot", 9}, {"digest", "offscrn"}, {"size", 0}, {"type", "user"}}));
}

// A mesh of one triangle 2 m in front of the viewer, identity model matrix.
void make_triangle(DrawObject& mesh, bool reversed, float z = -2.0f) {
  // Nine floats are three vertices with x, y, z each, placed at depth z.
  mesh.vertices3d = std::vector<float>{-0.1f, -0.1f, z, 0.1f, -0.1f, z, 0.0f, 0.1f, z};
  mesh.indices3d = reversed ? std::vector<std::uint16_t>{0, 2, 1} : std::vector<std::uint16_t>{0, 1, 2};
  mesh.model_matrix = VhudProjection::identity44();
  // Face normals follow the winding of the indices, so reversing the winding flips the normal used
  // for shading.
  mesh.mesh_face_normals = compute_mesh_face_normals(*mesh.vertices3d, *mesh.indices3d);
}

// Each projected triangle has 7 elements: three screen points, a shade from 0 to 255, and the
// three vertex indices. Reversed winding is still drawn and keeps its index order. Unlit gives
// 255, a light at the eye gives 240 to 255, and a light behind the face gives exactly 25. A mesh
// behind the viewer gives no triangles, and only a textured one is marked meshClientProject.
TEST_F(SnapshotTest, MeshProjection) {
  struct Case {
    const char* name;
    bool reversed;
    float z;
    std::optional<Vec3> light;
    bool textured;
    std::vector<int> indices;  // of the one expected triangle; empty: none
    int min_shade, max_shade;
    bool client_project;
  };
  const Case cases[] = {
      {"front faces, unlit", false, -2, std::nullopt, false, {0, 1, 2}, 255, 255, false},
      {"wound the other way", true, -2, std::nullopt, false, {0, 2, 1}, 255, 255, false},
      {"lit from the eye", false, -2, Vec3{0, 0, 0}, false, {0, 1, 2}, 240, 255, false},
      {"lit from behind", false, -2, Vec3{0, 0, -5}, false, {0, 1, 2}, 25, 25, false},
      {"behind the viewer, textured", false, 2, std::nullopt, true, {}, 0, 0, true},
      {"behind the viewer, untextured", false, 2, std::nullopt, false, {}, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per case, so the light object from an earlier case does not stay behind.
    state_ = std::make_unique<AppState>();
    if (c.light) {
      DrawObject& light = add(9, OBJ_TYPE_LIGHT_3D);
      SceneLock guard(scene().lock);
      light.vec = *c.light;
    }
    DrawObject& mesh = add(1, OBJ_TYPE_MESH_3D);
    {
      SceneLock guard(scene().lock);
      make_triangle(mesh, c.reversed, c.z);
      if (c.light) mesh.light_source_id = 9;
      if (c.textured) {
        mesh.texture_slot = 3;
        mesh.uvs3d = std::vector<float>{0, 0, 1, 0, 0.5f, 1};
      }
    }
    const json e = entry(snapshot(), 1);
    EXPECT_EQ(e["vertices3d"].size(), 9u);
    EXPECT_EQ(e.contains("meshClientProject"), c.client_project);
    if (c.indices.empty()) {
      EXPECT_FALSE(e.contains("projectedMeshTriangles"));
      continue;
    }
    ASSERT_TRUE(e.contains("projectedMeshTriangles"));
    const json& tris = e["projectedMeshTriangles"];
    ASSERT_EQ(tris.size(), 1u);
    const json& t = tris[0];
    ASSERT_EQ(t.size(), 7u);
    const int shade = t[3].get<int>();
    EXPECT_GE(shade, c.min_shade);
    EXPECT_LE(shade, c.max_shade);
    EXPECT_EQ((std::vector<int>{t[4], t[5], t[6]}), c.indices);
    // The triangle sits around the display's centre of projection.
    for (int k = 0; k < 3; ++k) {
      // The 100 to 500 range lies well inside the 640-pixel-wide display.
      EXPECT_GT(t[k][0].get<double>(), 100);
      EXPECT_LT(t[k][0].get<double>(), 500);
    }
  }
}

// Without indices the vertices are taken three at a time, and without face normals the shade is
// full 255.
TEST_F(SnapshotTest, MeshWithoutIndicesUsesVertexTriples) {
  DrawObject& mesh = add(1, OBJ_TYPE_MESH_3D);
  {
    SceneLock guard(scene().lock);
    make_triangle(mesh, false);
    mesh.indices3d.reset();
    mesh.mesh_face_normals.reset();
  }
  const json e = entry(snapshot(), 1);
  ASSERT_EQ(e["projectedMeshTriangles"].size(), 1u);
  EXPECT_EQ(e["projectedMeshTriangles"][0][3], 255);
  EXPECT_TRUE(e["indices3d"].is_null());
}

// 5000 valid triangles, plus one that uses vertex 9 of a mesh with only three vertices. The output
// stops at 4096 triangles.
TEST_F(SnapshotTest, MeshTrianglesAreCapped) {
  DrawObject& mesh = add(1, OBJ_TYPE_MESH_3D);
  {
    SceneLock guard(scene().lock);
    make_triangle(mesh, false);
    std::vector<std::uint16_t> many;
    for (int i = 0; i < 5000; ++i) many.insert(many.end(), {0, 1, 2});
    mesh.indices3d = many;
    mesh.indices3d->insert(mesh.indices3d->end(), {0, 1, 9});  // out of range: skipped, not a crash
  }
  EXPECT_EQ(entry(snapshot(), 1)["projectedMeshTriangles"].size(), 4096u);
}

// NaN and infinite floats come out as 0, so the document stays valid JSON. Valid multi-byte UTF-8
// survives, while the stray 0xFF byte becomes U+FFFD, which parses back as EF BF BD.
TEST_F(SnapshotTest, NonFiniteNumbersAndTextStayJson) {
  DrawObject& obj = add(1, OBJ_TYPE_TEXT);
  {
    SceneLock guard(scene().lock);
    obj.x = std::numeric_limits<float>::quiet_NaN();
    obj.w = std::numeric_limits<float>::infinity();
    obj.text = std::string("h\xC3\xA9llo \"q\" \\ \n \xF0\x9F\x98\x80 bad\xFF end");
    Animator a = make_animator(1, 4, ANIM_TYPE_X, 0, 0, 0.12345f, std::numeric_limits<float>::infinity(), 0);
    scene().animators.insert_or_assign(4, a);
    scene().ambient_lux = std::numeric_limits<double>::quiet_NaN();
  }
  const json doc = snapshot();
  const json e = entry(doc, 1);
  EXPECT_EQ(e["x"], 0.0);
  EXPECT_EQ(e["w"], 0.0);
  EXPECT_EQ(e["text"], "h\xC3\xA9llo \"q\" \\ \n \xF0\x9F\x98\x80 bad\xEF\xBF\xBD end");
  EXPECT_EQ(doc["stats"]["ambientLux"], 0.0);
  ASSERT_EQ(doc["animators"].size(), 1u);
  const json& a = doc["animators"][0];
  EXPECT_EQ(a["id"], 4);
  EXPECT_EQ(a["obj"], 1);
  EXPECT_EQ(a["type"], ANIM_TYPE_X);
  // The animator's delta 0.12345 is written to three decimals, 0.123.
  EXPECT_DOUBLE_EQ(a["delta"].get<double>(), 0.123);
  // The infinite limit is written as 0, like any non-finite number.
  EXPECT_EQ(a["limit"], 0.0);
  EXPECT_TRUE(a["steps_left"].is_null());
}

// After the display is emptied, the next three documents keep the old order while the counters
// still update; only the fourth shows the empty list, and it then stays empty.
TEST_F(SnapshotTest, EmptiedDisplayShowsOnlyInTheFourthSnapshot) {
  add(1, OBJ_TYPE_RECT);
  add(2, OBJ_TYPE_RECT);
  add(3, OBJ_TYPE_RECT);
  EXPECT_EQ(snapshot()["order"], (json{1, 2, 3}));
  {
    SceneLock guard(scene().lock);
    scene().remove(DRAW_OBJ_ID_ALL);
  }
  // Each held document must show the frame counter of its own moment, so the counter changes every
  // round.
  for (int i = 1; i <= 3; ++i) {
    {
      SceneLock guard(scene().lock);
      scene().frame_count = 100 + i;
    }
    const json held = snapshot();
    EXPECT_EQ(held["order"], (json{1, 2, 3})) << "snapshot " << i;
    EXPECT_EQ(held["stats"]["frames"], 100 + i);  // the new counters ride on the held document
    EXPECT_EQ(held["stats"]["objects"], json::object());
  }
  EXPECT_EQ(snapshot()["order"], json::array());
  EXPECT_EQ(snapshot()["order"], json::array());
}

// The images list holds cached slots, the np image as slot 127, and active slots that some object
// uses, with the first 8 characters of their digest. Unused active slot 4 is left out. Font slot 0
// is listed because every object uses it by default, and its 40-character parameter is cut to 30.
// Lists are reused while last_snapshot_ts is fresh and rebuilt once it is stale or the document is
// cleared.
TEST_F(SnapshotTest, StaticListsAreReusedUntilStale) {
  {
    SceneLock guard(scene().lock);
    scene()._cache_images.insert_or_assign(5, Bytes(10, 1));
    scene()._cache_images_np = Bytes(7, 2);
    scene()._cache_fonts.insert_or_assign(2, Bytes(20, 3));
    scene().textures_active[3] = share_bytes(Bytes(12, 4));
    scene().textures_active[4] = share_bytes(Bytes(13, 5));  // not used by any object: not listed
    scene().textures_active_meta[3] = {"0123456789abcdef", "image/png"};
    scene().font_params[0] = std::string(40, 'f');
  }
  DrawObject& obj = add(1, OBJ_TYPE_RECT_FILLED);
  {
    SceneLock guard(scene().lock);
    obj.texture_slot = 3;
  }
  const json first = snapshot();
  EXPECT_EQ(first["images"], (json{{{"slot", 5}, {"size", 10}, {"type", "cached"}},
                                   {{"slot", 127}, {"size", 7}, {"type", "np"}},
                                   {{"slot", 3}, {"digest", "01234567"}, {"size", 12}, {"type", "active"}}}));
  ASSERT_EQ(first["fonts"].size(), 2u);
  EXPECT_EQ(first["fonts"][0], (json{{"slot", 2}, {"size", 20}, {"type", "cached"}}));
  EXPECT_EQ(first["fonts"][1]["slot"], 0);  // every object's default font slot
  EXPECT_EQ(first["fonts"][1]["type"], "active");
  EXPECT_EQ(first["fonts"][1]["param"], std::string(30, 'f'));

  {
    SceneLock guard(scene().lock);
    scene()._cache_images.insert_or_assign(6, Bytes(1, 1));
  }
  {
    // last_snapshot_ts is guarded by snapshot_mutex, not by the scene lock.
    std::lock_guard guard(state_->snapshot_mutex);
    state_->last_snapshot_ts = monotonic_time() + 3600.0;  // fresh: lists come from the last document
  }
  // Still 3: image 6 was added, but the lists come from the last document.
  EXPECT_EQ(snapshot()["images"].size(), 3u);
  {
    std::lock_guard guard(state_->snapshot_mutex);
    state_->last_snapshot_ts = 0.0;  // stale: rebuilt
  }
  // Rebuilt: 3 earlier entries plus image 6.
  EXPECT_EQ(snapshot()["images"].size(), 4u);
  {
    SceneLock guard(scene().lock);
    scene()._cache_images.insert_or_assign(7, Bytes(1, 1));
  }
  state_->invalidate_snapshot();  // a cleared document forces a rebuild too
  // Image 7 shows only because invalidate_snapshot cleared the reused document.
  EXPECT_EQ(snapshot()["images"].size(), 5u);
}

TEST_F(SnapshotTest, UploadsNewestFirstAtMostTwenty) {
  {
    SceneLock guard(scene().lock);
    for (int i = 0; i < 25; ++i) {
      UploadProgress p;
      p.typ = CACHE_TYPE_IMAGE;
      p.slot = i;
      p.bytes_received = 100 + i;
      if (i != 24) p.total_bytes = 1000;
      p.is_done = i % 2 == 0;
      p.started_at = 1000.0 + i;
      p.updated_at = 2000.0 + (i * 7) % 25;  // updates not in slot order
      scene().uploads[{CACHE_TYPE_IMAGE, i}] = p;
    }
  }
  const json uploads = snapshot()["uploads"];
  // updated_at is 2000 + (i * 7) % 25. Since 7 and 25 share no factor, the 25 slots get 25
  // different times, 0 to 24. The five oldest, with values 0 to 4, are dropped, and the rest must
  // fall strictly from the newest.
  ASSERT_EQ(uploads.size(), 20u);
  EXPECT_EQ(uploads[0]["slot"], 7);  // (7 * 7) % 25 = 24, the latest update
  for (std::size_t i = 1; i < uploads.size(); ++i) {
    const int a = uploads[i - 1]["slot"], b = uploads[i]["slot"];
    EXPECT_GT((a * 7) % 25, (b * 7) % 25);
  }
  for (const auto& u : uploads) {
    if (u["slot"] == 24) {
      // Slot 24 has no total_bytes, which comes out as null rather than 0.
      EXPECT_TRUE(u["total"].is_null());
    } else {
      EXPECT_EQ(u["total"], 1000);
    }
    EXPECT_EQ(u["type"], CACHE_TYPE_IMAGE);
    EXPECT_EQ(u["recv"], 100 + u["slot"].get<int>());
  }
}

// Holds the scene lock on another thread until released.
class LockHolder {
 public:
  // The constructor waits until the other thread really holds the lock, so the snapshot that
  // follows is certain to find it busy.
  explicit LockHolder(Scene& scene) {
    thread_ = std::thread([&scene, this] {
      SceneLock guard(scene.lock);
      held_.set_value();
      release_.get_future().wait();
    });
    held_.get_future().wait();
  }
  // The release must come before the join; otherwise the thread would wait on release_ forever and
  // the join would never return.
  ~LockHolder() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> held_, release_;
  std::thread thread_;
};

// When the lock is busy and no earlier document exists, a minimal document with fixed defaults
// comes back at once instead of waiting, and the miss is counted.
TEST_F(SnapshotTest, BusyLockWithoutEarlierDocumentGivesMinimalOne) {
  json doc;
  {
    LockHolder busy(scene());
    doc = snapshot();
  }
  EXPECT_EQ(state_->_snapshot_lock_misses.load(), 1);
  EXPECT_FALSE(doc.contains("simulatorVersion"));
  EXPECT_FALSE(doc.contains("vp_matrix"));
  EXPECT_EQ(doc["order"], json::array());
  EXPECT_EQ(doc["objects"], json::object());
  EXPECT_EQ(doc["cacheMax"], 49136);
  EXPECT_EQ(doc["images"], json::array());
  EXPECT_EQ(doc["stats"]["brightness"], 150);
  EXPECT_EQ(doc["stats"]["battery"], 100);
  EXPECT_EQ(doc["stats"]["isRecording"], false);
  EXPECT_FALSE(doc["stats"].contains("micGain"));
}

// With an earlier document, a busy lock gives that document back with the device values that
// publish_snapshot_live_values stored while the lock was held. Order and serverTime stay as they
// were. Frames keep 77 even with power off, unlike a full build.
TEST_F(SnapshotTest, BusyLockRefreshesTheEarlierDocument) {
  add(1, OBJ_TYPE_RECT);
  add(2, OBJ_TYPE_RECT);
  const json before = snapshot();
  {
    // A clock driver that held the lock published newer device values.
    SceneLock guard(scene().lock);
    scene().battery_level = 42;
    scene().frame_count = 77;
    scene().powered_on = false;  // counters are not zeroed in the refresh
    // Needs the held guard, which shows that publishing happens under the scene lock.
    publish_snapshot_live_values(scene(), guard);
  }
  json during;
  {
    LockHolder busy(scene());
    during = snapshot();
  }
  EXPECT_EQ(during["order"], (json{1, 2}));
  EXPECT_EQ(during["simulatorVersion"], "0.1.0");
  EXPECT_EQ(during["stats"]["battery"], 42);
  EXPECT_EQ(during["stats"]["frames"], 77);
  EXPECT_EQ(during["stats"]["poweredOn"], false);
  EXPECT_EQ(during["serverTime"], before["serverTime"]);
  EXPECT_EQ(state_->_snapshot_lock_misses.load(), 1);
}

TEST_F(SnapshotTest, SessionSourceFeedsRecordingKeys) {
  set_snapshot_session_source([] { return SnapshotSessionInfo{true, std::string("session_commands_1.txt"), 12}; });
  const json doc = snapshot();
  // The source is cleared right away so that later documents, and later tests, no longer report a
  // recording.
  set_snapshot_session_source(nullptr);
  EXPECT_EQ(doc["stats"]["isRecording"], true);
  EXPECT_EQ(doc["activeLog"], "session_commands_1.txt");
  EXPECT_EQ(doc["totalCommands"], 12);
  EXPECT_FALSE(snapshot().contains("activeLog"));
}

// One writer changes the scene under the lock, emptying it on every 50th round, while three
// readers build 40 documents each. All 120 must have as many objects as order entries, so each one
// comes from a single moment of the scene. The writer stops only after all readers are done.
TEST_F(SnapshotTest, ConcurrentBuildersWhileTheSceneChanges) {
  std::atomic<int> readers_left{3};
  std::thread writer([&] {
    for (int i = 0; readers_left > 0; ++i) {
      SceneLock guard(scene().lock);
      if (i % 50 == 49) {
        scene().remove(DRAW_OBJ_ID_ALL);
        continue;
      }
      DrawObject& obj = scene().ensure_obj(static_cast<std::uint16_t>(1 + i % 40));
      obj.obj_type = OBJ_TYPE_TEXT;
      obj.text = std::string(static_cast<std::size_t>(i % 17), 'x');
      scene().insert_after(obj.object_id, DRAW_OBJ_ID_ALL);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> consistent{0};
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      for (int k = 0; k < 40; ++k) {
        const auto doc = _scene_snapshot(*state_, "127.0.0.1", 8765);
        const json parsed = json::parse(_snapshot_to_json_text(*doc));
        // Only the on-screen list is filled here, so on every consistent document the two sizes
        // agree.
        if (parsed["order"].size() == parsed["objects"].size()) ++consistent;
      }
      --readers_left;
    });
  for (auto& t : readers) t.join();
  writer.join();
  EXPECT_EQ(consistent.load(), 120);
}

TEST(SnapshotAddress, FromHostHeader) {
  struct Case {
    const char* header;  // nullptr: no header
    const char* host;
    int port;
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", 8765},
      {"192.168.1.20:9000", "192.168.1.20", 9000},
      {"example.test", "example.test", 8765},
      {"example.test:http", "example.test", 8765},
      {"example.test:", "example.test", 8765},
      {"example.test:99999", "example.test", 8765},
      {"example.test:80:81", "example.test", 8765},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    std::string header = c.header ? c.header : "";
    const SnapshotAddress a = snapshot_address_from_host(c.header ? &header : nullptr);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
}

TEST(JsonWriter, StringsAreAsciiJson) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xC3\xA9", R"("\u00e9")"},
      {"\xE2\x82\xAC", R"("\u20ac")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                   // cut short
      {"\xC0\xAF", R"("\ufffd\ufffd")"},         // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate in UTF-8
      {std::string("n\0ul", 4), R"("n\u0000ul")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // Every result must also be accepted by an independent JSON parser.
    EXPECT_TRUE(json::accept(out)) << out;
  }
}

TEST(JsonWriter, NumbersReadBackTheSame) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers have no ".0", -0 keeps its sign, and large or small values use an exponent with
  // at least two digits, as in "1e+20" and "-2.5e-07". 1e15 is still written out in full.
  const Case doubles[] = {{3.0, "3"}, {-7.0, "-7"}, {-0.0, "-0"}, {0.1, "0.1"}, {1e20, "1e+20"}, {-2.5e-7, "-2.5e-07"},
                          {1e15, "1000000000000000"}, {123456789.125, "123456789.125"}};
  for (const auto& c : doubles) {
    std::string out;
    JsonWriter(out).number(c.value);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(json::parse(out).get<double>(), c.value);
  }
  const float floats[] = {256.94006f, 0.1f, 640.0f, -3.0f, 3.4e38f, 1e-30f, 16777216.0f};
  for (float f : floats) {
    std::string out;
    JsonWriter(out).number(f);
    // A float is written with just enough digits that reading it as a double and narrowing gives
    // the same float.
    EXPECT_EQ(static_cast<float>(json::parse(out).get<double>()), f) << out;
  }
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member("k\"ey\n", 1);  // keys are escaped like any string
  w.end_object();
  EXPECT_EQ(out, R"({"k\"ey\n":1})");
}

TEST(JsonWriter, ContainersNumbersAndRefusals) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member("a", 1);
  w.key("b");
  w.begin_array();
  w.number(0.5);
  w.number(-2.25f);
  w.null();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.member("c", std::string("x"));
  w.member("d", 4294967295u);
  w.end_object();
  // The writer puts in the commas and the colon after a key itself, and an unsigned 32-bit maximum
  // is written exactly.
  EXPECT_EQ(out, R"({"a":1,"b":[0.5,-2.25,null,{}],"c":"x","d":4294967295})");
  // number() refuses non-finite values instead of writing text that is not JSON, so the snapshot
  // must first turn them into 0 with _sanitize_for_json.
  EXPECT_THROW(w.number(std::numeric_limits<double>::infinity()), std::domain_error);
  EXPECT_THROW(w.number(std::numeric_limits<float>::quiet_NaN()), std::domain_error);
  EXPECT_EQ(_sanitize_for_json(-std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_EQ(_sanitize_for_json(2.5), 2.5);
}

}  // namespace
}  // namespace neskws
