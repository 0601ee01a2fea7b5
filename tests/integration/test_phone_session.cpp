// A phone on /ws, as the SDK sees the simulator: greeting, ticks, replies in order, events,
// replacement by a newer phone, refusals and cleanup.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/util.h"
#include "live_server.h"
#include "model/protocol.h"
#include "server/test_client.h"

using namespace neskws;
using namespace neskws::testing;
using namespace std::chrono_literals;

namespace {

// Reads packets until one with the wanted opcode arrives, skipping ticks; nothing on timeout.
std::optional<Bytes> next_non_tick(WsTestClient& phone, std::chrono::milliseconds timeout = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = phone.read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!m) return std::nullopt;
    if (!m->binary || m->data.empty()) continue;
    if (m->data[0] == IN_OPCODE_TICK) continue;
    return m->data;
  }
  return std::nullopt;
}

struct PhoneSessionTest : ::testing::Test {
  TempWorkDir dir{"visorlab-phone-session"};
  LiveServer server;

  void SetUp() override {
    SceneLock guard(STATE.scene.lock);
    STATE.scene.powered_on = true;
    STATE.scene.display_on = true;
    STATE.scene.brightness = 150;
    STATE.ota_reboot_until = 0.0;
    STATE.auth_token.reset();
  }
};

}  // namespace

TEST_F(PhoneSessionTest, GreetingTicksAndRepliesInOrder) {
  {
    SceneLock guard(STATE.scene.lock);
    STATE.scene._cache_meta.clear();
    STATE.scene._cache_meta[{CACHE_TYPE_IMAGE, 4}] = 0x11223344;
    STATE.scene._cache_meta[{CACHE_TYPE_IMAGE, 127}] = 0x55;
  }
  WsTestClient phone(server.port(), "/ws");
  auto status = next_non_tick(phone);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size(), 36u);
  EXPECT_EQ((*status)[0], IN_OPCODE_SYSTEM_STATUS);
  auto cache = next_non_tick(phone);
  ASSERT_TRUE(cache);
  // Calibration entry first (CRC 0 while none was reported), then the metadata without slot 127.
  EXPECT_EQ(*cache, from_hex("050002c0" "300100000000" "040344332211"));
  auto power = next_non_tick(phone);
  ASSERT_TRUE(power);
  ASSERT_EQ(power->size(), 15u);
  EXPECT_EQ((*power)[0], IN_OPCODE_SYSTEM_POWER);
  EXPECT_EQ((*power)[6], 59);  // brightness 150 of 255 as a percentage

  // Ticks count up from 0 about every 45 ms.
  std::vector<int> ticks;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (ticks.size() < 5 && std::chrono::steady_clock::now() < until) {
    auto m = phone.read(500ms);
    if (m && m->binary && m->data.size() == 2 && m->data[0] == IN_OPCODE_TICK) ticks.push_back(m->data[1]);
  }
  ASSERT_GE(ticks.size(), 3u);
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], (ticks[i - 1] + 1) % 256);

  // A device enable is acknowledged before the fresh SYSTEM_STATUS it causes.
  phone.send_binary(from_hex("03100140"));
  auto ack = next_non_tick(phone);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, from_hex("0203001001"));
  auto fresh = next_non_tick(phone);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)[0], IN_OPCODE_SYSTEM_STATUS);
  EXPECT_EQ(_u32_le(*fresh, 4) & 0x10000u, 0x10000u);  // the microphone bit is now on

  // A command split across two messages is handled once, when complete.
  phone.send_binary(from_hex("0101"));
  phone.send_binary(from_hex("00"));
  auto sys = next_non_tick(phone);
  ASSERT_TRUE(sys);
  EXPECT_EQ((*sys)[0], IN_OPCODE_SYSTEM_STATUS);
}

TEST_F(PhoneSessionTest, SessionParamsChangeTheTickRate) {
  WsTestClient phone(server.port(), "/ws");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_non_tick(phone));
  phone.send_binary(from_hex("04c8000000" "0000000000280019" "0000000000"));  // 200 ms ticks
  auto ack = next_non_tick(phone);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, from_hex("0204000000"));
  // From the next tick on, ticks come every 200 ms. (A read that times out drops the test
  // client's connection, so only wait for messages that are sure to come.)
  auto next_tick_time = [&] {
    while (true) {
      auto m = phone.read(3s);
      if (!m) return std::chrono::steady_clock::time_point{};
      if (m->binary && !m->data.empty() && m->data[0] == IN_OPCODE_TICK) return std::chrono::steady_clock::now();
    }
  };
  next_tick_time();
  const auto first = next_tick_time();
  next_tick_time();
  next_tick_time();
  const auto last = next_tick_time();
  ASSERT_NE(last, std::chrono::steady_clock::time_point{});
  EXPECT_GE(last - first, 450ms);  // 45 ms ticks would take about 135 ms
}

TEST_F(PhoneSessionTest, NewerPhoneReplacesOlderAndKeepsItsScene) {
  WsTestClient first(server.port(), "/ws");
  ASSERT_TRUE(next_non_tick(first));
  WsTestClient second(server.port(), "/ws");
  ASSERT_TRUE(next_non_tick(second));
  // The older phone is closed with code 1000.
  std::optional<WsMessage> m;
  do {
    m = first.read(2s);
  } while (m);
  EXPECT_EQ(first.close_code(), 1000);
  // The second phone builds its scene; the first one's end must not clear it.
  second.send_binary(from_hex("100605000000"));  // ADD_OBJECT 5
  std::this_thread::sleep_for(300ms);
  SceneLock guard(STATE.scene.lock);
  EXPECT_TRUE(STATE.scene.objects.count(5));
  EXPECT_TRUE(STATE.scene.phone_connected);
}

TEST_F(PhoneSessionTest, RefusedWhilePoweredOffOrRebooting) {
  {
    SceneLock guard(STATE.scene.lock);
    STATE.scene.powered_on = false;
  }
  {
    WsTestClient phone(server.port(), "/ws");
    EXPECT_FALSE(phone.read(2s));
    EXPECT_EQ(phone.close_code(), 1000);
  }
  {
    SceneLock guard(STATE.scene.lock);
    STATE.scene.powered_on = true;
  }
  STATE.ota_reboot_until = wall_time() + 30;
  WsTestClient phone(server.port(), "/ws");
  EXPECT_FALSE(phone.read(2s));
  EXPECT_EQ(phone.close_code(), 1000);
  STATE.ota_reboot_until = 0.0;
}

TEST_F(PhoneSessionTest, AuthenticationNeedsTheConfiguredToken) {
  STATE.auth_token = "s3cret";
  {
    WsTestClient phone(server.port(), "/ws");
    phone.send_text("hello");  // not an authentication message: ignored
    phone.send_text(R"({"type": "auth", "token": "s3cret"})");
    std::optional<WsMessage> reply;
    for (int i = 0; i < 50 && !(reply && !reply->binary); ++i) reply = phone.read(1s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text(), "OK");
  }
  {
    WsTestClient phone(server.port(), "/ws");
    phone.send_text("AUTH wrong");
    std::optional<WsMessage> m;
    do {
      m = phone.read(2s);
    } while (m);
    EXPECT_NE(phone.close_code(), 0);
  }
  STATE.auth_token.reset();
  {
    WsTestClient phone(server.port(), "/ws");
    phone.send_text("AUTH anything");  // no token configured: nothing matches
    std::optional<WsMessage> m;
    do {
      m = phone.read(2s);
    } while (m);
    EXPECT_NE(phone.close_code(), 0);
  }
}

TEST_F(PhoneSessionTest, DisconnectClearsSceneButKeepsCacheAndDevices) {
  {
    WsTestClient phone(server.port(), "/ws");
    ASSERT_TRUE(next_non_tick(phone));
    {
      SceneLock guard(STATE.scene.lock);
      STATE.scene._cache_images[9] = Bytes{1, 2, 3, 4};
      STATE.scene.battery_level = 33;
    }
    phone.send_binary(from_hex("100605000000"));
    std::this_thread::sleep_for(200ms);
    phone.close();
  }
  for (int i = 0; i < 50; ++i) {
    {
      SceneLock guard(STATE.scene.lock);
      if (!STATE.scene.phone_connected) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  SceneLock guard(STATE.scene.lock);
  EXPECT_FALSE(STATE.scene.phone_connected);
  EXPECT_FALSE(STATE.scene.objects.count(5));
  EXPECT_TRUE(STATE.scene._cache_images.contains(9));
  EXPECT_EQ(STATE.scene.battery_level, 33);
  STATE.scene._cache_images.erase(9);
  STATE.scene.battery_level = 100;
}

TEST_F(PhoneSessionTest, BurstBeyondTheParseQueueLosesNothing) {
  WsTestClient phone(server.port(), "/ws");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_non_tick(phone));
  constexpr int kMessages = 2600;  // more than the parse queue holds
  for (int i = 0; i < kMessages; ++i) phone.send_binary(from_hex("010100"));
  int answered = 0;
  while (answered < kMessages) {
    auto m = next_non_tick(phone, 10s);
    if (!m) break;
    if ((*m)[0] == IN_OPCODE_SYSTEM_STATUS) ++answered;
  }
  EXPECT_EQ(answered, kMessages);
}

TEST_F(PhoneSessionTest, SystemInfoRepliesAreByteExact) {
  WsTestClient phone(server.port(), "/ws");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_non_tick(phone));
  phone.send_binary(from_hex("010630" "010605"));
  auto blob = next_non_tick(phone);
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->size(), 7u + 525u);
  EXPECT_EQ(Bytes(blob->begin(), blob->begin() + 7), from_hex("0e01000080" "0d02"));
  const std::string json(blob->begin() + 7, blob->end());
  EXPECT_EQ(json.rfind("{\"version\":1,\"distortion_right\":{", 0), 0u);
  auto failure = next_non_tick(phone);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, from_hex("0201040506"));
  // Clearing all slots, then the report: calibration entry (now with its CRC) and stock fonts.
  phone.send_binary(from_hex("0109bf"));
  auto report = next_non_tick(phone);
  ASSERT_TRUE(report);
  EXPECT_EQ(Bytes(report->begin(), report->begin() + 10), from_hex("050003c0" "3001d5c59ee0"));
}
