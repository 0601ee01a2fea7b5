/*
 * Converts between byte buffers and hexadecimal text.
 */
#include "common/bytes.h"

#include <stdexcept>

namespace neskws {

std::string to_hex(ByteView data, std::size_t max_bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // max_bytes caps how many bytes are shown, so to_hex(data, 8) yields 16 digits; the default
  // shows every byte.
  const std::size_t n = std::min(data.size(), max_bytes);
  std::string out;
  out.resize(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The high nibble is written first, then the low nibble.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes from_hex(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  // -1 means no digit is waiting; otherwise high holds the first digit of the byte being read.
  int high = -1;
  for (char c : hex) {
    // Whitespace is skipped anywhere, even between the two digits of one byte, so "a b" gives
    // 0xab.
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    const int v = hex_value(c);
    if (v < 0) throw std::invalid_argument(std::string("non-hexadecimal character '") + c + "'");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit still waiting at the end has no partner.
  if (high >= 0) throw std::invalid_argument("odd number of hexadecimal digits");
  return out;
}

}  // namespace neskws
