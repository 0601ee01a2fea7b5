// SIF2 text placement, scaling and colouring, in text images and in frames.
#include <cmath>

#include <gtest/gtest.h>

#include "render/text_raster.h"
#include "render/text_raster_resample.h"
#include "test_fonts.h"

using namespace neskws;
using namespace neskws::testing;

namespace {

const Sif2Font& test_font() {
  static const Sif2Font font(small_test_font_bytes());
  return font;
}

std::array<int, 4> px(const RgbaImage& img, int x, int y) {
  const std::uint8_t* p = img.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(TextImage, SizeAndOffsetByAlignmentAndScale) {
  struct Case {
    const char* text;
    double scale;
    int align;
    int w, h;
    double dx, dy;
  };
  // A: 4x6 at (1, 2) advance 6; C: 3x5 at (-1, 0) advance 4; space advance 3; max_height 10.
  const Case cases[] = {
      {"A", 1.0, 0, 5, 8, 0.0, 0.0},
      {"AC", 1.0, 0, 8, 8, 0.0, 0.0},
      {"AC", 1.0, 1, 7, 8, -4.0, 0.0},    // starts 5 left: A at -4, C from 0 to 3
      {"AC", 1.0, 2, 9, 8, -9.0, 0.0},    // starts 10 left; the image reaches the anchor
      {"AC", 1.0, 3, 8, 8, 0.0, 0.0},     // 3 acts as left
      {"AC", 2.0, 0, 16, 16, 0.0, 0.0},
      {"AC", 2.0, 2, 18, 16, -18.0, 0.0},
      {"AC", 2.0, 5, 14, 16, -8.0, -10.0},  // centred both ways: up by max_height
      {"A A", 1.0, 0, 14, 8, 0.0, 0.0},     // the space advances without drawing
      {"ABC", 1.0, 1, 7, 8, -4.0, 0.0},     // no 'B': dropped, and centring ignores it
      {"C", 1.25, 0, 4, 6, -1.25, 0.0},     // box at -1.25, 3.75 -> 4 wide
      {"A", 1.5, 1, 6, 12, -3.0, 0.0},
      {"A", 0.0, 0, 5, 8, 0.0, 0.0},        // scale <= 0 counts as 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << " scale=" << c.scale << " align=" << c.align);
    auto img = render_sif2_text_image(test_font(), c.text, c.scale, c.align, 0xFFFFFFFF);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->image.w, c.w);
    EXPECT_EQ(img->image.h, c.h);
    EXPECT_DOUBLE_EQ(img->dx, c.dx);
    EXPECT_DOUBLE_EQ(img->dy, c.dy);
  }
}

TEST(TextImage, NothingToDraw) {
  for (const char* text : {"", "B", " ", "  ", "\xFF\xFE"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(render_sif2_text_image(test_font(), text, 1.0, 0, 0xFFFFFFFF));
  }
  // Absurd scales from the wire give no image rather than a huge allocation.
  EXPECT_FALSE(render_sif2_text_image(test_font(), "AAAA", 1e9, 0, 0xFFFFFFFF));
  EXPECT_FALSE(render_sif2_text_image(test_font(), "AAAA", 1e300, 2, 0xFFFFFFFF));
}

TEST(TextImage, PixelsCarryTheColourThroughCoverage) {
  auto img = render_sif2_text_image(test_font(), "A C", 1.0, 0, 0x80FF2010);
  ASSERT_TRUE(img);
  // A fully covers (1..4, 2..7) in the colour, alpha from the colour's top byte.
  EXPECT_EQ(px(img->image, 1, 2), (std::array<int, 4>{255, 32, 16, 128}));
  EXPECT_EQ(px(img->image, 4, 7), (std::array<int, 4>{255, 32, 16, 128}));
  EXPECT_EQ(px(img->image, 0, 0), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(img->image, 5, 2), (std::array<int, 4>{0, 0, 0, 0}));
  // C starts at pen 9 - 1 = 8; its ramp has coverage 85, 170, 255 from left to right.
  EXPECT_EQ(px(img->image, 8, 0), (std::array<int, 4>{85, 11, 5, 43}));
  EXPECT_EQ(px(img->image, 9, 0), (std::array<int, 4>{170, 21, 11, 85}));
  EXPECT_EQ(px(img->image, 10, 0), (std::array<int, 4>{255, 32, 16, 128}));
  EXPECT_EQ(px(img->image, 7, 0), (std::array<int, 4>{0, 0, 0, 0}));  // the space drew nothing
}

TEST(TextImage, ScaledGlyphsAreResampledToTheirBox) {
  auto img = render_sif2_text_image(test_font(), "A", 2.0, 0, 0xFF00FF00);
  ASSERT_TRUE(img);
  // A solid 4 x 6 glyph scaled by 2 stays solid over its 8 x 12 box at (2, 4).
  for (int y = 4; y < 16; ++y)
    for (int x = 2; x < 10; ++x) ASSERT_EQ(px(img->image, x, y), (std::array<int, 4>{0, 255, 0, 255})) << x << "," << y;
  EXPECT_EQ(px(img->image, 1, 4)[3], 0);
  EXPECT_EQ(px(img->image, 2, 3)[3], 0);
}

TEST(TextFrame, DesktopDrawingMatchesTheTextImage) {
  struct Case {
    const char* text;
    double scale;
    int align;
  };
  const Case cases[] = {{"AC", 1.0, 0}, {"AC", 1.0, 1}, {"A CA", 1.0, 2}, {"AC", 2.0, 5}, {"CA", 3.0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << " " << c.scale << " " << c.align);
    const double x = 40, y = 30;
    RgbaImage frame = RgbaImage::blank(100, 80);
    draw_sif2_text(frame, c.text, test_font(), x, y, c.scale, c.align, Rgba8{10, 200, 30, 255});
    auto img = render_sif2_text_image(test_font(), c.text, c.scale, c.align, 0xFF0AC81E);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->dx, std::trunc(img->dx));
    RgbaImage expected = RgbaImage::blank(100, 80);
    const int ox = static_cast<int>(x + img->dx), oy = static_cast<int>(y + img->dy);
    for (int yy = 0; yy < img->image.h; ++yy)
      for (int xx = 0; xx < img->image.w; ++xx)
        std::copy_n(img->image.pixel(xx, yy), 4, expected.pixel(ox + xx, oy + yy));
    EXPECT_EQ(frame, expected);
  }
}

TEST(TextFrame, BlendsTowardsTheColourAndClipsAtTheFrameEdge) {
  RgbaImage frame = RgbaImage::blank(6, 4);
  for (std::size_t i = 0; i < frame.px.size(); i += 4) {
    frame.px[i] = 0;
    frame.px[i + 1] = 0;
    frame.px[i + 2] = 255;
    frame.px[i + 3] = 255;
  }
  // 'C' at x = 5: its box covers columns 4 to 6 and runs off the right edge; the part inside blends.
  draw_sif2_text(frame, "C", test_font(), 5, 0, 1.0, 0, Rgba8{255, 0, 0, 255});
  EXPECT_EQ(px(frame, 4, 0), (std::array<int, 4>{85, 0, 170, 255}));
  EXPECT_EQ(px(frame, 5, 3), (std::array<int, 4>{170, 0, 85, 255}));
  EXPECT_EQ(px(frame, 3, 0), (std::array<int, 4>{0, 0, 255, 255}));
  // Entirely outside, and empty text: nothing happens.
  const RgbaImage before = frame;
  draw_sif2_text(frame, "AC", test_font(), -50, -50, 1.0, 0, Rgba8{255, 255, 255, 255});
  draw_sif2_text(frame, "", test_font(), 0, 0, 1.0, 0, Rgba8{255, 255, 255, 255});
  EXPECT_EQ(frame, before);
}

TEST(TextCodePoints, Utf8DecodingIsLenient) {
  EXPECT_EQ(utf8_code_points("A\xC3\xA9\xE2\x82\xAC"), (std::u32string{U'A', 0xE9, 0x20AC}));
  EXPECT_EQ(utf8_code_points("\xF0\x9F\x98\x80"), std::u32string{0x1F600});
  // Stray, overlong, surrogate and truncated sequences become U+FFFD and decoding goes on.
  EXPECT_EQ(utf8_code_points("\x80" "A"), (std::u32string{0xFFFD, U'A'}));
  EXPECT_EQ(utf8_code_points("\xC0\xAF" "B"), (std::u32string{0xFFFD, 0xFFFD, U'B'}));
  EXPECT_EQ(utf8_code_points("\xED\xA0\x80"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(utf8_code_points("\xE2\x82"), std::u32string{0xFFFD});
  EXPECT_EQ(utf8_code_points("\xE2\x82" "A"), (std::u32string{0xFFFD, U'A'}));
}

TEST(MaskResample, LanczosKeepsFlatAreasAndAveragesWhenShrinking) {
  A8Image solid = A8Image::blank(5, 3);
  std::fill(solid.px.begin(), solid.px.end(), 200);
  for (auto [w, h] : {std::pair{10, 6}, std::pair{3, 2}, std::pair{1, 1}, std::pair{17, 1}}) {
    const A8Image out = resize_lanczos(solid, w, h);
    ASSERT_EQ(out.w, w);
    ASSERT_EQ(out.h, h);
    for (auto v : out.px) EXPECT_EQ(v, 200);
  }
  // A one-pixel checkerboard shrunk by 4 becomes an even grey, not a pattern.
  A8Image checker = A8Image::blank(16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) *checker.pixel(x, y) = (x + y) % 2 ? 255 : 0;
  const A8Image small = resize_lanczos(checker, 4, 4);
  for (auto v : small.px) EXPECT_NEAR(v, 128, 12);
  EXPECT_TRUE(resize_lanczos(checker, 0, 4).empty());
}
