#pragma once
// SIF2 text set into RGBA images. One placement rule for every consumer: the desktop frame
// (draw_sif2_text) and the browser's text images (render_sif2_text_image) put each glyph at the
// same spot, so a text looks the same in both.
//
// A text's (x, y) is its top-left reference, not a baseline. Alignment bits 0-1: 0 left,
// 1 centred, 2 right (3 acts as left); bit 2 centres the text vertically on y.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/image.h"
#include "codecs/packed_image.h"
#include "codecs/sif2_font.h"

namespace neskws {

inline constexpr int TEXT_ALIGN_H_MASK = 3;
inline constexpr int TEXT_ALIGN_H_CENTER = 1;
inline constexpr int TEXT_ALIGN_H_RIGHT = 2;
inline constexpr int TEXT_ALIGN_V_CENTER = 4;

// Code points of UTF-8 text; every byte that starts no valid sequence becomes U+FFFD.
std::u32string utf8_code_points(std::string_view text);

struct PlacedGlyph {
  const Sif2Glyph* glyph = nullptr;
  double x = 0.0, y = 0.0;  // unrounded top-left of the bitmap box
  int w = 0, h = 0;         // scaled box size; 0 x 0 for a glyph without a bitmap
  bool has_bitmap() const { return w > 0; }
};

struct TextLayout {
  std::vector<PlacedGlyph> glyphs;  // every kept glyph, in text order
  int total_advance = 0;            // unscaled
  double start_x = 0.0, start_y = 0.0;
  // Union of the bitmap boxes; absent when no kept glyph has a bitmap.
  bool has_bounds = false;
  double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
};

// Places the glyphs of `text` with the pen starting at the aligned start of an anchor at (0, 0).
// Characters without a glyph are left out: they neither draw nor advance. A scale <= 0 counts as 1.
TextLayout layout_sif2_text(const Sif2Font& font, std::string_view text, double scale, int align);

// Coverage of a placed glyph at its box size: the bitmap itself at scale 1, else Lanczos-resampled.
A8Image placed_glyph_mask(const PlacedGlyph& placed, double scale);

// Moves every channel of each covered pixel, alpha included, from its value towards `color` by
// coverage / 255. The mask's top-left goes to (x, y); parts outside `dst` are skipped.
void blend_coverage(RgbaImage& dst, const std::uint8_t* mask, int mask_w, int mask_h, int x, int y, Rgba8 color);
inline void blend_coverage(RgbaImage& dst, const A8Image& mask, int x, int y, Rgba8 color) {
  blend_coverage(dst, mask.px.data(), mask.w, mask.h, x, y, color);
}

Rgba8 rgba_from_argb(std::uint32_t argb);

// A text as a transparent image and where its top-left goes relative to the text's anchor.
struct TextImage {
  RgbaImage image;
  double dx = 0.0, dy = 0.0;
};

// Nothing when no kept glyph has a bitmap, or when the image would pass 4096 x 4096 pixels.
std::optional<TextImage> render_sif2_text_image(const Sif2Font& font, std::string_view text, double scale, int align,
                                                std::uint32_t argb);

// The same image encoded as PNG (fast settings), rendered in a canvas kept per thread so that
// a stream of text requests does not allocate and release an image each time.
struct TextPngImage {
  Bytes png;
  double dx = 0.0, dy = 0.0;
};
std::optional<TextPngImage> render_sif2_text_png_image(const Sif2Font& font, std::string_view text, double scale,
                                                       int align, std::uint32_t argb);

// Sets text into a frame at (x, y) frame pixels; `scale` includes the frame's own scale. Not clipped.
void draw_sif2_text(RgbaImage& frame, std::string_view text, const Sif2Font& font, double x, double y, double scale,
                    int align, Rgba8 color);

}  // namespace neskws
