// GET /api/cache/preview/{kind}/{slot}: a PNG of a stored cache file for the dashboard's cache
// panel, kept in cache/inspected/ and redrawn only when the cache file is newer.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "render/asset_inspector.h"
#include "render/font_table.h"
#include "server/app_state.h"
#include "server/router.h"
#include "server/texture_service.h"

namespace neskws {

namespace {

namespace fs = std::filesystem;

const fs::path kCacheDir = "cache";

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The preview handlers catch this and turn it into a 500 response.
  if (!in) throw std::runtime_error(fmt::format("cannot open {}", path.string()));
  // The extra parentheses stop this from being parsed as a function declaration.
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string trimmed_lower(std::string_view text) {
  // The cast to unsigned char keeps isspace and tolower defined for bytes above 127.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The preview is current when it exists and is not older than its source.
bool preview_is_current(const fs::path& preview, const fs::path& source) {
  // The error codes keep a missing file from throwing; a missing preview or source counts as not
  // current, which forces a redraw.
  std::error_code ec1, ec2;
  const auto preview_time = fs::last_write_time(preview, ec1);
  const auto source_time = fs::last_write_time(source, ec2);
  // Equal times count as current.
  return !ec1 && !ec2 && preview_time >= source_time;
}

HttpResponse png_file(const fs::path& path) {
  return bytes_response(200, share_bytes(read_file(path)), "image/png");
}

HttpResponse image_preview(int slot) {
  const fs::path source = kCacheDir / fmt::format("image_{}.bin", slot);
  const fs::path preview = kCacheDir / "inspected" / fmt::format("image_{}.png", slot);
  std::error_code ec;
  // This is checked first so that a missing slot gives 404 rather than a decoder failure reported
  // as 500.
  if (!fs::is_regular_file(source, ec)) return text_response(404, "missing image cache slot");
  try {
    if (preview_is_current(preview, source)) return png_file(preview);
    std::string error;
    // The decoder's error text becomes the 500 message.
    auto image = decode_cached_image_file(read_file(source), &error);
    if (!image) throw std::runtime_error(error);
    const Bytes png = encode_png(*image);
    if (png.empty()) throw std::runtime_error("PNG encoding failed");
    // The new PNG is stored for later requests and also returned straight from memory, without
    // reading the file back.
    write_file_atomically(preview, png);
    return bytes_response(200, png, "image/png");
  } catch (const std::exception& e) {
    return text_response(500, fmt::format("decode failed: {}", e.what()));
  }
}

HttpResponse font_preview(int slot) {
  const fs::path source = kCacheDir / fmt::format("font_{}.bin", slot);
  const fs::path preview = kCacheDir / "inspected" / fmt::format("font_{}_table.png", slot);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return text_response(404, "missing font cache slot");
  try {
    if (preview_is_current(preview, source)) return png_file(preview);
    const Sif2Font font(read_file(source));
    // The table is rendered to the preview path, and the response then reads it back from disk.
    auto table = render_font_table(font, preview);
    if (!table) throw std::runtime_error("the font has no glyph in 0x20-0x7E");
    return png_file(preview);
  } catch (const std::exception& e) {
    return text_response(500, fmt::format("render failed: {}", e.what()));
  }
}

HttpResponse cache_preview(const HttpRequest& request) {
  // Kind is matched ignoring case and surrounding whitespace, so " Image " selects the image
  // preview.
  const std::string kind = trimmed_lower(request.arg_string("kind"));
  if (kind != "image" && kind != "font") return text_response(400, "invalid kind");
  const long long slot = request.arg_int("slot");
  // The 0..255 range also bounds the file names built from the slot.
  if (slot < 0 || slot > 255) return text_response(400, "invalid slot");
  std::error_code ec;
  // Errors are ignored here; a folder that cannot be created shows up later when the preview is
  // written or read.
  fs::create_directories(kCacheDir / "inspected", ec);
  return kind == "image" ? image_preview(static_cast<int>(slot)) : font_preview(static_cast<int>(slot));
}

}  // namespace

// The state goes unused: the route reads only files under cache/.
void register_cache_preview_route(Router& router, AppState&) {
  router.get("/api/cache/preview/{kind}/{slot}",
             {in_path("kind", ParamType::String), in_path("slot", ParamType::Int)},
             [](const HttpRequest& request) { return cache_preview(request); });
}

}  // namespace neskws
