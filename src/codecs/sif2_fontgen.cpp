/*
 * Renders chosen code points of a font FreeType can read into glyph images, then packs them with
 * write_sif2_font. generate_sif2_font first checks the options. It holds the library and face in
 * unique_ptrs with FreeType deleters, so every throw releases them. It then takes the given pixel
 * size, or the largest one whose ascent plus descent fit the line. It centres the baseline in the
 * line and renders each requested code in ascending order, placing it relative to the line's top.
 * Codes the face has no glyph for go into missing instead. parse_code_ranges turns a textual list
 * into the ranges option.
 */
#include "codecs/sif2_fontgen.h"

#include <charconv>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H

namespace neskws {

namespace {

// Locals are destroyed in reverse order, so the face, declared after the library, is released
// before it.
struct LibraryDeleter {
  void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using LibraryPtr = std::unique_ptr<FT_LibraryRec_, LibraryDeleter>;
using FacePtr = std::unique_ptr<FT_FaceRec_, FaceDeleter>;

// 26.6 fixed point to integer pixels, ties to even.
int round_26_6(FT_Pos v) {
  // E.g. 96 (1.5) rounds to 2, 160 (2.5) to 2, and -32 (-0.5) to 0, since whole is -1 and frac is
  // 32.
  const FT_Pos whole = v >> 6, frac = v & 63;  // arithmetic shift floors negatives too
  return static_cast<int>(whole + (frac > 32 || (frac == 32 && (whole & 1)) ? 1 : 0));
}

// Rounds up to whole pixels; e.g. 65 gives 2.
int ceil_26_6(FT_Pos v) { return static_cast<int>((v + 63) >> 6); }

// Line metrics in whole pixels at the face's current size.
std::pair<int, int> ascent_descent(FT_Face face) {
  // FreeType's descender is negative below the baseline, so it is negated to count rows.
  return {ceil_26_6(face->size->metrics.ascender), ceil_26_6(-face->size->metrics.descender)};
}

// The largest pixel size whose ascent plus descent fits the line height.
int fit_pixel_size(FT_Face face, int line_height) {
  // Counts down from line_height and skips sizes FreeType refuses, so the first fit is the
  // largest; the face is left set to that size.
  for (int ppem = line_height; ppem >= 1; --ppem) {
    if (FT_Set_Pixel_Sizes(face, 0, ppem) != 0) continue;
    const auto [ascent, descent] = ascent_descent(face);
    if (ascent + descent <= line_height) return ppem;
  }
  throw std::runtime_error(fmt::format("no pixel size of this font fits a line height of {}", line_height));
}

// The rendered glyph as w*h alpha, whatever pixel mode FreeType produced.
Bytes bitmap_alpha(const FT_Bitmap& bm, std::uint32_t code) {
  const int w = static_cast<int>(bm.width), h = static_cast<int>(bm.rows);
  Bytes alpha(static_cast<std::size_t>(w) * h);
  // A negative pitch means rows are stored bottom-up, so row y is read from h - 1 - y.
  const int stride = bm.pitch < 0 ? -bm.pitch : bm.pitch;
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(bm.pitch < 0 ? h - 1 - y : y) * stride;
    for (int x = 0; x < w; ++x) {
      int a = 0;
      if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
        // Grey levels are scaled to 0..255 with rounding; 256 greys map to themselves, while 5
        // greys give level 1 as (255 + 2) / 4 = 64.
        const int grays = bm.num_grays > 1 ? bm.num_grays - 1 : 255;
        a = (row[x] * 255 + grays / 2) / grays;
      } else if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
        // Mono bits are packed most significant first; e.g. x = 9 is byte 1, bit 6.
        a = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
      } else {
        throw std::runtime_error(
            fmt::format("glyph U+{:04X}: unsupported FreeType pixel mode {}", code, int{bm.pixel_mode}));
      }
      alpha[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(a > 255 ? 255 : a);
    }
  }
  return alpha;
}

std::uint32_t parse_code(std::string_view s) {
  std::string_view digits = s;
  int base = 10;
  // Only these prefixes select hexadecimal; bare digits are decimal, so "20" is 32.
  if (digits.starts_with("0x") || digits.starts_with("0X") || digits.starts_with("U+") ||
      digits.starts_with("u+")) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Rejects empty digits, trailing characters such as "0x20z", overflow reported by from_chars,
  // and values above 0xFFFF.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || value > 0xFFFF)
    throw std::invalid_argument(fmt::format("'{}' is not a character code from 0 to 0xFFFF", s));
  return value;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<Sif2CodeRange> parse_code_ranges(std::string_view text) {
  std::vector<Sif2CodeRange> ranges;
  while (true) {
    // Each item runs to the next comma; with no comma, substr takes the rest.
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // Empty text, ",," or a trailing comma all throw here.
    if (item.empty()) throw std::invalid_argument("empty item in the character ranges");
    const auto dash = item.find('-');
    const std::uint32_t first = parse_code(trim(item.substr(0, dash)));
    // An item without a dash is a one-code range; e.g. "0x41" gives (0x41, 0x41) and "65-70" gives
    // (65, 70).
    const std::uint32_t last = dash == std::string_view::npos ? first : parse_code(trim(item.substr(dash + 1)));
    if (first > last) throw std::invalid_argument(fmt::format("range '{}' runs backwards", item));
    ranges.emplace_back(first, last);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ranges;
}

Sif2FontgenResult generate_sif2_font(const Sif2FontgenOptions& options) {
  // max_height is stored in one byte, hence 1..255.
  if (options.line_height < 1 || options.line_height > 255)
    throw std::runtime_error(fmt::format("line height must be 1..255 pixels, not {}", options.line_height));
  if (options.pixel_size < 0) throw std::runtime_error("pixel size must not be negative");
  if (options.bpp != 1 && options.bpp != 2 && options.bpp != 4 && options.bpp != 8)
    throw std::runtime_error(fmt::format("bits per pixel must be 1, 2, 4 or 8, not {}", options.bpp));
  // The 0xFFFF bound also keeps the `c <= last` loop below from wrapping around.
  for (const auto& [first, last] : options.ranges)
    if (first > last || last > 0xFFFF)
      throw std::runtime_error(fmt::format("bad character range 0x{:X}-0x{:X}", first, last));

  FT_Library raw_lib = nullptr;
  if (FT_Init_FreeType(&raw_lib) != 0) throw std::runtime_error("FreeType failed to start");
  LibraryPtr lib(raw_lib);
  FT_Face raw_face = nullptr;
  if (FT_New_Face(lib.get(), options.font_path.c_str(), options.face_index, &raw_face) != 0)
    throw std::runtime_error(fmt::format("cannot open '{}' as a font (face {})", options.font_path.string(),
                                         options.face_index));
  FacePtr face(raw_face);

  Sif2FontgenResult result;
  // An explicit size only has to be accepted by FreeType; it is not checked against the line
  // height.
  if (options.pixel_size > 0) {
    if (FT_Set_Pixel_Sizes(face.get(), 0, options.pixel_size) != 0)
      throw std::runtime_error(fmt::format("the font has no size of {} pixels", options.pixel_size));
    result.pixel_size = options.pixel_size;
  } else {
    result.pixel_size = fit_pixel_size(face.get(), options.line_height);
    // Sets the chosen size on the face so that the metrics read below match it.
    FT_Set_Pixel_Sizes(face.get(), 0, result.pixel_size);
  }
  // Spare rows are shared above and below so the text sits centred in its line.
  const auto [ascent, descent] = ascent_descent(face.get());
  result.baseline = std::max(0, options.line_height - ascent - descent) / 2 + ascent;

  // The set removes codes that appear in overlapping ranges and orders them ascending.
  std::set<std::uint32_t> codes;
  for (const auto& [first, last] : options.ranges)
    for (std::uint32_t c = first; c <= last; ++c) codes.insert(c);

  for (std::uint32_t code : codes) {
    const FT_UInt index = FT_Get_Char_Index(face.get(), code);
    // FreeType returns glyph index 0 when the face has no glyph for the code.
    if (index == 0) {
      result.missing.push_back(code);
      continue;
    }
    // FT_LOAD_RENDER leaves a bitmap in the glyph slot; FT_LOAD_TARGET_LIGHT selects light
    // hinting.
    if (FT_Load_Glyph(face.get(), index, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0)
      throw std::runtime_error(fmt::format("FreeType cannot render glyph U+{:04X}", code));
    const FT_GlyphSlot slot = face->glyph;
    Sif2GlyphImage g;
    g.code = static_cast<int>(code);
    g.w = static_cast<int>(slot->bitmap.width);
    g.h = static_cast<int>(slot->bitmap.rows);
    g.left = slot->bitmap_left;
    // bitmap_top counts rows from the baseline up to the bitmap's top row; e.g. baseline 15 and
    // bitmap_top 11 give top 4.
    g.top = result.baseline - slot->bitmap_top;
    // advance.x is in 26.6 units; e.g. 448 gives 7 pixels.
    g.advance = round_26_6(slot->advance.x);
    g.alpha = bitmap_alpha(slot->bitmap, code);
    result.glyphs.push_back(std::move(g));
  }

  // The rendered alpha goes to the writer, which quantizes it to bpp and trims it, with
  // line_height as the font's max_height.
  result.font = write_sif2_font(result.glyphs,
                                Sif2WriteOptions{.max_height = options.line_height, .bpp = options.bpp, .rle = options.rle});
  return result;
}

}  // namespace neskws
