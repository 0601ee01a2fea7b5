// The asset cache on disk: uploaded images and fonts survive restarts as files in the cache
// folder. Files are written to a temporary name and renamed into place, so a kill at any
// moment leaves either the old file or the new one, never half of one.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <zlib.h>

#include "model/scene.h"

namespace neskws {
namespace {

namespace fs = std::filesystem;

void write_file_atomically(const fs::path& target, const Bytes& data) {
  const fs::path temp = target.parent_path() / (".tmp-" + target.filename().string());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(fmt::format("cannot write {}", temp.string()));
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) throw std::runtime_error(fmt::format("write to {} failed", temp.string()));
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw std::runtime_error(fmt::format("cannot replace {}", target.string()));
  }
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open file");
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("read failed");
  return data;
}

// The digits between prefix and ".bin"; throws when they are not a decimal number.
int slot_of(const std::string& name, std::size_t prefix_len) {
  const std::string digits = name.substr(prefix_len, name.size() - prefix_len - 4);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
    throw std::invalid_argument(fmt::format("invalid literal for int() with base 10: '{}'", digits));
  return std::stoi(digits);
}

bool has_form(const std::string& name, std::string_view prefix) {
  return name.size() > prefix.size() + 4 && name.rfind(prefix, 0) == 0 &&
         name.compare(name.size() - 4, 4, ".bin") == 0;
}

}  // namespace

void Scene::save_cache(const std::string& directory, std::optional<int> slot, int typ) {
  const fs::path dir(directory);
  fs::create_directories(dir);
  auto write_image = [&](int s, const Bytes& payload) {
    if (s != CACHE_NON_PERSISTENT_SLOT && !payload.empty()) write_file_atomically(dir / fmt::format("image_{}.bin", s), payload);
  };
  auto write_font = [&](int s, const Bytes& body) {
    if (!body.empty()) write_file_atomically(dir / fmt::format("font_{}.bin", s), body);
  };
  if (slot) {
    if (typ == CACHE_TYPE_IMAGE) {
      if (const Bytes* payload = _cache_images.find(*slot)) write_image(*slot, *payload);
    } else if (typ == CACHE_TYPE_FONT) {
      if (const Bytes* body = _cache_fonts.find(*slot)) write_font(*slot, *body);
    }
    return;
  }
  _cache_images.for_each([&](int s, const Bytes& payload) { write_image(s, payload); });
  _cache_fonts.for_each([&](int s, const Bytes& body) { write_font(s, body); });
}

void Scene::load_cache(const std::string& directory) {
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return;
  int images = 0, fonts = 0;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool is_image = has_form(name, "image_"), is_font = has_form(name, "font_");
    if (!is_image && !is_font) continue;
    try {
      const int slot = slot_of(name, is_image ? 6 : 5);
      Bytes data = read_file(it->path());
      if (is_image) {
        const std::uint32_t crc = _extract_crc(data);
        _cache_images.insert_or_assign(slot, std::move(data));
        if (slot != CACHE_NON_PERSISTENT_SLOT) _cache_meta.insert_or_assign({CACHE_TYPE_IMAGE, slot}, crc);
        ++images;
      } else {
        // Font files hold the body without the upload's CRC trailer, so the CRC reported after
        // a restart is the CRC-32 of the body, as for the stock fonts.
        const auto crc = static_cast<std::uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
        _cache_fonts.insert_or_assign(slot, std::move(data));
        _cache_meta.insert_or_assign({CACHE_TYPE_FONT, slot}, crc);
        ++fonts;
      }
    } catch (const std::exception& e) {
      std::printf("ERROR: Failed to load cache file %s: %s\n", name.c_str(), e.what());
      std::fflush(stdout);
    }
  }
  if (images + fonts > 0) {
    std::printf("SCENE: Loaded %d images and %d fonts from %s\n", images, fonts, directory.c_str());
    std::fflush(stdout);
  }
}

}  // namespace neskws
