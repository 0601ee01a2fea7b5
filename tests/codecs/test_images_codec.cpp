// PNG and JPEG coding, the chunk walker, and survival of broken input.
#include <random>

#include <gtest/gtest.h>

#include "codecs/image.h"
#include "codecs/packed_image.h"
#include "codecs/png_chunks.h"
#include "codecs/test_images_fixtures.h"

namespace neskws {
namespace {

using test::PngSpec;
using test::png_chunk;
using test::with_chunk_after_ihdr;
using test::write_jpeg;
using test::write_png;

// The same seed always gives the same pixels; each channel byte is the low byte of one generator
// output.
RgbaImage random_rgba(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  RgbaImage image = RgbaImage::blank(w, h);
  for (auto& v : image.px) v = static_cast<std::uint8_t>(rng());
  return image;
}

std::vector<std::string> chunk_types(const PngChunkList& list) {
  std::vector<std::string> out;
  for (const auto& c : list.chunks) out.push_back(c.type);
  return out;
}

// The last listed chunk is IEND in a complete file, so this is where IEND begins; the list must
// not be empty.
std::size_t iend_offset(ByteView png) { return list_png_chunks(png).chunks.back().offset; }

// Recomputes every chunk's CRC so that damage reaches the decoders' inner layers.
void fix_crcs(Bytes& png) {
  // Only chunks the walker still reaches are fixed, so a flipped length field ends the fixing
  // there.
  for (const PngChunk& c : list_png_chunks(png).chunks) {
    const Bytes rebuilt = png_chunk(c.type, c.data);
    // The CRC follows the 4-byte length, the 4-byte type and the data, so it sits at offset + 8 +
    // data size.
    std::copy(rebuilt.end() - 4, rebuilt.end(), png.begin() + std::ptrdiff_t(c.offset + 8 + c.data.size()));
  }
}

TEST(PngCodec, RoundTripsAtEveryFilterAndLevel) {
  // An odd 37x23 size gives row widths that are not round numbers.
  const RgbaImage image = random_rgba(37, 23, 1);
  // Six filter choices times four levels gives 24 round trips, each labelled by SCOPED_TRACE.
  for (PngFilter filter : {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::Average, PngFilter::Paeth, PngFilter::All}) {
    for (int level : {0, 1, 6, 9}) {
      SCOPED_TRACE(::testing::Message() << "filter " << int(filter) << " level " << level);
      const Bytes png = encode_png(image, {level, filter});
      std::string error;
      const auto back = decode_png_rgba(png, &error);
      ASSERT_TRUE(back) << error;
      EXPECT_EQ(*back, image);
    }
  }
}

TEST(PngCodec, DefaultEncodingRoundTripsSparseTextLikeImage) {
  // 200x30 RGBA is 24000 bytes, and the encoding must come in under 6000.
  RgbaImage image = RgbaImage::blank(200, 30);
  for (int y = 5; y < 25; ++y)
    for (int x = 3; x < 197; x += 7) {
      std::uint8_t* p = image.pixel(x, y);
      // Dots every 7th column in rows 5 to 24, with alpha from 0 to 200 in steps of 40.
      p[0] = 255, p[1] = 255, p[2] = 255, p[3] = std::uint8_t(40 * (x % 6));
    }
  const Bytes png = encode_png(image);
  EXPECT_LT(png.size(), image.px.size() / 4);  // compresses at all
  EXPECT_EQ(decode_png_rgba(png), image);
}

TEST(PngCodec, GreyRoundTripKeepsSamples) {
  A8Image mask = A8Image::blank(5, 3);
  // Samples 0, 17, 34 and so on up to 238.
  for (std::size_t i = 0; i < mask.px.size(); ++i) mask.px[i] = std::uint8_t(i * 17);
  const Bytes png = encode_png(mask);
  const auto samples = read_png_samples(png);
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->color_type, PngColorType::Grey);
  EXPECT_EQ(samples->bit_depth, 8);
  EXPECT_EQ(samples->data, mask.px);
  const auto rgba = decode_png_rgba(png);
  ASSERT_TRUE(rgba);
  // The pixel at (4, 2) is sample index 2 * 5 + 4 = 14, and grey becomes equal RGB with opaque
  // alpha.
  const std::uint8_t* p = rgba->pixel(4, 2);  // sample 14 * 17
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{238, 238, 238, 255}));
}

TEST(PngCodec, EmptyImagesAreNotEncoded) {
  EXPECT_TRUE(encode_png(RgbaImage{}).empty());
  EXPECT_TRUE(encode_png(A8Image::blank(0, 4)).empty());
  // 2x2 RGBA needs 16 bytes but only 3 are given.
  EXPECT_TRUE(encode_png(RgbaImage{2, 2, {1, 2, 3}}).empty());  // pixels missing
}

TEST(PngCodec, EveryColourTypeDecodesToRgba) {
  // The byte 0x10 holds the 2-bit indices 0 then 1. The transparency list gives them alpha 0 and
  // 128.
  PngSpec palette2{2, 1, PNG_COLOR_TYPE_PALETTE, 2, {0x10}, {{10, 20, 30}, {40, 50, 60}}, {0, 128}};
  struct Case {
    const char* name;
    PngSpec spec;
    Bytes expected;
  };
  const Case cases[] = {
      {"palette with alpha", palette2, {10, 20, 30, 0, 40, 50, 60, 128}},
      {"grey 1-bit", {2, 1, PNG_COLOR_TYPE_GRAY, 1, {0x80}}, {255, 255, 255, 255, 0, 0, 0, 255}},
      {"grey 16-bit keeps high byte", {1, 1, PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34}}, {0x12, 0x12, 0x12, 255}},
      {"grey alpha", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {7, 9}}, {7, 7, 7, 9}},
      {"rgb 16-bit", {1, 1, PNG_COLOR_TYPE_RGB, 16, {0xAB, 0xCD, 0x12, 0x34, 0x56, 0x78}}, {0xAB, 0x12, 0x56, 255}},
      {"rgba", {1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 4}}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto image = decode_png_rgba(write_png(c.spec), &error);
    ASSERT_TRUE(image) << error;
    // Only the width and pixel bytes are compared; a wrong height would show as a wrong pixel
    // count.
    EXPECT_EQ(image->w, c.spec.w);
    EXPECT_EQ(image->px, c.expected);
  }
}

TEST(PngCodec, TruncatedFileDecodesOnlyOnceTheImageDataIsComplete) {
  const RgbaImage image = random_rgba(20, 20, 2);
  const Bytes png = encode_png(image);
  const std::size_t image_end = iend_offset(png);
  // Every prefix from empty to the whole file is tried.
  for (std::size_t n = 0; n <= png.size(); ++n) {
    const auto back = decode_image_any(ByteView(png).first(n));
    // Decoding succeeds exactly once the prefix reaches the start of IEND, so IEND itself is not
    // required.
    ASSERT_EQ(back.has_value(), n >= image_end) << "prefix " << n;
    if (back) {
      ASSERT_EQ(*back, image) << "prefix " << n;
    }
  }
}

TEST(PngCodec, OversizedDimensionsAreRefusedBeforeAllocating) {
  Bytes ihdr;
  // A 100000 x 100000 header means 10^10 samples, and it must be refused by a size check rather
  // than by a failed allocation.
  test::append_be32(ihdr, 100000);
  test::append_be32(ihdr, 100000);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey
  Bytes png(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end());
  for (const Bytes& chunk : {png_chunk("IHDR", ihdr), png_chunk("IDAT", Bytes{0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}),
                             png_chunk("IEND", Bytes{})}) {
    png.insert(png.end(), chunk.begin(), chunk.end());
  }
  std::string error;
  EXPECT_FALSE(decode_image_any(png, &error));
  // The exact message shows the size check, not some later failure, refused the file.
  EXPECT_EQ(error, "image too large");
}

TEST(PngCodec, DamagedFilesNeverCrash) {
  // The empty private chunk after IHDR makes unknown chunks part of the damage too.
  const Bytes original = with_chunk_after_ihdr(encode_png(random_rgba(16, 9, 3), {6, PngFilter::All}), png_chunk("edDA", Bytes{}));
  std::mt19937 rng(4);
  for (int round = 0; round < 400; ++round) {
    Bytes png = original;
    const int flips = 1 + int(rng() % 4);
    // Flips start at byte 8, past the PNG signature, so each file is still recognised as PNG.
    for (int i = 0; i < flips; ++i) png[8 + rng() % (png.size() - 8)] ^= std::uint8_t(1u << (rng() % 8));
    // Odd rounds repair CRCs so the damage gets past CRC checks into the decompression and filter
    // code.
    if (round % 2) fix_crcs(png);
    const auto image = decode_image_any(png);
    if (image) {
      // A damaged file may still decode, but its buffer must match its stated size.
      ASSERT_EQ(image->px.size(), std::size_t(image->w) * std::size_t(image->h) * 4);
    }
  }
}

TEST(JpegCodec, DecodesEachColourSpace) {
  const int w = 16, h = 8;
  auto solid = [&](Bytes pixel) {
    Bytes px;
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), pixel.begin(), pixel.end());
    return px;
  };
  struct Case {
    const char* name;
    Bytes jpeg;
    std::array<int, 3> expected;
  };
  const Case cases[] = {
      {"rgb", write_jpeg(w, h, 3, JCS_RGB, solid({200, 100, 50})), {200, 100, 50}},
      {"progressive rgb", write_jpeg(w, h, 3, JCS_RGB, solid({20, 150, 240}), true), {20, 150, 240}},
      {"grey", write_jpeg(w, h, 1, JCS_GRAYSCALE, solid({77})), {77, 77, 77}},
      // Adobe CMYK is stored inverted: no cyan ink = 255. This is full cyan, no other ink.
      {"cmyk", write_jpeg(w, h, 4, JCS_CMYK, solid({0, 255, 255, 255})), {0, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto image = decode_image_any(c.jpeg, &error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->w, w);
    ASSERT_EQ(image->h, h);
    const std::uint8_t* p = image->pixel(w / 2, h / 2);
    // A tolerance of 4 allows for lossy JPEG coding of a solid colour.
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(p[ch], c.expected[std::size_t(ch)], 4) << "channel " << ch;
    EXPECT_EQ(p[3], 255);
  }
}

TEST(JpegCodec, TruncatedFilesAreRefused) {
  Bytes px(24 * 24 * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 7);
  const Bytes jpeg = write_jpeg(24, 24, 3, JCS_RGB, px);
  ASSERT_TRUE(decode_jpeg_rgba(jpeg));
  // Every proper prefix fails, including the one that only lacks the final bytes.
  for (std::size_t n = 0; n < jpeg.size(); ++n) {
    ASSERT_FALSE(decode_image_any(ByteView(jpeg).first(n))) << "prefix " << n;
  }
  Bytes with_trailer = jpeg;
  with_trailer.insert(with_trailer.end(), {1, 2, 3, 4});
  // Bytes after the end of the image do not stop decoding.
  EXPECT_TRUE(decode_image_any(with_trailer));
}

TEST(JpegCodec, OversizedDimensionsAreRefused) {
  Bytes jpeg = write_jpeg(8, 8, 1, JCS_GRAYSCALE, Bytes(64, 128));
  std::size_t sof = 2;
  while (sof + 1 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) ++sof;
  ASSERT_LT(sof + 9, jpeg.size());
  // In that segment, the height is at marker + 5 and the width at marker + 7; the assert above
  // keeps both writes inside the file.
  for (std::size_t i : {sof + 5, sof + 7}) jpeg[i] = 0xEA, jpeg[i + 1] = 0x60;  // 60000 x 60000
  std::string error;
  EXPECT_FALSE(decode_jpeg_rgba(jpeg, &error));
  EXPECT_EQ(error, "image too large");
}

TEST(JpegCodec, DamagedFilesNeverCrash) {
  Bytes px(32 * 16 * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 13);
  const Bytes originals[] = {write_jpeg(32, 16, 3, JCS_RGB, px), write_jpeg(32, 16, 3, JCS_RGB, px, true)};
  std::mt19937 rng(5);
  for (const Bytes& original : originals) {
    for (int round = 0; round < 300; ++round) {
      Bytes jpeg = original;
      const int flips = 1 + int(rng() % 4);
      // Flips start at byte 2, sparing the start-of-image marker so each file is still taken for a
      // JPEG.
      for (int i = 0; i < flips; ++i) jpeg[2 + rng() % (jpeg.size() - 2)] ^= std::uint8_t(1u << (rng() % 8));
      const auto image = decode_image_any(jpeg);
      if (image) {
      ASSERT_EQ(image->px.size(), std::size_t(image->w) * std::size_t(image->h) * 4);
    }
    }
  }
}

TEST(PngChunks, ListsChunksInFileOrder) {
  Bytes png = with_chunk_after_ihdr(write_png({2, 1, PNG_COLOR_TYPE_GRAY, 8, {1, 2}}), png_chunk("edXX", Bytes{9, 9}));
  // Trailing bytes after IEND are ignored and the list still counts as complete.
  png.insert(png.end(), {0xDE, 0xAD, 0xBE, 0xEF});  // upload CRC after IEND
  const PngChunkList list = list_png_chunks(png);
  EXPECT_EQ(chunk_types(list), (std::vector<std::string>{"IHDR", "edXX", "IDAT", "IEND"}));
  EXPECT_TRUE(list.complete);
  EXPECT_EQ(list.chunks[0].offset, 8u);
  // 8 signature bytes plus IHDR's 4 + 4 + 13 + 4 = 25 bytes put the second chunk at 33.
  EXPECT_EQ(list.chunks[1].offset, 33u);
  EXPECT_EQ(Bytes(list.chunks[1].data.begin(), list.chunks[1].data.end()), (Bytes{9, 9}));
  for (const auto& c : list.chunks) EXPECT_TRUE(c.crc_ok) << c.type;
}

TEST(PngChunks, StopsAtBrokenStructure) {
  const Bytes png = with_chunk_after_ihdr(write_png({2, 1, PNG_COLOR_TYPE_GRAY, 8, {1, 2}}), png_chunk("edXX", Bytes{9, 9}));
  // Offset of edXX, the chunk the cases damage.
  const std::size_t second = 33;
  auto damaged = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes copy = png;
    std::copy(bytes.begin(), bytes.end(), copy.begin() + std::ptrdiff_t(at));
    return copy;
  };
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"cut inside a chunk", Bytes(png.begin(), png.begin() + std::ptrdiff_t(second + 10)), {"IHDR"}},
      {"length beyond 2^31", damaged(second, {0x80, 0, 0, 2}), {"IHDR"}},
      {"length beyond the data", damaged(second, {0, 0, 0x10, 0}), {"IHDR"}},
      {"type not letters", damaged(second + 4, {'e', 'd', '1', 'X'}), {"IHDR"}},
      {"no signature", Bytes(png.begin() + 1, png.end()), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PngChunkList list = list_png_chunks(c.data);
    EXPECT_EQ(chunk_types(list), c.types);
    EXPECT_FALSE(list.complete);
  }
  // A bad CRC is reported but does not end the walk.
  const PngChunkList bad_crc = list_png_chunks(damaged(second + 10, {0x00, 0x00}));
  EXPECT_EQ(chunk_types(bad_crc), (std::vector<std::string>{"IHDR", "edXX", "IDAT", "IEND"}));
  EXPECT_FALSE(bad_crc.chunks[1].crc_ok);
}

TEST(PngChunks, PrivateTypesHaveLowerCaseSecondLetter) {
  // The second letter's case decides whether a type is private: lower case means private.
  EXPECT_TRUE(is_private_chunk_type("edXX"));
  EXPECT_TRUE(is_private_chunk_type("prVt"));
  EXPECT_FALSE(is_private_chunk_type("IDAT"));
  EXPECT_FALSE(is_private_chunk_type("tEXt"));
  // A type shorter than four letters is not private.
  EXPECT_FALSE(is_private_chunk_type("ed"));
}

}  // namespace
}  // namespace neskws
