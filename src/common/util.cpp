/*
 * Small helpers: a short SHA-256 digest, image type detection from signature bytes, and two clocks
 * in seconds.
 */
#include "common/util.h"

#include <chrono>

#include <openssl/sha.h>

namespace neskws {

std::string _short_digest(ByteView data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  // Keeps the first 8 of the 32 digest bytes, which gives 16 hex digits.
  return to_hex(ByteView(digest, sizeof digest), 8);
}

std::string _mime_from_image_bytes(ByteView data) {
  // The whole 8-byte PNG signature must match, while JPEG needs only its two-byte start-of-image
  // marker.
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (data.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), data.begin()))
    return "image/png";
  if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8) return "image/jpeg";
  return "application/octet-stream";
}

double wall_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// steady_clock never goes backwards, so differences between its readings suit interval timing,
// unlike wall_time.
double monotonic_time() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace neskws
