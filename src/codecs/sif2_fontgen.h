#pragma once
// Renders a TrueType/OpenType font into SIF2 bitmap font data (used by visorlab-fontgen).
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/sif2_writer.h"

namespace neskws {

using Sif2CodeRange = std::pair<std::uint32_t, std::uint32_t>;  // inclusive

// Printable ASCII and Latin-1.
inline const std::vector<Sif2CodeRange> SIF2_DEFAULT_RANGES = {{0x20, 0x7E}, {0xA0, 0xFF}};

struct Sif2FontgenOptions {
  std::filesystem::path font_path;
  int face_index = 0;
  int line_height = 0;  // the font's max_height
  int pixel_size = 0;   // FreeType size in pixels per em; 0 picks the largest that fits the line
  int bpp = 4;
  Sif2Rle rle = Sif2Rle::Auto;
  std::vector<Sif2CodeRange> ranges = SIF2_DEFAULT_RANGES;
};

struct Sif2FontgenResult {
  Bytes font;                          // SIF2 data
  std::vector<Sif2GlyphImage> glyphs;  // as rendered, before the writer quantizes and trims
  int pixel_size = 0;
  int baseline = 0;                    // baseline's distance below the top line
  std::vector<std::uint32_t> missing;  // requested codes the font has no glyph for
};

// Throws std::runtime_error: an unreadable font or bad options, or Sif2WriteError for a
// glyph or font that does not fit the format.
Sif2FontgenResult generate_sif2_font(const Sif2FontgenOptions& options);

// Parses "0x20-0x7E,0xA0-0xFF,0x20AC": items separated by commas, each a code or an
// inclusive range, in hexadecimal (0x or U+) or decimal. Throws std::invalid_argument.
std::vector<Sif2CodeRange> parse_code_ranges(std::string_view text);

}  // namespace neskws
