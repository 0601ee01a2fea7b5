#pragma once
// Resampling of one-channel coverage masks (glyph bitmaps, labels).
#include <cstdint>

#include "codecs/image.h"

namespace neskws {

// Lanczos (a = 3) resampling to w x h, separable; when shrinking, the kernel widens with the
// ratio so that thin strokes fade instead of breaking up. Result clamped to 0..255.
A8Image resize_lanczos(const A8Image& src, int w, int h);
// The same from src_w x src_h coverage bytes, row-major.
A8Image resize_lanczos(const std::uint8_t* src, int src_w, int src_h, int w, int h);

// Nearest-neighbour resampling: each output pixel takes the source pixel under its centre.
A8Image resize_nearest(const A8Image& src, int w, int h);

}  // namespace neskws
