// Pixel conversions on 320x240 and 640x480 images: the exported bulk paths beside the plain
// one-element-at-a-time forms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "algo/conv.h"
#include "veriviri/algo.h"

namespace {

// Holds one input and one output buffer per element type, all of length n, so each benchmark picks
// its pair by pointer-to-member and the buffers are built once, outside the timed loop.
struct Images {
  std::vector<uint16_t> u16;
  std::vector<float> f32;
  std::vector<uint8_t> o8;
  std::vector<uint16_t> o16;
  std::vector<uint32_t> o32;
  std::vector<float> of;
  // The fixed seed 3 gives every benchmark and every run the same inputs; outputs start zeroed.
  // f32 values are (rng() % 60000) * 0.001, so they lie in 0 to 59.999.
  explicit Images(size_t n) : u16(n), f32(n), o8(n), o16(n), o32(n), of(n) {
    std::mt19937 rng(3);
    for (size_t i = 0; i < n; ++i) {
      u16[i] = static_cast<uint16_t>(rng());
      f32[i] = static_cast<float>(rng() % 60000) * 0.001f;
    }
  }
};

// kIsRate divides by elapsed seconds and kInvert takes the reciprocal, so iterations * 1e-6
// becomes microseconds per image; MPix/s is iterations times pixels per second, in millions.
void set_counters(benchmark::State &state, size_t pixels) {
  state.counters["us/img"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["MPix/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(pixels) * 1e-6,
                         benchmark::Counter::kIsRate);
}

template <typename D, typename S, typename P, void (*Fn)(D *, const S *, int, P)>
void run(benchmark::State &state, std::vector<D> Images::*out, std::vector<S> Images::*in, P param) {
  const int w = static_cast<int>(state.range(0));
  // The height is three quarters of the width: 320 gives 320 * 240 = 76800 elements, 640 gives 640
  // * 480 = 307200.
  const size_t n = static_cast<size_t>(w) * (w * 3 / 4);
  Images img(n);
  for (auto _ : state) {
    Fn((img.*out).data(), (img.*in).data(), static_cast<int>(n), param);
    // DoNotOptimize and ClobberMemory keep the compiler from dropping output writes that nothing
    // reads afterwards.
    benchmark::DoNotOptimize((img.*out).data());
    benchmark::ClobberMemory();
  }
  set_counters(state, n);
}

// Each use defines BM_<name> and registers it at widths 320 and 640; Fn must match void(D *, const
// S *, int, P) exactly, which also selects the overload.
#define CONV_BENCH(name, fn, D, S, P, out, in, param)                                \
  void BM_##name(benchmark::State &state) { run<D, S, P, fn>(state, out, in, param); } \
  BENCHMARK(BM_##name)->Arg(320)->Arg(640)

// Each bulk routine sits beside its scalar form with the same parameter, so each pair of rows
// compares directly.
CONV_BENCH(u16_u8, qz_conv_u16_u8, uint8_t, uint16_t, uint32_t, &Images::o8, &Images::u16, 4u);
CONV_BENCH(u16_u8_scalar, veriviri::conv_u16_u8_scalar, uint8_t, uint16_t, uint32_t, &Images::o8,
           &Images::u16, 4u);
CONV_BENCH(u16_f32, qz_conv_u16_f32, float, uint16_t, float, &Images::of, &Images::u16, 0.001f);
CONV_BENCH(u16_f32_scalar, veriviri::conv_u16_f32_scalar, float, uint16_t, float, &Images::of,
           &Images::u16, 0.001f);
CONV_BENCH(u16_u32, qz_conv_u16_u32, uint32_t, uint16_t, uint32_t, &Images::o32, &Images::u16, 3u);
CONV_BENCH(u16_u32_scalar, veriviri::conv_u16_u32_scalar, uint32_t, uint16_t, uint32_t,
           &Images::o32, &Images::u16, 3u);
CONV_BENCH(f32_u8, qz_conv_f32_u8, uint8_t, float, float, &Images::o8, &Images::f32, 4.0f);
CONV_BENCH(f32_u8_scalar, veriviri::conv_f32_u8_scalar, uint8_t, float, float, &Images::o8,
           &Images::f32, 4.0f);
CONV_BENCH(f32_u16, qz_conv_f32_u16, uint16_t, float, float, &Images::o16, &Images::f32, 1000.0f);
CONV_BENCH(f32_u16_scalar, veriviri::conv_f32_u16_scalar, uint16_t, float, float, &Images::o16,
           &Images::f32, 1000.0f);
CONV_BENCH(f32_u32, qz_conv_f32_u32, uint32_t, float, float, &Images::o32, &Images::f32, 1000.0f);
CONV_BENCH(f32_u32_scalar, veriviri::conv_f32_u32_scalar, uint32_t, float, float, &Images::o32,
           &Images::f32, 1000.0f);

}  // namespace
