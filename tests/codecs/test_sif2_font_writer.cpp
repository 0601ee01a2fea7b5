// Writing SIF2 fonts and reading them back.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/sif2_font.h"
#include "codecs/sif2_writer.h"
#include "common/debug.h"

using namespace neskws;

namespace {

// What the decoder should show for an 8-bit alpha after quantizing to `bpp`.
std::uint8_t requantized(std::uint8_t alpha, int bpp) {
  const int max_level = (1 << bpp) - 1;
  const int level = sif2_quantize(alpha, bpp);
  return static_cast<std::uint8_t>((level * 255 + max_level / 2) / max_level);
}

// Every source pixel, placed by the glyph's metrics, must show up at the same spot of the
// decoded (possibly trimmed) bitmap, and pixels the decoded box lacks must be blank.
void expect_same_picture(const Sif2GlyphImage& src, const Sif2Glyph& got, int bpp) {
  for (int y = 0; y < src.h; ++y) {
    for (int x = 0; x < src.w; ++x) {
      const std::uint8_t want = requantized(src.alpha[static_cast<std::size_t>(y * src.w + x)], bpp);
      const int gx = x + src.left - got.left, gy = y + src.top - got.top;
      const bool inside = got.bitmap && gx >= 0 && gy >= 0 && gx < got.w && gy < got.h;
      const std::uint8_t have = inside ? (*got.bitmap)[static_cast<std::size_t>(gy * got.w + gx)] : 0;
      ASSERT_EQ(have, want) << "U+" << std::hex << src.code << std::dec << " pixel (" << x << "," << y << ")";
    }
  }
  // The decoded box lies within the source box.
  if (got.bitmap) {
    EXPECT_GE(got.left, src.left);
    EXPECT_GE(got.top, src.top);
    EXPECT_LE(got.left + got.w, src.left + src.w);
    EXPECT_LE(got.top + got.h, src.top + src.h);
  }
}

std::vector<Sif2GlyphImage> sample_glyphs(std::mt19937& rng) {
  std::vector<Sif2GlyphImage> glyphs;
  // Noise, a solid block, a gradient with blank borders, a space, and a repeated bitmap.
  Sif2GlyphImage noise{'N', 9, 7, -1, 3, 10, {}};
  for (int i = 0; i < 63; ++i) noise.alpha.push_back(static_cast<std::uint8_t>(rng()));
  Sif2GlyphImage solid{'S', 13, 5, 0, 0, 14, Bytes(65, 255)};
  Sif2GlyphImage ramp{'R', 12, 6, 2, -3, 15, Bytes(72, 0)};
  for (int y = 1; y < 5; ++y)
    for (int x = 2; x < 11; ++x) ramp.alpha[static_cast<std::size_t>(y * 12 + x)] = static_cast<std::uint8_t>(x * 23);
  Sif2GlyphImage space{' ', 0, 0, 0, 0, 6, {}};
  Sif2GlyphImage copy = solid;
  copy.code = 0xE9;
  glyphs = {noise, solid, ramp, space, copy};
  return glyphs;
}

}  // namespace

TEST(Sif2Writer, RunLengthCodeRoundTrips) {
  std::mt19937 rng(7);
  std::vector<Bytes> inputs = {{}, {5}, {5, 5}, {1, 2}, {1, 1, 2, 2, 2, 3}, Bytes(128, 9), Bytes(129, 9),
                               Bytes(300, 0)};
  Bytes literal(300);
  for (auto& b : literal) b = static_cast<std::uint8_t>(rng());
  inputs.push_back(literal);
  Bytes mixed;
  for (int i = 0; i < 40; ++i) mixed.insert(mixed.end(), rng() % 6, static_cast<std::uint8_t>(rng() % 3));
  inputs.push_back(mixed);

  for (const auto& raw : inputs) {
    SCOPED_TRACE(to_hex(raw, 16));
    const Bytes coded = sif2_rle_encode(raw);
    EXPECT_EQ(sif2_rle_decode(coded, 0, raw.size()), raw);
    // Never more than one tag per 128 literal bytes on top of the data.
    EXPECT_LE(coded.size(), raw.size() + (raw.size() + 127) / 128);
  }
  EXPECT_EQ(sif2_rle_encode(Bytes(300, 0)).size(), 6u);  // 128 + 128 + 44
}

TEST(Sif2Writer, WrittenFontsDecodeToTheSamePictures) {
  std::mt19937 rng(42);
  const auto glyphs = sample_glyphs(rng);
  for (int bpp : {1, 2, 4, 8}) {
    for (Sif2Rle rle : {Sif2Rle::Auto, Sif2Rle::Always, Sif2Rle::Never}) {
      SCOPED_TRACE(testing::Message() << "bpp " << bpp << " rle " << static_cast<int>(rle));
      const Bytes data = write_sif2_font(glyphs, {.max_height = 20, .bpp = bpp, .rle = rle});
      Sif2Font font(data);
      EXPECT_EQ(font.max_height, 20);
      EXPECT_EQ(font.bpp, bpp);
      EXPECT_EQ(font.glyphs.size(), glyphs.size());
      for (const auto& src : glyphs) {
        const Sif2Glyph* got = font.get_glyph(src.code);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->advance, src.advance);
        if (rle == Sif2Rle::Always && got->w > 0) {
          EXPECT_TRUE(got->rle);
        }
        if (rle == Sif2Rle::Never) {
          EXPECT_FALSE(got->rle);
        }
        expect_same_picture(src, *got, bpp);
      }
      // The space has no pixels; the copy shares the solid block's bytes.
      EXPECT_FALSE(font.get_glyph(' ')->bitmap.has_value());
      EXPECT_EQ(font.get_glyph(0xE9)->data_offset, font.get_glyph('S')->data_offset);
    }
  }
  // The ramp's blank border is not stored.
  Sif2Font font(write_sif2_font(glyphs, {.max_height = 20, .bpp = 8}));
  const Sif2Glyph* ramp = font.get_glyph('R');
  EXPECT_EQ(ramp->w, 9);
  EXPECT_EQ(ramp->h, 4);
  EXPECT_EQ(ramp->left, 4);
  EXPECT_EQ(ramp->top, -2);
}

TEST(Sif2Writer, RunLengthCodingOnlyWhereItSavesBytes) {
  std::mt19937 rng(3);
  const auto glyphs = sample_glyphs(rng);
  const auto size_of = [&](Sif2Rle rle) { return write_sif2_font(glyphs, {.max_height = 20, .bpp = 8, .rle = rle}).size(); };
  EXPECT_LT(size_of(Sif2Rle::Auto), size_of(Sif2Rle::Never));
  EXPECT_LE(size_of(Sif2Rle::Auto), size_of(Sif2Rle::Always));
  Sif2Font font(write_sif2_font(glyphs, {.max_height = 20, .bpp = 8}));
  EXPECT_FALSE(font.get_glyph('N')->rle);  // noise does not compress
  EXPECT_TRUE(font.get_glyph('S')->rle);
}

TEST(Sif2Writer, RangesFollowRunsOfCodes) {
  std::vector<Sif2GlyphImage> glyphs;
  for (int code : {0x43, 0x41, 0x42, 0x100, 0x20}) glyphs.push_back({code, 0, 0, 0, 0, code & 0xFF, {}});
  const Bytes data = write_sif2_font(glyphs, {.max_height = 10, .bpp = 1});
  EXPECT_EQ(data[7], 3);  // 0x20, 0x41-0x43, 0x100
  Sif2Font font(data);
  EXPECT_EQ(font.glyphs.size(), 5u);
  EXPECT_EQ(font.get_glyph(0x100)->advance, 0);
  EXPECT_EQ(font.get_glyph(0x42)->advance, 0x42);

  // More scattered codes than the format has ranges for: gaps are bridged with empty records.
  glyphs.clear();
  for (int i = 0; i < 400; ++i) glyphs.push_back({0x100 + 3 * i, 0, 0, 0, 0, 5, {}});
  Sif2Font scattered(write_sif2_font(glyphs, {.max_height = 10, .bpp = 1}));
  for (const auto& g : glyphs) ASSERT_EQ(scattered.get_glyph(g.code)->advance, 5);
  const Sif2Glyph* bridged = scattered.get_glyph(0x101);
  ASSERT_NE(bridged, nullptr);  // the smallest gaps are bridged first, and all are equal here
  EXPECT_EQ(bridged->advance, 0);
}

TEST(Sif2Writer, RefusesWhatTheFormatCannotHold) {
  const Sif2GlyphImage a{'A', 2, 2, 0, 0, 3, Bytes(4, 255)};
  struct Case {
    const char* name;
    std::vector<Sif2GlyphImage> glyphs;
    Sif2WriteOptions options;
  };
  const std::vector<Case> cases = {
      {"bpp 3", {a}, {.max_height = 10, .bpp = 3}},
      {"line height 0", {a}, {.max_height = 0, .bpp = 4}},
      {"line height 256", {a}, {.max_height = 256, .bpp = 4}},
      {"code twice", {a, a}, {.max_height = 10}},
      {"code beyond 16 bits", {{0x1F600, 2, 2, 0, 0, 3, Bytes(4, 255)}}, {.max_height = 10}},
      {"top below -128", {{'A', 2, 2, 0, -129, 3, Bytes(4, 255)}}, {.max_height = 10}},
      {"left above 127", {{'A', 2, 2, 128, 0, 3, Bytes(4, 255)}}, {.max_height = 10}},
      {"advance 256", {{'A', 2, 2, 0, 0, 256, Bytes(4, 255)}}, {.max_height = 10}},
      {"width 256", {{'A', 256, 1, 0, 0, 3, Bytes(256, 255)}}, {.max_height = 10}},
      {"alpha size mismatch", {{'A', 3, 3, 0, 0, 3, Bytes(4, 255)}}, {.max_height = 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(write_sif2_font(c.glyphs, c.options), Sif2WriteError);
  }

  // Bitmaps past what a 16-bit offset reaches.
  std::mt19937 rng(9);
  std::vector<Sif2GlyphImage> big;
  for (int code = 0x41; code < 0x41 + 8; ++code) {
    Sif2GlyphImage g{code, 100, 100, 0, 0, 100, Bytes(10000)};
    for (auto& v : g.alpha) v = static_cast<std::uint8_t>(rng() | 1);
    big.push_back(std::move(g));
  }
  EXPECT_THROW(write_sif2_font(big, {.max_height = 100, .bpp = 8}), Sif2WriteError);
}
