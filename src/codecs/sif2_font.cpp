/*
 * Parses SIF2 font data into per-code glyph records, and on first request turns a glyph's packed,
 * optionally run-length coded bitmap into one alpha byte per pixel. The constructor keeps the
 * whole font buffer and runs _parse. _parse checks the header, checks that the range list and
 * record table fit the buffer, then fills the glyphs map; bitmap bytes are later found only
 * through each record's data_offset. get_glyph decodes under the font's mutex and stores the
 * result in the glyph's mutable bitmap, so later calls reuse it without decoding again.
 */
#include "codecs/sif2_font.h"

#include <algorithm>
#include <array>

#include "common/debug.h"

namespace neskws {

namespace {

std::uint16_t read_u16(const Bytes& data, std::size_t at) {
  // Little-endian; e.g. bytes 0x20 0x00 give 32. _parse checks that ranges and records lie inside
  // the buffer before reading them.
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

// The four magic bytes written like a byte-string literal, e.g. b'SIF1' or b'\x00\x01AB'.
std::string magic_literal(ByteView magic) {
  std::string out = "b'";
  for (std::uint8_t b : magic) {
    // Backslash and quote are escaped, printable ASCII is kept, and every other byte becomes \xNN.
    if (b == '\\' || b == '\'') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  out += '\'';
  return out;
}

// Coverage level -> alpha, v * 255 / (2^bpp - 1); exact for every bpp dividing 8.
std::array<std::uint8_t, 256> alpha_table(int bpp) {
  std::array<std::uint8_t, 256> table{};
  const int max_level = (1 << bpp) - 1;
  for (int v = 0; v <= max_level; ++v)
    table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>((v * 255 * 2 + max_level) / (2 * max_level));
  return table;
}

}  // namespace

Bytes sif2_rle_decode(ByteView data, std::size_t offset, std::size_t needed) {
  Bytes out;
  out.reserve(needed);
  std::size_t pos = offset;
  // Ends at whichever comes first: enough output, or the end of the input.
  while (out.size() < needed && pos < data.size()) {
    const std::uint8_t tag = data[pos++];
    // With the high bit set, the next byte repeats (tag & 0x7F) + 1 times (1..128); e.g. 0x83 0x55
    // gives four 0x55. A run tag at the very end, with no value byte, stops decoding.
    if (tag & 0x80) {
      if (pos >= data.size()) break;
      const std::size_t count = std::min<std::size_t>((tag & 0x7F) + 1u, needed - out.size());
      out.insert(out.end(), count, data[pos++]);
    } else {
      // Otherwise the next tag + 1 bytes are copied literally, cut to what is still needed and
      // what the data still holds.
      const std::size_t count =
          std::min({static_cast<std::size_t>(tag) + 1u, needed - out.size(), data.size() - pos});
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                 data.begin() + static_cast<std::ptrdiff_t>(pos + count));
      pos += count;
    }
  }
  // Pads with zeros when the input ran out early.
  out.resize(needed, 0);
  return out;
}

Sif2Font::Sif2Font(Bytes font_data) : data(std::move(font_data)) { _parse(); }

void Sif2Font::_parse() {
  const std::size_t n = data.size();
  // Short data and a wrong magic return without throwing, which leaves glyphs empty and max_height
  // and bpp at 0.
  if (n < SIF2_HEADER_SIZE) {
    dlogf("SIF2 PARSE ERROR: Data too short ({} bytes)", n);
    return;
  }
  const ByteView magic(data.data(), 4);
  const std::string magic_text = magic_literal(magic);
  if (!std::equal(magic.begin(), magic.end(), "SIF2")) {
    dlogf("SIF2 PARSE ERROR: Invalid magic {} (hex={})", magic_text, to_hex(magic));
    return;
  }
  dlogf("SIF2 PARSE SUCCESS: Magic {}, size={}", magic_text, n);

  const int height = data[4];
  const int depth = data[6];
  const std::size_t range_count = data[7];
  // E.g. two ranges end at 8 + 4 * 2 = 16.
  const std::size_t ranges_end = SIF2_HEADER_SIZE + SIF2_RANGE_SIZE * range_count;
  if (ranges_end > n)
    throw Sif2FormatError(fmt::format("SIF2 ranges cut short: {} ranges need {} bytes, font has {}",
                                      range_count, ranges_end, n));

  // Size the glyph table before building it, so a lying header cannot make us allocate.
  std::size_t record_count = 0;
  // The first pass only counts records; a range with last below first adds none, and the filling
  // loop below also adds none for it. E.g. 0x20..0x7E needs 95 records.
  for (std::size_t r = 0; r < range_count; ++r) {
    const std::size_t at = SIF2_HEADER_SIZE + SIF2_RANGE_SIZE * r;
    const int first = read_u16(data, at), last = read_u16(data, at + 2);
    if (last >= first) record_count += static_cast<std::size_t>(last - first + 1);
  }
  const std::size_t table_end = ranges_end + SIF2_RECORD_SIZE * record_count;
  if (table_end > n)
    throw Sif2FormatError(fmt::format("SIF2 glyph table cut short: {} records need {} bytes, font has {}",
                                      record_count, table_end, n));

  // An unsupported depth still parses all records; _decode_bitmap then leaves every bitmap empty.
  if (!sif2_bpp_supported(depth))
    dlogf("SIF2 PARSE WARN: unsupported bpp {}, glyphs will have no bitmaps", depth);

  // The records follow one another in range order, one per code, so `at` simply advances by
  // SIF2_RECORD_SIZE.
  std::size_t at = ranges_end;
  for (std::size_t r = 0; r < range_count; ++r) {
    const std::size_t range_at = SIF2_HEADER_SIZE + SIF2_RANGE_SIZE * r;
    const int first = read_u16(data, range_at), last = read_u16(data, range_at + 2);
    for (int code = first; code <= last; ++code, at += SIF2_RECORD_SIZE) {
      Sif2Glyph g;
      g.code = code;
      g.w = data[at];
      g.h = data[at + 1];
      g.left = static_cast<std::int8_t>(data[at + 2]);
      g.top = static_cast<std::int8_t>(data[at + 3]);
      g.advance = data[at + 4];
      g.rle = data[at + 5] != 0;
      g.data_offset = read_u16(data, at + 6);
      glyphs.insert_or_assign(code, std::move(g));  // a code listed twice keeps its last record
    }
  }
  // Set only after every check has passed, so the early returns above leave both at 0.
  max_height = height;
  bpp = depth;
}

const Sif2Glyph* Sif2Font::get_glyph(int char_code) const {
  const auto it = glyphs.find(char_code);
  if (it == glyphs.end()) return nullptr;
  const Sif2Glyph& glyph = it->second;
  // Zero-sized glyphs skip the lock and keep an empty bitmap.
  if (glyph.w > 0 && glyph.h > 0) {
    std::lock_guard lock(*_decode_lock);
    // Tested under the lock so that two threads never decode the same glyph together. When the
    // depth is unsupported, the bitmap stays empty and each call tries again.
    if (!glyph.bitmap) _decode_bitmap(glyph);
  }
  return &glyph;
}

void Sif2Font::_decode_bitmap(const Sif2Glyph& glyph) const {
  // Repeats the caller's size test, and stops for depths the format does not define.
  if (glyph.w == 0 || glyph.h == 0 || !sif2_bpp_supported(bpp)) return;
  const std::size_t row_bytes = sif2_row_bytes(glyph.w, bpp);
  const std::size_t needed = row_bytes * static_cast<std::size_t>(glyph.h);
  const auto offset = static_cast<std::size_t>(glyph.data_offset);

  Bytes rows;
  if (glyph.rle) {
    rows = sif2_rle_decode(data, offset, needed);
  } else {
    // Uncompressed rows are copied as far as the buffer reaches and the rest stays 0; an offset
    // past the end gives an all-zero glyph.
    rows.assign(needed, 0);
    if (offset < data.size()) {
      const std::size_t available = std::min(needed, data.size() - offset);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), available, rows.begin());
    }
  }

  // Indexed by bpp; only slots 1, 2, 4 and 8 are built, and the check above keeps other depths
  // from reaching here. Being static, the tables are built once.
  static const std::array<std::array<std::uint8_t, 256>, 9> kAlpha = {
      std::array<std::uint8_t, 256>{}, alpha_table(1), alpha_table(2), {}, alpha_table(4),
      {}, {}, {}, alpha_table(8)};
  const auto& alpha = kAlpha[static_cast<std::size_t>(bpp)];
  const unsigned mask = (1u << bpp) - 1u;

  Bytes image(static_cast<std::size_t>(glyph.w) * static_cast<std::size_t>(glyph.h));
  std::size_t out = 0;
  for (int y = 0; y < glyph.h; ++y) {
    const std::uint8_t* row = rows.data() + static_cast<std::size_t>(y) * row_bytes;
    for (int x = 0; x < glyph.w; ++x) {
      // Pixels are packed least significant bits first, and bpp divides 8, so no pixel straddles
      // two bytes; e.g. bpp 4 and x = 3 gives bit 12, the high nibble of byte 1.
      const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(bpp);
      image[out++] = alpha[(row[bit / 8] >> (bit % 8)) & mask];
    }
  }
  // Written only here, while get_glyph holds the lock.
  glyph.bitmap = std::move(image);
}

}  // namespace neskws
