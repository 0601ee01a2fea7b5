// Static files for the dashboard: icons, logos, the background video and the new-design folder.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "common/paths.h"
#include "server/app_state.h"
#include "server/control_routes.h"
#include "server/router.h"

namespace neskws {
namespace {

namespace fs = std::filesystem;

// Resolved through data_file on every call, never cached.
fs::path assets_dir() { return data_file("web/assets"); }

std::optional<Bytes> read_file_bytes(const fs::path& path) {
  std::error_code ec;
  // A missing path, a folder or any stat error gives nullopt instead of throwing, and serve_file
  // turns that into a 404.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a stream error counts as a failure; an empty file gives an empty buffer and a 200 with an
  // empty body.
  if (in.bad()) return std::nullopt;
  return data;
}

HttpResponse serve_file(const fs::path& path, std::string_view media_type) {
  auto data = read_file_bytes(path);
  if (!data) return not_found();
  return bytes_response(200, std::move(*data), media_type);
}

}  // namespace

std::string media_type_for(const fs::path& file) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".js", "text/javascript"},      {".mjs", "text/javascript"},  {".css", "text/css"},
      {".html", "text/html"},          {".htm", "text/html"},        {".json", "application/json"},
      {".map", "application/json"},    {".svg", "image/svg+xml"},    {".png", "image/png"},
      {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},         {".ico", "image/x-icon"},     {".mp4", "video/mp4"},
      {".webm", "video/webm"},         {".woff", "font/woff"},       {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},            {".otf", "font/otf"},         {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  std::string ext = file.extension().string();
  // The extension is lowercased first, so "Logo.PNG" and "logo.png" both give image/png. A name
  // with no extension gives "" and falls back to application/octet-stream.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::optional<fs::path> resolve_inside_folder(const fs::path& folder, std::string_view relative) {
  // An embedded NUL byte is refused before it reaches any file system call.
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // canonical needs the path to exist, so a missing folder, and below a missing file, ends as
  // nullopt.
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // Links are followed before the check, so a link pointing out of the folder is refused too.
  const fs::path target = fs::canonical(base / fs::path(std::string(relative)), ec);
  if (ec) return std::nullopt;
  // The paths are compared component by component. With base ".../new-design", the relative path
  // "../secret.txt" canonicalizes to ".../assets/secret.txt", and the comparison stops at
  // "secret.txt" versus "new-design". An absolute relative path replaces base in the "/" join and
  // fails the same check.
  auto [base_end, target_it] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (base_end != base.end() || target_it == target.end()) return std::nullopt;  // outside, or the folder itself
  // A subfolder inside base passes the prefix test but is refused here.
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

void register_asset_routes(Router& router, AppState&) {
  // These routes always answer as image/png, whatever the file holds; both favicon routes serve
  // the same file.
  const std::pair<const char*, const char*> images[] = {{"/asset/topbar_icon", "topbar_icon.png"},
                                                        {"/asset/header_logo", "header_logo.png"},
                                                        {"/asset/footer_logo", "footer_logo.png"},
                                                        {"/favicon.ico", "favicon.png"},
                                                        {"/favicon.png", "favicon.png"}};
  for (const auto& [route, file] : images) {
    // The file name is copied into each lambda because images lives only during registration.
    router.get(route, [name = std::string(file)](const HttpRequest&) {
      return serve_file(assets_dir() / name, "image/png");
    });
  }
  router.get("/asset/bg_video", [](const HttpRequest&) {
    return serve_file(assets_dir() / "city_walk_video_generation.mp4", "video/mp4");
  });
  router.get("/asset/new-design/{asset_path:path}", [](const HttpRequest& r) {
    const std::string* relative = r.path_param("asset_path");
    if (!relative) return not_found();
    // An empty rest path resolves to the folder itself and is refused, giving a 404.
    const auto file = resolve_inside_folder(assets_dir() / "new-design", *relative);
    if (!file) return not_found();
    return serve_file(*file, media_type_for(*file));
  });
}

}  // namespace neskws
