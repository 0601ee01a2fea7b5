/*
 * Holds the wire vocabulary's name tables, bounds-checked little-endian field readers, builders
 * for the IN packets the glasses send to the phone, and a one-line describer of such packets for
 * the transmit log. Builders append bytes low byte first through put_u16, put_u32 and put_f32,
 * masking or clamping values to their field width instead of rejecting them. The name tables feed
 * name_or, which the describer and scene logs use to turn codes into labels, falling back to a
 * prefixed number. The only state kept is the opcode lookup array, built on first use.
 */
#include "model/protocol.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "common/debug.h"

namespace neskws {

// Names for phone-to-glasses opcodes, used to label acknowledged commands in decode_tx_bin and as
// the key set for is_known_out_opcode; codes 5 and 39, and 6 and 40, share a label.
const NameTable OUT_OPCODE_NAMES = {
    {1, "SYSTEM_INFO"},   {2, "HANDSHAKE"},    {3, "ENABLE_DEVICE"}, {4, "SET_SESSION_PARAM"},
    {5, "UPLOAD_OTA"},    {6, "OTA_START"},    {16, "ADD_OBJECT"},   {17, "REMOVE_OBJECT"},
    {18, "SET_COLOR"},    {19, "SET_XY"},      {20, "SET_PEN"},      {21, "SET_POINTS"},
    {22, "SET_TEXT"},     {23, "SET_TEXTURE"}, {25, "SET_RECT"},     {26, "SET_RADIAL"},
    {27, "SET_GRAD"},     {28, "SET_ANIMATOR"}, {29, "SET_GEOMETRY"}, {30, "SET_MATRIX"},
    {31, "SET_VEC"},      {32, "UPLOAD_CACHE"}, {33, "CACHE_ACTIVE"}, {34, "ZLIB"},
    {35, "UPLOAD_VIDEO"}, {37, "USER_TEXTURE"}, {38, "CAMERA_SNAP"}, {39, "UPLOAD_OTA"},
    {40, "OTA_START"},
};

const NameTable IN_OPCODE_NAMES = {
    {1, "TICK"},         {2, "STATUS_ACK"},   {3, "SYSTEM_STATUS"}, {4, "SYS_STATUS_TINY"},
    {5, "CACHE_STATUS"}, {6, "INPUT_EVENT"},  {8, "SENSOR_EVENT"},  {10, "SYSTEM_ETI"},
    {11, "SYSTEM_POWER"}, {12, "DOWNLOAD_MIC"}, {13, "DOWNLOAD_CAM"}, {14, "DOWNLOAD_BLOB"},
};

const NameTable SYSINFO_NAMES = {{1, "GET_SYSINFO"}, {6, "GET_CACHE_LIST"}, {9, "CACHE_INFO"}};

const NameTable CACHE_TYPE_NAMES = {
    {1, "CALIB_BLOB"}, {3, "IMAGE"}, {4, "FONT"}, {5, "GEOMETRY"}, {7, "USER_BLOB"}};

const NameTable OBJ_TYPE_NAMES = {
    {0, "INVALID"},         {1, "CLIP"},     {3, "MASK_ROUND"}, {4, "TEXT"},        {5, "RECT"},
    {6, "RECT_FILLED"},     {7, "ELLIPSE"},  {8, "ELLIPSE_FILLED"}, {9, "ARC"},     {10, "PATH"},
    {11, "POLY_TRI"},       {12, "POLY_STRIP"}, {13, "POLY_FAN"}, {14, "POINT_3D"}, {15, "LINE_3D"},
    {16, "MESH_3D"},        {17, "LIGHT_3D"},
};

// Keyed by the status byte of STATUS_ACK; codes not listed, such as 0xB2, are printed in hex by
// decode_tx_bin.
const NameTable ERROR_NAMES = {
    {0, "OK"},           {1, "BAD_PARAM"},       {2, "BAD_STATE"},      {3, "NOT_IMPLEMENTED"},
    {4, "ACTION_FAILED"}, {5, "BAD_MTU"},        {6, "LOW_BATTERY"},    {0xB0, "OUT_OF_MEMORY"},
    {0xB1, "NO_OBJECT_FOUND"}, {0xB3, "WRONG_OBJECT_TYPE"}, {0xC0, "DECODE_ERROR"},
    {0xC1, "CRC_ERROR"}, {0xE0, "HANDSHAKE"},    {0xE1, "HANDSHAKE_TIME"}, {0xE2, "HANDSHAKE_APPID"},
    {0xE3, "HANDSHAKE_SN"}, {0xE4, "HANDSHAKE_APPID_USED"}, {0xE5, "RESET"}, {0xF0, "OTA_SIG"},
    {0xF1, "OTA_POWER"},
};

// Type 20 has no entry, so name_or renders it as DEV_20.
const NameTable DEV_NAMES = {
    {0, "SYSTEM"},  {1, "TOUCH"},     {2, "POWER_BTN"}, {3, "PROX"},       {4, "MAG"},
    {5, "GYRO"},    {6, "ACC"},       {7, "AMBIENT"},   {8, "POWER_CONNECTED"}, {9, "CHARGING"},
    {10, "DISPLAY"}, {11, "CAMERA"},  {12, "AUTO_BRIGHTNESS"}, {13, "GLASSES_ON_FACE"},
    {14, "SAFETY_FPGA"}, {15, "ANCS"}, {16, "MIC"},     {17, "QUAT"},      {18, "TURBO"},
    {19, "TIME_HI"}, {21, "SENSOR_TEMP"}, {22, "STEP_COUNTER"},
};

const NameTable ANIM_TYPE_NAMES = {
    {1, "X"},          {2, "Y"},          {3, "W"},          {4, "H"},          {5, "ALPHA"},
    {6, "R"},          {7, "G"},          {8, "B"},          {9, "RX"},         {10, "RY"},
    {11, "A0"},        {12, "A1"},        {13, "SCALE_FONT"}, {14, "SPRITE"},   {15, "MAT_SCALE"},
    {16, "MAT_SX"},    {17, "MAT_SY"},    {18, "MAT_SZ"},    {19, "MAT_DX"},    {20, "MAT_DY"},
    {21, "MAT_DZ"},    {22, "MAT_RX"},    {23, "MAT_RY"},    {24, "MAT_RZ"},    {25, "WORLD_VEC_DX"},
    {26, "WORLD_VEC_DY"}, {27, "WORLD_VEC_DZ"}, {28, "GRAD_ALPHA"}, {29, "GRAD_RED"},
    {30, "GRAD_GREEN"}, {31, "GRAD_BLUE"}, {32, "GRAD_SIZE"}, {33, "GRAD_ANGLE"}, {34, "PEN_SIZE"},
};

// Returns the table's label when the code is a key, otherwise prefix plus the decimal code, so
// cache_type_name(2) yields "typ_2" and an empty prefix yields the bare number.
std::string name_or(const NameTable& table, int code, std::string_view prefix) {
  if (auto it = table.find(code); it != table.end()) return std::string(it->second);
  return fmt::format("{}{}", prefix, code);
}

std::string cache_type_name(int typ) { return name_or(CACHE_TYPE_NAMES, typ, "typ_"); }
std::string obj_type_name(int typ) { return name_or(OBJ_TYPE_NAMES, typ, "typ_"); }

bool is_known_out_opcode(int op) {
  static const auto table = [] {
    std::array<bool, 256> known{};
    for (const auto& [code, name] : OUT_OPCODE_NAMES) known[code] = true;
    return known;
  }();
  return op >= 0 && op < 256 && table[op];
}

// Tests i > size before subtracting so size - i cannot wrap as an unsigned value; with 5 bytes, a
// 2-byte field at offset 3 passes, while a 4-byte field there, or any field at offset 6, throws.
static void require(ByteView b, std::size_t i, std::size_t width) {
  if (i > b.size() || b.size() - i < width)
    throw std::out_of_range(fmt::format("field of {} bytes at offset {} past end ({} bytes)", width, i, b.size()));
}

std::uint8_t _u8(ByteView b, std::size_t i) {
  require(b, i, 1);
  return b[i];
}
// Bytes 0x34 0x12 at i read as 0x1234.
std::uint16_t _u16_le(ByteView b, std::size_t i) {
  require(b, i, 2);
  return static_cast<std::uint16_t>(b[i] | b[i + 1] << 8);
}
// Reinterprets the same 16 bits as two's complement, so 0xFFFF reads as -1 and 0x8000 as -32768.
std::int16_t _i16_le(ByteView b, std::size_t i) { return static_cast<std::int16_t>(_u16_le(b, i)); }
std::uint32_t _u32_le(ByteView b, std::size_t i) {
  require(b, i, 4);
  return static_cast<std::uint32_t>(b[i]) | static_cast<std::uint32_t>(b[i + 1]) << 8 |
         static_cast<std::uint32_t>(b[i + 2]) << 16 | static_cast<std::uint32_t>(b[i + 3]) << 24;
}
// memcpy moves the raw bits into the float, the portable way to reinterpret them; byte order is
// little-endian like the integer readers.
float _f32_le(ByteView b, std::size_t i) {
  const std::uint32_t bits = _u32_le(b, i);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The top byte is masked off and the six-digit width keeps leading zeros: 0x80FF8800 gives
// "#ff8800" and 0x000000FF gives "#0000ff".
std::string _argb_to_hex_rgb(std::uint32_t argb) { return fmt::format("#{:06x}", argb & 0xFFFFFF); }

// Shorter input returns 0 instead of throwing, so a 0 result can come from a short input as well
// as from a zero trailer.
std::uint32_t _extract_crc(ByteView full) {
  if (full.size() < 4) return 0;
  return _u32_le(full, full.size() - 4);
}

double round_half_even(double v) { return std::nearbyint(v); }  // default rounding mode is to-even

namespace {

// Takes long long so negative values can be passed; masking keeps the low 16 bits, so -200 is
// written as 0x38 0xFF.
void put_u16(Bytes& out, long long v) {
  const auto u = static_cast<std::uint16_t>(v & 0xFFFF);
  out.push_back(u & 0xFF);
  out.push_back(u >> 8);
}
// Writes the least significant byte first; bits above 32 are dropped.
void put_u32(Bytes& out, unsigned long long v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>((v >> (8 * k)) & 0xFF));
}
void put_f32(Bytes& out, double v) {
  const float f = static_cast<float>(v);
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  put_u32(out, bits);
}
// Non-finite input saturates by sign and NaN becomes 0; finite input rounds ties to even before
// clamping, so 2.5 gives 2, 3.5 gives 4 and 40000.0 gives 32767.
long long clamp_i16(double v) {
  if (!std::isfinite(v)) return v > 0 ? 32767 : (v < 0 ? -32768 : 0);
  return static_cast<long long>(std::clamp(round_half_even(v), -32768.0, 32767.0));
}

}  // namespace

// Two bytes: the opcode and the tick's low 8 bits, so a tick of 300 is sent as 44.
Bytes make_in_tick(long long tick) { return {static_cast<std::uint8_t>(IN_OPCODE_TICK), static_cast<std::uint8_t>(tick & 0xFF)}; }

// Five bytes: STATUS_ACK, the acknowledged opcode, the error code, then misc as a little-endian
// u16.
Bytes make_in_status_ack(int opcode, int error, int misc_u16) {
  Bytes out{static_cast<std::uint8_t>(IN_OPCODE_STATUS_ACK), static_cast<std::uint8_t>(opcode & 0xFF),
            static_cast<std::uint8_t>(error & 0xFF)};
  put_u16(out, misc_u16);
  return out;
}

// Fixed 36-byte layout: opcode, device type, first firmware byte, battery, system-on-state u32, a
// zero u32, API version, 12-byte serial, the other three firmware bytes, two zero u16 fields and
// the current time.
Bytes make_in_system_status(const SystemStatusFields& f) {
  int battery = 100;
  // The magnitude bound keeps the int conversion defined; 87.9 becomes 87, -5 becomes 0, and NaN
  // or 1e12 leave the default 100.
  if (std::isfinite(f.battery_pts) && std::fabs(f.battery_pts) < 1e9)
    battery = std::clamp(static_cast<int>(std::trunc(f.battery_pts)), 0, 100);
  Bytes out;
  out.reserve(36);
  out.push_back(IN_OPCODE_SYSTEM_STATUS);
  out.push_back(static_cast<std::uint8_t>(f.device_type));
  out.push_back(static_cast<std::uint8_t>(f.fw_version0));
  out.push_back(static_cast<std::uint8_t>(battery));
  put_u32(out, f.system_on_state);
  put_u32(out, 0);
  out.push_back(static_cast<std::uint8_t>(f.api_version));
  // Serial number: 12 ASCII characters, cut or padded with '0'; anything else becomes '?'.
  // Counted in code points so a multi-byte character stays one character.
  std::string sn;
  // The lead byte decides how many bytes to skip, so "AB€1" gives "AB?1", which is then padded to
  // "AB?100000000".
  for (std::size_t i = 0; i < f.sn.size() && sn.size() < 12;) {
    const auto c = static_cast<unsigned char>(f.sn[i]);
    std::size_t len = 1;
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    sn.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    i += len;
  }
  sn.resize(12, '0');
  out.insert(out.end(), sn.begin(), sn.end());
  out.push_back(static_cast<std::uint8_t>(f.fw_version1));
  out.push_back(static_cast<std::uint8_t>(f.fw_version2));
  out.push_back(static_cast<std::uint8_t>(f.fw_version3));
  put_u16(out, 0);
  put_u16(out, 0);
  // std::time gives seconds since the epoch; only the low 32 bits fit the field.
  put_u32(out, static_cast<unsigned long long>(std::time(nullptr)) & 0xFFFFFFFFull);
  return out;
}

// Fifteen bytes: opcode, system-on-state u32, state-of-charge and brightness bytes, then four u16
// fields in declaration order.
Bytes make_in_system_power(const SystemPowerFields& f) {
  Bytes out;
  out.reserve(15);
  out.push_back(IN_OPCODE_SYSTEM_POWER);
  put_u32(out, f.system_on_state);
  out.push_back(static_cast<std::uint8_t>(f.soc));
  out.push_back(static_cast<std::uint8_t>(f.brightness));
  put_u16(out, f.voltage_mv);
  put_u16(out, f.avg_curr_ma);  // signed fields wrap modulo 65536, which is the same bit pattern
  put_u16(out, f.fcc);
  put_u16(out, f.temp_c_x100);
  return out;
}

// The header is opcode, a zero byte, the item count and a flags byte with 0x80 for the first chunk
// and 0x40 for the last; each item adds slot, type and CRC for 6 bytes. Items past 255 are dropped
// because the count is one byte; three items sent as one chunk give 05 00 03 C0 and 22 bytes in
// all.
Bytes make_in_cache_status(const std::vector<CacheStatusItem>& items, bool first, bool last) {
  const std::size_t n = std::min<std::size_t>(items.size(), 255);
  Bytes out{static_cast<std::uint8_t>(IN_OPCODE_CACHE_STATUS), 0, static_cast<std::uint8_t>(n),
            static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0))};
  out.reserve(4 + 6 * n);
  for (std::size_t k = 0; k < n; ++k) {
    out.push_back(static_cast<std::uint8_t>(items[k].slot));
    out.push_back(static_cast<std::uint8_t>(items[k].type));
    put_u32(out, items[k].crc);
  }
  return out;
}

// Seven-byte header: opcode, then blob type, a fixed 0x8000 word and the payload length as u16
// fields; the payload is cut to 65535 bytes so its length fits the field.
Bytes make_in_download_blob(int blob_type_u16, ByteView payload) {
  const std::size_t n = std::min<std::size_t>(payload.size(), 0xFFFF);
  Bytes out{static_cast<std::uint8_t>(IN_OPCODE_DOWNLOAD_BLOB)};
  out.reserve(7 + n);
  put_u16(out, blob_type_u16);
  put_u16(out, 0x8000);
  put_u16(out, static_cast<long long>(n));
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// The event is shifted left with the low bit set: TOUCH_TAP (5) becomes 0x000B, sent as 0B 00
// after the opcode and device byte.
Bytes make_in_input_event(int dev, int event) {
  const int value = ((event << 1) | 1) & 0xFFFF;
  Bytes out{static_cast<std::uint8_t>(IN_OPCODE_INPUT_EVENT), static_cast<std::uint8_t>(dev)};
  put_u16(out, value);
  dlogf("TX INPUT_EVENT dev={} event={} value=0x{:04x} -> {}", dev, event, value, to_hex(out));
  return out;
}

// The common header is opcode, device type and a 24-bit little-endian timestamp with higher bits
// dropped; the body depends on the device type, and any other type sends only these 5 bytes.
Bytes make_in_sensor_event(int dev_type, long long timestamp, double x, double y, double z, double w, int misc) {
  Bytes out{static_cast<std::uint8_t>(IN_OPCODE_SENSOR_EVENT), static_cast<std::uint8_t>(dev_type)};
  const auto ts = static_cast<std::uint32_t>(timestamp & 0xFFFFFF);
  out.push_back(ts & 0xFF);
  out.push_back((ts >> 8) & 0xFF);
  out.push_back((ts >> 16) & 0xFF);
  // Quaternion body: four float32 components in x, y, z, w order, then the misc word, 23 bytes in
  // all.
  if (dev_type == DEV_TYPE_QUAT) {
    put_f32(out, x);
    put_f32(out, y);
    put_f32(out, z);
    put_f32(out, w);
    put_u16(out, misc);
  } else if (dev_type == DEV_TYPE_AMBIENT) {
    // Lux becomes integer millilux, rounded ties to even and clamped to the u32 range: 12.3456 lux
    // is sent as 12346, and non-finite or negative input as 0.
    double millilux = std::isfinite(x) ? round_half_even(x * 1000.0) : 0.0;
    millilux = std::clamp(millilux, 0.0, 4294967295.0);
    put_u32(out, static_cast<unsigned long long>(millilux));
  } else if (dev_type == DEV_TYPE_AUTO_BRIGHTNESS) {
    // Three signed 16-bit values, each rounded and saturated by clamp_i16.
    put_u16(out, clamp_i16(x));
    put_u16(out, clamp_i16(y));
    put_u16(out, clamp_i16(z));
  }
  return out;
}

// The label comes from the first byte, and unknown opcodes print as IN_OP_0xNN. TICK, STATUS_ACK,
// SYSTEM_STATUS, CACHE_STATUS and the two download types get their own formats; packets too short
// for their fields report their length instead of reading past the end.
std::string decode_tx_bin(ByteView d) {
  if (d.empty()) return "EMPTY";
  const int op = d[0];
  const std::string name = IN_OPCODE_NAMES.count(op) ? std::string(IN_OPCODE_NAMES.at(op))
                                                     : fmt::format("IN_OP_0x{:02X}", op);
  switch (op) {
    case IN_OPCODE_TICK:
      return d.size() >= 2 ? fmt::format("TICK(val={})", d[1]) : "TICK(invalid)";
    case IN_OPCODE_STATUS_ACK: {
      if (d.size() < 5) return fmt::format("STATUS_ACK(len={})", d.size());
      const int acked = d[1], err = d[2], misc = _u16_le(d, 3);
      const std::string acked_name = name_or(OUT_OPCODE_NAMES, acked, "");
      std::string line = fmt::format(
          "{}RESPONSE for {}: status={} (0x{:02X}), misc=0x{:04X}", err == 0 ? "SUCCESS: " : "FAILURE: ",
          OUT_OPCODE_NAMES.count(acked) ? acked_name : fmt::format("0x{:02X}", acked),
          ERROR_NAMES.count(err) ? std::string(ERROR_NAMES.at(err)) : fmt::format("0x{:02X}", err), err, misc);
      // misc holds the device in its low byte and 1 in its high byte when the device is now on, so
      // 0x0111 reads as QUAT is now ENABLED.
      if (acked == OUT_OPCODE_ENABLE_DEVICE) {
        line += fmt::format(" -> {} is now {}", name_or(DEV_NAMES, misc & 0xFF, "DEV_"),
                            ((misc >> 8) & 0xFF) == 1 ? "ENABLED" : "DISABLED");
      } else if (acked == OUT_OPCODE_UPLOAD_CACHE) {
        // Slot is the low 7 bits, the cache type the high byte, and part the 9 bits starting at
        // bit 7.
        line += fmt::format(" -> Cache UPLOAD OK (slot={} type={} part={})", misc & 0x7F,
                            cache_type_name((misc >> 8) & 0xFF), (misc >> 7) & 0x1FF);
      } else if (acked == OUT_OPCODE_CACHE_ACTIVE) {
        // Bit 7 chooses activated, the low 7 bits are the slot and bits 8 to 13 the target, so
        // 0x0385 reads as ACTIVATED (slot=5 -> target=3).
        line += fmt::format(" -> Cache {} (slot={} -> target={})", (misc & 0x80) ? "ACTIVATED" : "DEACTIVATED",
                            misc & 0x7F, (misc >> 8) & 0x3F);
      }
      return line;
    }
    case IN_OPCODE_SYSTEM_STATUS:
      return fmt::format("SYSTEM_STATUS(len={})", d.size());
    case IN_OPCODE_CACHE_STATUS:
      // Only the count byte at offset 2 is shown; the items are not decoded.
      return d.size() >= 4 ? fmt::format("CACHE_STATUS(items={})", d[2]) : "CACHE_STATUS(invalid)";
    case IN_OPCODE_DOWNLOAD_CAM:
      return fmt::format("DOWNLOAD_CAM(total={})", d.size());
    case IN_OPCODE_DOWNLOAD_BLOB:
      return fmt::format("DOWNLOAD_BLOB(total={})", d.size());
    default:
      return fmt::format("{}(len={})", name, d.size());
  }
}

}  // namespace neskws
