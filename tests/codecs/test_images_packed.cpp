// Packed images: the three pixel formats, recognition by chunk type, and the decode entry point.
#include <gtest/gtest.h>

#include "codecs/packed_image.h"
#include "codecs/png_chunks.h"
#include "codecs/test_images_fixtures.h"

namespace neskws {
namespace {

using test::PngSpec;
using test::png_chunk;
using test::with_chunk_after_ihdr;
using test::with_chunk_before_iend;
using test::write_png;

// Payload for the marker chunks: the decoder recognises a packed image by the chunk's four-letter
// type alone, so the marker needs no contents.
const Bytes kNoData;

// Reads the four bytes at pixel (x, y) as red, green, blue and alpha, so the decoded image must
// hold 8-bit RGBA.
Rgba8 rgba_at(const RgbaImage& image, int x, int y) {
  const std::uint8_t* p = image.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Collects pixels row by row, left to right, which is the order every expected vector in these
// tests is written in.
std::vector<Rgba8> all_pixels(const RgbaImage& image) {
  std::vector<Rgba8> out;
  for (int y = 0; y < image.h; ++y)
    for (int x = 0; x < image.w; ++x) out.push_back(rgba_at(image, x, y));
  return out;
}

// Each converter takes the sample as big-endian PNG bytes, so "bytes 00 F8" arrives as 0x00F8 and
// reads as the little-endian pixel 0xF800. For 332 mixed, 0x92 splits into 100 100 10: red and
// green are level 4 of 7 (4*255/7 = 145) and blue is level 2 of 3 (170). Each 4444 nibble scales
// by 17, so 7 gives 119 and 8 gives 136.
TEST(PixelFormats, SampleConversions) {
  struct Case {
    const char* name;
    Rgba8 (*convert)(unsigned);
    unsigned sample;  // as the PNG reader sees it
    Rgba8 expected;
  };
  const Case cases[] = {
      {"332 red", index2color_RGB332, 0xE0, {255, 0, 0, 255}},
      {"332 green", index2color_RGB332, 0x1C, {0, 255, 0, 255}},
      {"332 blue", index2color_RGB332, 0x03, {0, 0, 255, 255}},
      {"332 mixed", index2color_RGB332, 0x92, {145, 145, 170, 255}},
      {"332 black", index2color_RGB332, 0x00, {0, 0, 0, 255}},
      {"565 red (bytes 00 F8)", index2color_RGB565, 0x00F8, {255, 0, 0, 255}},
      {"565 blue (bytes 1F 00)", index2color_RGB565, 0x1F00, {0, 0, 255, 255}},
      {"565 green (bytes E0 07)", index2color_RGB565, 0xE007, {0, 255, 0, 255}},
      {"565 white", index2color_RGB565, 0xFFFF, {255, 255, 255, 255}},
      // 0x8410: r 16 -> (255*16+16)/31 = 132, g 32 -> (255*32+32)/63 = 130, b 16 -> 132
      {"565 mid grey (bytes 10 84)", index2color_RGB565, 0x1084, {132, 130, 132, 255}},
      {"4444 red (bytes 0F F0)", index2color_RGBA4444, 0x0FF0, {255, 0, 0, 255}},
      {"4444 blue, clear (bytes F0 00)", index2color_RGBA4444, 0xF000, {0, 0, 255, 0}},
      {"4444 halves (bytes 78 78)", index2color_RGBA4444, 0x7878, {119, 136, 119, 136}},
  };
  for (const Case& c : cases) {
    const Rgba8 got = c.convert(c.sample);
    EXPECT_EQ(got, c.expected) << c.name << ": got " << int(got.r) << "," << int(got.g) << "," << int(got.b) << ","
                               << int(got.a);
  }
}

// Checks each entry of the 332 lookup tables against integer division. For example, 3-bit level 4
// is 1020/7 = 145 and 2-bit level 2 is 510/3 = 170.
TEST(PixelFormats, LevelTablesFollowTheirFormula) {
  for (unsigned n = 0; n < 8; ++n) EXPECT_EQ(M332_3bitColor[n], n * 255 / 7);
  for (unsigned n = 0; n < 4; ++n) EXPECT_EQ(M332_2bitColor[n], n * 255 / 3);
}

// A one-row 8-bit grey image whose width is the sample count.
PngSpec grey8(Bytes samples) { return {int(samples.size()), 1, PNG_COLOR_TYPE_GRAY, 8, std::move(samples)}; }
// A one-row 16-bit grey image with two big-endian bytes per pixel, so the width is half the byte
// count.
PngSpec grey16(Bytes sample_bytes) { return {int(sample_bytes.size() / 2), 1, PNG_COLOR_TYPE_GRAY, 16, std::move(sample_bytes)}; }

// Entry i is the grey (i, i, i), so each index reads back through the palette as its own value and
// the packed conversion sees the raw index.
std::vector<png_color> grey_palette(int n) {
  std::vector<png_color> palette;
  for (int i = 0; i < n; ++i) palette.push_back({png_byte(i), png_byte(i), png_byte(i)});
  return palette;
}

TEST(PackedImage, DecodesEachFormatFromEveryKindOfSingleValueSample) {
  PngSpec palette8{3, 1, PNG_COLOR_TYPE_PALETTE, 8, {0xE0, 0x03, 0x02}, grey_palette(256)};
  palette8.palette[2] = {255, 0, 0};  // luminance 76 = 0x4C: RGB332 levels 2, 3, 0
  // 4-bit palette: indices 1 and 14 packed into one byte, read through a palette of greys.
  PngSpec palette4{2, 1, PNG_COLOR_TYPE_PALETTE, 4, {0x1E}, grey_palette(16)};
  // Byte 0x1E holds index 1 in its high nibble and index 14 in its low one. Entry 14 becomes grey
  // 0xE0, which is RGB332 red, while entry 1 stays grey 1.
  palette4.palette[14] = {0xE0, 0xE0, 0xE0};
  // A 3x3 Adam7 image of alternating 565 blue and red pixels. The expected row-major pattern
  // checks that pixels come back in image order, not pass order.
  PngSpec interlaced16{3, 3, PNG_COLOR_TYPE_GRAY, 16, {}, {}, {}, true};
  for (int i = 0; i < 9; ++i) {
    const Bytes px = i % 2 ? Bytes{0x00, 0xF8} : Bytes{0x1F, 0x00};
    interlaced16.rows.insert(interlaced16.rows.end(), px.begin(), px.end());
  }

  struct Case {
    const char* name;
    const char* chunk;
    PngSpec spec;
    std::vector<Rgba8> expected;
  };
  const Rgba8 red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
  const Case cases[] = {
      {"332 grey8", "edXX", grey8({0xE0, 0x1C, 0x03, 0x92}), {red, green, blue, {145, 145, 170, 255}}},
      {"565 grey16", "edDX", grey16({0x00, 0xF8, 0x1F, 0x00, 0xE0, 0x07}), {red, blue, green}},
      {"4444 grey16", "edDA", grey16({0x0F, 0xF0, 0xF0, 0x00}), {red, {0, 0, 255, 0}}},
      // An 8-bit sample swapped becomes the high byte of the pixel value: 0xF8 -> 0xF800.
      {"565 grey8", "edDX", grey8({0xF8, 0x1F}), {red, {25, 227, 0, 255}}},
      {"332 palette8", "edXX", palette8, {red, blue, {72, 109, 0, 255}}},
      {"332 palette4", "edXX", palette4, {index2color_RGB332(1), red}},
      {"565 interlaced grey16", "edDX", interlaced16, {blue, red, blue, red, blue, red, blue, red, blue}},
  };
  // Each case gets an empty marker spliced right after IHDR. It must then be recognised by that
  // type and decode to the spec's size and pixels.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes png = with_chunk_after_ihdr(write_png(c.spec), png_chunk(c.chunk, kNoData));
    EXPECT_EQ(get_kyx_chunk_type(png), std::optional<std::string>(c.chunk));
    std::string error;
    const auto image = decode_image_any(png, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->w, c.spec.w);
    EXPECT_EQ(image->h, c.spec.h);
    EXPECT_EQ(all_pixels(*image), c.expected);
  }
}

TEST(PackedImage, FirstMarkerInFileOrderWins) {
  const Bytes base = write_png(grey8({0xE0}));
  const Bytes rgb565_chunk = png_chunk("edDX", kNoData), rgb332_chunk = png_chunk("edXX", kNoData);

  // The 565 marker sits before the image data and the 332 one after it, so 565 comes first in the
  // file.
  const Bytes rgb565_first = with_chunk_before_iend(with_chunk_after_ihdr(base, rgb565_chunk), rgb332_chunk);
  EXPECT_EQ(get_kyx_chunk_type(rgb565_first), "edDX");
  // Under 565, the 8-bit sample 0xE0 reaches the converter unchanged, just as
  // index2color_RGB565(0xE0) receives it.
  EXPECT_EQ(rgba_at(*decode_image_any(rgb565_first), 0, 0), index2color_RGB565(0xE0));

  // Both splices insert at byte 33, so the second one lands ahead of the first and the 332 marker
  // comes first.
  const Bytes rgb332_first = with_chunk_after_ihdr(with_chunk_after_ihdr(base, rgb565_chunk), rgb332_chunk);
  EXPECT_EQ(get_kyx_chunk_type(rgb332_first), "edXX");
  EXPECT_EQ(rgba_at(*decode_image_any(rgb332_first), 0, 0), (Rgba8{255, 0, 0, 255}));

  // A marker after the image data still counts, and its contents are never read.
  const Bytes after_data = with_chunk_before_iend(base, png_chunk("edXX", Bytes{1, 2, 3}));
  EXPECT_EQ(get_kyx_chunk_type(after_data), "edXX");
  EXPECT_EQ(rgba_at(*decode_image_any(after_data), 0, 0), (Rgba8{255, 0, 0, 255}));
}

TEST(PackedImage, ImagesWithoutMarkerDecodeUnchanged) {
  const PngSpec spec = grey8({0xE0, 0x1C});
  const Bytes plain = write_png(spec);
  // A private-looking chunk of another type is not a marker and leaves decoding alone.
  const Bytes other_private = with_chunk_after_ihdr(plain, png_chunk("edZZ", kNoData));
  // A JPEG has no chunks at all, so it never carries a marker.
  const Bytes jpeg = test::write_jpeg(2, 1, 1, JCS_GRAYSCALE, {0xE0, 0x1C});
  for (const Bytes& data : {plain, other_private, jpeg}) {
    EXPECT_FALSE(get_kyx_chunk_type(data));
    const auto image = decode_image_any(data);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->w, 2);
    EXPECT_EQ(image->h, 1);
  }
  // Grey stays grey: no packed conversion happened.
  EXPECT_EQ(all_pixels(*decode_image_any(plain)), (std::vector<Rgba8>{{0xE0, 0xE0, 0xE0, 255}, {0x1C, 0x1C, 0x1C, 255}}));
}

// Packed formats need one value per pixel. RGB, RGBA and grey-alpha PNGs that carry a marker must
// fail with an error naming single-value samples.
TEST(PackedImage, MultiValueSamplesAreRefused) {
  struct Case {
    const char* name;
    PngSpec spec;
  };
  const Case cases[] = {
      {"rgb", {1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}}},
      {"rgba", {1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 4}}},
      {"grey alpha", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes png = with_chunk_after_ihdr(write_png(c.spec), png_chunk("edDA", kNoData));
    std::string error;
    EXPECT_FALSE(decode_image_any(png, &error));
    EXPECT_NE(error.find("single-value"), std::string::npos) << error;
  }
}

// Four bytes appended after IEND must not stop the decode, and the 332 sample 0x03 still reads as
// pure blue.
TEST(PackedImage, UploadCrcTrailerIsIgnored) {
  Bytes png = with_chunk_after_ihdr(write_png(grey8({0x03})), png_chunk("edXX", kNoData));
  png.insert(png.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  const auto image = decode_image_any(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(rgba_at(*image, 0, 0), (Rgba8{0, 0, 255, 255}));
}

// Data starting with KYX gets its own message. Truncated PNG and JPEG starts only need some error,
// because an empty error_part is found in any string.
TEST(DecodeImageAny, RefusesWhatIsNotAnImage) {
  struct Case {
    const char* name;
    Bytes data;
    const char* error_part;
  };
  const Case cases[] = {
      {"empty", {}, "not a PNG or JPEG"},
      {"text", to_bytes("hello world"), "not a PNG or JPEG"},
      {"raw packed", to_bytes("KYX \x01\x02\x03\x04"), "KYX"},
      {"png signature only", Bytes(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end()), ""},
      {"jpeg start only", {0xFF, 0xD8}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(decode_image_any(c.data, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace neskws
