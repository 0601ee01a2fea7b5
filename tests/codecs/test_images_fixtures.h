#pragma once
// Builders of small PNG and JPEG files for the image codec tests: any colour type and bit depth,
// extra chunks spliced in, and JPEGs in every colour space the decoder handles.
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "common/bytes.h"

namespace neskws::test {

struct PngSpec {
  PngSpec(int width, int height, int color, int depth, Bytes raw_rows, std::vector<png_color> plte = {},
          Bytes alphas = {}, bool adam7 = false)
      : w(width), h(height), color_type(color), bit_depth(depth), rows(std::move(raw_rows)),
        palette(std::move(plte)), trns(std::move(alphas)), interlaced(adam7) {}

  int w;
  int h;
  int color_type;
  int bit_depth;
  Bytes rows;  // the rows exactly as PNG stores them: packed low depths, 16-bit big-endian
  std::vector<png_color> palette;
  Bytes trns;  // palette alphas
  bool interlaced;
};

inline void append_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Written without error recovery: the specs in the tests are valid.
inline Bytes write_png(const PngSpec& spec) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, png_uint_32(spec.w), png_uint_32(spec.h), spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), int(spec.palette.size()));
  if (!spec.trns.empty()) png_set_tRNS(png, info, spec.trns.data(), int(spec.trns.size()), nullptr);
  png_write_info(png, info);
  const std::size_t row_bytes = spec.rows.size() / std::size_t(spec.h);
  std::vector<png_bytep> rows;
  for (int y = 0; y < spec.h; ++y) rows.push_back(const_cast<png_bytep>(spec.rows.data() + std::size_t(y) * row_bytes));
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline Bytes png_chunk(std::string_view type, ByteView data) {
  Bytes out;
  append_be32(out, std::uint32_t(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, data.data(), uInt(data.size()));
  append_be32(out, std::uint32_t(crc));
  return out;
}

// Splices a chunk right after IHDR (signature 8 bytes + IHDR 25 bytes), or right before IEND.
inline Bytes with_chunk_after_ihdr(Bytes png, const Bytes& chunk) {
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}
inline Bytes with_chunk_before_iend(Bytes png, const Bytes& chunk) {
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  return png;
}

// Written without error recovery, like write_png. `px` holds `components` bytes per pixel in
// `in_space`; CMYK is given in the inverted form Adobe files use.
inline Bytes write_jpeg(int w, int h, int components, J_COLOR_SPACE in_space, const Bytes& px, bool progressive = false,
                        int quality = 95) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(w);
  cinfo.image_height = JDIMENSION(h);
  cinfo.input_components = components;
  cinfo.in_color_space = in_space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + std::size_t(cinfo.next_scanline) * std::size_t(w * components));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace neskws::test
