#include "codecs/png_chunks.h"

#include <algorithm>

#include <zlib.h>

namespace neskws {
namespace {

constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFFu;  // PNG limits lengths to 2^31 - 1

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

bool is_ascii_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool has_png_signature(ByteView data) {
  return data.size() >= PNG_SIGNATURE.size() &&
         std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), data.begin());
}

PngChunkList list_png_chunks(ByteView data) {
  PngChunkList result;
  if (!has_png_signature(data)) return result;
  std::size_t pos = PNG_SIGNATURE.size();
  // Each chunk: 4-byte length, 4-byte type, data, 4-byte CRC over type and data.
  while (data.size() - pos >= 12) {
    const std::uint8_t* head = data.data() + pos;
    const std::uint32_t length = read_be32(head);
    if (length > kMaxChunkLength || length > data.size() - pos - 12) break;
    if (!std::all_of(head + 4, head + 8, is_ascii_letter)) break;

    PngChunk chunk;
    chunk.type.assign(reinterpret_cast<const char*>(head + 4), 4);
    chunk.offset = pos;
    chunk.data = data.subspan(pos + 8, length);
    const std::uint32_t stored_crc = read_be32(head + 8 + length);
    // The CRC covers type and data; zlib's crc32 takes at most uInt bytes per call, which the
    // 2^31 - 1 length limit keeps us under.
    const auto crc = crc32(0L, head + 4, static_cast<uInt>(length + 4));
    chunk.crc_ok = (crc == stored_crc);
    result.chunks.push_back(std::move(chunk));

    pos += std::size_t{12} + length;
    if (result.chunks.back().type == "IEND") {
      result.complete = true;
      break;
    }
  }
  return result;
}

bool is_private_chunk_type(std::string_view type) {
  return type.size() == 4 && type[1] >= 'a' && type[1] <= 'z';
}

}  // namespace neskws
