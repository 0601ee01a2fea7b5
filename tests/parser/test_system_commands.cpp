/*
 * Tests feed hex-encoded commands to the parser through a ParserFixture, then check the queued
 * replies and the scene's state. They cover the fixed calibration document, system-info requests
 * and their diagnostic fields, and the cache report with slot clearing on disk. They also cover
 * device enable acknowledgements and events, session viewport parameters, and camera snapshot
 * commands that arrive over two feeds. Each test builds its own fixture, and replies_of drains the
 * reply queue, so each check sees only the replies produced since the previous drain.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "codecs/stock_fonts.h"
#include "model/calibration.h"
#include "parser_fixture.h"

using namespace neskws;
using namespace neskws::testing;

namespace {

// Copies the drained queue into a vector so tests can index it. Because take_replies empties the
// queue, a later call returns only newer replies, as the empty result after "010200" shows.
std::vector<Reply> replies_of(ParserFixture& f) {
  auto q = f.parser.take_replies();
  return {q.begin(), q.end()};
}

}  // namespace

// Pins the calibration document's size and CRC, so the 7 + 525 reply size and the cached CRC
// checked below stay meaningful.
TEST(CalibrationBlob, IsTheFixedDocument) {
  EXPECT_EQ(calibration_blob().size(), 525u);
  EXPECT_EQ(calibration_crc(), 0xE09EC5D5u);
}

TEST(SystemInfo, StatusBlobAndFailures) {
  ParserFixture f;
  f.feed_hex("010100");
  auto r = replies_of(f);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].packet.size(), 36u);
  EXPECT_EQ(r[0].packet[0], IN_OPCODE_SYSTEM_STATUS);
  EXPECT_EQ(_u32_le(r[0].packet, 4), 0x240Au);  // touch, prox, display (on), glasses on face

  // Both requests in one feed are answered in order. The first reply is the calibration blob after
  // a 7-byte header whose little-endian fields at offsets 1 and 3 are checked. Sending the blob
  // also records its CRC under {CACHE_TYPE_CALIB_BLOB, 48}.
  f.feed_hex("010630" "010605");
  r = replies_of(f);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].packet.size(), 7u + 525u);
  EXPECT_EQ(_u16_le(r[0].packet, 1), 1);
  EXPECT_EQ(_u16_le(r[0].packet, 3), 0x8000);
  EXPECT_EQ(r[1].packet, from_hex("0201040506"));
  EXPECT_EQ(f.scene._cache_meta.at({CACHE_TYPE_CALIB_BLOB, 48}), 0xE09EC5D5u);

  // An unrecognised action gets no reply but is still recorded. The counter is 4 because this
  // fixture has seen four system-info commands: 010100, 010630, 010605 and 010200.
  f.feed_hex("010200");
  EXPECT_TRUE(replies_of(f).empty());
  EXPECT_EQ(f.scene._dbg_sysinfo_action, "UNKNOWN_2");
  EXPECT_EQ(f.scene._dbg_sysinfo_reply, "NONE");
  EXPECT_EQ(f.scene._dbg_sysinfo_count, 4);
}

TEST(SystemInfo, AcknowledgementsOffStillUpdatesDiagnostics) {
  ParserFixture f;
  // The replay path queues no reply here, yet it still sets the diagnostic action.
  EXPECT_TRUE(f.parser.replay_command(std::string_view("010100")));
  EXPECT_TRUE(replies_of(f).empty());
  EXPECT_EQ(f.scene._dbg_sysinfo_action, "SYS");
}

TEST(SystemInfo, CacheReportOrderAndClearing) {
  const auto tmp = std::filesystem::temp_directory_path() / "visorlab-sysinfo-test";
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp / "cache");
  const auto old_cwd = std::filesystem::current_path();
  // The working directory moves into a fresh temp folder because clearing deletes files by the
  // relative path cache/.
  std::filesystem::current_path(tmp);
  for (const char* name : {"cache/image_3.bin", "cache/font_9.bin", "cache/simulator_settings.json"})
    std::ofstream(name) << "x";

  ParserFixture f;
  f.scene._cache_meta[{CACHE_TYPE_FONT, 9}] = 0x99;
  f.scene._cache_meta[{CACHE_TYPE_IMAGE, 3}] = 0x33;
  // Three metadata entries are seeded, but the count checked below admits only two of them to the
  // report.
  f.scene._cache_meta[{CACHE_TYPE_IMAGE, 127}] = 0x7F;
  f.scene._cache_images[3] = Bytes{1, 2, 3, 4};
  // Image slot 3 is mapped to texture 5, so clearing the slot must also drop textures_active[5].
  f.scene.cache_to_target[3] = {5};
  f.scene.textures_active[5] = share_bytes(Bytes{1});

  f.feed_hex("010900");
  auto r = replies_of(f);
  ASSERT_EQ(r.size(), 1u);
  const Bytes& p = r[0].packet;
  const std::size_t stock = get_stock_font_slots().size();
  // Byte 2 is the entry count: one calibration entry, every stock font, then metadata. Entries are
  // 6 bytes from offset 3, and byte 4 of each is its slot, so with two stock fonts the first
  // metadata slot sits at 4 + 18 = 22.
  ASSERT_EQ(p[2], 1 + stock + 2);
  EXPECT_EQ(p[3], 0xC0);
  EXPECT_EQ(p[4], 48);
  EXPECT_EQ(p[5], CACHE_TYPE_CALIB_BLOB);
  const std::size_t first_meta = 4 + 6 * (1 + stock);
  EXPECT_EQ(p[first_meta], 9);  // insertion order of the metadata
  EXPECT_EQ(p[first_meta + 6], 3);

  f.feed_hex("010983");  // clear slot 3
  // Clearing one slot removes its image, the texture mapped from it and its file, leaves other
  // slots' files, and is answered with a report one entry shorter.
  EXPECT_FALSE(f.scene._cache_images.contains(3));
  EXPECT_FALSE(f.scene.textures_active.count(5));
  EXPECT_FALSE(std::filesystem::exists("cache/image_3.bin"));
  EXPECT_TRUE(std::filesystem::exists("cache/font_9.bin"));
  r = replies_of(f);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].packet[2], 1 + stock + 1);

  f.feed_hex("0109bf");  // clear everything
  EXPECT_TRUE(f.scene.fonts_active.empty());
  EXPECT_FALSE(std::filesystem::exists("cache/font_9.bin"));
  EXPECT_TRUE(std::filesystem::exists("cache/simulator_settings.json"));
  r = replies_of(f);
  EXPECT_EQ(r[0].packet[2], 1 + stock);  // stock fonts are still reported

  // The old directory is restored before the temp folder is removed.
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(tmp);
}

TEST(EnableDevice, AcksEventsAndState) {
  struct Case {
    const char* cmd;
    const char* ack;
    std::string event;
    std::vector<long long> args;
    bool in_set;
  };
  // Byte 1 of each command is the device id checked against enabled_devices, and the event args
  // are the command's bytes 1 to 3: 0x10, 0x01, 0x40 give {16, 1, 64}. Device 0x0a is reported as
  // brightness 0x80 = 128 and does not join the set.
  const Case cases[] = {
      {"03100140", "0203001001", "enable_device", {16, 1, 64}, true},
      {"030a0280", "0203000a01", "brightness", {128}, false},
      {"030b0200", "0203000b00", "enable_device", {11, 2, 0}, false},
      {"03630100", "0203006301", "enable_device", {99, 1, 0}, true},
  };
  for (const auto& c : cases) {
    ParserFixture f;
    f.feed_hex(c.cmd);
    const auto r = replies_of(f);
    ASSERT_EQ(r.size(), 2u) << c.cmd;
    EXPECT_EQ(r[0].packet, from_hex(c.ack)) << c.cmd;
    EXPECT_EQ(r[1].event.name, c.event) << c.cmd;
    EXPECT_EQ(r[1].event.args, c.args) << c.cmd;
    EXPECT_EQ(f.scene.enabled_devices.count(from_hex(c.cmd)[1]) == 1, c.in_set) << c.cmd;
  }
  ParserFixture f;
  f.feed_hex("030a0280");
  EXPECT_EQ(f.scene.brightness, 128);
  f.feed_hex("030c0150");
  EXPECT_TRUE(f.scene.auto_brightness_enabled);
  EXPECT_EQ(f.scene.auto_brightness_gain, 0x50);
  // A second command for device 16 with zeros removes it from the set.
  f.feed_hex("03100140" "03100000");
  EXPECT_FALSE(f.scene.enabled_devices.count(16));
}

TEST(SessionParams, ViewportEventBeforeAck) {
  ParserFixture f;
  // Args 45 and 10 are command bytes 1 and 2 (0x2d, 0x0a). The event is queued ahead of the
  // acknowledgement.
  f.feed_hex("042d000a00" "00000000" "00280019" "0000000000");
  EXPECT_EQ(f.scene.viewport_w, 640.0f);
  EXPECT_EQ(f.scene.viewport_h, 400.0f);
  const auto r = replies_of(f);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].event.name, "session_params");
  EXPECT_EQ(r[0].event.args, (std::vector<long long>{45, 10}));
  EXPECT_EQ(r[1].packet, from_hex("0204000a00"));
}

TEST(CameraSnap, StoresParamsAndWaitsForWholeCommand) {
  ParserFixture f;
  // The first feed holds 13 bytes: opcode 0x26 = 38 and five 16-bit little-endian fields, 1, 2,
  // 0x0140 = 320, 0x00f0 = 240 and 0x005a = 90. Nothing is answered until four more bytes complete
  // the command. The parameters are kept per opcode in last_cam_params.
  f.feed_hex("26" "0100" "0200" "4001" "f000" "5a00");
  EXPECT_TRUE(replies_of(f).empty());
  f.feed_hex("00000000");
  const auto r = replies_of(f);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].event.name, "snapshot");
  EXPECT_EQ(r[0].event.args, (std::vector<long long>{38, 1, 2, 320, 240, 90}));
  EXPECT_EQ(f.parser.last_cam_params.at(38).width, 320);
}
