/*
 * Draws a SIF2 font's printable glyphs into a PNG grid and supplies the file helpers the inspector
 * shares. render_font_table gathers codes 0x20..0x7E, sizes one cell from the widest and tallest
 * of them and fills the canvas with the background. For each code it then draws the glyph centred
 * in its area, a box around it and a band below with the code in hex. Labels come from LabelFont,
 * which owns one FreeType library and face, when a configured TrueType file loads; otherwise
 * builtin_label scales up the 5 x 7 digit table.
 */
#include "render/font_table.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "render/text_raster.h"
#include "render/text_raster_resample.h"

namespace neskws {

namespace {

constexpr Rgba8 kBackground{50, 50, 50, 255};
constexpr Rgba8 kGlyphColor{255, 255, 255, 255};
constexpr Rgba8 kGlyphBox{100, 100, 100, 255};
constexpr Rgba8 kBandFill{40, 40, 40, 255};
constexpr Rgba8 kBandOutline{80, 80, 80, 255};
constexpr Rgba8 kLabelColor{220, 220, 220, 255};

// Label widths: 22 x 1.4 with a TrueType font (widened to "FF"), 22 x 1.6 with the built-in one.
constexpr int kLabelWidth = FONT_TABLE_LABEL_SIZE * 14 / 10;
// With the label size of 22 and integer division these come to 30 and 35 pixels.
constexpr int kLabelWidthBuiltin = FONT_TABLE_LABEL_SIZE * 16 / 10;

// --- Built-in label font: 5 x 7 hexadecimal digits, one byte per row, bit 4 leftmost. ---
constexpr int kBuiltinW = 5, kBuiltinH = 7, kBuiltinAdvance = 6;
// Indexed by hex_index, so the order must stay 0-9 then A-F.
constexpr std::array<std::array<std::uint8_t, kBuiltinH>, 16> kHexGlyphs{{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // C
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C},  // D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},  // F
}};

// Only digits and upper-case A-F map; anything else, lower case included, gives -1 and is left
// blank by draw_builtin_text.
int hex_index(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pixels outside the image are skipped, and every character, drawn or not, moves the pen by six
// pixels: five glyph columns plus one gap.
void draw_builtin_text(A8Image& img, int x, int y, std::string_view text) {
  for (char c : text) {
    const int idx = hex_index(c);
    if (idx >= 0) {
      for (int row = 0; row < kBuiltinH; ++row)
        for (int col = 0; col < kBuiltinW; ++col) {
          const int px = x + col, py = y + row;
          if (px < 0 || py < 0 || px >= img.w || py >= img.h) continue;
          if (kHexGlyphs[idx][row] & (0x10 >> col)) *img.pixel(px, py) = 255;
        }
    }
    x += kBuiltinAdvance;
  }
}

// The built-in label: drawn small, cut to its ink and scaled up to the label size.
std::optional<A8Image> builtin_label(std::string_view text) {
  A8Image canvas = A8Image::blank(64, 32);
  draw_builtin_text(canvas, 0, 0, text);
  // Starts from an empty box (x1 = -1) that each lit pixel widens; it stays empty when nothing was
  // drawn, and then no label is returned.
  int x0 = canvas.w, y0 = canvas.h, x1 = -1, y1 = -1;
  for (int y = 0; y < canvas.h; ++y)
    for (int x = 0; x < canvas.w; ++x)
      if (*canvas.pixel(x, y)) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  if (x1 < 0) return std::nullopt;
  A8Image ink = A8Image::blank(x1 - x0 + 1, y1 - y0 + 1);
  for (int y = 0; y < ink.h; ++y)
    for (int x = 0; x < ink.w; ++x) *ink.pixel(x, y) = *canvas.pixel(x0 + x, y0 + y);
  const int h = FONT_TABLE_LABEL_SIZE;
  // Keeps the ink's aspect ratio at the fixed height: an ink box of 11 x 7 becomes round(11 * 22 /
  // 7) = 35 wide and 22 high.
  const int w = std::max(1, static_cast<int>(std::nearbyint(static_cast<double>(ink.w) * h / ink.h)));
  return resize_nearest(ink, w, h);
}

// --- TrueType labels ---
struct FtLibrary {
  FT_Library lib = nullptr;
  // A failed initialisation leaves lib null, which LabelFont reads as having no TrueType labels.
  FtLibrary() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~FtLibrary() {
    if (lib) FT_Done_FreeType(lib);
  }
};

// Owns one face and frees it on destruction, so swapping a face between two FtFace objects hands
// over ownership.
struct FtFace {
  FT_Face face = nullptr;
  ~FtFace() {
    if (face) FT_Done_Face(face);
  }
};

// One rendered glyph of a label, with its offset from the pen and the baseline.
struct LabelGlyph {
  A8Image coverage;
  int left = 0, top = 0, advance = 0;
};

class LabelFont {
 public:
  // Tries the names in order and keeps the first that resolves, opens and accepts the label pixel
  // size. A failing candidate is freed by its own destructor as the loop moves on; on success the
  // swap moves the face into face_ and leaves candidate holding null.
  explicit LabelFont(const FontTableOptions& options) {
    if (!lib_.lib) return;
    for (const auto& name : options.label_fonts) {
      const auto path = find_font_file(name);
      if (path.empty()) continue;
      FtFace candidate;
      if (FT_New_Face(lib_.lib, path.c_str(), 0, &candidate.face) != 0) continue;
      if (FT_Set_Pixel_Sizes(candidate.face, 0, FONT_TABLE_LABEL_SIZE) != 0) continue;
      std::swap(face_.face, candidate.face);
      break;
    }
  }
  bool loaded() const { return face_.face != nullptr; }

  // Each byte is loaded as a character code; characters the face cannot load are left out and do
  // not advance. Only 8-bit grey bitmaps with a positive pitch are copied; any other mode keeps a
  // blank coverage of the bitmap's size, so spacing holds. Callers must check loaded() first, as
  // face_ is dereferenced.
  std::vector<LabelGlyph> shape(std::string_view text) const {
    std::vector<LabelGlyph> out;
    for (char c : text) {
      if (FT_Load_Char(face_.face, static_cast<unsigned char>(c), FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot slot = face_.face->glyph;
      const FT_Bitmap& bm = slot->bitmap;
      LabelGlyph g;
      g.coverage = A8Image::blank(static_cast<int>(bm.width), static_cast<int>(bm.rows));
      if (bm.pixel_mode == FT_PIXEL_MODE_GRAY && bm.pitch > 0) {
        for (int y = 0; y < g.coverage.h; ++y)
          std::copy_n(bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch, g.coverage.w, g.coverage.pixel(0, y));
      }
      g.left = slot->bitmap_left;
      g.top = slot->bitmap_top;
      // The advance is 26.6 fixed point; the shift drops the fraction, e.g. 832 becomes 13 pixels.
      g.advance = static_cast<int>(slot->advance.x >> 6);
      out.push_back(std::move(g));
    }
    return out;
  }

  // Width of the ink of a text (from its leftmost to its rightmost drawn column).
  int text_width(std::string_view text) const {
    // lo and hi take their first values from the first glyph with ink, since the pen origin may
    // lie outside the ink. E.g. two glyphs with left 1, width 8 and advance 10: lo = 1, hi = 10 +
    // 1 + 8 = 19, width 18.
    int pen = 0, lo = 0, hi = 0;
    bool any = false;
    for (const auto& g : shape(text)) {
      if (g.coverage.w > 0) {
        lo = any ? std::min(lo, pen + g.left) : pen + g.left;
        hi = any ? std::max(hi, pen + g.left + g.coverage.w) : pen + g.left + g.coverage.w;
        any = true;
      }
      pen += g.advance;
    }
    return any ? hi - lo : 0;
  }

  // Draws with the text's top at y (the font's ascender line), as text is usually placed.
  void draw(RgbaImage& canvas, int x, int y, std::string_view text, Rgba8 color) const {
    // The ascender is 26.6 fixed point; adding 32 before the shift rounds to the nearest pixel,
    // e.g. (1344 + 32) >> 6 = 21.
    const int baseline = y + static_cast<int>((face_.face->size->metrics.ascender + 32) >> 6);
    int pen = x;
    for (const auto& g : shape(text)) {
      blend_coverage(canvas, g.coverage, pen + g.left, baseline - g.top, color);
      pen += g.advance;
    }
  }

 private:
  FtLibrary lib_;
  FtFace face_;
};

// Filled and/or outlined rectangle with both corners included.
void draw_rect(RgbaImage& img, int x0, int y0, int x1, int y1, std::optional<Rgba8> fill, std::optional<Rgba8> outline) {
  // Writes the colour outright, with no blending, and ignores points outside the image.
  auto put = [&](int x, int y, Rgba8 c) {
    if (x < 0 || y < 0 || x >= img.w || y >= img.h) return;
    std::uint8_t* p = img.pixel(x, y);
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  };
  // An inverted rectangle draws nothing; the fill goes first so the outline stays on top of it.
  if (x1 < x0 || y1 < y0) return;
  if (fill)
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) put(x, y, *fill);
  if (outline) {
    for (int x = x0; x <= x1; ++x) {
      put(x, y0, *outline);
      put(x, y1, *outline);
    }
    for (int y = y0; y <= y1; ++y) {
      put(x0, y, *outline);
      put(x1, y, *outline);
    }
  }
}

bool has_bitmap(const Sif2Glyph* g) {
  // A glyph counts only when its bitmap holds at least w * h bytes, the number that is scanned and
  // blended.
  return g && g->w > 0 && g->h > 0 && g->bitmap && g->bitmap->size() >= static_cast<std::size_t>(g->w) * g->h;
}

}  // namespace

std::filesystem::path find_font_file(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (name.empty()) return {};
  const fs::path direct(name);
  // A name with a directory part is used as given and never searched for in the font folders.
  if (direct.has_parent_path()) return fs::is_regular_file(direct, ec) ? direct : fs::path{};
  std::vector<fs::path> dirs{"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype", "/usr/share/fonts",
                             "/usr/local/share/fonts", "/Library/Fonts", "/System/Library/Fonts",
                             "C:/Windows/Fonts"};
  // Folders under HOME are searched last, after the system ones, and only when HOME is set.
  if (const char* home = std::getenv("HOME")) {
    dirs.emplace_back(fs::path(home) / ".local/share/fonts");
    dirs.emplace_back(fs::path(home) / ".fonts");
  }
  for (const auto& dir : dirs) {
    const fs::path candidate = dir / direct;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

void write_file_atomically(const std::filesystem::path& path, const Bytes& data) {
  // The process id and a counter shared by all calls make each temporary name unique, so threads
  // or processes writing the same target never share one temporary file.
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path tmp = path;
  tmp += fmt::format(".tmp{}-{}", ::getpid(), counter++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    // close() flushes, so checking after it also catches a failed write; the partial temporary
    // file is removed before throwing.
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw std::runtime_error(fmt::format("cannot write {}", path.string()));
    }
  }
  std::error_code ec;
  // The rename replaces any file at path in one step; on error the temporary is removed so nothing
  // is left beside the target.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  }
}

std::optional<RgbaImage> render_font_table(const Sif2Font& font, const std::filesystem::path& output_path,
                                           const FontTableOptions& options) {
  if (font.glyphs.empty()) {
    std::cout << "WARN: Font has no glyphs." << std::endl;
    return std::nullopt;
  }
  std::cout << fmt::format("DEBUG: Rendering font table. BPP={}, MaxH={}, Glyphs={}", font.bpp, font.max_height,
                           font.glyphs.size())
            << std::endl;
  std::vector<int> codes;
  for (const auto& [code, glyph] : font.glyphs)
    if (code >= 32 && code <= 126) codes.push_back(code);
  if (codes.empty()) {
    std::cout << "WARN: No glyphs in 0x20-0x7E range." << std::endl;
    return std::nullopt;
  }
  // Ceiling division: 95 codes in 16 columns need 6 rows.
  const int rows = static_cast<int>((codes.size() + FONT_TABLE_COLUMNS - 1) / FONT_TABLE_COLUMNS);

  const LabelFont label_font(options);
  int widest = 1, tallest = 0;
  for (int code : codes) {
    const Sif2Glyph& g = font.glyphs.at(code);
    widest = std::max(widest, g.w);
    tallest = std::max(tallest, g.h);
  }
  // Tall enough for the tallest shown glyph and for the font's stated maximum height, and never
  // zero.
  const int area_h = std::max({1, tallest, font.max_height});
  const int label_w =
      label_font.loaded() ? std::max(kLabelWidth, label_font.text_width("FF")) : std::max(kLabelWidth, kLabelWidthBuiltin);
  const int cell_w = std::max(widest + 2 * FONT_TABLE_PADDING, label_w + 18);
  // For example, with a 16-pixel glyph area a cell is 16 + 12 + 32 = 60 pixels high.
  const int cell_h = area_h + 2 * FONT_TABLE_PADDING + FONT_TABLE_LABEL_BAND;
  // Computed in 64 bits so huge glyph sizes cannot overflow before the check against
  // MAX_DECODE_PIXELS.
  const std::int64_t pixels = std::int64_t{FONT_TABLE_COLUMNS} * cell_w * rows * cell_h;
  if (pixels > MAX_DECODE_PIXELS) throw std::runtime_error("font table would be too large");

  RgbaImage canvas = RgbaImage::blank(FONT_TABLE_COLUMNS * cell_w, rows * cell_h);
  for (std::size_t i = 0; i < canvas.px.size(); i += 4) {
    canvas.px[i] = kBackground.r;
    canvas.px[i + 1] = kBackground.g;
    canvas.px[i + 2] = kBackground.b;
    canvas.px[i + 3] = kBackground.a;
  }

  for (std::size_t i = 0; i < codes.size(); ++i) {
    const int code = codes[i];
    // Cells fill left to right, then top to bottom: the 17th code (i = 16) goes to row 1, column
    // 0.
    const int row = static_cast<int>(i) / FONT_TABLE_COLUMNS, col = static_cast<int>(i) % FONT_TABLE_COLUMNS;
    const int cx = col * cell_w + FONT_TABLE_INSET, cy = row * cell_h + FONT_TABLE_INSET;
    const int band_top = cy + 2 * FONT_TABLE_PADDING + area_h;
    const Sif2Glyph* g = font.get_glyph(code);
    const int gw = g ? g->w : 0, gh = g ? g->h : 0;
    // Smaller glyphs are centred in the area sized for the widest and tallest; max(0, ...) keeps
    // each offset from going negative.
    const int gx = cx + FONT_TABLE_PADDING + std::max(0, (widest - gw) / 2);
    const int gy = cy + FONT_TABLE_PADDING + std::max(0, (area_h - gh) / 2);

    if (has_bitmap(g)) {
      const auto begin = g->bitmap->begin(), end = begin + static_cast<std::ptrdiff_t>(gw) * gh;
      // A glyph whose bitmap has no ink gets a warning and is still blended, so its box shows in
      // the table.
      if (std::all_of(begin, end, [](std::uint8_t v) { return v == 0; }))
        std::cout << fmt::format("WARN: Glyph {:02X} ({}x{}) has EMPTY bitmap (all zeros)!", code, gw, gh) << std::endl;
      blend_coverage(canvas, g->bitmap->data(), gw, gh, gx, gy, kGlyphColor);
    }
    // The box is drawn even for a missing or empty glyph; max(1, ...) gives it at least a
    // one-pixel interior.
    draw_rect(canvas, gx - 2, gy - 2, gx + std::max(1, gw) + 1, gy + std::max(1, gh) + 1, std::nullopt, kGlyphBox);
    draw_rect(canvas, cx - 2, band_top, cx + cell_w - 7, cy + cell_h - 7, kBandFill, kBandOutline);

    const std::string label = fmt::format("{:02X}", code);
    // Centred using the reserved label width rather than the drawn width, 2 pixels below the
    // band's top.
    const int lx = cx + std::max(0, (cell_w - label_w) / 2), ly = band_top + 2;
    if (label_font.loaded()) {
      label_font.draw(canvas, lx, ly, label, kLabelColor);
    } else if (auto mask = builtin_label(label)) {
      blend_coverage(canvas, *mask, lx, ly, kLabelColor);
    }
  }

  const Bytes png = encode_png(canvas);
  if (png.empty()) throw std::runtime_error("PNG encoding failed");
  write_file_atomically(output_path, png);
  std::cout << fmt::format("DEBUG: Saved font table to {}", output_path.string()) << std::endl;
  // Only reached after the file is written; a write failure throws instead.
  return canvas;
}

}  // namespace neskws
