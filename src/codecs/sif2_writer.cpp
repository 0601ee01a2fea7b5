/*
 * Turns rendered glyph bitmaps into one SIF2 font byte buffer. write_sif2_font checks the options,
 * trims and quantizes each glyph, and keys the glyphs in a std::map so their codes come out sorted
 * and unique. sif2_code_ranges then groups those codes into at most 255 ranges. The buffer holds a
 * header, a range table and one fixed-size record for every code in those ranges. Each visible
 * glyph's bitmap is packed by sif2_pack_rows, optionally run-length coded by sif2_rle_encode and
 * appended after the records, with identical encodings stored once; every error throws
 * Sif2WriteError.
 */
#include "codecs/sif2_writer.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "codecs/sif2_font.h"

namespace neskws {

namespace {

// The range count goes into a single header byte, which caps the number of ranges at this value.
constexpr std::size_t kMaxRanges = 255;
// This is the largest start position a record's 16-bit data offset can hold, and it is checked
// before each new bitmap is appended.
constexpr std::size_t kMaxOffset = 0xFFFF;

// Stores the low 16 bits of value little-endian at out[at] and out[at+1]; out must already be that
// long, because indexing does not grow the vector.
void put_u16(Bytes& out, std::size_t at, unsigned value) {
  out[at] = static_cast<std::uint8_t>(value & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// A glyph ready for the record: quantized levels with blank borders removed.
struct TrimmedGlyph {
  // w and h are the trimmed size, 0 for a blank glyph; left and top are moved by the trimmed
  // border so the ink stays where it was.
  int code = 0, w = 0, h = 0, left = 0, top = 0, advance = 0;
  Bytes levels;
};

// Quantizes first and trims second, so coverage that rounds to level 0 counts as blank: at bpp 1,
// alpha 127 gives (254 + 255) / 510 = 0 and is cut away with the border.
TrimmedGlyph trim(const Sif2GlyphImage& g, int bpp) {
  if (g.w < 0 || g.h < 0 || g.alpha.size() != static_cast<std::size_t>(g.w) * static_cast<std::size_t>(g.h))
    throw Sif2WriteError(fmt::format("glyph U+{:04X}: bitmap of {} bytes does not match {}x{}", g.code,
                                     g.alpha.size(), g.w, g.h));
  TrimmedGlyph t{g.code, 0, 0, g.left, g.top, g.advance, {}};
  // The bounding box of nonzero levels starts inverted, so x1 still being -1 afterwards means no
  // pixel was visible.
  int x0 = g.w, y0 = g.h, x1 = -1, y1 = -1;
  Bytes levels(g.alpha.size());
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(g.w) + static_cast<std::size_t>(x);
      levels[i] = sif2_quantize(g.alpha[i], bpp);
      if (levels[i] != 0) {
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    }
  if (x1 < 0) {  // nothing visible: a space keeps only its advance
    t.left = t.top = 0;
    return t;
  }
  t.w = x1 - x0 + 1;
  t.h = y1 - y0 + 1;
  // Example: ink first appears at column 3 of a glyph with left 1, so the record says left 4 and
  // its first stored column is that column 3.
  t.left += x0;
  t.top += y0;
  t.levels.reserve(static_cast<std::size_t>(t.w) * static_cast<std::size_t>(t.h));
  for (int y = y0; y <= y1; ++y) {
    // Copies columns x0..x1 of each row y0..y1, giving w*h row-major levels.
    const auto row = levels.begin() + static_cast<std::ptrdiff_t>(y) * g.w;
    t.levels.insert(t.levels.end(), row + x0, row + x1 + 1);
  }
  return t;
}

// Rejects values that would not survive the record's byte fields: w, h and advance are stored as
// unsigned bytes, left and top as signed bytes.
void check_record_fits(const TrimmedGlyph& t) {
  auto fail = [&](const char* what, int value, int lo, int hi) {
    throw Sif2WriteError(fmt::format("glyph U+{:04X}: {} {} outside {}..{} (try a smaller line height)", t.code,
                                     what, value, lo, hi));
  };
  if (t.w > 255) fail("width", t.w, 0, 255);
  if (t.h > 255) fail("height", t.h, 0, 255);
  if (t.left < -128 || t.left > 127) fail("left bearing", t.left, -128, 127);
  if (t.top < -128 || t.top > 127) fail("top offset", t.top, -128, 127);
  if (t.advance < 0 || t.advance > 255) fail("advance", t.advance, 0, 255);
}

}  // namespace

// Rounds to the nearest level by doubling the numerator and adding half the divisor: at bpp 4,
// alpha 128 gives (128*15*2 + 255) / 510 = 8, alpha 255 gives 15 and alpha 0 gives 0.
std::uint8_t sif2_quantize(std::uint8_t alpha, int bpp) {
  const int max_level = (1 << bpp) - 1;
  return static_cast<std::uint8_t>((alpha * max_level * 2 + 255) / (2 * 255));
}

// Each pixel takes bpp bits starting at bit x*bpp of its row, and every row starts on a byte
// boundary; at bpp 4, x = 3 lands in byte 1 shifted by 4. OR-ing works because the buffer starts
// zeroed, and the mask drops any level bits above bpp.
Bytes sif2_pack_rows(ByteView levels, int w, int h, int bpp) {
  const std::size_t row_bytes = sif2_row_bytes(w, bpp);
  Bytes out(row_bytes * static_cast<std::size_t>(h), 0);
  const unsigned mask = (1u << bpp) - 1u;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(bpp);
      const std::uint8_t level = levels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
      out[static_cast<std::size_t>(y) * row_bytes + bit / 8] |= static_cast<std::uint8_t>((level & mask) << (bit % 8));
    }
  return out;
}

// Runs are capped at 128 and literals are flushed at 128 so each count fits in the tag's low 7
// bits. Example: A A A B gives 0x82 A then 0x00 B; an empty input gives an empty output.
Bytes sif2_rle_encode(ByteView raw) {
  Bytes out;
  Bytes literal;
  auto flush_literal = [&] {
    if (literal.empty()) return;
    out.push_back(static_cast<std::uint8_t>(literal.size() - 1));
    out.insert(out.end(), literal.begin(), literal.end());
    literal.clear();
  };
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t run = 1;
    while (i + run < raw.size() && run < 128 && raw[i + run] == raw[i]) ++run;
    // A repeat costs 2 bytes; inside a literal a run of 2 is cheaper left as it is.
    if (run >= 3 || (run == 2 && literal.empty())) {
      flush_literal();
      out.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
      out.push_back(raw[i]);
      i += run;
    } else {
      // A byte not worth a repeat joins the pending literal. A pair found inside a literal is
      // taken one byte per pass, and its second byte then starts a new count.
      literal.push_back(raw[i++]);
      if (literal.size() == 128) flush_literal();
    }
  }
  // Emits any literal still pending at the end.
  flush_literal();
  return out;
}

// Expects codes sorted ascending and unique: an adjacent code extends the last run, and any other
// code starts a new one. Empty input yields no ranges.
std::vector<std::pair<int, int>> sif2_code_ranges(const std::vector<int>& codes) {
  std::vector<std::pair<int, int>> runs;
  for (int code : codes) {
    if (!runs.empty() && code == runs.back().second + 1)
      runs.back().second = code;
    else
      runs.emplace_back(code, code);
  }
  if (runs.size() <= kMaxRanges) return runs;

  // Too many: bridge the smallest gaps (each gap code costs an empty 8-byte record).
  std::vector<std::size_t> gaps(runs.size() - 1);
  std::iota(gaps.begin(), gaps.end(), std::size_t{0});
  // The gap size counts the codes from a run's end up to the next run's start. Runs 65..70 and
  // 72..80 have gap 2, and bridging them adds one empty record, for code 71.
  auto gap_size = [&](std::size_t i) { return runs[i + 1].first - runs[i].second; };
  // The stable sort keeps ties in code order, so among equal gaps the lowest ones are bridged
  // first.
  std::stable_sort(gaps.begin(), gaps.end(), [&](std::size_t a, std::size_t b) { return gap_size(a) < gap_size(b); });
  std::vector<bool> bridged(runs.size() - 1, false);
  // Bridging one gap removes one range, so bridging runs.size() - 255 gaps leaves exactly 255
  // ranges.
  for (std::size_t k = 0; k < runs.size() - kMaxRanges; ++k) bridged[gaps[k]] = true;
  std::vector<std::pair<int, int>> merged{runs.front()};
  for (std::size_t i = 1; i < runs.size(); ++i) {
    if (bridged[i - 1])
      merged.back().second = runs[i].second;
    else
      merged.push_back(runs[i]);
  }
  return merged;
}

Bytes write_sif2_font(const std::vector<Sif2GlyphImage>& glyphs, const Sif2WriteOptions& options) {
  const int bpp = options.bpp;
  // bpp must pass sif2_bpp_supported, and the line height must fit header byte 4.
  if (!sif2_bpp_supported(bpp)) throw Sif2WriteError(fmt::format("bpp {} is not one of 1, 2, 4, 8", bpp));
  if (options.max_height < 1 || options.max_height > 255)
    throw Sif2WriteError(fmt::format("line height {} outside 1..255", options.max_height));

  // The ordered map sorts by code and catches duplicates, which gives sif2_code_ranges sorted,
  // unique input whatever order the glyphs arrive in.
  std::map<int, TrimmedGlyph> by_code;
  for (const auto& g : glyphs) {
    if (g.code < 0 || g.code > 0xFFFF)
      throw Sif2WriteError(fmt::format("code U+{:04X} does not fit the format's 16-bit codes", g.code));
    TrimmedGlyph t = trim(g, bpp);
    check_record_fits(t);
    if (!by_code.emplace(g.code, std::move(t)).second)
      throw Sif2WriteError(fmt::format("code U+{:04X} given twice", g.code));
  }

  std::vector<int> codes;
  for (const auto& entry : by_code) codes.push_back(entry.first);
  const auto ranges = sif2_code_ranges(codes);
  std::size_t record_count = 0;
  // Bridged gap codes are counted too, because every code in a range gets a record.
  for (const auto& [first, last] : ranges) record_count += static_cast<std::size_t>(last - first + 1);

  // Layout: the header, then one entry per range, then the record table starting at table_at.
  // Bitmap data is appended after the table, so offsets are positions from the start of the file.
  const std::size_t table_at = SIF2_HEADER_SIZE + SIF2_RANGE_SIZE * ranges.size();
  // The buffer is zero-filled, so gap records and unset header bytes stay 0.
  Bytes out(table_at + SIF2_RECORD_SIZE * record_count, 0);
  // Copies the four magic characters without the string's terminator.
  std::copy_n("SIF2", 4, out.begin());
  out[4] = static_cast<std::uint8_t>(options.max_height);
  out[6] = static_cast<std::uint8_t>(bpp);
  // This fits in one byte because sif2_code_ranges returns at most 255 ranges.
  out[7] = static_cast<std::uint8_t>(ranges.size());
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    // Each range entry holds the first code, then the last code, both as little-endian 16-bit
    // values.
    put_u16(out, SIF2_HEADER_SIZE + SIF2_RANGE_SIZE * r, static_cast<unsigned>(ranges[r].first));
    put_u16(out, SIF2_HEADER_SIZE + SIF2_RANGE_SIZE * r + 2, static_cast<unsigned>(ranges[r].second));
  }

  // The key includes the coding flag as well as the bytes, so a raw bitmap and a run-length bitmap
  // with equal bytes are never shared.
  std::map<std::pair<bool, Bytes>, std::size_t> stored;  // identical bitmaps share one copy
  std::size_t record_at = table_at;
  for (const auto& [first, last] : ranges) {
    // record_at advances for every code, skipped gap codes included, which keeps record i at
    // table_at + i * SIF2_RECORD_SIZE.
    for (int code = first; code <= last; ++code, record_at += SIF2_RECORD_SIZE) {
      const auto it = by_code.find(code);
      if (it == by_code.end()) continue;  // bridged gap: empty record
      const TrimmedGlyph& t = it->second;
      out[record_at] = static_cast<std::uint8_t>(t.w);
      out[record_at + 1] = static_cast<std::uint8_t>(t.h);
      // Casting through int8_t stores a negative bearing as a two's-complement byte;
      // check_record_fits has already limited it to -128..127.
      out[record_at + 2] = static_cast<std::uint8_t>(static_cast<std::int8_t>(t.left));
      out[record_at + 3] = static_cast<std::uint8_t>(static_cast<std::int8_t>(t.top));
      out[record_at + 4] = static_cast<std::uint8_t>(t.advance);
      // A blank glyph keeps flag 0 and offset 0 and stores no bitmap.
      if (t.w == 0 || t.h == 0) continue;

      Bytes rows = sif2_pack_rows(t.levels, t.w, t.h, bpp);
      // Always codes every bitmap; Auto keeps the coded form only when it is strictly shorter;
      // Never stores the packed rows unchanged.
      bool rle = options.rle == Sif2Rle::Always;
      if (options.rle != Sif2Rle::Never) {
        Bytes coded = sif2_rle_encode(rows);
        if (options.rle == Sif2Rle::Always || coded.size() < rows.size()) {
          rows = std::move(coded);
          rle = true;
        }
      }
      // The current end of the buffer becomes the offset only when this encoding is new; a
      // repeated encoding reuses the first copy's offset.
      auto [slot, inserted] = stored.try_emplace({rle, std::move(rows)}, out.size());
      if (inserted) {
        // Only the start position must fit in 16 bits, so the last bitmap may extend past 0xFFFF.
        if (out.size() > kMaxOffset)
          throw Sif2WriteError(fmt::format(
              "glyph U+{:04X}: bitmap data passes the 64 KiB the 16-bit offsets reach "
              "(use fewer characters, a lower bpp or a smaller line height)", code));
        // Copies from the map key, because rows was moved into it.
        out.insert(out.end(), slot->first.second.begin(), slot->first.second.end());
      }
      out[record_at + 5] = rle ? 1 : 0;
      put_u16(out, record_at + 6, static_cast<unsigned>(slot->second));
    }
  }
  return out;
}

}  // namespace neskws
