#pragma once
// Shared pieces of the control-interface integration tests: a server with a known device state,
// a phone that reads past heartbeat ticks, and JSON requests.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live_server.h"
#include "model/protocol.h"
#include "server/app_state.h"
#include "server/test_client.h"

namespace neskws::testing {

using json = nlohmann::json;

// The next packet that is not a tick (nor, unless wanted, an orientation sample).
inline std::optional<Bytes> next_packet(WsTestClient& phone, std::chrono::milliseconds timeout = 3s,
                                        bool skip_sensor = true) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto m = phone.read(std::max(left, std::chrono::milliseconds(1)));
    if (!m) return std::nullopt;
    if (!m->binary || m->data.empty() || m->data[0] == IN_OPCODE_TICK) continue;
    if (skip_sensor && m->data[0] == IN_OPCODE_SENSOR_EVENT) continue;
    return m->data;
  }
  return std::nullopt;
}

// Reads until the connection ends; true when the server closed it within the timeout. (A read that
// times out ends the test client's connection, so each read waits for the whole time left.)
inline bool wait_closed(WsTestClient& phone, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    if (!phone.read(left)) return phone.close_code() != 0;
  }
}

inline json body_json(const ClientResponse& r) {
  json doc = json::parse(r.body, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.status << " " << r.body;
  return doc;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline json settings_file() {
  json doc = json::parse(read_text("cache/simulator_settings.json"), nullptr, false);
  return doc.is_discarded() ? json::object() : doc;
}

// A live server in a fresh folder with the glasses on and every device setting at its default.
struct ControlServerTest : ::testing::Test {
  TempWorkDir dir{"visorlab-control"};
  LiveServer server;
  HttpTestClient http{server.port()};

  void SetUp() override {
    SceneLock guard(STATE.scene.lock);
    Scene& sc = STATE.scene;
    sc.powered_on = true;
    sc.display_on = true;
    sc.brightness = 150;
    sc.battery_level = 100;
    sc.battery_charging = false;
    sc.auto_brightness_enabled = false;
    sc.auto_brightness_gain = 120;
    sc.ambient_lux = 150.0;
    sc.clipping_enabled = true;
    sc.fail_ota = false;
    sc.report_fw_version = {35, 32, 0, 0};
    sc.sim_quat = {0.0, 0.0, 0.0, 1.0};
    sc.enabled_devices.clear();
    STATE.ota_reboot_until = 0.0;
    STATE.auth_token.reset();
    STATE.release_ui = false;
  }

  ClientResponse post_json(std::string_view target, const json& body) { return http.post(target, body.dump()); }

  // A phone past its greeting (SYSTEM_STATUS, CACHE_STATUS, SYSTEM_POWER).
  std::unique_ptr<WsTestClient> connect_phone() {
    auto phone = std::make_unique<WsTestClient>(server.port(), "/ws");
    for (int op : {IN_OPCODE_SYSTEM_STATUS, IN_OPCODE_CACHE_STATUS, IN_OPCODE_SYSTEM_POWER}) {
      auto p = next_packet(*phone);
      EXPECT_TRUE(p && (*p)[0] == op) << "greeting packet " << op;
    }
    return phone;
  }
};

}  // namespace neskws::testing
