#pragma once
// Text images for the dashboard: SIF2 text rendered into a transparent PNG with its placement.
#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/sif2_font.h"
#include "common/bytes.h"

namespace neskws {

class Scene;

// Part of every text ETag; raise it when the rasteriser's output changes.
inline constexpr std::string_view TEXT_RASTER_VER = "3";

struct TextPng {
  Bytes png;  // empty: nothing to draw
  double dx = 0.0, dy = 0.0;
};

// The font bytes of a slot: fonts_active, else textures_active; null when neither has bytes.
SharedBytes _font_bytes_for_slot(Scene& scene, long long font_slot);
// _short_digest of those bytes, or "none".
std::string _font_digest_for_slot(Scene& scene, long long font_slot);

TextPng _render_sif2_text_png(const Sif2Font& font, std::string_view text, double scale, int align, std::uint32_t argb);
// The same from font bytes; an unparsable font gives an empty result. Parsed fonts are kept per
// buffer, so repeated texts in one font parse it once and decode each glyph once.
TextPng _render_sif2_text_png_from_bytes(const SharedBytes& font_bytes, std::string_view text, double scale, int align,
                                         std::uint32_t argb);

// The quoted ETag of a text image.
std::string text_image_etag(long long font_slot, std::string_view font_digest, long long scale_milli, long long align,
                            std::uint32_t argb, std::string_view text);

// An offset header value: decimal with at least one decimal ("-12.5", "0.0").
std::string format_text_offset(double value);

}  // namespace neskws
