#pragma once
// The images the dashboard fetches: textures at /texture/{slot}/{digest}, rendered text at
// /text/{font_slot} and cached-asset previews at /api/cache/preview/{kind}/{slot}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace neskws {

class AppState;
class Router;
class Scene;

// Registers all three image routes.
void register_image_service_routes(Router& router, AppState& state);
void register_texture_route(Router& router, AppState& state);
void register_text_route(Router& router, AppState& state);
void register_cache_preview_route(Router& router, AppState& state);

// A PNG of one fully transparent pixel: what a dynamic slot without an image shows.
ByteView transparent_pixel_png();

// _short_digest of shared immutable bytes, remembered per buffer so a texture or font served
// many times is hashed once.
std::string _shared_digest(const SharedBytes& data);

struct TextureBytes {
  SharedBytes body;  // null or empty: nothing to show
  std::string media_type;
  bool empty() const { return !body || body->empty(); }
};

// The browser image of a texture slot (memoised per slot and URL digest for static slots): a
// packed image converted to PNG, a video slot's newest decoded frame, or the slot's bytes without
// their upload CRC. Takes the scene lock only to copy what it needs.
TextureBytes _texture_bytes_cached(Scene& scene, int slot, const std::string& digest);

// The texture memo's size limit.
inline constexpr std::size_t TEXTURE_MEMO_ENTRIES = 256;
// Video frames are decoded at most once per slot in this many milliseconds, from this many
// trailing stream bytes.
inline constexpr double VIDEO_HTTP_DECODE_INTERVAL_MS = 140.0;
inline constexpr std::size_t VIDEO_HTTP_DECODE_TAIL = 550000;

}  // namespace neskws
