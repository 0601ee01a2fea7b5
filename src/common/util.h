#pragma once
// Small helpers naming asset versions and media types.
#include <string>

#include "common/bytes.h"

namespace neskws {

// First 16 lower-case hexadecimal digits of the SHA-256 of the data.
std::string _short_digest(ByteView data);

// "image/png", "image/jpeg" or "application/octet-stream", from the leading bytes.
std::string _mime_from_image_bytes(ByteView data);

// Wall-clock seconds since the epoch, and a monotonic clock in seconds.
double wall_time();
double monotonic_time();

}  // namespace neskws
