// Generating SIF2 fonts from a TrueType font, and the stock fonts shipped with the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "codecs/sif2_font.h"
#include "codecs/sif2_fontgen.h"
#include "codecs/stock_fonts.h"

using namespace neskws;

namespace {

// Tests that render with this font skip when the file is absent. The last test only drops its
// font-based checks.
const std::filesystem::path kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Gives the 8-bit alpha the decoder should return: quantize to bpp levels, then scale back with
// rounding. For bpp 2, max_level is 3, so level 2 gives (510 + 1) / 3 = 170.
std::uint8_t requantized(std::uint8_t alpha, int bpp) {
  const int max_level = (1 << bpp) - 1;
  return static_cast<std::uint8_t>((sif2_quantize(alpha, bpp) * 255 + max_level / 2) / max_level);
}

}  // namespace

TEST(Sif2Fontgen, RenderedGlyphsSurviveTheRoundTrip) {
  if (!std::filesystem::exists(kSans)) GTEST_SKIP() << kSans << " is not installed";
  // Each pair sets a line height and bit depth, so several quantization levels and sizes are
  // exercised.
  for (auto [height, bpp] : {std::pair{22, 4}, std::pair{43, 2}, std::pair{16, 8}}) {
    SCOPED_TRACE(testing::Message() << height << " px, " << bpp << " bpp");
    Sif2FontgenOptions options;
    options.font_path = kSans;
    options.line_height = height;
    options.bpp = bpp;
    const Sif2FontgenResult result = generate_sif2_font(options);
    EXPECT_TRUE(result.missing.empty());
    EXPECT_LT(result.baseline, height);

    // Parses the written bytes, so the checks below test the encoded font, not the generator's own
    // records.
    Sif2Font font(result.font);
    EXPECT_EQ(font.max_height, height);
    EXPECT_EQ(font.bpp, bpp);
    // 95 + 96 equals the sizes of 0x20–0x7E and 0xA0–0xFF.
    EXPECT_EQ(font.glyphs.size(), 95u + 96u);

    for (const auto& src : result.glyphs) {
      const Sif2Glyph* got = font.get_glyph(static_cast<std::uint32_t>(src.code));
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->advance, src.advance);
      // Every rendered pixel lands where the metrics put it.
      for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) {
          // Moves a source pixel into the decoded box, whose origin can differ if blank edges were
          // trimmed. With src.left 2 and got->left 4, source x = 2 maps to gx = 0.
          const int gx = x + src.left - got->left, gy = y + src.top - got->top;
          // Pixels outside the decoded box, or in a glyph with no bitmap, must read as blank.
          const bool inside = got->bitmap && gx >= 0 && gy >= 0 && gx < got->w && gy < got->h;
          const std::uint8_t have = inside ? (*got->bitmap)[static_cast<std::size_t>(gy * got->w + gx)] : 0;
          ASSERT_EQ(have, requantized(src.alpha[static_cast<std::size_t>(y * src.w + x)], bpp))
              << "U+" << std::hex << src.code;
        }
      // Latin text stays inside its line (hinting may push an accent one pixel out).
      if (got->bitmap) {
        // Allows one pixel above the line top for the hinting case noted above.
        EXPECT_GE(got->top, -1) << "U+" << std::hex << src.code;
        EXPECT_LE(got->top + got->h, height + 1) << "U+" << std::hex << src.code;
      }
      EXPECT_GT(got->advance, 0) << "U+" << std::hex << src.code;
    }

    // Capitals sit on the baseline with their tops near the ascent; descenders go below it.
    const Sif2Glyph* A = font.get_glyph('A');
    const Sif2Glyph* g = font.get_glyph('g');
    const Sif2Glyph* space = font.get_glyph(' ');
    // The bottom of 'A' may sit one pixel off the reported baseline.
    EXPECT_NEAR(A->top + A->h, result.baseline, 1);
    EXPECT_GT(A->h, height / 2);
    // The bottom of 'g' must reach at least two pixels below the baseline.
    EXPECT_GT(g->top + g->h, result.baseline + 1);
    EXPECT_LE(A->advance, height);
    EXPECT_FALSE(space->bitmap.has_value());
    EXPECT_GT(space->advance, 0);
    // Accented capitals rise above plain ones.
    EXPECT_LT(font.get_glyph(0xC5)->top, A->top);
  }
}

TEST(Sif2Fontgen, ChosenPixelSizeFitsTheLine) {
  if (!std::filesystem::exists(kSans)) GTEST_SKIP() << kSans << " is not installed";
  Sif2FontgenOptions options;
  options.font_path = kSans;
  options.ranges = {{'A', 'A'}, {0xFFFE, 0xFFFF}};  // two noncharacters the font lacks
  for (int height : {8, 22, 43, 100}) {
    options.line_height = height;
    const auto result = generate_sif2_font(options);
    // The chosen size must lie above 70% of the line height and at most equal to it. For height
    // 22, the bound 22 * 7 / 10 truncates to 15, so 16 to 22 passes.
    EXPECT_GT(result.pixel_size, height * 7 / 10) << height;
    EXPECT_LE(result.pixel_size, height) << height;
    EXPECT_EQ(result.missing, (std::vector<std::uint32_t>{0xFFFE, 0xFFFF}));
  }
  options.line_height = 22;
  options.pixel_size = 30;  // an explicit size wins
  EXPECT_EQ(generate_sif2_font(options).pixel_size, 30);
}

TEST(Sif2Fontgen, BadInputsGiveClearErrors) {
  Sif2FontgenOptions options;
  options.font_path = "/nonexistent/font.ttf";
  options.line_height = 22;
  // An unreadable path and a non-font file must both fail with runtime_error.
  EXPECT_THROW(generate_sif2_font(options), std::runtime_error);

  options.font_path = "/etc/hostname";  // not a font
  EXPECT_THROW(generate_sif2_font(options), std::runtime_error);

  // Returns rather than skips, so the two path checks above still count without the font.
  if (!std::filesystem::exists(kSans)) return;
  options.font_path = kSans;
  using Tweak = void (*)(Sif2FontgenOptions&);
  // Each captureless lambda breaks one option: a bpp of 3, line heights of 0 and 300, a reversed
  // range, and a range past 0xFFFF.
  for (Tweak bad : std::vector<Tweak>{[](Sif2FontgenOptions& o) { o.bpp = 3; },
                                      [](Sif2FontgenOptions& o) { o.line_height = 0; },
                                      [](Sif2FontgenOptions& o) { o.line_height = 300; },
                                      [](Sif2FontgenOptions& o) { o.ranges = {{0x7E, 0x20}}; },
                                      [](Sif2FontgenOptions& o) { o.ranges = {{0x20, 0x10000}}; }}) {
    // Works on a copy, so each lambda's change is tested alone and does not carry into the next
    // case.
    Sif2FontgenOptions o = options;
    bad(o);
    EXPECT_THROW(generate_sif2_font(o), std::runtime_error);
  }
  // Too much bitmap data for 16-bit offsets.
  options.line_height = 120;
  // 8 bpp with run-length coding turned off makes the bitmap data as large as it can be at this
  // height.
  options.bpp = 8;
  options.rle = Sif2Rle::Never;
  EXPECT_THROW(generate_sif2_font(options), Sif2WriteError);
}

TEST(Sif2Fontgen, ParsesCharacterRanges) {
  struct Case {
    const char* text;
    std::vector<Sif2CodeRange> want;
  };
  const std::vector<Case> good = {
      {"0x20-0x7E,0xA0-0xFF", {{0x20, 0x7E}, {0xA0, 0xFF}}},
      {"65", {{65, 65}}},
      {" U+20AC , 48-57 ", {{0x20AC, 0x20AC}, {48, 57}}},
      {"0XFFFF", {{0xFFFF, 0xFFFF}}},
  };
  // Spaces around items, a U+ prefix and an uppercase 0X are all accepted.
  for (const auto& c : good) EXPECT_EQ(parse_code_ranges(c.text), c.want) << c.text;
  // Rejects empty or comma-only text, a dangling dash, reversed or triple ranges, codes past
  // 0xFFFF, and non-numeric or trailing characters.
  for (const char* bad : {"", ",", "0x20-", "0x7E-0x20", "0x10000", "abc", "0x", "1-2-3", "12x"})
    EXPECT_THROW(parse_code_ranges(bad), std::invalid_argument) << bad;
}

TEST(StockFonts, BothShippedFontsLoadWithTheirLineHeights) {
  const auto& fonts = load_stock_fonts();
  // A second call returns the same object, which shows the fonts are loaded once and then kept.
  EXPECT_EQ(&fonts, &load_stock_fonts());  // read once, kept
  EXPECT_EQ(get_stock_font_slots(), (std::vector<int>{STOCK_FONT_SLOT_SMALL, STOCK_FONT_SLOT_MEDIUM}));
  for (auto [slot, height] : {std::pair{STOCK_FONT_SLOT_SMALL, 22}, std::pair{STOCK_FONT_SLOT_MEDIUM, 43}}) {
    SCOPED_TRACE(slot);
    // Asserts first, so the at() call below cannot throw on a missing slot.
    ASSERT_TRUE(fonts.count(slot));
    Sif2Font font(*fonts.at(slot));
    EXPECT_EQ(font.max_height, height);
    EXPECT_EQ(font.glyphs.size(), 95u + 96u);
    const Sif2Glyph* A = font.get_glyph('A');
    ASSERT_NE(A, nullptr);
    ASSERT_TRUE(A->bitmap.has_value());
    EXPECT_GT(A->h, height / 2);
    EXPECT_GT(A->advance, 0);
  }
}
