#pragma once
// A PNG chunk walker: lists the chunks of a PNG file without decoding any of them.
// Used to find private chunks (such as the packed-image markers) that image decoders skip.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace neskws {

inline constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool has_png_signature(ByteView data);

struct PngChunk {
  std::string type;         // four ASCII letters, e.g. "IHDR"
  std::size_t offset = 0;   // file offset of the chunk's length field
  ByteView data;            // the chunk's contents, a view into the walked buffer
  bool crc_ok = false;      // the stored CRC matches type and data
};

struct PngChunkList {
  std::vector<PngChunk> chunks;  // in file order, IEND included when present
  bool complete = false;         // the walk reached IEND
};

// Walks the chunks after the signature, in file order, and stops at IEND, at a chunk that does
// not fit in the data, at a length above 2^31 - 1 or at a type that is not four letters. Bytes
// after IEND (such as an upload CRC) are ignored. Data without the signature gives no chunks.
// The chunks' data views point into `data`, which must outlive the result.
PngChunkList list_png_chunks(ByteView data);

// A private chunk type has a lower-case second letter.
bool is_private_chunk_type(std::string_view type);

}  // namespace neskws
