// A text image as the dashboard asks for it (glyph placement, scaling, PNG encoding) of a
// 40-character string, as a ratio against PNG-encoding an image of the same size and content in
// the same run. Goal: ratio at most 1.5.
#include <ctime>
#include <string>

#include <benchmark/benchmark.h>

#include "codecs/image.h"
#include "codecs/sif2_font.h"
#include "codecs/stock_fonts.h"
#include "render/text_raster.h"

using namespace neskws;

namespace {

constexpr const char* kText = "Battery 87% | 12:34 | Next: Meeting room";  // 40 characters

// Thread CPU time: other work sharing the machine then hardly skews the ratio.
double cpu_now_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void run(benchmark::State& state, int font_slot, double scale, int align) {
  const auto& fonts = load_stock_fonts();
  const auto it = fonts.find(font_slot);
  if (it == fonts.end()) {
    state.SkipWithError("stock font missing");
    return;
  }
  const Sif2Font font(*it->second);
  // The first render decodes the glyph bitmaps; the server keeps parsed fonts, so time the rest.
  const auto reference = render_sif2_text_image(font, kText, scale, align, 0xFFFFFFFF);
  if (!reference) {
    state.SkipWithError("nothing rendered");
    return;
  }
  double base = 0.0, text = 0.0;
  long long n = 0;
  std::size_t png_bytes = 0;
  auto time_baseline = [&] {
    const double t0 = cpu_now_s();
    Bytes plain = encode_png(reference->image);
    benchmark::DoNotOptimize(plain.data());
    base += cpu_now_s() - t0;
  };
  auto time_text = [&] {
    const double t0 = cpu_now_s();
    auto image = render_sif2_text_png_image(font, kText, scale, align, 0xFFFFFFFF);
    benchmark::DoNotOptimize(image->png.data());
    text += cpu_now_s() - t0;
    png_bytes = image->png.size();
  };
  for (auto _ : state) {
    // Alternate which one goes first: whichever runs first in a round pays for cold caches.
    if (n % 2 == 0) {
      time_baseline();
      time_text();
    } else {
      time_text();
      time_baseline();
    }
    ++n;
  }
  state.counters["ratio_vs_png_encode"] = text / base;
  state.counters["text_us"] = text * 1e6 / static_cast<double>(n);
  state.counters["png_us"] = base * 1e6 / static_cast<double>(n);
  state.counters["width"] = reference->image.w;
  state.counters["height"] = reference->image.h;
  state.counters["png_bytes"] = static_cast<double>(png_bytes);
}

void BM_TextImage_Scale1(benchmark::State& state) { run(state, STOCK_FONT_SLOT_SMALL, 1.0, 0); }
void BM_TextImage_Scale2(benchmark::State& state) { run(state, STOCK_FONT_SLOT_SMALL, 2.0, 1); }
void BM_TextImage_Scale0_75(benchmark::State& state) { run(state, STOCK_FONT_SLOT_MEDIUM, 0.75, 2); }

}  // namespace

BENCHMARK(BM_TextImage_Scale1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextImage_Scale2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextImage_Scale0_75)->Unit(benchmark::kMicrosecond);
