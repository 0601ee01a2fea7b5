#pragma once
// Plain 8-bit images and the PNG / JPEG coding around them.
// For showing an uploaded image use decode_image_any (codecs/packed_image.h), which also
// converts the glasses' packed pixel formats.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace neskws {

// RGBA, 8 bits per channel, straight (not premultiplied) alpha, rows top to bottom.
struct RgbaImage {
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> px;  // w * h * 4 bytes

  static RgbaImage blank(int width, int height);  // fully transparent
  bool empty() const { return w <= 0 || h <= 0; }
  std::size_t stride() const { return static_cast<std::size_t>(w) * 4; }
  std::uint8_t* pixel(int x, int y) { return px.data() + static_cast<std::size_t>(y) * stride() + std::size_t(x) * 4; }
  const std::uint8_t* pixel(int x, int y) const {
    return px.data() + static_cast<std::size_t>(y) * stride() + std::size_t(x) * 4;
  }
  bool operator==(const RgbaImage&) const = default;
};

// One channel, 8 bits (coverage masks, glyph bitmaps, grey images).
struct A8Image {
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> px;  // w * h bytes

  static A8Image blank(int width, int height);  // all zero
  bool empty() const { return w <= 0 || h <= 0; }
  std::uint8_t* pixel(int x, int y) { return px.data() + static_cast<std::size_t>(y) * std::size_t(w) + std::size_t(x); }
  const std::uint8_t* pixel(int x, int y) const {
    return px.data() + static_cast<std::size_t>(y) * std::size_t(w) + std::size_t(x);
  }
  bool operator==(const A8Image&) const = default;
};

// Decoders refuse images with more pixels than this, so a small hostile file cannot make us
// allocate gigabytes (a PNG of 50000 x 50000 pixels compresses to a few megabytes).
inline constexpr std::int64_t MAX_DECODE_PIXELS = std::int64_t{8192} * 8192;

enum class PngColorType { Grey, GreyAlpha, Rgb, Rgba, Palette };

// A PNG's samples as stored, before any colour conversion. Samples of 1, 2 or 4 bits are
// unpacked to one byte each (grey scaled to 0..255, palette indices kept); 16-bit samples stay
// big-endian as in the file.
struct PngSamples {
  int w = 0;
  int h = 0;
  PngColorType color_type = PngColorType::Grey;
  int bit_depth = 8;  // 8 or 16
  int channels = 1;
  std::vector<std::uint8_t> data;                    // h rows of row_bytes()
  std::vector<std::array<std::uint8_t, 3>> palette;  // PLTE entries, palette images only

  std::size_t row_bytes() const {
    return static_cast<std::size_t>(w) * std::size_t(channels) * std::size_t(bit_depth / 8);
  }
  // Sample c of pixel (x, y): 0..255 or 0..65535.
  unsigned sample(int x, int y, int c = 0) const;
};

// Decoders return nothing for data they cannot decode and, when `error` is given, say why.
// Bytes after the end of the image (such as an upload CRC) are ignored.
std::optional<PngSamples> read_png_samples(ByteView data, std::string* error = nullptr);
// Any PNG as RGBA: palette and grey expanded, transparency chunks turned into alpha, 16-bit
// samples cut to their high byte. No gamma correction.
std::optional<RgbaImage> decode_png_rgba(ByteView data, std::string* error = nullptr);
// Baseline and progressive JPEG (grey, YCbCr, RGB, CMYK) as opaque RGBA.
std::optional<RgbaImage> decode_jpeg_rgba(ByteView data, std::string* error = nullptr);

enum class PngFilter { None, Sub, Up, Average, Paeth, All };

struct PngEncodeOptions {
  // zlib level 0..9. Text images are encoded many times a second; on antialiased text over a
  // transparent background, level 1 without filtering was both the fastest setting and the
  // smallest at its level (about 6x faster than level 6, files about 35% larger).
  int compression_level = 1;
  PngFilter filter = PngFilter::None;
};

// PNG bytes of the image (8-bit RGBA, or 8-bit grey for A8); empty for an empty image or when
// encoding fails.
Bytes encode_png(const RgbaImage& image, const PngEncodeOptions& options = {});
Bytes encode_png(const A8Image& image, const PngEncodeOptions& options = {});

}  // namespace neskws
