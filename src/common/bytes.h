#pragma once
// Byte buffers shared by every layer.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace neskws {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// Immutable payloads handed between threads without copying (active textures, fonts).
using SharedBytes = std::shared_ptr<const Bytes>;

inline SharedBytes share_bytes(Bytes data) { return std::make_shared<const Bytes>(std::move(data)); }

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lower-case hexadecimal of the bytes, no separators.
std::string to_hex(ByteView data, std::size_t max_bytes = SIZE_MAX);
// Parses hexadecimal digits (whitespace ignored); throws std::invalid_argument on anything else.
Bytes from_hex(std::string_view hex);

}  // namespace neskws
