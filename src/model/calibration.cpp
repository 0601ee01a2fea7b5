/*
 * Builds the calibration JSON once, on first use, and keeps it for the rest of the program. Its
 * CRC-32 is computed once over those same bytes.
 */
#include "model/calibration.h"

#include <string_view>

#include <zlib.h>

namespace neskws {
namespace {

// A 3x3 identity written row-major as a JSON array, used for five of the matrix fields.
constexpr std::string_view kIdentity = "[1,0,0,0,1,0,0,0,1]";

// The text is plain concatenation with no whitespace and a fixed field order, so the bytes are the
// same on every call. Changing any literal changes the reported CRC.
Bytes build_blob() {
  std::string s;
  s += "{\"version\":1,";
  s += "\"distortion_right\":{";
  s += "\"x\":{\"coefs\":[0,0,0],\"std\":[1,1],\"mean\":[0,0]},";
  s += "\"y\":{\"coefs\":[0,0,0],\"std\":[1,1],\"mean\":[0,0]}},";
  s += "\"right_R_frustum2disp\":" + std::string(kIdentity) + ",";
  s += "\"F\":1.0,";
  s += "\"OLED_size\":[400,640],";
  s += "\"right_frustum\":[0.1,-0.1,-0.15,0.15],";
  s += "\"homography_Disp2OLED_OGL\":" + std::string(kIdentity) + ",";
  s += "\"IPD\":64.0,";
  s += "\"Q_avg_eye2disp\":[0,0,0,1],";
  s += "\"R_avg_disp2eye\":" + std::string(kIdentity) + ",";
  s += "\"camera_resolution_w_h\":[1920,1080],";
  s += "\"camera_orient\":0,";
  s += "\"camera_K\":" + std::string(kIdentity) + ",";
  s += "\"camera_D\":[0,0,0,0,0],";
  s += "\"R_cam2eye\":" + std::string(kIdentity) + ",";
  s += "\"trans_cam2eye\":[0,0,0]}";
  return Bytes(s.begin(), s.end());
}

}  // namespace

const Bytes& calibration_blob() {
  // A function-local static is initialised once, even under concurrent first calls, so the
  // returned reference stays valid for the program's lifetime.
  static const Bytes blob = build_blob();
  return blob;
}

std::uint32_t calibration_crc() {
  // The CRC is zlib crc32 seeded with 0 over exactly the cached blob bytes.
  static const std::uint32_t crc = [] {
    const Bytes& b = calibration_blob();
    return static_cast<std::uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
  }();
  return crc;
}

}  // namespace neskws
