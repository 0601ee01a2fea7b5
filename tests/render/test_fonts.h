#pragma once
// Small SIF2 fonts with known metrics for text and glyph-table tests.
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/sif2_font.h"
#include "codecs/sif2_writer.h"

namespace neskws::testing {

inline Sif2GlyphImage solid_glyph(int code, int w, int h, int left, int top, int advance, std::uint8_t value = 255) {
  return Sif2GlyphImage{code, w, h, left, top, advance, Bytes(static_cast<std::size_t>(w) * h, value)};
}

// 'A': 4 x 6 at (1, 2), advance 6. ' ': no bitmap, advance 3. 'C': 3 x 5 at (-1, 0), advance 4,
// a horizontal ramp of coverage. No 'B'. Line height 10.
inline Bytes small_test_font_bytes() {
  Sif2GlyphImage ramp{'C', 3, 5, -1, 0, 4, {}};
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 3; ++x) ramp.alpha.push_back(static_cast<std::uint8_t>(85 * (x + 1)));
  return write_sif2_font({solid_glyph('A', 4, 6, 1, 2, 6), Sif2GlyphImage{' ', 0, 0, 0, 0, 3, {}}, ramp},
                         Sif2WriteOptions{10, 8, Sif2Rle::Never});
}

// One solid w x h glyph for every code from first to last.
inline Bytes range_font_bytes(int first, int last, int w, int h, int max_height) {
  std::vector<Sif2GlyphImage> glyphs;
  for (int c = first; c <= last; ++c) glyphs.push_back(solid_glyph(c, w, h, 0, 0, w + 1));
  return write_sif2_font(glyphs, Sif2WriteOptions{max_height, 8, Sif2Rle::Never});
}

// A font of one 2 x 2 glyph for 'A' whose bitmap is all zeros (the writer would trim it away).
inline Bytes zero_bitmap_font_bytes() {
  Bytes b{'S', 'I', 'F', '2', 8, 0, 8, 1};
  b.insert(b.end(), {'A', 0, 'A', 0});                // one range: 'A'..'A'
  b.insert(b.end(), {2, 2, 0, 0, 3, 0, 20, 0});     // w, h, left, top, advance, rle, data offset
  b.insert(b.end(), {0, 0, 0, 0});
  return b;
}

}  // namespace neskws::testing
