#pragma once
// The factory calibration blob the glasses report in cache slot 48.
#include <cstdint>

#include "common/bytes.h"

namespace neskws {

// The fixed blob: compact JSON, 525 ASCII bytes.
const Bytes& calibration_blob();
// Its CRC-32 (zlib), 0xE09EC5D5.
std::uint32_t calibration_crc();

}  // namespace neskws
