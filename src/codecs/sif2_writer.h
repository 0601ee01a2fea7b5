#pragma once
// Builds SIF2 font files from rendered glyphs (used by the font generator and tests).
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/bytes.h"

namespace neskws {

// A glyph as rendered: 8-bit coverage, w*h row-major, metrics as they go into the record.
struct Sif2GlyphImage {
  int code = 0;
  int w = 0;
  int h = 0;
  int left = 0;
  int top = 0;
  int advance = 0;
  Bytes alpha;
};

enum class Sif2Rle { Auto, Always, Never };

struct Sif2WriteOptions {
  int max_height = 0;
  int bpp = 4;
  Sif2Rle rle = Sif2Rle::Auto;  // Auto: per glyph, only when it saves bytes
};

// Glyphs that cannot be written (bad bpp or metrics, codes outside 16 bits, bitmaps beyond
// the 16-bit offset reach) throw this with a message naming the problem.
struct Sif2WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Coverage 0..255 -> level 0..2^bpp-1, rounded to the nearest level.
std::uint8_t sif2_quantize(std::uint8_t alpha, int bpp);

// Packs levels (w*h, row-major) into rows of ceil(w*bpp/8) bytes, least significant bits first.
Bytes sif2_pack_rows(ByteView levels, int w, int h, int bpp);

// Run-length codes bytes so that sif2_rle_decode gives them back: a tag with bit 7 set repeats
// the next byte (tag & 0x7F) + 1 times, a tag without copies the next tag + 1 bytes.
Bytes sif2_rle_encode(ByteView raw);

// Code ranges covering the codes (sorted, unique), split at every gap but merged across the
// smallest gaps when more than 255 would be needed; each gap code then gets an empty record.
std::vector<std::pair<int, int>> sif2_code_ranges(const std::vector<int>& codes);

// Writes a complete font. Glyphs may come in any order (a code given twice is an error);
// blank borders after quantization are trimmed and identical bitmaps stored once.
Bytes write_sif2_font(const std::vector<Sif2GlyphImage>& glyphs, const Sif2WriteOptions& options);

}  // namespace neskws
