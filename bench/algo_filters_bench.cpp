// Image filters on 320 x 240 and 640 x 480 uint16 depth images: time per image and megapixels
// per second. With OpenCV present the same run times its nearest filters on the same images
// (one thread) and prints our speed relative to them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "peer_ratio.h"
#include "veriviri/filters.h"

#if defined(VERIVIRI_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Sz {
  int w, h;
};
// Benchmarks index this table with argument 0 or 1, not with a width.
const Sz kSizes[] = {{320, 240}, {640, 480}};

// A depth-like test image: smooth surfaces with steps, noise and a few holes.
std::vector<uint16_t> depth_image(int w, int h) {
  // Row-major: pixel (x, y) is at y * w + x.
  std::vector<uint16_t> img(static_cast<size_t>(w) * h);
  // The fixed seed 42 gives identical images in every benchmark, so our filters and the OpenCV
  // ones see the same data.
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 8.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A plane rising 2 per column and 1 per row: at x = 10, y = 5 the value is 1500 + 20 + 5 =
      // 1525 before noise.
      float d = 1500.0f + 2.0f * x + 1.0f * y;
      // A flat block at 800 makes step edges; at 320 x 240 it covers x 107 to 159 and y 61 to 119.
      if (x > w / 3 && x < w / 2 && y > h / 4 && y < h / 2) d = 800.0f;
      d += noise(rng);
      uint16_t v = static_cast<uint16_t>(d);
      // About one pixel in 50 is replaced by 0 or 65300, chosen by a second draw.
      if (rng() % 50 == 0) v = (rng() % 2) ? 0 : 65300;
      img[static_cast<size_t>(y) * w + x] = v;
    }
  return img;
}

// kIsIterationInvariantRate multiplies by iterations and divides by time, so w * h / 1e6 per image
// becomes megapixels per second.
void set_counters(benchmark::State &state, int w, int h) {
  state.counters["MPix/s"] = benchmark::Counter(static_cast<double>(w) * h / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

template <class F>
void run_u16(benchmark::State &state, F f) {
  // state.range(0) must be 0 or 1.
  const Sz s = kSizes[state.range(0)];
  const std::vector<uint16_t> src = depth_image(s.w, s.h);
  std::vector<uint16_t> dst(src.size());
  for (auto _ : state) {
    // f takes (dst, src, w, h); routines with extra parameters are wrapped in lambdas below.
    f(dst.data(), src.data(), s.w, s.h);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, s.w, s.h);
}

void BM_median3(benchmark::State &st) { run_u16(st, qz_median2d_u16_k3); }
void BM_median5(benchmark::State &st) { run_u16(st, qz_median2d_u16_k5); }
void BM_median7(benchmark::State &st) {
  // k = 7 has no fixed-size entry point, so it goes through the general routine.
  run_u16(st, [](uint16_t *d, const uint16_t *s, int w, int h) { qz_median2d_u16(d, s, w, h, 7); });
}
// The general median by kernel size (second argument), 3 ... 255: its cost per pixel grows
// with k (one column of k values per step), not with the window's area. OpenCV's 16-bit median
// has only k = 3 and 5 (BM_cv_median3, BM_cv_median5).
void BM_median_k(benchmark::State &st) {
  // Argument 0 is the size index, argument 1 the kernel size.
  const int k = static_cast<int>(st.range(1));
  run_u16(st, [k](uint16_t *d, const uint16_t *s, int w, int h) { qz_median2d_u16(d, s, w, h, k); });
  st.counters["k"] = k;
}
void BM_box3(benchmark::State &st) { run_u16(st, qz_box2d_u16_k3); }
// Widens the same depth image to 32 bits, so the box filter sees the values the 16-bit run sees.
void BM_box3_u32(benchmark::State &st) {
  const Sz s = kSizes[st.range(0)];
  const std::vector<uint16_t> src16 = depth_image(s.w, s.h);
  const std::vector<uint32_t> src(src16.begin(), src16.end());
  std::vector<uint32_t> dst(src.size());
  for (auto _ : st) {
    qz_box2d_u32_k3(dst.data(), src.data(), s.w, s.h);
    benchmark::DoNotOptimize(dst.data());
  }
  set_counters(st, s.w, s.h);
}
void BM_gauss3(benchmark::State &st) { run_u16(st, qz_gauss2d_u16_k3); }
// Sigma 1 and sigma 3 match the OpenCV Gaussian runs they are paired with in main.
void BM_gauss_iir_s1(benchmark::State &st) {
  run_u16(st, [](uint16_t *d, const uint16_t *s, int w, int h) { qz_gauss2d_iir_u16(d, s, w, h, 1.0f); });
}
void BM_gauss_iir_s3(benchmark::State &st) {
  run_u16(st, [](uint16_t *d, const uint16_t *s, int w, int h) { qz_gauss2d_iir_u16(d, s, w, h, 3.0f); });
}
void BM_gauss_iir_f32_s3(benchmark::State &st) {
  const Sz s = kSizes[st.range(0)];
  const std::vector<uint16_t> src16 = depth_image(s.w, s.h);
  // A float copy of the depth image, so the values match the 16-bit runs.
  const std::vector<float> src(src16.begin(), src16.end());
  std::vector<float> dst(src.size());
  for (auto _ : st) {
    qz_gauss2d_iir_f32(dst.data(), src.data(), s.w, s.h, 3.0f);
    benchmark::DoNotOptimize(dst.data());
  }
  set_counters(st, s.w, s.h);
}
void BM_bilateral(benchmark::State &st) {
  const Sz s = kSizes[st.range(0)];
  // The state is zeroed, initialised for this image size before timing and released after run_u16
  // returns; the lambda captures it by reference, so every iteration uses the same state.
  qz_bpf2d_iir_t state{};
  // The EPC driver's defaults.
  qz_bpf2d_iir_init(&state, s.w, s.h, 0.02f, 0.1f, 0, 4096);
  run_u16(st, [&](uint16_t *d, const uint16_t *src, int w, int h) { qz_bpf2d_iir(&state, d, src, w, h); });
  qz_bpf2d_iir_uninit(&state);
}
void BM_flypix3(benchmark::State &st) {
  // Both flying-pixel runs pass the same threshold, so they differ only in kernel size.
  run_u16(st, [](uint16_t *d, const uint16_t *s, int w, int h) { qz_flypix_u16_k3(d, s, w, h, 90000); });
}
void BM_flypix5(benchmark::State &st) {
  run_u16(st, [](uint16_t *d, const uint16_t *s, int w, int h) { qz_flypix_u16_k5(d, s, w, h, 90000); });
}
void BM_fhole3(benchmark::State &st) {
  run_u16(st, [](uint16_t *d, const uint16_t *s, int w, int h) { qz_fhole_u16_k3(d, s, w, h, 0); });
}
void BM_fhole5(benchmark::State &st) {
  run_u16(st, [](uint16_t *d, const uint16_t *s, int w, int h) { qz_fhole_u16_k5(d, s, w, h, 0); });
}
void BM_fhole_edt3(benchmark::State &st) { run_u16(st, qz_fhole_u16_edt3); }

// Appended after BENCHMARK(...): size indices 0 and 1, reported in microseconds.
#define SIZES ->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_median3) SIZES;
BENCHMARK(BM_median5) SIZES;
BENCHMARK(BM_median7) SIZES;
// Only size index 0 (320 x 240) is used, so this registers nine runs, one per k.
BENCHMARK(BM_median_k)
    ->ArgsProduct({{0}, {3, 5, 7, 9, 15, 31, 63, 127, 255}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_box3) SIZES;
BENCHMARK(BM_box3_u32) SIZES;
BENCHMARK(BM_gauss3) SIZES;
BENCHMARK(BM_gauss_iir_s1) SIZES;
BENCHMARK(BM_gauss_iir_s3) SIZES;
BENCHMARK(BM_gauss_iir_f32_s3) SIZES;
BENCHMARK(BM_bilateral) SIZES;
BENCHMARK(BM_flypix3) SIZES;
BENCHMARK(BM_flypix5) SIZES;
BENCHMARK(BM_fhole3) SIZES;
BENCHMARK(BM_fhole5) SIZES;
BENCHMARK(BM_fhole_edt3) SIZES;

#if defined(VERIVIRI_HAVE_OPENCV)
template <class F>
void run_cv(benchmark::State &state, int type, F f) {
  // One thread, so the comparison with our single-threaded filters is per core.
  cv::setNumThreads(1);
  const Sz s = kSizes[state.range(0)];
  std::vector<uint16_t> img = depth_image(s.w, s.h);
  // src16 wraps img without copying; convertTo then makes src its own buffer in the requested
  // type.
  cv::Mat src16(s.h, s.w, CV_16U, img.data());
  cv::Mat src;
  src16.convertTo(src, type);
  // dst is preallocated with the output size and type, so the filters can write into it without
  // reallocating inside the loop.
  cv::Mat dst(s.h, s.w, type);
  for (auto _ : state) {
    f(src, dst);
    benchmark::DoNotOptimize(dst.data);
  }
  set_counters(state, s.w, s.h);
}
void BM_cv_median3(benchmark::State &st) {
  run_cv(st, CV_16U, [](const cv::Mat &s, cv::Mat &d) { cv::medianBlur(s, d, 3); });
}
void BM_cv_median5(benchmark::State &st) {
  run_cv(st, CV_16U, [](const cv::Mat &s, cv::Mat &d) { cv::medianBlur(s, d, 5); });
}
void BM_cv_blur3(benchmark::State &st) {
  run_cv(st, CV_16U, [](const cv::Mat &s, cv::Mat &d) { cv::blur(s, d, cv::Size(3, 3)); });
}
void BM_cv_gauss_s1(benchmark::State &st) {
  run_cv(st, CV_16U, [](const cv::Mat &s, cv::Mat &d) { cv::GaussianBlur(s, d, cv::Size(), 1.0); });
}
void BM_cv_gauss_s3(benchmark::State &st) {
  run_cv(st, CV_16U, [](const cv::Mat &s, cv::Mat &d) { cv::GaussianBlur(s, d, cv::Size(), 3.0); });
}
void BM_cv_bilateral5(benchmark::State &st) {
  // Float image in millimetres; range sigma ~ 0.1 of the 4096 mm span, spatial sigma 2 px.
  run_cv(st, CV_32F, [](const cv::Mat &s, cv::Mat &d) { cv::bilateralFilter(s, d, 5, 409.6, 2.0); });
}
BENCHMARK(BM_cv_median3) SIZES;
BENCHMARK(BM_cv_median5) SIZES;
BENCHMARK(BM_cv_blur3) SIZES;
BENCHMARK(BM_cv_gauss_s1) SIZES;
BENCHMARK(BM_cv_gauss_s3) SIZES;
BENCHMARK(BM_cv_bilateral5) SIZES;
#endif

}  // namespace

// Each triple names our benchmark, its OpenCV peer and a number passed to run_with_peer_ratios;
// the last list maps the /0 and /1 name suffixes to size labels.
int main(int argc, char **argv) {
  return veriviri::bench::run_with_peer_ratios(
      argc, argv,
      {{"BM_median3", "BM_cv_median3", 1.0},
       {"BM_median5", "BM_cv_median5", 1.0},
       {"BM_box3", "BM_cv_blur3", 1.0},
       {"BM_gauss_iir_s1", "BM_cv_gauss_s1", 0.0},
       {"BM_gauss_iir_s3", "BM_cv_gauss_s3", 2.0},
       {"BM_bilateral", "BM_cv_bilateral5", 3.0}},
      {{"/0", "320x240"}, {"/1", "640x480"}});
}
