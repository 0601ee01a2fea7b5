// Device controls over HTTP: what each route changes in the scene and what a connected phone
// receives because of it.
#include <algorithm>
#include <cstring>
#include <thread>

#include "control_helpers.h"
#include "server/device_sim.h"

using namespace neskws;
using namespace neskws::testing;
using namespace std::chrono_literals;

namespace {

// Copies four bytes at offset i into a float in host byte order. memcpy avoids any alignment
// requirement on the packet buffer.
float f32_at(const Bytes& b, std::size_t i) {
  float v;
  std::memcpy(&v, b.data() + i, 4);
  return v;
}

}  // namespace

TEST_F(ControlServerTest, TouchInputReachesThePhone) {
  // With no phone connected, the input is accepted but delivered to nobody.
  EXPECT_EQ(body_json(http.post("/input?dev=1&event=5")), json({{"status", "ok"}, {"delivered_to", 0}}));
  auto phone = connect_phone();
  // Each event number is paired with the exact packet the phone must receive for it.
  const std::pair<int, const char*> cases[] = {{3, "06010700"}, {4, "06010900"}, {5, "06010B00"}, {6, "06010D00"}};
  for (const auto& [event, packet] : cases) {
    SCOPED_TRACE(event);
    const auto r = http.post("/input?dev=1&event=" + std::to_string(event));
    EXPECT_EQ(body_json(r), json({{"status", "ok"}, {"delivered_to", 1}}));
    EXPECT_EQ(next_packet(*phone), from_hex(packet));
  }
}

TEST_F(ControlServerTest, WrongParameterTypesAreRefusedBeforeAnythingChanges) {
  auto phone = connect_phone();
  struct Case {
    const char* target;
    const char* body;
    int status;
  };
  // Wrong types and out-of-range values give 422, and malformed JSON gives 400. A top-level array
  // is refused with 422.
  const Case cases[] = {
      {"/input?dev=one&event=5", "", 422},
      {"/input?dev=1", "", 422},
      {"/input?dev=300&event=5", "", 422},
      {"/input?dev=1&event=-1", "", 422},
      {"/battery", R"({"level": "full"})", 422},
      {"/battery", R"({"level": 50, "charging": "maybe"})", 422},
      {"/battery", R"({"level": 50)", 400},
      {"/battery", R"([50])", 422},
      {"/sensors", R"({"x": "left"})", 422},
      {"/clipping", R"({"enabled": "sometimes"})", 422},
      {"/focus", R"({"ids": [1], "focus": "please"})", 422},
      {"/ambient", R"({"ambientLux": )", 400},
      {"/sim_settings", R"({"fwVersion": )", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    EXPECT_EQ(http.post(c.target, c.body).status, c.status);
  }
  // After all the refusals, battery level and clipping still hold their defaults, 100 and enabled.
  SceneLock guard(STATE.scene.lock);
  EXPECT_EQ(STATE.scene.battery_level, 100);
  EXPECT_TRUE(STATE.scene.clipping_enabled);
  // Nothing reached the phone: the next packet is the one this line causes.
  guard.unlock();
  http.post("/input?dev=1&event=6");
  // This packet arriving next shows that none of the refused requests sent anything to the phone.
  EXPECT_EQ(next_packet(*phone), from_hex("06010D00"));
}

TEST_F(ControlServerTest, ScreenToggleBroadcastsPowerThenStatus) {
  auto phone = connect_phone();
  // The display starts on, so the first toggle turns it off and the second turns it back on.
  for (bool want : {false, true}) {
    SCOPED_TRACE(want);
    EXPECT_EQ(body_json(http.post("/screen_toggle")), json({{"status", "ok"}, {"display_on", want}}));
    auto power = next_packet(*phone);
    ASSERT_TRUE(power);
    ASSERT_EQ((*power)[0], IN_OPCODE_SYSTEM_POWER);
    // Byte 6 of the power packet is 100 while the display is on and 0 while it is off.
    EXPECT_EQ((*power)[6], want ? 100 : 0);
    EXPECT_EQ(_u32_le(*power, 1) & (1u << DEV_TYPE_DISPLAY), want ? 1u << DEV_TYPE_DISPLAY : 0u);
    auto status = next_packet(*phone);
    ASSERT_TRUE(status);
    ASSERT_EQ((*status)[0], IN_OPCODE_SYSTEM_STATUS);
    // The status packet carries, at offset 4, the same device bit mask that the power packet has
    // at offset 1.
    EXPECT_EQ(_u32_le(*status, 4), _u32_le(*power, 1));
  }
}

TEST_F(ControlServerTest, BatteryChangesOnlyWhatIsGivenAndStoresIt) {
  auto phone = connect_phone();
  const std::uint32_t charge_bits = (1u << DEV_TYPE_POWER_CONNECTED) | (1u << DEV_TYPE_CHARGING);

  // Only charging is given, so the level stays 100 and the settings file gains only the charging
  // key.
  EXPECT_EQ(body_json(post_json("/battery", {{"charging", true}})),
            json({{"status", "ok"}, {"level", 100}, {"charging", true}}));
  auto status = next_packet(*phone);
  ASSERT_TRUE(status && (*status)[0] == IN_OPCODE_SYSTEM_STATUS);
  EXPECT_EQ((*status)[3], 100);
  EXPECT_EQ(_u32_le(*status, 4) & charge_bits, charge_bits);
  EXPECT_EQ(settings_file(), json({{"battery_charging", true}}));

  // While charging, the screen toggle's packets carry the charging bits too.
  http.post("/screen_toggle");
  // The power packet from the screen toggle also carries both charging bits. The status packet
  // that follows is read and skipped.
  auto power = next_packet(*phone);
  ASSERT_TRUE(power && (*power)[0] == IN_OPCODE_SYSTEM_POWER);
  EXPECT_EQ(_u32_le(*power, 1) & charge_bits, charge_bits);
  ASSERT_TRUE(next_packet(*phone));

  struct Case {
    json body;
    int level;
  };
  // 250 is clamped to 100 and -3 to 0, 55.9 is cut to 55, and the string "61" is accepted as 61.
  const Case cases[] = {{{{"level", 42}}, 42}, {{{"level", 250}}, 100}, {{{"level", -3}}, 0}, {{{"level", 55.9}}, 55},
                        {{{"level", "61"}}, 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(body_json(post_json("/battery", c.body)),
              json({{"status", "ok"}, {"level", c.level}, {"charging", true}}));
    auto s = next_packet(*phone);
    ASSERT_TRUE(s && (*s)[0] == IN_OPCODE_SYSTEM_STATUS);
    EXPECT_EQ((*s)[3], c.level);
    // Once given, the level is stored alongside the earlier charging flag, which stays true.
    EXPECT_EQ(settings_file()["battery_level"], c.level);
  }
  EXPECT_EQ(settings_file()["battery_charging"], true);
}

TEST_F(ControlServerTest, AmbientLightDrivesAutomaticBrightness) {
  auto phone = connect_phone();
  // Automatic brightness off: the light is stored, brightness stays.
  EXPECT_EQ(body_json(post_json("/ambient", {{"ambientLux", 1000}})),
            json({{"status", "ok"}, {"ambientLux", 1000.0}, {"autoBrightnessEnabled", false}, {"brightness", 150}}));
  // Lux above 10000 is clamped to 10000, both in the reply and in the settings file.
  EXPECT_EQ(body_json(post_json("/ambient", {{"ambientLux", 25000}}))["ambientLux"], 10000.0);
  EXPECT_EQ(settings_file()["ambientLux"], 10000.0);

  // Non-numeric, null, missing and boolean values each give the same error reply.
  for (const json& bad : {json{{"ambientLux", "bright"}}, json{{"ambientLux", nullptr}}, json::object(),
                          json{{"ambientLux", true}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(body_json(post_json("/ambient", bad)), json({{"status", "error"}, {"error", "Invalid ambientLux"}}));
  }
  {
    SceneLock guard(STATE.scene.lock);
    // The refused requests left the stored light at 10000.
    EXPECT_EQ(STATE.scene.ambient_lux, 10000.0);
  }

  // The phone turns automatic brightness on with gain 120 (0x78); the enable applies the current light.
  phone->send_binary(from_hex("030C0178"));
  ASSERT_TRUE(next_packet(*phone));  // acknowledgement
  ASSERT_TRUE(next_packet(*phone));  // fresh SYSTEM_STATUS
  // With automatic brightness on and gain 120, each light level maps to the listed brightness, and
  // /sim_state reports the same values.
  const std::pair<double, int> cases[] = {{1000, 175}, {0, 54}, {150, 142}, {10000, 215}};
  for (const auto& [lux, brightness] : cases) {
    SCOPED_TRACE(lux);
    EXPECT_EQ(body_json(post_json("/ambient", {{"ambientLux", lux}})),
              json({{"status", "ok"}, {"ambientLux", lux}, {"autoBrightnessEnabled", true}, {"brightness", brightness}}));
    const json state = body_json(http.get("/sim_state"));
    EXPECT_EQ(state["brightness"], brightness);
    EXPECT_EQ(state["ambientLux"], lux);
  }
  // Nothing is sent to the phone for a brightness change; the next packet is caused by this input.
  http.post("/input?dev=1&event=5");
  // Only the input packet arrives, so the brightness changes above sent nothing to the phone.
  EXPECT_EQ(next_packet(*phone), from_hex("06010B00"));
}

TEST_F(ControlServerTest, SimStateReportsTheDevice) {
  {
    // Values are set directly under the scene lock. The display is then toggled off so the reply
    // can be compared whole.
    SceneLock guard(STATE.scene.lock);
    STATE.scene.mic_gain = 2.5;
    STATE.scene.auto_brightness_gain = 99;
  }
  http.post("/screen_toggle");
  const json state = body_json(http.get("/sim_state"));
  // isRecording is compared with its own value because it is not fixed by this test; only its type
  // is checked.
  EXPECT_EQ(state, json({{"poweredOn", true},
                         {"displayOn", false},
                         {"brightness", 150},
                         {"ambientLux", 150.0},
                         {"autoBrightnessEnabled", false},
                         {"autoBrightnessGain", 99},
                         {"micGain", 2.5},
                         {"isRecording", state["isRecording"]}}));
  EXPECT_TRUE(state["isRecording"].is_boolean());
  SceneLock guard(STATE.scene.lock);
  // mic_gain is put back to 1.0 because the scene state outlives this test.
  STATE.scene.mic_gain = 1.0;
}

TEST_F(ControlServerTest, OrientationSensorStreamsAndTakesInjectedValues) {
  auto phone = connect_phone();
  // While the sensor stream is off, injected values are ignored and the stored quaternion stays at
  // identity.
  EXPECT_EQ(body_json(post_json("/sensors", {{"x", 0.5}})), json({{"status", "ignored"}, {"reason", "disabled"}}));
  {
    SceneLock guard(STATE.scene.lock);
    EXPECT_EQ(STATE.scene.sim_quat, (std::array<double, 4>{0.0, 0.0, 0.0, 1.0}));
  }

  // Enabled with rate value 0: treated as divider 1, capped at 20 Hz.
  phone->send_binary(from_hex("03110100"));
  const auto diag = [&] { return body_json(http.get("/status"))["ws_diag"]; };
  std::optional<Bytes> sample;
  // Waits up to 50 s for a sensor event, skipping ticks and any other packet.
  for (int i = 0; i < 50 && !sample; ++i) {
    auto m = phone->read(1s);
    if (m && m->binary && m->data[0] == IN_OPCODE_SENSOR_EVENT) sample = m->data;
  }
  ASSERT_TRUE(sample);
  // A 23-byte event. Floats at offsets 5, 9, 13 and 17 hold x, y, z and w, so w = 1 matches
  // identity. Bytes 21 and 22 are read little-endian and must equal 1.
  ASSERT_EQ(sample->size(), 23u);
  EXPECT_EQ((*sample)[1], DEV_TYPE_QUAT);
  EXPECT_EQ(f32_at(*sample, 17), 1.0f);
  EXPECT_EQ((*sample)[21] | (*sample)[22] << 8, 1);
  json d = diag();
  // A divider of 0 is reported as given, but runs at the 20 Hz cap, one sample every 0.05 s.
  EXPECT_EQ(d["quat_div"], 0.0);
  EXPECT_EQ(d["quat_freq_hz"], 20.0);
  EXPECT_EQ(d["quat_cap_hz"], 20.0);
  EXPECT_EQ(d["quat_sleep_s"], 0.05);
  EXPECT_EQ(d["quat_task_starts"], 1);

  // Divider 10: 6.6 Hz. The restarted stream replaces the first one.
  phone->send_binary(from_hex("0311010A"));
  // Polls the diagnostics for up to about 1 s until the stream has restarted.
  for (int i = 0; i < 20 && diag()["quat_task_starts"] != 2; ++i) std::this_thread::sleep_for(50ms);
  d = diag();
  EXPECT_EQ(d["quat_task_starts"], 2);
  EXPECT_NEAR(d["quat_freq_hz"].get<double>(), 6.6, 1e-9);

  const json r = body_json(post_json("/sensors", {{"x", 0.25}, {"y", -0.5}, {"z", 0.125}, {"w", 0.75}}));
  EXPECT_EQ(r, json({{"status", "ok"}, {"delivered_to", 1}}));
  // The injected packet, then the stream repeats the stored values.
  int seen = 0;
  for (int i = 0; i < 100 && seen < 2; ++i) {
    auto m = phone->read(1s);
    if (!m || !m->binary || m->data[0] != IN_OPCODE_SENSOR_EVENT) continue;
    if (f32_at(m->data, 5) != 0.25f) continue;
    EXPECT_EQ(f32_at(m->data, 9), -0.5f);
    EXPECT_EQ(f32_at(m->data, 13), 0.125f);
    EXPECT_EQ(f32_at(m->data, 17), 0.75f);
    ++seen;
  }
  EXPECT_EQ(seen, 2);

  // Disabled: the stream stops with the fresh SYSTEM_STATUS, and /sensors is ignored again.
  phone->send_binary(from_hex("03110000"));
  std::optional<Bytes> status;
  // Sensor events still queued before the disable are skipped until the status packet arrives.
  do {
    status = next_packet(*phone);
  } while (status && (*status)[0] != IN_OPCODE_SYSTEM_STATUS);
  ASSERT_TRUE(status);
  // For 500 ms after the status packet, no sensor event may arrive.
  const auto quiet_until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < quiet_until) {
    auto m = phone->read(1s);  // ticks keep coming, so this never waits long
    if (m && m->binary) {
      EXPECT_NE(m->data[0], IN_OPCODE_SENSOR_EVENT);
    }
  }
  EXPECT_EQ(body_json(post_json("/sensors", {{"x", 0.5}}))["status"], "ignored");
}

TEST_F(ControlServerTest, FocusKeepsTheSetAndNotTheOrder) {
  struct Case {
    json body;
    json want;
  };
  // Ids that are non-integral or not an array are refused, and a missing array is reported before
  // anything else. "4" and 5.0 are accepted as 4 and 5. An unfocus replies with an empty list.
  const Case cases[] = {
      {{{"ids", {3, "x"}}, {"focus", true}}, {{"status", "error"}, {"error", "Invalid ids"}}},
      {{{"ids", {3, 1.5}}}, {{"status", "error"}, {"error", "Invalid ids"}}},
      {{{"ids", 3}, {"focus", true}}, {{"status", "error"}, {"error", "Missing ids"}}},
      {{{"focus", true}}, {{"status", "error"}, {"error", "Missing ids"}}},
      {{{"ids", {3, "4", 5.0}}, {"focus", true}}, {{"status", "ok"}, {"focused", {3, 4, 5}}}},
      {{{"ids", {4}}, {"focus", false}}, {{"status", "ok"}, {"focused", json::array()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(body_json(post_json("/focus", c.body)), c.want);
  }
  SceneLock guard(STATE.scene.lock);
  // The stored set is {3, 5}, with 4 removed. It is cleared so later tests start with nothing
  // focused.
  EXPECT_EQ(focused_ids(STATE.scene), (std::set<long long>{3, 5}));
  focused_ids(STATE.scene).clear();
}

TEST_F(ControlServerTest, ClippingIsStored) {
  // Clipping is turned off and stored. A later post with no body turns it back on.
  EXPECT_EQ(body_json(post_json("/clipping", {{"enabled", false}})), json({{"status", "ok"}, {"enabled", false}}));
  {
    SceneLock guard(STATE.scene.lock);
    EXPECT_FALSE(STATE.scene.clipping_enabled);
  }
  EXPECT_EQ(settings_file(), json({{"clippingEnabled", false}}));
  EXPECT_EQ(body_json(http.post("/clipping")), json({{"status", "ok"}, {"enabled", true}}));
  EXPECT_EQ(settings_file(), json({{"clippingEnabled", true}}));
}

TEST_F(ControlServerTest, ClearEmptiesTheSceneButNotTheCache) {
  auto phone = connect_phone();
  // ADD_OBJECT of a filled rectangle with id 0x0101 after the last object.
  phone->send_binary(from_hex("10060101FFFF"));
  // The phone's packet is handled asynchronously, so this polls up to about 2 s, releasing the
  // lock between checks.
  for (int i = 0; i < 100; ++i) {
    SceneLock guard(STATE.scene.lock);
    if (STATE.scene.find_obj(0x0101)) break;
    guard.unlock();
    std::this_thread::sleep_for(20ms);
  }
  {
    SceneLock guard(STATE.scene.lock);
    ASSERT_TRUE(STATE.scene.find_obj(0x0101));
    // A fake cache entry, used to show that /clear keeps cache metadata.
    STATE.scene._cache_meta[{CACHE_TYPE_IMAGE, 9}] = 0x1234;
  }
  // Playback is set running at index 7 so the reset to paused and -1 by /clear is visible.
  STATE.playback_paused = false;
  STATE.playback_index = 7;
  EXPECT_EQ(body_json(http.post("/clear")), json({{"status", "ok"}}));
  SceneLock guard(STATE.scene.lock);
  EXPECT_FALSE(STATE.scene.find_obj(0x0101));
  EXPECT_EQ(std::count(STATE.scene.order.begin(), STATE.scene.order.end(), 0x0101), 0);
  EXPECT_TRUE(STATE.scene._cache_meta.find({CACHE_TYPE_IMAGE, 9}));
  EXPECT_TRUE(STATE.playback_paused);
  EXPECT_EQ(STATE.playback_index, -1);
  // The fake cache entry is removed so later tests do not see it.
  STATE.scene._cache_meta.clear();
}

TEST_F(ControlServerTest, PowerOffClosesThePhoneAndRefusesOthersUntilPowerOn) {
  auto phone = connect_phone();
  EXPECT_EQ(body_json(http.post("/power_off")), json({{"status", "ok"}}));
  // Closed without any further packet.
  for (;;) {
    auto m = phone->read(3s);
    if (!m) break;
    EXPECT_EQ(m->data[0], IN_OPCODE_TICK);
  }
  // The phone's connection ends with close code 1000.
  EXPECT_EQ(phone->close_code(), 1000);
  {
    SceneLock guard(STATE.scene.lock);
    EXPECT_FALSE(STATE.scene.powered_on);
    EXPECT_FALSE(STATE.scene.display_on);
    EXPECT_FALSE(STATE.scene.phone_connected);
  }
  const json state = body_json(http.get("/sim_state"));
  EXPECT_EQ(state["poweredOn"], false);
  EXPECT_EQ(state["displayOn"], false);

  // While powered off, a new /ws connection is closed with code 1000 before any packet is sent.
  WsTestClient refused(server.port(), "/ws");
  EXPECT_FALSE(refused.read(3s));
  EXPECT_EQ(refused.close_code(), 1000);

  EXPECT_EQ(body_json(http.post("/power_on")), json({{"status", "ok"}}));
  // After power on a phone can connect again, and the display and connection flags are set back.
  auto again = connect_phone();
  SceneLock guard(STATE.scene.lock);
  EXPECT_TRUE(STATE.scene.display_on);
  EXPECT_TRUE(STATE.scene.phone_connected);
}
