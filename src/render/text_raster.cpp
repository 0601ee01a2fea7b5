/*
 * Turns SIF2 text into pixels through one shared path. layout_sif2_text decodes the UTF-8, keeps
 * the code points the font has glyphs for, aligns the pen start around an anchor at (0, 0) and
 * places each glyph's scaled box in unrounded coordinates. paint_layout shifts each box by an
 * origin, rounds it and blends its coverage, resampled once per glyph, into a target. The entry
 * points differ only in target and origin: a transparent image sized to the layout plus the
 * anchor, or a caller's frame offset by the text's position.
 */
#include "render/text_raster.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "render/text_raster_resample.h"

namespace neskws {

namespace {

constexpr char32_t kReplacementChar = 0xFFFD;

// Rounds to the nearest integer, ties to even (the default floating-point rounding mode).
// Clamped far outside any image, so absurd scales from the wire cannot overflow.
int round_even(double v) {
  constexpr double kLimit = 1 << 30;
  // Negated comparisons make NaN fail both tests and map to the low limit, so the cast never sees
  // NaN or a value beyond int.
  if (!(v > -kLimit)) return -(1 << 30);
  if (!(v < kLimit)) return 1 << 30;
  return static_cast<int>(std::nearbyint(v));
}

// Text images are asked for by URL; keep one request from allocating without bound.
constexpr std::int64_t kMaxTextImagePixels = std::int64_t{4096} * 4096;

bool glyph_has_bitmap(const Sif2Glyph& g) {
  // placed_glyph_mask and blend_coverage read exactly w * h bytes, so a shorter bitmap is treated
  // as none.
  return g.w > 0 && g.h > 0 && g.bitmap && g.bitmap->size() >= static_cast<std::size_t>(g.w) * std::size_t(g.h);
}

bool is_unit_scale(double scale) { return std::fabs(scale - 1.0) < 1e-6; }

}  // namespace

std::u32string utf8_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int trail = 0;
    char32_t cp = 0;
    // Narrowed for E0 and F0 to reject overlong forms, for ED to reject surrogates and for F4 to
    // stay at or below U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the first trailing byte
    if (b >= 0xC2 && b <= 0xDF) {
      trail = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      trail = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      trail = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Continuation bytes, C0, C1 and F5..FF cannot start a sequence; each becomes one U+FFFD.
      out.push_back(kReplacementChar);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < trail; ++k, ++j) {
      if (j >= text.size()) {
        ok = false;
        break;
      }
      const auto c = static_cast<unsigned char>(text[j]);
      const unsigned min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
      if (c < min || c > max) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) {
      out.push_back(cp);
      i = j;
    } else {
      out.push_back(kReplacementChar);
      // j is the byte that failed or the end of the text; e.g. E2 82 41 gives one U+FFFD for E2 82
      // and then 'A', instead of swallowing the 41.
      i = std::max(i + 1, j);  // resume at the byte that broke the sequence
    }
  }
  return out;
}

TextLayout layout_sif2_text(const Sif2Font& font, std::string_view text, double scale, int align) {
  if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
  TextLayout layout;
  for (char32_t cp : utf8_code_points(text)) {
    const Sif2Glyph* g = font.get_glyph(static_cast<int>(cp));
    if (!g) continue;
    layout.glyphs.push_back(PlacedGlyph{g});
    layout.total_advance += g->advance;
  }
  const int h_align = align & TEXT_ALIGN_H_MASK;
  // Uses the scaled total advance: an advance of 40 at scale 1.5 starts the pen at -30 when
  // centred, at -60 when right-aligned.
  if (h_align == TEXT_ALIGN_H_CENTER) layout.start_x -= layout.total_advance * scale / 2.0;
  if (h_align == TEXT_ALIGN_H_RIGHT) layout.start_x -= layout.total_advance * scale;
  // Centres on the font's maximum height, not the drawn ink, so every text in one font shifts by
  // the same amount.
  if (align & TEXT_ALIGN_V_CENTER) layout.start_y -= font.max_height * scale / 2.0;

  double pen = layout.start_x;
  for (PlacedGlyph& p : layout.glyphs) {
    const Sif2Glyph& g = *p.glyph;
    if (glyph_has_bitmap(g)) {
      // Sizes are rounded separately and kept at least 1, so a tiny scale still gives a one-pixel
      // box and has_bitmap() stays true.
      p.w = std::max(1, round_even(g.w * scale));
      p.h = std::max(1, round_even(g.h * scale));
      p.x = pen + g.left * scale;
      p.y = layout.start_y + g.top * scale;
      if (!layout.has_bounds) {
        layout.min_x = p.x;
        layout.min_y = p.y;
        layout.max_x = p.x + p.w;
        layout.max_y = p.y + p.h;
        layout.has_bounds = true;
      } else {
        layout.min_x = std::min(layout.min_x, p.x);
        layout.min_y = std::min(layout.min_y, p.y);
        layout.max_x = std::max(layout.max_x, p.x + p.w);
        layout.max_y = std::max(layout.max_y, p.y + p.h);
      }
    } else {
      // Glyphs without a bitmap stay out of the bounds but still advance the pen.
      p.x = pen;
      p.y = layout.start_y;
    }
    pen += g.advance * scale;
  }
  return layout;
}

A8Image placed_glyph_mask(const PlacedGlyph& placed, double scale) {
  const Sif2Glyph& g = *placed.glyph;
  // Requires a glyph with a bitmap of w * h bytes, which every placed box with a size has.
  if (is_unit_scale(scale) && placed.w == g.w && placed.h == g.h) {
    A8Image bitmap = A8Image::blank(g.w, g.h);
    std::copy_n(g.bitmap->begin(), bitmap.px.size(), bitmap.px.begin());
    return bitmap;
  }
  return resize_lanczos(g.bitmap->data(), g.w, g.h, placed.w, placed.h);
}

void blend_coverage(RgbaImage& dst, const std::uint8_t* mask, int mask_w, int mask_h, int x, int y, Rgba8 color) {
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  const int x1 = std::min(dst.w, x + mask_w), y1 = std::min(dst.h, y + mask_h);
  if (x0 >= x1 || y0 >= y1) return;
  const int c[4] = {color.r, color.g, color.b, color.a};
  for (int yy = y0; yy < y1; ++yy) {
    // Each mask row starts at the first column still inside dst, x0 - x columns in.
    const std::uint8_t* m = mask + static_cast<std::size_t>(yy - y) * mask_w + (x0 - x);
    std::uint8_t* px = dst.pixel(x0, yy);
    for (int xx = x0; xx < x1; ++xx, ++m, px += 4) {
      const int a = *m;
      if (a == 0) continue;
      if (a == 255) {
        px[0] = static_cast<std::uint8_t>(c[0]);
        px[1] = static_cast<std::uint8_t>(c[1]);
        px[2] = static_cast<std::uint8_t>(c[2]);
        px[3] = static_cast<std::uint8_t>(c[3]);
        continue;
      }
      // Rounded integer blend: a channel at 0 moved towards 255 with coverage 128 becomes (32640 +
      // 127) / 255 = 128.
      for (int k = 0; k < 4; ++k) px[k] = static_cast<std::uint8_t>((px[k] * (255 - a) + c[k] * a + 127) / 255);
    }
  }
}

Rgba8 rgba_from_argb(std::uint32_t argb) {
  // ARGB order: 0x80FF0000 gives r = 0xFF, g = 0, b = 0, a = 0x80; each cast keeps only the low
  // byte of its shift.
  return Rgba8{static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
               static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24)};
}

namespace {

// Draws every placed glyph with a bitmap, its box moved by (-origin_x, -origin_y) before rounding.
void paint_layout(RgbaImage& target, const TextLayout& layout, double scale, double origin_x, double origin_y,
                  Rgba8 color) {
  // A glyph used several times in one text is resampled once (all share one scale).
  std::unordered_map<const Sif2Glyph*, A8Image> resampled;
  for (const PlacedGlyph& p : layout.glyphs) {
    if (!p.has_bitmap()) continue;
    // Rounding after the origin shift puts a glyph on the same pixel in a frame and in a text
    // image placed at its offset.
    const int x = round_even(p.x - origin_x), y = round_even(p.y - origin_y);
    // Glyphs wholly outside the target are not resampled at all.
    if (x >= target.w || y >= target.h || static_cast<std::int64_t>(x) + p.w <= 0 ||
        static_cast<std::int64_t>(y) + p.h <= 0)
      continue;
    // Boxes over the 4096 x 4096 limit are skipped rather than resampled.
    if (static_cast<std::int64_t>(p.w) * p.h > kMaxTextImagePixels) continue;
    const Sif2Glyph& g = *p.glyph;
    if (is_unit_scale(scale) && p.w == g.w && p.h == g.h) {
      blend_coverage(target, g.bitmap->data(), g.w, g.h, x, y, color);  // no copy at scale 1
    } else {
      auto it = resampled.find(&g);
      // Keying by the glyph's address is enough because all glyphs in one call share one scale and
      // so one box size per glyph.
      if (it == resampled.end()) it = resampled.emplace(&g, placed_glyph_mask(p, scale)).first;
      blend_coverage(target, it->second, x, y, color);
    }
  }
}

}  // namespace

namespace {

// Lays out the text and sizes `canvas` to hold it, fully transparent; the offsets, or nothing.
std::optional<std::pair<double, double>> paint_text_image(RgbaImage& canvas, const Sif2Font& font,
                                                          std::string_view text, double scale, int align,
                                                          std::uint32_t argb) {
  if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
  const TextLayout layout = layout_sif2_text(font, text, scale, align);
  if (!layout.has_bounds) return std::nullopt;
  // The image always contains the anchor, so an offset of (0, 0) means "draw at the text's x, y".
  const double left = layout.min_x < 0.0 ? layout.min_x : 0.0;
  const double top = layout.min_y < 0.0 ? layout.min_y : 0.0;
  const double right = layout.max_x > 0.0 ? layout.max_x : 0.0;
  const double bottom = layout.max_y > 0.0 ? layout.max_y : 0.0;
  const int w = std::max(1, round_even(right - left));
  const int h = std::max(1, round_even(bottom - top));
  if (static_cast<std::int64_t>(w) * h > kMaxTextImagePixels) return std::nullopt;
  canvas.w = w;
  canvas.h = h;
  // Cleared to transparent before painting, since a reused canvas may still hold an earlier text.
  canvas.px.assign(static_cast<std::size_t>(w) * h * 4, 0);
  paint_layout(canvas, layout, scale, left, top, rgba_from_argb(argb));
  return std::pair{left, top};
}

}  // namespace

std::optional<TextImage> render_sif2_text_image(const Sif2Font& font, std::string_view text, double scale, int align,
                                                std::uint32_t argb) {
  TextImage out;
  auto offsets = paint_text_image(out.image, font, text, scale, align, argb);
  if (!offsets) return std::nullopt;
  out.dx = offsets->first;
  out.dy = offsets->second;
  return out;
}

std::optional<TextPngImage> render_sif2_text_png_image(const Sif2Font& font, std::string_view text, double scale,
                                                       int align, std::uint32_t argb) {
  // Kept per thread; one larger than a few megapixels is not kept past its request.
  constexpr std::size_t kKeepBytes = std::size_t{4} << 20;
  thread_local RgbaImage canvas;
  auto offsets = paint_text_image(canvas, font, text, scale, align, argb);
  std::optional<TextPngImage> out;
  if (offsets) out = TextPngImage{encode_png(canvas), offsets->first, offsets->second};
  // 4 MiB is about a million RGBA pixels; a canvas grown past that is released once its PNG has
  // been made.
  if (canvas.px.capacity() > kKeepBytes) canvas = RgbaImage{};
  // An empty PNG means encoding failed, and the request yields nothing.
  if (out && out->png.empty()) return std::nullopt;
  return out;
}

void draw_sif2_text(RgbaImage& frame, std::string_view text, const Sif2Font& font, double x, double y, double scale,
                    int align, Rgba8 color) {
  if (text.empty()) return;
  if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
  const TextLayout layout = layout_sif2_text(font, text, scale, align);
  if (!layout.has_bounds) return;
  // The origin (-x, -y) adds the text's position to every unrounded box before it is rounded.
  paint_layout(frame, layout, scale, -x, -y, color);
}

}  // namespace neskws
