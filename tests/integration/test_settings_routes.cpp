// /sim_settings, the firmware version a phone sees, the reboot after a firmware update, and the
// settings file across a restart of the program.
#include <thread>

#include "common/util.h"
#include "control_helpers.h"
#include "program_runner.h"
#include "server/sim_settings.h"

using namespace neskws;
using namespace neskws::testing;
using namespace std::chrono_literals;

// With no settings file the values come from the scene defaults. Each std::ofstream below
// truncates the file, so a field the new file leaves out shows its default again, as failOta does
// after the third write.
TEST_F(ControlServerTest, SimSettingsReadsDefaultsFromTheScene) {
  EXPECT_EQ(body_json(http.get("/sim_settings")),
            json({{"fwVersion", "35"}, {"failOta", false}, {"bgVideoEnabled", false}, {"bgVideoUrl", "/asset/bg_video"}}));
  // The file wins where it holds a usable value; a version that does not normalise is shown raw.
  std::filesystem::create_directories("cache");
  // bgVideoEnabled is the integer 1, not a boolean, so it is not usable and stays false. "banana"
  // does not normalise and is returned as written.
  std::ofstream("cache/simulator_settings.json") << R"({"fwVersion": "banana", "failOta": true, "bgVideoEnabled": 1})";
  EXPECT_EQ(body_json(http.get("/sim_settings")),
            json({{"fwVersion", "banana"}, {"failOta", true}, {"bgVideoEnabled", false}, {"bgVideoUrl", "/asset/bg_video"}}));
  // Normalising drops the leading space, the leading zero and the fraction, so " 041.5" becomes
  // "41".
  std::ofstream("cache/simulator_settings.json") << R"({"fwVersion": " 041.5", "bgVideoEnabled": true})";
  EXPECT_EQ(body_json(http.get("/sim_settings")),
            json({{"fwVersion", "41"}, {"failOta", false}, {"bgVideoEnabled", true}, {"bgVideoUrl", "/asset/bg_video"}}));
}

// The version is cut, not rounded: "34.9" is stored and reported as "34". The reply echoes every
// setting, the file keeps the normalised string, and the connected phone gets a new system status
// packet whose byte 2 is the major number.
TEST_F(ControlServerTest, SimSettingsChangesReachThePhone) {
  auto phone = connect_phone();
  EXPECT_EQ(body_json(post_json("/sim_settings", {{"fwVersion", "34.9"}})),
            json({{"status", "ok"},
                  {"fwVersion", "34"},
                  {"failOta", false},
                  {"bgVideoEnabled", false},
                  {"bgVideoUrl", "/asset/bg_video"}}));
  EXPECT_EQ(settings_file()["fwVersion"], "34");
  auto status = next_packet(*phone);
  ASSERT_TRUE(status && (*status)[0] == IN_OPCODE_SYSTEM_STATUS);
  EXPECT_EQ((*status)[2], 34);
  EXPECT_EQ((*status)[25], 32);

  // A refused version applies nothing else from the request and sends nothing.
  EXPECT_EQ(body_json(post_json("/sim_settings", {{"fwVersion", "300"}, {"failOta", true}})),
            json({{"status", "error"}, {"error", "Invalid version: major out of range (34..255)"}}));
  // Values of the wrong type count as absent.
  EXPECT_EQ(body_json(post_json("/sim_settings", {{"failOta", "yes"}})),
            json({{"status", "error"}, {"error", "Missing fwVersion/failOta/bgVideoEnabled"}}));
  // A number where a string is expected, and a string where a boolean is expected, are both
  // treated as missing, so this request fails just like an empty one.
  EXPECT_EQ(body_json(post_json("/sim_settings", {{"fwVersion", 36}, {"bgVideoEnabled", "on"}})),
            json({{"status", "error"}, {"error", "Missing fwVersion/failOta/bgVideoEnabled"}}));
  // A POST with no body gets the same missing-field error.
  EXPECT_EQ(body_json(http.post("/sim_settings")),
            json({{"status", "error"}, {"error", "Missing fwVersion/failOta/bgVideoEnabled"}}));
  {
    // Reading the scene under its lock shows that none of the refused requests changed it: failOta
    // is still false even though the out-of-range request carried it.
    SceneLock guard(STATE.scene.lock);
    EXPECT_FALSE(STATE.scene.fail_ota);
    EXPECT_EQ(STATE.scene.report_fw_version[0], 34);
  }

  // A request without fwVersion is accepted, and the reply then leaves fwVersion out. The file
  // keeps "34" from the earlier request, and the phone is sent another status packet.
  EXPECT_EQ(body_json(post_json("/sim_settings", {{"failOta", true}, {"bgVideoEnabled", true}})),
            json({{"status", "ok"}, {"failOta", true}, {"bgVideoEnabled", true}, {"bgVideoUrl", "/asset/bg_video"}}));
  EXPECT_EQ(settings_file(), json({{"fwVersion", "34"}, {"failOta", true}, {"bgVideoEnabled", true}}));
  auto again = next_packet(*phone);
  ASSERT_TRUE(again && (*again)[0] == IN_OPCODE_SYSTEM_STATUS);
  EXPECT_EQ((*again)[2], 34);
}

// Completing the update raises the default version 35 by one to 36. The new value shows in the
// phone's status packet, in the settings file and in GET /sim_settings.
TEST_F(ControlServerTest, FirmwareUpdateRaisesTheVersionAndRebootsTheGlasses) {
  auto phone = connect_phone();
  // OTA_START for the main processor completes the update.
  phone->send_binary(from_hex("060400000400"));
  const auto ack = next_packet(*phone);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, from_hex("0206000400"));
  auto status = next_packet(*phone);
  ASSERT_TRUE(status && (*status)[0] == IN_OPCODE_SYSTEM_STATUS);
  EXPECT_EQ((*status)[2], 36);
  EXPECT_EQ(settings_file()["fwVersion"], "36");
  EXPECT_EQ(body_json(http.get("/sim_settings"))["fwVersion"], "36");

  // About 2 s later the glasses drop the phone, then refuse phones for about 3 s.
  ASSERT_TRUE(wait_closed(*phone, 6s));
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(phone->close_code(), 1000);
  // A nonzero ota_reboot_until marks the reboot window. A phone that connects inside it gets no
  // message and is closed with the same code.
  EXPECT_GT(STATE.ota_reboot_until.load(), 0.0);
  WsTestClient refused(server.port(), "/ws");
  EXPECT_FALSE(refused.read(5s));
  EXPECT_EQ(refused.close_code(), 1000);

  // Once the window has passed, a phone is greeted with the new version.
  while (wall_time() < STATE.ota_reboot_until.load()) std::this_thread::sleep_for(100ms);
  // The loop above waits on wall_time until the window has ended, so this connection is greeted
  // instead of refused.
  WsTestClient back(server.port(), "/ws");
  auto hello = next_packet(back);
  ASSERT_TRUE(hello && (*hello)[0] == IN_OPCODE_SYSTEM_STATUS);
  EXPECT_EQ((*hello)[2], 36);
}

// failOta is set before the phone connects, so the upload fails. Dropping the phone leaves
// ota_reboot_until at 0, which opens no reboot window, and the version stays at 35.
TEST_F(ControlServerTest, FailedFirmwareUpdateDropsThePhoneWithoutAVersionChange) {
  post_json("/sim_settings", {{"failOta", true}});
  auto phone = connect_phone();
  // Two chunks of a firmware section (UPLOAD_OTA with its 7-byte header): the simulated failure
  // comes once 30 % of the 256 KiB image has arrived.
  for (int idx : {0x0000, 0x8001}) {
    // Each chunk carries 60000 bytes, which fits the 16-bit length field. Two chunks make 120000
    // bytes, past 30 % of 262144 (about 78643), so the failure comes during the second chunk.
    const std::size_t n = 60000;
    // The seven header bytes are the opcode, two zero bytes, the little-endian index and the
    // little-endian payload length; resize then fills the payload with 0xAB.
    Bytes chunk{OUT_OPCODE_UPLOAD_OTA, 0, 0, static_cast<std::uint8_t>(idx & 0xFF), static_cast<std::uint8_t>(idx >> 8),
                static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
    chunk.resize(chunk.size() + n, 0xAB);
    phone->send_binary(chunk);
  }
  ASSERT_TRUE(wait_closed(*phone, 5s));
  EXPECT_EQ(phone->close_code(), 1000);
  EXPECT_EQ(STATE.ota_reboot_until.load(), 0.0);
  SceneLock guard(STATE.scene.lock);
  EXPECT_EQ(STATE.scene.report_fw_version[0], 35);
}

// Both runs use the same temporary working directory, so the second run reads what the first one
// saved. The first run must exit with status 0 after SIGTERM before the second starts.
TEST(ProgramSettings, SurviveARestart) {
  TempWorkDir dir("visorlab-settings-restart");
  const int port = free_port();
  const std::vector<std::string> args = {"--gui", "none", "--host", "127.0.0.1", "--port", std::to_string(port)};
  const auto p = static_cast<std::uint16_t>(port);
  {
    ProgramRunner program(args, (dir.path() / "first.txt").string());
    // The "Headless" output line shows that the server is up and taking connections.
    ASSERT_TRUE(program.wait_for_output("Headless", 20s)) << program.output();
    HttpTestClient http(p);
    EXPECT_EQ(http.post("/battery", R"({"level": 42, "charging": true})").status, 200);
    EXPECT_EQ(http.post("/ambient", R"({"ambientLux": 1234.5})").status, 200);
    EXPECT_EQ(http.post("/clipping", R"({"enabled": false})").status, 200);
    // Both values set here are checked after the restart: failOta through GET /sim_settings and
    // the version through byte 2 of the greeting.
    EXPECT_EQ(http.post("/sim_settings", R"({"fwVersion": "40", "failOta": true})").status, 200);
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(10s), 0) << program.output();
  }
  ProgramRunner program(args, (dir.path() / "second.txt").string());
  ASSERT_TRUE(program.wait_for_output("Headless", 20s)) << program.output();
  HttpTestClient http(p);
  const json state = body_json(http.get("/sim_state"));
  EXPECT_EQ(state["ambientLux"], 1234.5);
  EXPECT_EQ(state["poweredOn"], true);
  EXPECT_EQ(body_json(http.get("/sim_settings"))["failOta"], true);

  WsTestClient phone(p, "/ws");
  auto status = next_packet(phone, 5s);
  ASSERT_TRUE(status && (*status)[0] == IN_OPCODE_SYSTEM_STATUS);
  EXPECT_EQ((*status)[2], 40);
  // Byte 3 of the greeting holds the battery level posted before the restart.
  EXPECT_EQ((*status)[3], 42);
  const std::uint32_t charge_bits = (1u << DEV_TYPE_POWER_CONNECTED) | (1u << DEV_TYPE_CHARGING);
  // _u32_le reads four bytes at offset 4 as a little-endian word. Both the power-connected and the
  // charging bits must be set, and the other bits are ignored.
  EXPECT_EQ(_u32_le(*status, 4) & charge_bits, charge_bits);
  phone.close();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(10s), 0);
}
