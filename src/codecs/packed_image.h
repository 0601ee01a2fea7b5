#pragma once
// Packed images: a PNG whose single-value samples (grey, 8 or 16 bits, or palette) hold pixels
// in one of the glasses' own formats, named by a private chunk that carries no data we read.
//   "edXX" RGB332    8 bits  rrrgggbb
//   "edDX" RGB565   16 bits  rrrrrggggggbbbbb
//   "edDA" RGBA4444 16 bits  rrrrggggbbbbaaaa
// The 16-bit formats store each pixel value little-endian in PNG's big-endian sample, so the
// sample's bytes are swapped before the channels are split off.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/image.h"
#include "common/bytes.h"

namespace neskws {

enum class KyxFormat { RGB332, RGB565, RGBA4444 };

// Levels of the 3-bit channels (floor(n * 255 / 7)) and of the 2-bit blue channel of RGB332.
inline constexpr std::array<std::uint8_t, 8> M332_3bitColor = {0, 36, 72, 109, 145, 182, 218, 255};
inline constexpr std::array<std::uint8_t, 4> M332_2bitColor = {0, 85, 170, 255};

// Raw packed data of this magic has no layout we know; it is reported as undecodable.
inline constexpr std::string_view KYX_RAW_MAGIC = "KYX ";

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba8&) const = default;
};

// The colour of one sample, given as the PNG reader sees it (for the 16-bit formats: first
// file byte high); the byte swap of the 16-bit formats happens inside.
Rgba8 index2color_RGB332(unsigned index);
Rgba8 index2color_RGB565(unsigned value);
Rgba8 index2color_RGBA4444(unsigned value);

std::optional<KyxFormat> kyx_format_of_chunk_type(std::string_view type);

// The type of the first chunk, in file order, that is "edXX", "edDX" or "edDA"; nothing when
// there is none or the data is not a PNG.
std::optional<std::string> get_kyx_chunk_type(ByteView data);

// Converts every sample of a packed image into an RGBA image of the same size. A palette image
// is read through the luminance of its palette colours. Images whose samples are not single
// values (grey-alpha, RGB, RGBA) cannot be converted: nothing, and `error` says why.
std::optional<RgbaImage> decode_kyx_image(const PngSamples& png, KyxFormat format, std::string* error = nullptr);

// The decoder for showing an uploaded image: a packed PNG is converted, any other PNG or a JPEG
// is decoded as it is. Trailing bytes after the image (an upload CRC) are ignored. Nothing for
// anything else, with the reason in `error` when given.
std::optional<RgbaImage> decode_image_any(ByteView data, std::string* error = nullptr);

}  // namespace neskws
