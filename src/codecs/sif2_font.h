#pragma once
// SIF2 bitmap fonts: the format the glasses draw text with.
//
// Layout (little-endian): "SIF2", max_height u8, (unused) u8, bpp u8, range count u8, then
// per range first/last code u16 (inclusive), then one 8-byte record per code of each range:
// w u8, h u8, left s8, top s8, advance u8, rle u8, data_offset u16 (from the font start).
// Bitmap rows are ceil(w*bpp/8) bytes, pixels packed from the least significant bits up.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/bytes.h"

namespace neskws {

inline constexpr std::size_t SIF2_HEADER_SIZE = 8;
inline constexpr std::size_t SIF2_RANGE_SIZE = 4;
inline constexpr std::size_t SIF2_RECORD_SIZE = 8;

// A font whose ranges or glyph table are cut short.
struct Sif2FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Sif2Glyph {
  int code = 0;
  int w = 0;
  int h = 0;
  int left = 0;     // bitmap offset from the pen position
  int top = 0;      // bitmap's top row below the text's top line
  int advance = 0;  // pen movement after the glyph
  bool rle = false;
  int data_offset = 0;
  // 8-bit coverage, w*h row-major; filled by Sif2Font::get_glyph on first use and never
  // changed afterwards. Read it only through a pointer get_glyph returned.
  mutable std::optional<Bytes> bitmap;
};

class Sif2Font {
 public:
  // Parses header, ranges and glyph records; bitmaps are decoded on first use. Data too
  // short or with a wrong magic gives an empty font (logged); a truncated range list or
  // glyph table throws Sif2FormatError.
  explicit Sif2Font(Bytes font_data);
  explicit Sif2Font(ByteView font_data) : Sif2Font(Bytes(font_data.begin(), font_data.end())) {}

  Sif2Font(Sif2Font&&) noexcept = default;
  Sif2Font& operator=(Sif2Font&&) noexcept = default;

  Bytes data;
  int max_height = 0;
  int bpp = 0;
  std::map<int, Sif2Glyph> glyphs;

  // The glyph of a Unicode code point with its bitmap decoded, or nullptr. Safe to call
  // from several threads at once.
  const Sif2Glyph* get_glyph(int char_code) const;

 private:
  void _parse();
  void _decode_bitmap(const Sif2Glyph& glyph) const;

  // Guards the lazy bitmap decoding; held by pointer so the font stays movable.
  std::unique_ptr<std::mutex> _decode_lock = std::make_unique<std::mutex>();
};

// Bytes per bitmap row of a glyph w pixels wide.
inline std::size_t sif2_row_bytes(int w, int bpp) {
  return (static_cast<std::size_t>(w) * static_cast<std::size_t>(bpp) + 7) / 8;
}

// Run-length decodes from data[offset] until `needed` bytes are produced or the data ends;
// the result always has exactly `needed` bytes (missing ones are 0).
Bytes sif2_rle_decode(ByteView data, std::size_t offset, std::size_t needed);

// True for the bit depths the format defines (1, 2, 4, 8).
inline bool sif2_bpp_supported(int bpp) { return bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8; }

}  // namespace neskws
