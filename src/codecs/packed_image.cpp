/*
 * Recognises the glasses' packed-pixel PNGs by their marker chunk and converts their samples into
 * RGBA; any other PNG, and any JPEG, goes to the plain decoders. decode_image_any tells the
 * formats apart by their leading bytes. For a PNG it looks for a marker with get_kyx_chunk_type.
 * When one is found, it reads the raw samples with read_png_samples and hands them to
 * decode_kyx_image, which maps each sample through one of the three index2color functions. Only
 * the marker's type selects the format; its contents are never read.
 */
#include "codecs/packed_image.h"

#include <algorithm>

#include <fmt/format.h>

#include "codecs/png_chunks.h"

namespace neskws {
namespace {

// Swaps the low two bytes and drops anything above bit 15, e.g. 0x1234 becomes 0x3412.
unsigned swap_bytes16(unsigned sample) { return ((sample & 0xFFu) << 8) | ((sample >> 8) & 0xFFu); }

std::uint8_t u8(unsigned v) { return static_cast<std::uint8_t>(v); }

// ITU-R BT.601 luma in 16-bit fixed point; the weights add up to 65536, so white stays 255.
std::uint8_t luminance(const std::array<std::uint8_t, 3>& rgb) {
  // Adding 32768 before the shift rounds to nearest: white gives (65536 * 255 + 32768) >> 16 =
  // 255.
  return u8((19595u * rgb[0] + 38470u * rgb[1] + 7471u * rgb[2] + 32768u) >> 16);
}

const char* color_type_name(PngColorType type) {
  switch (type) {
    case PngColorType::Grey: return "grey";
    case PngColorType::GreyAlpha: return "grey with alpha";
    case PngColorType::Rgb: return "RGB";
    case PngColorType::Rgba: return "RGBA";
    case PngColorType::Palette: return "palette";
  }
  return "unknown";
}

}  // namespace

Rgba8 index2color_RGB332(unsigned index) {
  // Bits 7..5 are red, 4..2 green and 1..0 blue, each used as a level index; e.g. 0xE3 (111 000
  // 11) gives red 255, green 0 and blue 255.
  return {M332_3bitColor[(index >> 5) & 7], M332_3bitColor[(index >> 2) & 7], M332_2bitColor[index & 3], 255};
}

Rgba8 index2color_RGB565(unsigned value) {
  const unsigned v = swap_bytes16(value);
  // Each channel is scaled to 0..255 with half the divisor added for rounding; e.g. a 5-bit level
  // of 16 gives (4080 + 16) / 31 = 132, and 31 gives 255.
  return {u8((255 * ((v >> 11) & 31) + 16) / 31), u8((255 * ((v >> 5) & 63) + 32) / 63),
          u8((255 * (v & 31) + 16) / 31), 255};
}

Rgba8 index2color_RGBA4444(unsigned value) {
  const unsigned v = swap_bytes16(value);
  // A nibble n becomes n * 17, so 15 maps exactly to 255; unlike the other two formats, alpha
  // comes from the low nibble, so these pixels can be transparent.
  return {u8(17 * ((v >> 12) & 15)), u8(17 * ((v >> 8) & 15)), u8(17 * ((v >> 4) & 15)), u8(17 * (v & 15))};
}

std::optional<KyxFormat> kyx_format_of_chunk_type(std::string_view type) {
  if (type == "edXX") return KyxFormat::RGB332;
  if (type == "edDX") return KyxFormat::RGB565;
  if (type == "edDA") return KyxFormat::RGBA4444;
  return std::nullopt;
}

std::optional<std::string> get_kyx_chunk_type(ByteView data) {
  for (const PngChunk& chunk : list_png_chunks(data).chunks) {
    if (kyx_format_of_chunk_type(chunk.type)) return chunk.type;
  }
  return std::nullopt;
}

std::optional<RgbaImage> decode_kyx_image(const PngSamples& png, KyxFormat format, std::string* error) {
  const bool palette = png.color_type == PngColorType::Palette;
  if ((png.color_type != PngColorType::Grey && !palette) || png.channels != 1) {
    if (error) *error = fmt::format("packed image needs single-value samples, not {}", color_type_name(png.color_type));
    return std::nullopt;
  }
  // Chosen once per image; any format that is neither RGB332 nor RGB565 uses the RGBA4444
  // conversion.
  Rgba8 (*convert)(unsigned) = format == KyxFormat::RGB332   ? index2color_RGB332
                               : format == KyxFormat::RGB565 ? index2color_RGB565
                                                             : index2color_RGBA4444;
  std::array<std::uint8_t, 256> palette_grey{};  // indices past the palette's end read as 0
  if (palette) {
    // Palettes longer than 256 entries are cut to the table size.
    for (std::size_t i = 0; i < png.palette.size() && i < palette_grey.size(); ++i) {
      palette_grey[i] = luminance(png.palette[i]);
    }
  }
  RgbaImage out = RgbaImage::blank(png.w, png.h);
  for (int y = 0; y < png.h; ++y) {
    std::uint8_t* dst = out.pixel(0, y);
    for (int x = 0; x < png.w; ++x, dst += 4) {
      unsigned sample = png.sample(x, y);
      // A palette index is replaced by the grey level of its colour and then converted as if it
      // were that value; the mask keeps the index inside the table.
      if (palette) sample = palette_grey[sample & 0xFFu];
      const Rgba8 c = convert(sample);
      dst[0] = c.r;
      dst[1] = c.g;
      dst[2] = c.b;
      dst[3] = c.a;
    }
  }
  return out;
}

std::optional<RgbaImage> decode_image_any(ByteView data, std::string* error) {
  if (has_png_signature(data)) {
    const auto chunk_type = get_kyx_chunk_type(data);
    // Without a marker the image is decoded normally; with one, the samples are read raw so that
    // the packed values are not colour-converted.
    if (!chunk_type) return decode_png_rgba(data, error);
    const auto samples = read_png_samples(data, error);
    if (!samples) return std::nullopt;
    // The dereference always has a value, because get_kyx_chunk_type only returns types that
    // kyx_format_of_chunk_type accepts.
    return decode_kyx_image(*samples, *kyx_format_of_chunk_type(*chunk_type), error);
  }
  // FF D8 is the JPEG start-of-image marker.
  if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8) return decode_jpeg_rgba(data, error);
  if (error) {
    // The reason is worked out only when the caller asked for it.
    const bool raw_kyx = data.size() >= KYX_RAW_MAGIC.size() &&
                         std::equal(KYX_RAW_MAGIC.begin(), KYX_RAW_MAGIC.end(), data.begin());
    *error = raw_kyx ? "raw packed data (\"KYX \") has no known layout" : "not a PNG or JPEG image";
  }
  return std::nullopt;
}

}  // namespace neskws
