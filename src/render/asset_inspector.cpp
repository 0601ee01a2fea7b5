/*
 * Turns the cached assets of one folder into PNG pictures for inspection. inspect_dir lists the
 * folder, sorts the entries and sends each image_*.bin file to inspect_image and each font_*.bin
 * file to inspect_font, skipping every other name. inspect_image picks a decoder by the leading
 * bytes in decode_cached_image_file, re-encodes the result as PNG and writes it with
 * write_file_atomically. inspect_font parses a Sif2Font and hands it to render_font_table. Each
 * file's exceptions are caught and printed there, so one bad file does not end the walk.
 */
#include "render/asset_inspector.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "codecs/packed_image.h"
#include "codecs/png_chunks.h"

namespace neskws {

namespace {

// Reads the whole file at once; an open or read failure becomes a runtime_error that the callers
// turn into a printed report.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot open {}", path.string()));
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(fmt::format("cannot read {}", path.string()));
  return data;
}

// The length test stops prefix and suffix from sharing characters, so every match is at least
// prefix plus suffix long, which stem_without_bin relies on.
bool has_affixes(const std::string& name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// Drops the last four characters, the ".bin" that has_affixes has already confirmed; e.g.
// "font_3.bin" gives "font_3".
std::string stem_without_bin(const std::string& name) { return name.substr(0, name.size() - 4); }

void inspect_image(const std::filesystem::path& file, const std::filesystem::path& out_dir) {
  const std::string name = file.filename().string();
  std::cout << "Processing image: " << name << std::endl;
  try {
    const Bytes data = read_file(file);
    std::string error;
    auto image = decode_cached_image_file(data, &error);
    if (!image) throw std::runtime_error(error);
    const Bytes png = encode_png(*image);
    if (png.empty()) throw std::runtime_error("PNG encoding failed");
    const auto out = out_dir / (stem_without_bin(name) + ".png");
    write_file_atomically(out, png);
    std::cout << "  -> Saved to " << out.string() << std::endl;
  } catch (const std::exception& e) {
    std::cout << "  -> Error decoding image " << name << ": " << e.what() << std::endl;
  }
}

void inspect_font(const std::filesystem::path& file, const std::filesystem::path& out_dir,
                  const FontTableOptions& options) {
  const std::string name = file.filename().string();
  std::cout << "Processing font: " << name << std::endl;
  try {
    const Sif2Font font(read_file(file));
    render_font_table(font, out_dir / (stem_without_bin(name) + "_table.png"), options);
  } catch (const std::exception& e) {
    std::cout << "  -> Error decoding font " << name << ": " << e.what() << std::endl;
  }
}

}  // namespace

std::optional<RgbaImage> decode_cached_image_file(ByteView data, std::string* error) {
  // Tested before the PNG and JPEG signatures, and only compared when the data is at least as long
  // as the whole magic.
  const bool raw_packed = data.size() >= KYX_RAW_MAGIC.size() &&
                          std::equal(KYX_RAW_MAGIC.begin(), KYX_RAW_MAGIC.end(), data.begin());
  if (raw_packed) return decode_image_any(data, error);
  if (has_png_signature(data)) return decode_png_rgba(data, error);
  // The two bytes that open every JPEG stream.
  if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8) return decode_jpeg_rgba(data, error);
  if (error) *error = "not a PNG or JPEG image";
  return std::nullopt;
}

void inspect_dir(const std::filesystem::path& directory, const FontTableOptions& options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    std::cout << "Error: Directory " << directory.string() << " does not exist." << std::endl;
    return;
  }
  std::cout << "Inspecting cache directory: " << directory.string() << std::endl;
  const fs::path out_dir = directory / "inspected";
  // Its error is ignored; if the folder cannot be made, each write fails later and is reported for
  // that file.
  fs::create_directories(out_dir, ec);

  // The listing order of a folder is whatever the file system gives; sort it so runs compare.
  std::vector<fs::path> files;
  // With the error_code overloads nothing throws here; an error at any step ends the listing with
  // the entries gathered so far.
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    if (has_affixes(name, "image_", ".bin"))
      inspect_image(file, out_dir);
    else if (has_affixes(name, "font_", ".bin"))
      inspect_font(file, out_dir, options);
  }
}

}  // namespace neskws
