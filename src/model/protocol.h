#pragma once
// The glasses' wire vocabulary: opcodes, codes and their log names, field readers, and the
// builders of every packet the glasses send to the phone. Stateless.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/bytes.h"

namespace neskws {

inline constexpr int DISPLAY_WIDTH = 640;
inline constexpr int DISPLAY_HEIGHT = 400;

// OUT opcodes (phone to glasses).
inline constexpr int OUT_OPCODE_SYSTEM_INFO = 1;
inline constexpr int OUT_OPCODE_HANDSHAKE = 2;
inline constexpr int OUT_OPCODE_ENABLE_DEVICE = 3;
inline constexpr int OUT_OPCODE_SET_SESSION_PARAM = 4;
inline constexpr int OUT_OPCODE_UPLOAD_OTA = 5;
inline constexpr int OUT_OPCODE_OTA_START = 6;
inline constexpr int OUT_OPCODE_ADD_OBJECT = 16;
inline constexpr int OUT_OPCODE_REMOVE_OBJECT = 17;
inline constexpr int OUT_OPCODE_SET_OBJECT_COLOR = 18;
inline constexpr int OUT_OPCODE_SET_OBJECT_XY = 19;
inline constexpr int OUT_OPCODE_SET_OBJECT_PEN = 20;
inline constexpr int OUT_OPCODE_SET_OBJECT_POINTS = 21;
inline constexpr int OUT_OPCODE_SET_OBJECT_TEXT = 22;
inline constexpr int OUT_OPCODE_SET_OBJECT_TEXTURE = 23;
inline constexpr int OUT_OPCODE_SET_OBJECT_RECT = 25;
inline constexpr int OUT_OPCODE_SET_OBJECT_RADIAL = 26;
inline constexpr int OUT_OPCODE_SET_OBJECT_GRAD = 27;
inline constexpr int OUT_OPCODE_SET_ANIMATOR = 28;
inline constexpr int OUT_OPCODE_SET_GEOMETRY = 29;
inline constexpr int OUT_OPCODE_SET_OBJECT_MATRIX = 30;
inline constexpr int OUT_OPCODE_SET_OBJECT_VEC = 31;
inline constexpr int OUT_OPCODE_UPLOAD_CACHE = 32;
inline constexpr int OUT_OPCODE_CACHE_ACTIVE = 33;
inline constexpr int OUT_OPCODE_ZLIB = 34;
inline constexpr int OUT_OPCODE_UPLOAD_VIDEO = 35;
inline constexpr int OUT_OPCODE_USER_TEXTURE = 37;
inline constexpr int OUT_OPCODE_CAMERA_SNAP = 38;
inline constexpr int OUT_OPCODE_UPLOAD_OTA_V2 = 39;
inline constexpr int OUT_OPCODE_OTA_START_V2 = 40;

// IN opcodes (glasses to phone).
inline constexpr int IN_OPCODE_TICK = 1;
inline constexpr int IN_OPCODE_STATUS_ACK = 2;
inline constexpr int IN_OPCODE_SYSTEM_STATUS = 3;
inline constexpr int IN_OPCODE_SYSTEM_STATUS_TINY = 4;
inline constexpr int IN_OPCODE_CACHE_STATUS = 5;
inline constexpr int IN_OPCODE_INPUT_EVENT = 6;
inline constexpr int IN_OPCODE_SENSOR_EVENT = 8;
inline constexpr int IN_OPCODE_SYSTEM_ETI = 10;
inline constexpr int IN_OPCODE_SYSTEM_POWER = 11;
inline constexpr int IN_OPCODE_DOWNLOAD_MIC = 12;
inline constexpr int IN_OPCODE_DOWNLOAD_CAM = 13;
inline constexpr int IN_OPCODE_DOWNLOAD_BLOB = 14;

// Firmware update targets.
inline constexpr int PROCESSOR_STM32 = 4;
inline constexpr int PROCESSOR_BLE = 8;
inline constexpr int PROCESSOR_E3_CORE0 = 12;
inline constexpr int PROCESSOR_E3_CORE1 = 16;
inline constexpr int PROCESSOR_E3_SE = 20;

// System-information request types.
inline constexpr int SYSINFO_SYS = 1;
inline constexpr int SYSINFO_GET_CACHE = 6;
inline constexpr int SYSINFO_CACHEINFO = 9;

// Cache types.
inline constexpr int CACHE_TYPE_CALIB_BLOB = 1;
inline constexpr int CACHE_TYPE_IMAGE = 3;
inline constexpr int CACHE_TYPE_FONT = 4;
inline constexpr int CACHE_TYPE_GEOMETRY = 5;

// Cache slots and sizes.
inline constexpr int CACHE_NON_PERSISTENT_SLOT = 127;
inline constexpr int CACHE_SLOT_FACTORY_CALIB = 48;
inline constexpr int MAX_CACHE_SIZE = 49136;
inline constexpr int SLOT_INVALID = 127;

// Special object ids.
inline constexpr std::uint16_t DRAW_OBJ_ID_INVALID = 0;
inline constexpr std::uint16_t DRAW_OBJ_ID_ROOT_SCREEN = 0xFFF0;
inline constexpr std::uint16_t DRAW_OBJ_ID_ROOT_OFFSCREEN_0 = 0xFFF1;
inline constexpr std::uint16_t DRAW_OBJ_ID_ROOT_OFFSCREEN_1 = 0xFFF2;
inline constexpr std::uint16_t DRAW_OBJ_ID_ROOT_OFFSCREEN_2 = 0xFFF3;
inline constexpr std::uint16_t DRAW_OBJ_ID_ROOT_OFFSCREEN_3 = 0xFFF4;
inline constexpr std::uint16_t DRAW_OBJ_ID_ALL = 0xFFFF;

// Object types.
inline constexpr int OBJ_TYPE_INVALID = 0;
inline constexpr int OBJ_TYPE_CLIP = 1;
inline constexpr int OBJ_TYPE_MASK_ROUND = 3;
inline constexpr int OBJ_TYPE_TEXT = 4;
inline constexpr int OBJ_TYPE_RECT = 5;
inline constexpr int OBJ_TYPE_RECT_FILLED = 6;
inline constexpr int OBJ_TYPE_ELLIPSE = 7;
inline constexpr int OBJ_TYPE_ELLIPSE_FILLED = 8;
inline constexpr int OBJ_TYPE_ARC = 9;
inline constexpr int OBJ_TYPE_PATH = 10;
inline constexpr int OBJ_TYPE_POLY_TRI = 11;
inline constexpr int OBJ_TYPE_POLY_STRIP = 12;
inline constexpr int OBJ_TYPE_POLY_FAN = 13;
inline constexpr int OBJ_TYPE_POINT_3D = 14;
inline constexpr int OBJ_TYPE_LINE_3D = 15;
inline constexpr int OBJ_TYPE_MESH_3D = 16;
inline constexpr int OBJ_TYPE_LIGHT_3D = 17;

// Error codes (status byte of STATUS_ACK).
inline constexpr int ERROR_OK = 0;
inline constexpr int ERROR_BAD_PARAM = 1;
inline constexpr int ERROR_BAD_STATE = 2;
inline constexpr int ERROR_NOT_IMPLEMENTED = 3;
inline constexpr int ERROR_ACTION_FAILED = 4;
inline constexpr int ERROR_BAD_MTU = 5;
inline constexpr int ERROR_LOW_BATTERY = 6;
inline constexpr int ERROR_OUT_OF_MEMORY = 0xB0;
inline constexpr int ERROR_NO_OBJECT_FOUND = 0xB1;
inline constexpr int ERROR_WRONG_OBJECT_TYPE = 0xB3;
inline constexpr int ERROR_DECODE_ERROR = 0xC0;
inline constexpr int ERROR_CRC_ERROR = 0xC1;
inline constexpr int ERROR_HANDSHAKE = 0xE0;
inline constexpr int ERROR_HANDSHAKE_TIME = 0xE1;
inline constexpr int ERROR_HANDSHAKE_APPID = 0xE2;
inline constexpr int ERROR_HANDSHAKE_SN = 0xE3;
inline constexpr int ERROR_HANDSHAKE_APPID_USED = 0xE4;
inline constexpr int ERROR_RESET = 0xE5;
inline constexpr int ERROR_OTA_SIG = 0xF0;
inline constexpr int ERROR_OTA_POWER = 0xF1;

// Device types; bit n of the system-on-state mask stands for device type n.
inline constexpr int DEV_TYPE_SYSTEM = 0;
inline constexpr int DEV_TYPE_TOUCH = 1;
inline constexpr int DEV_TYPE_POWER_BTN = 2;
inline constexpr int DEV_TYPE_PROX = 3;
inline constexpr int DEV_TYPE_MAG = 4;
inline constexpr int DEV_TYPE_GYRO = 5;
inline constexpr int DEV_TYPE_ACC = 6;
inline constexpr int DEV_TYPE_AMBIENT = 7;
inline constexpr int DEV_TYPE_POWER_CONNECTED = 8;
inline constexpr int DEV_TYPE_CHARGING = 9;
inline constexpr int DEV_TYPE_DISPLAY = 10;
inline constexpr int DEV_TYPE_CAMERA = 11;
inline constexpr int DEV_TYPE_AUTO_BRIGHTNESS = 12;
inline constexpr int DEV_TYPE_GLASSES_ON_FACE = 13;
inline constexpr int DEV_TYPE_SAFETY_FPGA = 14;
inline constexpr int DEV_TYPE_ANCS = 15;
inline constexpr int DEV_TYPE_MIC = 16;
inline constexpr int DEV_TYPE_QUAT = 17;
inline constexpr int DEV_TYPE_TURBO = 18;
inline constexpr int DEV_TYPE_TIME_HI = 19;
inline constexpr int DEV_TYPE_SENSOR_TEMP = 21;
inline constexpr int DEV_TYPE_STEP_COUNTER = 22;

// Touch events.
inline constexpr int TOUCH_BACKWARD = 3;
inline constexpr int TOUCH_FORWARD = 4;
inline constexpr int TOUCH_TAP = 5;
inline constexpr int TOUCH_LONG_TAP = 6;

// Matrix flags of SET_MATRIX.
inline constexpr int MAT_FLAG_4x4 = 1;
inline constexpr int MAT_FLAG_AFFINE = 2;
inline constexpr int MAT_FLAG_SCALE = 4;
inline constexpr int MAT_FLAG_PROJECTIVE = 8;
inline constexpr int MAT_FLAG_IDENTITY = 16;
inline constexpr int MAT_FLAG_NO_VIEW_MAT = 32;

using NameTable = std::map<int, std::string_view>;
extern const NameTable OUT_OPCODE_NAMES;
extern const NameTable IN_OPCODE_NAMES;
extern const NameTable SYSINFO_NAMES;
extern const NameTable CACHE_TYPE_NAMES;
extern const NameTable OBJ_TYPE_NAMES;
extern const NameTable ERROR_NAMES;
extern const NameTable DEV_NAMES;
extern const NameTable ANIM_TYPE_NAMES;

// The table's name for code, or prefix + decimal code when the table lacks it.
std::string name_or(const NameTable& table, int code, std::string_view prefix);
// "typ_{n}" style names of cache types and object types.
std::string cache_type_name(int typ);
std::string obj_type_name(int typ);

// True for the keys of OUT_OPCODE_NAMES; a table lookup, used on every byte during resync.
bool is_known_out_opcode(int op);

// Field readers. Each throws std::out_of_range when the field lies past the end.
std::uint8_t _u8(ByteView b, std::size_t i);
std::int16_t _i16_le(ByteView b, std::size_t i);
std::uint16_t _u16_le(ByteView b, std::size_t i);
std::uint32_t _u32_le(ByteView b, std::size_t i);
float _f32_le(ByteView b, std::size_t i);

// The wire's fixed-point number: signed 16-bit with 4 fraction bits.
inline double _fx16(int v) { return static_cast<std::int16_t>(v) / 16.0; }

// "#rrggbb" of an ARGB colour, alpha dropped.
std::string _argb_to_hex_rgb(std::uint32_t argb);

// CRC trailer of an uploaded resource: its last 4 bytes little-endian, 0 when shorter.
std::uint32_t _extract_crc(ByteView full);

// Rounds to the nearest integer, ties to even.
double round_half_even(double v);

// IN packet builders; each returns the whole packet, opcode first.
Bytes make_in_tick(long long tick);
Bytes make_in_status_ack(int opcode, int error, int misc_u16 = 0);

struct SystemStatusFields {
  int device_type = 0;
  int fw_version0 = 35;
  int fw_version1 = 32;
  int fw_version2 = 0;
  int fw_version3 = 0;
  int api_version = 1;
  std::string sn = "160100E00000";
  std::uint32_t system_on_state = 0;
  // Truncated to an integer (100 when it is not a finite number) and clamped to 0..100.
  double battery_pts = 100;
};
Bytes make_in_system_status(const SystemStatusFields& fields);

struct SystemPowerFields {
  std::uint32_t system_on_state = 0;
  int soc = 100;
  int brightness = 100;
  int voltage_mv = 3800;
  int avg_curr_ma = -200;
  int fcc = 1000;
  int temp_c_x100 = 2500;
};
Bytes make_in_system_power(const SystemPowerFields& fields);

struct CacheStatusItem {
  int slot;
  int type;
  std::uint32_t crc;
};
Bytes make_in_cache_status(const std::vector<CacheStatusItem>& items, bool first = true, bool last = true);
Bytes make_in_download_blob(int blob_type_u16, ByteView payload);
Bytes make_in_input_event(int dev, int event);
Bytes make_in_sensor_event(int dev_type, long long timestamp, double x, double y, double z, double w = 0.0,
                           int misc = 0);

// One line describing an outgoing IN packet, for the transmit log.
std::string decode_tx_bin(ByteView data);

}  // namespace neskws
