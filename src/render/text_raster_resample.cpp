/*
 * Resizes one-channel coverage masks with a separable Lanczos filter, and also offers a
 * nearest-neighbour variant. lanczos_taps precomputes, for each output column or row, the first
 * source index and the normalised weights. cached_taps keeps these per thread, keyed by the input
 * and output sizes. resize_lanczos applies the horizontal taps to every source row, writing into a
 * float buffer of src_h by w. It then adds whole buffer rows with the vertical taps and clamps
 * each sum to a byte.
 */
#include "render/text_raster_resample.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <vector>

namespace neskws {

namespace {

// Half-width of the kernel in source pixels before it is widened; lanczos is zero outside (-3, 3).
constexpr double kLanczosSupport = 3.0;

double sinc(double x) {
  // sin(px)/px is 0/0 at zero, and its limit there is 1.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos(double x) { return (x > -kLanczosSupport && x < kLanczosSupport) ? sinc(x) * sinc(x / kLanczosSupport) : 0.0; }

// For each output position: the first source index and the normalised weights of the sources.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // `stride` per output position
  int stride = 0;
};

Taps lanczos_taps(int in_size, int out_size) {
  // Example: shrinking 30 to 10 gives ratio 3, filter_scale 3, support 9 and stride 19. Enlarging
  // 10 to 30 gives ratio 1/3 but filter_scale 1, so the kernel never gets narrower than the source
  // grid; support is 3 and stride 7.
  const double ratio = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(ratio, 1.0);
  const double support = kLanczosSupport * filter_scale;
  Taps t;
  // Stride bounds the taps per output, so each position's weights fit in its slot; unused slots
  // stay zero.
  t.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.first.resize(out_size);
  t.count.resize(out_size);
  t.weights.assign(static_cast<std::size_t>(out_size) * t.stride, 0.0);
  for (int o = 0; o < out_size; ++o) {
    // Centre of output pixel o in source coordinates: with ratio 3, output 0 sits at 1.5, the
    // middle of source pixels 0..2.
    const double center = (o + 0.5) * ratio;
    // lo and hi round the kernel's reach to pixel indices and clip it to the source, so outputs
    // near an edge get fewer taps.
    const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
    const int hi = std::min(static_cast<int>(center + support + 0.5), in_size);
    const int n = std::min(std::max(hi - lo, 0), t.stride);
    float* w = &t.weights[static_cast<std::size_t>(o) * t.stride];
    std::vector<double> raw(static_cast<std::size_t>(n));
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      // Distance from the centre of source pixel lo+k to the output centre, in kernel units.
      raw[k] = lanczos((lo + k - center + 0.5) / filter_scale);
      sum += raw[k];
    }
    // Normalising makes the weights sum to 1, so a flat area keeps its value; a zero sum gives
    // all-zero weights.
    for (int k = 0; k < n; ++k) w[k] = static_cast<float>(sum != 0.0 ? raw[k] / sum : 0.0);
    t.first[o] = lo;
    t.count[o] = n;
  }
  return t;
}

// Glyphs of one font at one scale share a handful of sizes, and the taps cost far more to
// compute (two sines per tap) than to apply: keep them per thread.
std::shared_ptr<const Taps> cached_taps(int in_size, int out_size) {
  constexpr std::size_t kMaxEntries = 256;
  // Each thread owns its map, so no lock is needed; the shared_ptr keeps a caller's taps alive
  // even after clear().
  thread_local std::map<std::pair<int, int>, std::shared_ptr<const Taps>> cache;
  const std::pair<int, int> key{in_size, out_size};
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Dropping every entry at the cap keeps memory bounded.
  if (cache.size() >= kMaxEntries) cache.clear();
  auto taps = std::make_shared<const Taps>(lanczos_taps(in_size, out_size));
  cache.emplace(key, taps);
  return taps;
}

std::uint8_t clamp_byte(float v) {
  // Negative kernel lobes can push sums below 0 or above 255; this test also sends NaN to 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

A8Image resize_lanczos(const std::uint8_t* src, int src_w, int src_h, int w, int h) {
  // Non-positive sizes give a blank image of the size clamped to zero; otherwise src must hold
  // src_w*src_h bytes.
  if (w <= 0 || h <= 0 || src_w <= 0 || src_h <= 0) return A8Image::blank(std::max(w, 0), std::max(h, 0));
  const auto tx_ptr = cached_taps(src_w, w), ty_ptr = cached_taps(src_h, h);
  const Taps& tx = *tx_ptr;
  const Taps& ty = *ty_ptr;
  // Horizontal pass into floats; the vertical pass adds whole rows (vectorises) and rounds once.
  std::vector<float> mid(static_cast<std::size_t>(src_h) * w);
  for (int y = 0; y < src_h; ++y) {
    const std::uint8_t* row = src + static_cast<std::size_t>(y) * src_w;
    float* out = &mid[static_cast<std::size_t>(y) * w];
    for (int x = 0; x < w; ++x) {
      const float* wt = &tx.weights[static_cast<std::size_t>(x) * tx.stride];
      const std::uint8_t* in = row + tx.first[x];
      float acc = 0.0f;
      for (int k = 0; k < tx.count[x]; ++k) acc += wt[k] * in[k];
      out[x] = acc;
    }
  }
  A8Image dst = A8Image::blank(w, h);
  std::vector<float> acc(static_cast<std::size_t>(w));
  for (int y = 0; y < h; ++y) {
    const float* wt = &ty.weights[static_cast<std::size_t>(y) * ty.stride];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int k = 0; k < ty.count[y]; ++k) {
      const float weight = wt[k];
      // Row first+k of the intermediate buffer, which stays below src_h because hi was clipped to
      // the input size.
      const float* in = &mid[static_cast<std::size_t>(ty.first[y] + k) * w];
      for (int x = 0; x < w; ++x) acc[x] += weight * in[x];
    }
    std::uint8_t* out = dst.pixel(0, y);
    for (int x = 0; x < w; ++x) out[x] = clamp_byte(acc[x]);
  }
  return dst;
}

A8Image resize_lanczos(const A8Image& src, int w, int h) {
  if (src.empty()) return A8Image::blank(std::max(w, 0), std::max(h, 0));
  return resize_lanczos(src.px.data(), src.w, src.h, w, h);
}

A8Image resize_nearest(const A8Image& src, int w, int h) {
  A8Image dst = A8Image::blank(std::max(w, 0), std::max(h, 0));
  if (dst.empty() || src.empty()) return dst;
  for (int y = 0; y < h; ++y) {
    // Maps the output row centre to floor((2y+1)*src.h/(2h)); for h=2 and src.h=5 this gives rows
    // 1 and 3. The 64-bit products avoid overflow.
    const int sy = static_cast<int>((2LL * y + 1) * src.h / (2LL * h));
    for (int x = 0; x < w; ++x)
      *dst.pixel(x, y) = *src.pixel(static_cast<int>((2LL * x + 1) * src.w / (2LL * w)), sy);
  }
  return dst;
}

}  // namespace neskws
