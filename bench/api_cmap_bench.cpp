// Colour image converters on 320 x 240 and 640 x 480 images: time per image (microseconds)
// and megapixels per second ("MP/s").
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/lifecycle.h"
#include "veriviri/cmap.h"
#include "veriviri/frame.h"

namespace {

// The shared colour map as tovix_init creates it, for the whole run.
struct SharedMap {
  // Built as a function-local static on the first call to images(), so the map exists before any
  // timing starts and is released at program exit.
  SharedMap() { qz_cmap_init(veriviri::shared_cmap(), 30000); }
  ~SharedMap() { qz_cmap_uninit(veriviri::shared_cmap()); }
};

// A tilted wall from 0.3 to 5 m with a few millimetres of noise and 1% marked pixels, and
// amplitudes falling with distance, 1% of them saturated: the shape of real frames.
struct Images {
  std::vector<uint16_t> depth_mm, amp;
  std::vector<float> depth_m, amp_f;
  // Seed 11 fixes the data, which is built once per size and shared by every benchmark.
  explicit Images(size_t n) : depth_mm(n), amp(n), depth_m(n), amp_f(n) {
    std::mt19937 rng(11);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t r = rng();
      // Depth rises linearly with the index: with n = 76800 it is 300 at i = 0 and 2650 at i =
      // 38400, staying below 5000.
      const uint32_t wall = 300 + static_cast<uint32_t>(4700 * i / n);
      // One draw in 100 gives 65300; otherwise the wall plus 0 to 7.
      depth_mm[i] = static_cast<uint16_t>(r % 100 == 0 ? 65300 : wall + r % 8);
      // 4000000 / wall falls from 13333 at 300 mm to about 800 near 5000 mm, plus up to 63; one
      // draw in 97 gives 65500. Both tests use the same r.
      amp[i] = static_cast<uint16_t>(r % 97 == 0 ? 65500 : 4000000 / wall + (r >> 8) % 64);
      // Millimetres divided by 1000, so 65300 becomes 65.3.
      depth_m[i] = depth_mm[i] / 1000.0f;
      amp_f[i] = amp[i];
    }
  }
};

// Returns the 320 x 240 set when w * h matches it and the 640 x 480 set for anything else. The
// statics are built in declaration order, map first, so the map outlives both image sets at exit.
const Images &images(int64_t w, int64_t h) {
  static const SharedMap map;
  static const Images small(320 * 240), large(640 * 480);
  return w * h == 320 * 240 ? small : large;
}

// kIsIterationInvariantRate scales pixels per image by iterations over time, giving megapixels per
// second.
void finish(benchmark::State &state, int64_t pixels) {
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(pixels) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_dist_u16_to_RGB(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0) * state.range(1));
  // Argument 2 is the output format: 0, 1 or 2.
  const int format = static_cast<int>(state.range(2));
  const Images &img = images(state.range(0), state.range(1));
  // Four bytes per pixel for every format; the byte count is passed as the capacity.
  std::vector<uint8_t> dst(static_cast<size_t>(n) * 4);
  for (auto _ : state) {
    // Depth bounds are 500 and 4500 mm, the same span the float run below gives in metres as 0.5
    // and 4.5.
    benchmark::DoNotOptimize(tovix_cmap_dist_u16_to_RGB(dst.data(), static_cast<int>(dst.size()),
                                                        img.depth_mm.data(), n, format, 500,
                                                        4500));
    benchmark::ClobberMemory();
  }
  finish(state, n);
}

void BM_dist_f32_to_RGB(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0) * state.range(1));
  const Images &img = images(state.range(0), state.range(1));
  std::vector<uint8_t> dst(static_cast<size_t>(n) * 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovix_cmap_dist_f32_to_RGB(dst.data(), static_cast<int>(dst.size()),
                                                        img.depth_m.data(), n, 0, 0.5f, 4.5f));
    benchmark::ClobberMemory();
  }
  finish(state, n);
}

void BM_gray_u16_to_IR(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0) * state.range(1));
  const Images &img = images(state.range(0), state.range(1));
  std::vector<uint8_t> dst(static_cast<size_t>(n));
  for (auto _ : state) {
    // The IR output has one byte per pixel, so both the capacity and the pixel count are n.
    benchmark::DoNotOptimize(tovix_cmap_gray_u16_to_IR(dst.data(), n, img.amp.data(), n, 640));
    benchmark::ClobberMemory();
  }
  finish(state, n);
}

void BM_gray_u16_to_RGB32(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0) * state.range(1));
  const Images &img = images(state.range(0), state.range(1));
  std::vector<uint32_t> dst(static_cast<size_t>(n));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tovix_cmap_gray_u16_to_RGB32(dst.data(), 4 * n, img.amp.data(), n, 640));
    benchmark::ClobberMemory();
  }
  finish(state, n);
}

void BM_gray_f32_to_IR(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0) * state.range(1));
  const Images &img = images(state.range(0), state.range(1));
  std::vector<uint8_t> dst(static_cast<size_t>(n));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovix_cmap_gray_f32_to_IR(dst.data(), n, img.amp_f.data(), n, 640));
    benchmark::ClobberMemory();
  }
  finish(state, n);
}

void BM_gray_f32_to_RGB32(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0) * state.range(1));
  const Images &img = images(state.range(0), state.range(1));
  std::vector<uint32_t> dst(static_cast<size_t>(n));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tovix_cmap_gray_f32_to_RGB32(dst.data(), 4 * n, img.amp_f.data(), n, 640));
    benchmark::ClobberMemory();
  }
  finish(state, n);
}

// The two ArgsProduct calls add both sizes, each with formats 0 to 2: six runs.
BENCHMARK(BM_dist_u16_to_RGB)
    ->ArgNames({"w", "h", "format"})
    ->ArgsProduct({{320}, {240}, {0, 1, 2}})
    ->ArgsProduct({{640}, {480}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dist_f32_to_RGB)
    ->ArgNames({"w", "h"})
    ->Args({320, 240})
    ->Args({640, 480})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gray_u16_to_IR)
    ->ArgNames({"w", "h"})
    ->Args({320, 240})
    ->Args({640, 480})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gray_u16_to_RGB32)
    ->ArgNames({"w", "h"})
    ->Args({320, 240})
    ->Args({640, 480})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gray_f32_to_IR)
    ->ArgNames({"w", "h"})
    ->Args({320, 240})
    ->Args({640, 480})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gray_f32_to_RGB32)
    ->ArgNames({"w", "h"})
    ->Args({320, 240})
    ->Args({640, 480})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
