#include "render/text_raster_resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace neskws {

namespace {

constexpr double kLanczosSupport = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos(double x) { return (x > -kLanczosSupport && x < kLanczosSupport) ? sinc(x) * sinc(x / kLanczosSupport) : 0.0; }

// For each output position: the first source index and the normalised weights of the sources.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<double> weights;  // `stride` per output position
  int stride = 0;
};

Taps lanczos_taps(int in_size, int out_size) {
  const double ratio = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(ratio, 1.0);
  const double support = kLanczosSupport * filter_scale;
  Taps t;
  t.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.first.resize(out_size);
  t.count.resize(out_size);
  t.weights.assign(static_cast<std::size_t>(out_size) * t.stride, 0.0);
  for (int o = 0; o < out_size; ++o) {
    const double center = (o + 0.5) * ratio;
    const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
    const int hi = std::min(static_cast<int>(center + support + 0.5), in_size);
    const int n = std::min(std::max(hi - lo, 0), t.stride);
    double* w = &t.weights[static_cast<std::size_t>(o) * t.stride];
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      w[k] = lanczos((lo + k - center + 0.5) / filter_scale);
      sum += w[k];
    }
    if (sum != 0.0)
      for (int k = 0; k < n; ++k) w[k] /= sum;
    t.first[o] = lo;
    t.count[o] = n;
  }
  return t;
}

std::uint8_t clamp_byte(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(v + 0.5);
}

}  // namespace

A8Image resize_lanczos(const A8Image& src, int w, int h) {
  if (w <= 0 || h <= 0 || src.empty()) return A8Image::blank(std::max(w, 0), std::max(h, 0));
  const Taps tx = lanczos_taps(src.w, w);
  const Taps ty = lanczos_taps(src.h, h);
  // Horizontal pass into floats, then the vertical pass rounds once.
  std::vector<double> mid(static_cast<std::size_t>(src.h) * w);
  for (int y = 0; y < src.h; ++y) {
    const std::uint8_t* row = src.pixel(0, y);
    double* out = &mid[static_cast<std::size_t>(y) * w];
    for (int x = 0; x < w; ++x) {
      const double* wt = &tx.weights[static_cast<std::size_t>(x) * tx.stride];
      const std::uint8_t* in = row + tx.first[x];
      double acc = 0.0;
      for (int k = 0; k < tx.count[x]; ++k) acc += wt[k] * in[k];
      out[x] = acc;
    }
  }
  A8Image dst = A8Image::blank(w, h);
  for (int y = 0; y < h; ++y) {
    const double* wt = &ty.weights[static_cast<std::size_t>(y) * ty.stride];
    std::uint8_t* out = dst.pixel(0, y);
    for (int x = 0; x < w; ++x) {
      double acc = 0.0;
      for (int k = 0; k < ty.count[y]; ++k) acc += wt[k] * mid[static_cast<std::size_t>(ty.first[y] + k) * w + x];
      out[x] = clamp_byte(acc);
    }
  }
  return dst;
}

A8Image resize_nearest(const A8Image& src, int w, int h) {
  A8Image dst = A8Image::blank(std::max(w, 0), std::max(h, 0));
  if (dst.empty() || src.empty()) return dst;
  for (int y = 0; y < h; ++y) {
    const int sy = static_cast<int>((2LL * y + 1) * src.h / (2LL * h));
    for (int x = 0; x < w; ++x)
      *dst.pixel(x, y) = *src.pixel(static_cast<int>((2LL * x + 1) * src.w / (2LL * w)), sy);
  }
  return dst;
}

}  // namespace neskws
