/*
 * Checks the binary packet layer: little-endian readers and fixed-point conversion, builders of
 * inbound packets checked byte by byte, the one-line text decode_tx_bin gives each packet, and the
 * name lookups. Expected packets are written in hex and turned into bytes by from_hex.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "model/protocol.h"

using namespace neskws;

namespace {
Bytes hex(const char* h) { return from_hex(h); }
}  // namespace

TEST(Protocol, ReadersAndConversions) {
  // Seven bytes; the first two read as int16 0xFF20 = -224.
  const Bytes b = hex("20ff" "aa10000000");
  // _fx16 divides by 16: -224 / 16 = -14, 0x0010 gives 1.0, and 0xFFF8 is signed -8, so -0.5.
  EXPECT_EQ(_fx16(_i16_le(b, 0)), -14.0);
  EXPECT_EQ(_fx16(0x0010), 1.0);
  EXPECT_EQ(_fx16(0xFFF8), -0.5);
  // Reads the last four bytes little-endian (10 00 00 00 = 16), and gives 0 when fewer than four
  // bytes are left.
  EXPECT_EQ(_extract_crc(ByteView(b).subspan(2)), 16u);
  EXPECT_EQ(_extract_crc(hex("010203")), 0u);
  // Alpha is dropped and the hex digits come out lower-case.
  EXPECT_EQ(_argb_to_hex_rgb(0x80FF0A01), "#ff0a01");
  // Reading four bytes from offset 5 needs nine bytes, so the readers throw rather than truncate.
  EXPECT_THROW(_u32_le(b, 5), std::out_of_range);
  EXPECT_THROW(_u8(b, 7), std::out_of_range);
}

TEST(Protocol, SmallPackets) {
  // Only the low byte of the tick is sent: 256 sends 0x00 and 300 sends 0x2C.
  EXPECT_EQ(make_in_tick(256), hex("0100"));
  EXPECT_EQ(make_in_tick(300), hex("012c"));
  // The 16-bit misc value ends the packet little-endian, as 34 12.
  EXPECT_EQ(make_in_status_ack(OUT_OPCODE_ZLIB, ERROR_DECODE_ERROR, 0x1234), hex("0222c03412"));
  EXPECT_EQ(make_in_input_event(DEV_TYPE_TOUCH, TOUCH_TAP), hex("06010b00"));
  // The two blob bytes follow their little-endian length, 02 00.
  EXPECT_EQ(make_in_download_blob(1, hex("abcd")), hex("0e01000080" "0200abcd"));
}

TEST(Protocol, SystemStatusLayout) {
  SystemStatusFields f;
  f.system_on_state = 0x2A0B;
  f.battery_pts = 150;
  f.sn = "ABCDEFGHIJKLMNOP";
  Bytes p = make_in_system_status(f);
  // 36 bytes, and byte 2 is 35, the size minus one.
  ASSERT_EQ(p.size(), 36u);
  EXPECT_EQ(p[0], 3);
  EXPECT_EQ(p[2], 35);
  // A battery value of 150 is clamped to 100.
  EXPECT_EQ(p[3], 100);
  EXPECT_EQ(_u32_le(p, 4), 0x2A0Bu);
  EXPECT_EQ(_u32_le(p, 8), 0u);
  EXPECT_EQ(p[12], 1);
  // The serial field is twelve bytes at offset 13, so a sixteen-character serial is cut short.
  EXPECT_EQ(std::string(p.begin() + 13, p.begin() + 25), "ABCDEFGHIJKL");
  EXPECT_EQ(p[25], 32);

  struct Case {
    double battery;
    int sent;
    const char* sn;
    const char* sent_sn;
  };
  const Case cases[] = {
      {-5, 0, "12", "120000000000"},
      {std::numeric_limits<double>::quiet_NaN(), 100, "\xc3\xa9t\xc3\xa9", "?t?000000000"},
      {42.9, 42, "160100E00000", "160100E00000"},
  };
  // A negative battery becomes 0, NaN becomes 100 and 42.9 is truncated to 42. Short serials are
  // padded with '0', and non-ASCII characters come out as '?'.
  for (const auto& c : cases) {
    f.battery_pts = c.battery;
    f.sn = c.sn;
    p = make_in_system_status(f);
    EXPECT_EQ(p[3], c.sent) << c.battery;
    EXPECT_EQ(std::string(p.begin() + 13, p.begin() + 25), c.sent_sn);
  }
}

TEST(Protocol, SystemPowerSignedFields) {
  SystemPowerFields f;
  f.system_on_state = 0x2000;
  Bytes p = make_in_system_power(f);
  ASSERT_EQ(p.size(), 15u);
  // With only the state set, bytes 9-10 read as int16 -200 (0xFF38) and bytes 13-14 as 2500
  // (0x09C4).
  EXPECT_EQ(p[9], 0x38);
  EXPECT_EQ(p[10], 0xFF);
  EXPECT_EQ(p[13], 0xC4);
  EXPECT_EQ(p[14], 0x09);
  f.temp_c_x100 = 40000;
  p = make_in_system_power(f);
  // 40000 does not fit in an int16 and wraps to 40000 - 65536 = -25536; here it is not clamped.
  EXPECT_EQ(_i16_le(p, 13), -25536);
}

TEST(Protocol, CacheStatus) {
  const Bytes p = make_in_cache_status({{48, 1, 0xE09EC5D5}, {3, 3, 7}});
  // A four-byte header with the entry count 2 in byte 2, then six bytes per entry: two single
  // bytes (48 is 0x30) and the 32-bit value little-endian.
  EXPECT_EQ(p, hex("050002c0" "3001d5c59ee0" "030307000000"));
}

TEST(Protocol, SensorEvents) {
  struct Case {
    double lux;
    std::uint32_t millilux;
  };
  // Lux is sent as a u32 of thousandths at offset 5: negatives become 0, 0.0025 gives 2 and 0.0005
  // gives 0.
  for (const Case c : {Case{-3, 0}, Case{0.0005, 0}, Case{0.0025, 2}, Case{1.5, 1500}}) {
    const Bytes p = make_in_sensor_event(DEV_TYPE_AMBIENT, 0x1234567, c.lux, 0, 0);
    ASSERT_EQ(p.size(), 9u);
    // Only the low three bytes of id 0x1234567 are written, little-endian from offset 2.
    EXPECT_EQ(p[2], 0x67);
    EXPECT_EQ(p[4], 0x23);
    EXPECT_EQ(_u32_le(p, 5), c.millilux) << c.lux;
  }
  const Bytes quat = make_in_sensor_event(DEV_TYPE_QUAT, 1, 0.5, 0, 0, 1.0, 7);
  // Four floats at offsets 5, 9, 13 and 17, then a u16 at 21.
  ASSERT_EQ(quat.size(), 23u);
  EXPECT_EQ(_f32_le(quat, 5), 0.5f);
  EXPECT_EQ(_f32_le(quat, 17), 1.0f);
  EXPECT_EQ(_u16_le(quat, 21), 7);
  const Bytes ab = make_in_sensor_event(DEV_TYPE_AUTO_BRIGHTNESS, 1, 40000, -2.5, 3.5);
  ASSERT_EQ(ab.size(), 11u);
  // Auto-brightness fields are int16 and saturate, unlike the power packet: 40000 becomes 32767,
  // and -2.5 and 3.5 round half to even, giving -2 and 4.
  EXPECT_EQ(_i16_le(ab, 5), 32767);
  EXPECT_EQ(_i16_le(ab, 7), -2);
  EXPECT_EQ(_i16_le(ab, 9), 4);
  // Gyro events carry no payload beyond the five-byte header.
  EXPECT_EQ(make_in_sensor_event(DEV_TYPE_GYRO, 1, 1, 2, 3).size(), 5u);
}

TEST(Protocol, DecodeTxBin) {
  struct Case {
    const char* packet;
    const char* line;
  };
  // Malformed or unknown input is labelled rather than rejected: a lone opcode byte prints as
  // invalid, a short status ack reports its length, and unknown opcodes and statuses print in hex.
  const Case cases[] = {
      {"", "EMPTY"},
      {"0105", "TICK(val=5)"},
      {"01", "TICK(invalid)"},
      {"0203001101", "SUCCESS: RESPONSE for ENABLE_DEVICE: status=OK (0x00), misc=0x0111 -> QUAT is now ENABLED"},
      {"0203001000", "SUCCESS: RESPONSE for ENABLE_DEVICE: status=OK (0x00), misc=0x0010 -> MIC is now DISABLED"},
      {"0220018503", "FAILURE: RESPONSE for UPLOAD_CACHE: status=BAD_PARAM (0x01), misc=0x0385 -> Cache UPLOAD OK "
                     "(slot=5 type=IMAGE part=7)"},
      {"0221008502", "SUCCESS: RESPONSE for CACHE_ACTIVE: status=OK (0x00), misc=0x0285 -> Cache ACTIVATED (slot=5 -> "
                     "target=2)"},
      {"0263770000", "FAILURE: RESPONSE for 0x63: status=0x77 (0x77), misc=0x0000"},
      {"0203", "STATUS_ACK(len=2)"},
      {"0500", "CACHE_STATUS(invalid)"},
      {"05000300", "CACHE_STATUS(items=3)"},
      {"0d0102", "DOWNLOAD_CAM(total=3)"},
      {"0b00", "SYSTEM_POWER(len=2)"},
      {"63", "IN_OP_0x63(len=1)"},
  };
  // misc is read little-endian from bytes 3-4, so 11 01 prints as 0x0111, and a non-zero status
  // byte turns SUCCESS into FAILURE.
  for (const auto& c : cases) EXPECT_EQ(decode_tx_bin(from_hex(c.packet)), c.line) << c.packet;
}

TEST(Protocol, NameTables) {
  // name_or looks up by number and otherwise returns the given default; unknown cache types print
  // as typ_ followed by the number.
  EXPECT_EQ(name_or(OUT_OPCODE_NAMES, 39, "x"), "UPLOAD_OTA");
  EXPECT_EQ(cache_type_name(9), "typ_9");
  EXPECT_TRUE(is_known_out_opcode(0x10));
  // Gaps in the opcode numbering, and 0, are not known opcodes.
  EXPECT_FALSE(is_known_out_opcode(24));
  EXPECT_FALSE(is_known_out_opcode(36));
  EXPECT_FALSE(is_known_out_opcode(0));
  // Ties go to the even neighbour: 2.5 rounds to 2 and 3.5 to 4.
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(3.5), 4.0);
}
