// Decoding SIF2 fonts from hand-assembled bytes.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codecs/sif2_font.h"
#include "common/debug.h"

using namespace neskws;

namespace {

// One 8-byte glyph record: six one-byte fields, then a little-endian 16-bit data offset counted
// from the start of the font. Negative left or top values are written as their low byte, so -2
// becomes 0xFE.
struct Record {
  int w = 0, h = 0, left = 0, top = 0, advance = 0;
  bool rle = false;
  int data_offset = 0;
};

// Assembles a SIF2 font in this order: an 8-byte header (magic, max height, a zero byte, bit
// depth, range count), the ranges, the records in range order, then any bitmap bytes.
struct FontBytes {
  int max_height = 22;
  int bpp = 8;
  std::vector<std::pair<int, int>> ranges;
  std::vector<Record> records;

  // Gives the offset where bitmap bytes start; one range and one record give 8 + 4 + 8 = 20.
  std::size_t payload_at() const { return 8 + 4 * ranges.size() + 8 * records.size(); }

  Bytes build(const Bytes& payload = {}) const {
    Bytes out = {'S', 'I', 'F', '2', static_cast<std::uint8_t>(max_height), 0, static_cast<std::uint8_t>(bpp),
                 static_cast<std::uint8_t>(ranges.size())};
    auto u16 = [&](int v) {
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    for (auto [first, last] : ranges) {
      u16(first);
      u16(last);
    }
    for (const auto& r : records) {
      for (int v : {r.w, r.h, r.left, r.top, r.advance, r.rle ? 1 : 0}) out.push_back(static_cast<std::uint8_t>(v));
      u16(r.data_offset);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
};

// A one-glyph font for code 'A' whose bitmap is `payload`, stored right after the table.
Bytes single_glyph_font(int bpp, int w, int h, const Bytes& payload, bool rle = false) {
  FontBytes f;
  f.bpp = bpp;
  f.ranges = {{'A', 'A'}};
  // Left 1, top 2 and advance w + 1 are fixed, so a width-4 glyph always advances 5.
  f.records = {{w, h, 1, 2, w + 1, rle, 0}};
  // Pointing the offset at payload_at() places the bitmap right after the table. It has to be set
  // once the record list is final.
  f.records[0].data_offset = static_cast<int>(f.payload_at());
  return f.build(payload);
}

// Collects diagnostic lines while alive.
struct LogCapture {
  // The mutex and lines are declared before handle, so they exist when the subscription is made.
  // The destructor unsubscribes so the callback, which captures this, stops before they are
  // destroyed.
  std::mutex mutex;
  std::vector<std::string> lines;
  LogSubscription handle = subscribe_logs([this](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  ~LogCapture() { unsubscribe_logs(handle); }
  bool contains(const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

TEST(Sif2Font, UnpacksPixelsFromLowBitsUpAtEveryBitDepth) {
  struct Case {
    const char* name;
    int bpp, w, h;
    Bytes rows;
    Bytes alpha;
  };
  // Each byte gives up its pixels low bits first, scaled to 0..255. At 2 bpp, 0xE4 splits into 0,
  // 1, 2, 3, which become 0, 85, 170, 255. At 4 bpp, 0x21 gives 1 then 2, which become 17 and 34.
  const std::vector<Case> cases = {
      // Width 10 at 1 bpp: two bytes per row; pixel 8 is bit 0 of the row's second byte.
      {"bpp1 w10", 1, 10, 2, {0x01, 0x01, 0x80, 0x02},
       {255, 0, 0, 0, 0, 0, 0, 0, 255, 0, /**/ 0, 0, 0, 0, 0, 0, 0, 255, 0, 255}},
      {"bpp2 0xE4", 2, 4, 1, {0xE4}, {0, 85, 170, 255}},
      // Width 5 at 2 bpp: the row's second byte holds only pixel 4; rows stay byte aligned.
      {"bpp2 w5 rows aligned", 2, 5, 2, {0x1B, 0xFD, 0x00, 0x03}, {255, 170, 85, 0, 85, 0, 0, 0, 0, 255}},
      {"bpp4", 4, 3, 1, {0x21, 0x0F}, {17, 34, 255}},
      {"bpp8", 8, 2, 2, {0x00, 0x7F, 0x80, 0xFF}, {0, 127, 128, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sif2Font font(single_glyph_font(c.bpp, c.w, c.h, c.rows));
    EXPECT_EQ(font.bpp, c.bpp);
    const Sif2Glyph* g = font.get_glyph('A');
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(g->bitmap.has_value());
    EXPECT_EQ(*g->bitmap, c.alpha);
  }
}

TEST(Sif2Font, KeepsRecordMetricsIncludingNegativeOffsets) {
  FontBytes f;
  f.ranges = {{0x41, 0x41}};
  // Left -2 and top -5 go in as the bytes 0xFE and 0xFB and must come back as signed values.
  f.records = {{3, 4, -2, -5, 9, false, 0}};
  f.records[0].data_offset = static_cast<int>(f.payload_at());
  // A 3x4 glyph at the default 8 bpp needs exactly 12 bytes.
  Sif2Font font(f.build(Bytes(12, 0x40)));
  EXPECT_EQ(font.max_height, 22);
  const Sif2Glyph* g = font.get_glyph(0x41);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->code, 0x41);
  EXPECT_EQ(g->w, 3);
  EXPECT_EQ(g->h, 4);
  EXPECT_EQ(g->left, -2);
  EXPECT_EQ(g->top, -5);
  EXPECT_EQ(g->advance, 9);
  EXPECT_EQ(g->data_offset, static_cast<int>(f.payload_at()));
  EXPECT_EQ(*g->bitmap, Bytes(12, 0x40));
}

TEST(Sif2Font, RunLengthDecoding) {
  struct Case {
    const char* name;
    Bytes coded;
    std::size_t needed;
    Bytes expected;
  };
  // A tag byte with its high bit set repeats the next byte (tag & 0x7F) + 1 times; otherwise the
  // next tag + 1 bytes are copied. Output stops at the needed size and is zero-filled if the code
  // runs out. For example, 0x82 0xFF gives three 0xFF, and 0xFF 0x5A gives 128 copies of 0x5A.
  const std::vector<Case> cases = {
      {"repeat then literal", {0x82, 0xFF, 0x01, 0x12, 0x34}, 5, {0xFF, 0xFF, 0xFF, 0x12, 0x34}},
      {"last run overshoots", {0x00, 0x07, 0xFF, 0x09}, 4, {0x07, 0x09, 0x09, 0x09}},
      {"literal overshoots", {0x05, 1, 2, 3, 4, 5, 6}, 3, {1, 2, 3}},
      {"repeat tag without its byte", {0x00, 0x07, 0x83}, 3, {0x07, 0, 0}},
      {"literal cut by the data end", {0x04, 1, 2}, 4, {1, 2, 0, 0}},
      {"empty input", {}, 2, {0, 0}},
      {"longest repeat", {0xFF, 0x5A}, 130, [] {
         Bytes b(128, 0x5A);
         b.resize(130, 0);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sif2_rle_decode(c.coded, 0, c.needed), c.expected);
    // The same bytes as a glyph's bitmap (8 bpp, one row), with the font ending where the code does.
    Sif2Font font(single_glyph_font(8, static_cast<int>(c.needed), 1, c.coded, true));
    const Sif2Glyph* g = font.get_glyph('A');
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(*g->bitmap, c.expected);
  }
}

TEST(Sif2Font, BitmapBytesMissingAtTheEndReadAsZero) {
  // Plain rows cut short by the end of the data.
  Sif2Font cut(single_glyph_font(8, 4, 2, {9, 8, 7}));
  // A 4x2 glyph at 8 bpp needs 8 bytes, but only 3 exist after the table.
  EXPECT_EQ(*cut.get_glyph('A')->bitmap, (Bytes{9, 8, 7, 0, 0, 0, 0, 0}));

  // Offsets past the end of the data, plain and run-length coded.
  for (bool rle : {false, true}) {
    FontBytes f;
    f.ranges = {{'A', 'A'}};
    // Offset 0xFFF0 lies far beyond this 20-byte font, which has no payload. Both coding paths
    // must give four zero pixels rather than fail.
    f.records = {{2, 2, 0, 0, 3, rle, 0xFFF0}};
    Sif2Font font(f.build());
    const Sif2Glyph* g = font.get_glyph('A');
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(*g->bitmap, Bytes(4, 0));
  }
}

TEST(Sif2Font, SpaceHasAdvanceButNoBitmap) {
  FontBytes f;
  f.ranges = {{' ', ' '}};
  // Width and height 0 give no bitmap at all rather than an empty one, while the advance stays
  // usable.
  f.records = {{0, 0, 0, 0, 6, false, 0}, };
  Sif2Font font(f.build());
  const Sif2Glyph* space = font.get_glyph(' ');
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->advance, 6);
  EXPECT_FALSE(space->bitmap.has_value());
  EXPECT_EQ(font.get_glyph('!'), nullptr);

  // Height 0 with a width is still a glyph without pixels.
  f.records = {{5, 0, 0, 0, 4, false, 0}};
  Sif2Font flat(f.build());
  EXPECT_FALSE(flat.get_glyph(' ')->bitmap.has_value());
}

TEST(Sif2Font, RecordsFollowTheRangesInTheOrderGiven) {
  // Printable ASCII and Latin-1: 95 + 96 records, advance = record index.
  FontBytes f;
  // Records are consumed range by range: 0x20..0x7E takes records 0 to 94 and 0xA0..0xFF takes 95
  // to 190. The codes in the gap get nothing.
  f.ranges = {{0x20, 0x7E}, {0xA0, 0xFF}};
  for (int i = 0; i < 95 + 96; ++i) f.records.push_back({0, 0, 0, 0, i, false, 0});
  Sif2Font font(f.build());
  EXPECT_EQ(font.glyphs.size(), 191u);
  EXPECT_EQ(font.get_glyph(0x20)->advance, 0);
  EXPECT_EQ(font.get_glyph(0x7E)->advance, 94);
  EXPECT_EQ(font.get_glyph(0xA0)->advance, 95);
  EXPECT_EQ(font.get_glyph(0xFF)->advance, 190);
  EXPECT_EQ(font.get_glyph(0x7F), nullptr);
  EXPECT_EQ(font.get_glyph(0x9F), nullptr);

  // Ranges out of ascending order, a backwards range (no records) and a code listed twice
  // (its last record wins).
  FontBytes g;
  // 'b'..'c' takes records 1 and 2, the backwards 'Z'..'Y' takes none, and 'a'..'b' takes records
  // 3 and 4. So 'b' ends with advance 4 and three codes remain.
  g.ranges = {{'b', 'c'}, {'Z', 'Y'}, {'a', 'b'}};
  g.records = {{0, 0, 0, 0, 1}, {0, 0, 0, 0, 2}, {0, 0, 0, 0, 3}, {0, 0, 0, 0, 4}};
  Sif2Font mixed(g.build());
  EXPECT_EQ(mixed.glyphs.size(), 3u);
  EXPECT_EQ(mixed.get_glyph('a')->advance, 3);
  EXPECT_EQ(mixed.get_glyph('b')->advance, 4);
  EXPECT_EQ(mixed.get_glyph('c')->advance, 2);
  EXPECT_EQ(mixed.get_glyph('Y'), nullptr);
  EXPECT_EQ(mixed.get_glyph('Z'), nullptr);
}

TEST(Sif2Font, ShortDataOrWrongMagicGivesAnEmptyFontAndLogsWhy) {
  struct Case {
    const char* name;
    Bytes data;
    std::string log;
  };
  // Data that is too short, or has the wrong magic, does not throw: the font stays empty with zero
  // height and depth, and a log line says why. Seven bytes fall short of the header, while the
  // eight-byte binary case reaches the magic check. That check prints the magic with non-printable
  // bytes and the quote escaped.
  const std::vector<Case> cases = {
      {"empty", {}, "SIF2 PARSE ERROR: Data too short (0 bytes)"},
      {"seven bytes", {'S', 'I', 'F', '2', 22, 0, 8}, "SIF2 PARSE ERROR: Data too short (7 bytes)"},
      {"SIF1", {'S', 'I', 'F', '1', 22, 0, 8, 1, 'A', 0, 'A', 0, 1, 1, 0, 0, 1, 0, 0, 0},
       "SIF2 PARSE ERROR: Invalid magic b'SIF1' (hex=53494631)"},
      {"binary magic", {0x00, 0x27, 0xFF, 'F', 22, 0, 8, 0},
       "SIF2 PARSE ERROR: Invalid magic b'\\x00\\'\\xffF' (hex=0027ff46)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Sif2Font font(c.data);
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_TRUE(font.glyphs.empty());
    EXPECT_EQ(font.max_height, 0);
    EXPECT_EQ(font.bpp, 0);
    for (int code : {0, int{'A'}, 0x20, 0xFFFF}) EXPECT_EQ(font.get_glyph(code), nullptr);
  }

  LogCapture logs;
  Sif2Font ok(single_glyph_font(8, 1, 1, {1}));
  // A good font logs success along with the size of the data it holds.
  EXPECT_TRUE(logs.contains(fmt::format("SIF2 PARSE SUCCESS: Magic b'SIF2', size={}", ok.data.size())));
}

TEST(Sif2Font, RangesOrGlyphTableCutShortThrow) {
  FontBytes f;
  f.ranges = {{0x20, 0x21}, {0x41, 0x43}};
  for (int i = 0; i < 5; ++i) f.records.push_back({1, 1, 0, 0, 1, false, 0});
  const Bytes whole = f.build();
  EXPECT_NO_THROW(Sif2Font{whole});
  // Every cut from inside the range list to the last record's final byte.
  for (std::size_t len = 9; len < whole.size(); ++len) {
    SCOPED_TRACE(len);
    EXPECT_THROW(Sif2Font(ByteView(whole.data(), len)), Sif2FormatError);
  }

  // A header claiming 255 full ranges (millions of records) with no table behind it.
  Bytes hostile = {'S', 'I', 'F', '2', 22, 0, 8, 255};
  for (int r = 0; r < 255; ++r) hostile.insert(hostile.end(), {0x00, 0x00, 0xFF, 0xFF});
  EXPECT_THROW(Sif2Font{hostile}, Sif2FormatError);
}

TEST(Sif2Font, UnsupportedBitDepthKeepsMetricsWithoutBitmaps) {
  // These depths keep the record's metrics but leave the bitmap empty.
  for (int bpp : {0, 3, 5, 16, 255}) {
    SCOPED_TRACE(bpp);
    Sif2Font font(single_glyph_font(bpp, 4, 4, Bytes(64, 0xAA)));
    const Sif2Glyph* g = font.get_glyph('A');
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->advance, 5);
    EXPECT_FALSE(g->bitmap.has_value());
  }
}

TEST(Sif2Font, SurvivesArbitraryBytes) {
  // Mutated and truncated copies of a valid font, and plain noise: each either parses or
  // throws the format error, and every glyph it holds decodes to w*h pixels.
  FontBytes f;
  f.bpp = 2;
  f.ranges = {{0x30, 0x39}};
  // Odd records are run-length coded, so mutations hit both decoding paths.
  for (int i = 0; i < 10; ++i) f.records.push_back({7, 9, -1, 3, 8, i % 2 == 1, 0});
  // All ten records share one offset, so they all read the same 40 payload bytes.
  for (auto& r : f.records) r.data_offset = static_cast<int>(f.payload_at());
  Bytes payload(40);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 37);
  const Bytes base = f.build(payload);

  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    Bytes data;
    // Every third round is noise under 200 bytes. About half of these get the SIF2 magic, so they
    // go on to the range and record parsing.
    if (round % 3 == 0) {
      data.resize(rng() % 200);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      if (data.size() >= 4 && rng() % 2) std::copy_n("SIF2", 4, data.begin());
    } else {
      data = base;
      // Mutations skip the 8-byte header and change one to six bytes of the ranges, records or
      // payload.
      for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k)
        data[8 + rng() % (data.size() - 8)] = static_cast<std::uint8_t>(rng());
      // The last round of each three also cuts the data to a random shorter length, possibly zero.
      if (round % 3 == 2) data.resize(rng() % data.size());
    }
    try {
      Sif2Font font(data);
      for (const auto& [code, glyph] : font.glyphs) {
        const Sif2Glyph* g = font.get_glyph(code);
        // get_glyph must return the address of the entry held in glyphs, not a copy.
        ASSERT_EQ(g, &glyph);
        if (g->bitmap) {
          ASSERT_EQ(g->bitmap->size(), static_cast<std::size_t>(g->w * g->h));
        }
      }
    } catch (const Sif2FormatError&) {
    }
  }
}

TEST(Sif2Font, DecodesOnceWhenManyThreadsAskAtOnce) {
  FontBytes f;
  f.bpp = 4;
  f.ranges = {{0x41, 0x5A}};
  for (int i = 0; i < 26; ++i) f.records.push_back({16, 16, 0, 0, 17, false, 0});
  for (auto& r : f.records) r.data_offset = static_cast<int>(f.payload_at());
  // A 16x16 glyph at 4 bpp takes 128 bytes, and all 26 records point at the same payload.
  Sif2Font font(f.build(Bytes(128, 0x5A)));

  // Four threads fetch all 26 bitmaps at once. Matching addresses across threads show each bitmap
  // was decoded a single time and then shared.
  std::vector<std::vector<const Bytes*>> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      for (int code = 0x41; code <= 0x5A; ++code) seen[t].push_back(&*font.get_glyph(code)->bitmap);
    });
  for (auto& th : threads) th.join();
  for (std::size_t t = 1; t < seen.size(); ++t) EXPECT_EQ(seen[t], seen[0]);
  for (const Bytes* bitmap : seen[0]) {
    ASSERT_EQ(bitmap->size(), 256u);
    EXPECT_EQ((*bitmap)[0], 170);  // 0xA at 4 bpp
    EXPECT_EQ((*bitmap)[1], 85);   // 0x5
  }
}
