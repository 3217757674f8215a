// Undistortion gather on 320x240 and 640x480 uint16 images, timed beside cv::remap with
// nearest interpolation on precomputed 32-bit float maps (when OpenCV is installed).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "peer_ratio.h"
#include "veriviri/algo.h"

#ifdef VERIVIRI_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Width 320 gets the first set; any other width gets the second, whose first four values are
// exactly twice the first set's and whose coefficients are unchanged.
tovix_lens_param_t lens_for(int w) {
  if (w == 320) {
    return tovix_lens_param_t{157.262, 122.083, 210.783, 204.817,
                              {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954},
                              320, 240};
  }
  // The same optics at twice the resolution.
  return tovix_lens_param_t{314.524, 244.166, 421.566, 409.634,
                            {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954},
                            640, 480};
}

// Builds the undistortion map once per benchmark run, before timing; the destructor releases it,
// so the map lives exactly as long as the fixture.
struct Fixture {
  int w, h;
  qz_calib_len_map_t map{};
  std::vector<uint16_t> src, dst;
  // h = w * 3 / 4: 320 gives 240, 640 gives 480.
  explicit Fixture(int width) : w(width), h(width * 3 / 4) {
    const tovix_lens_param_t lens = lens_for(w);
    qz_calib_len_init_map(&map, &lens);
    src.resize(static_cast<size_t>(w) * h);
    dst.resize(src.size());
    std::mt19937 rng(1);
    // Seed 1 gives source values from 500 to 4499, the same in both benchmarks.
    for (auto &v : src) v = static_cast<uint16_t>(500 + rng() % 4000);
  }
  ~Fixture() { qz_calib_len_uninit_map(&map); }
};

void set_counters(benchmark::State &state, int pixels) {
  state.counters["us/img"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["MPix/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * pixels * 1e-6, benchmark::Counter::kIsRate);
}

void BM_undistort_u16(benchmark::State &state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The destination's element count is passed as its capacity.
    qz_calib_len_undistort_u16(&f.map, f.dst.data(), static_cast<int>(f.dst.size()),
                               f.src.data(), f.w, f.h, 0);
    benchmark::DoNotOptimize(f.dst.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, f.w * f.h);
}
BENCHMARK(BM_undistort_u16)->Arg(320)->Arg(640);

#ifdef VERIVIRI_HAVE_OPENCV
// Turns the library's flat map into the two float maps cv::remap needs. A non-negative entry k is
// split into column k % w and row k / w: with w = 320, k = 1000 gives column 40, row 3. A negative
// entry becomes -10, outside the image, so BORDER_CONSTANT writes 0 there.
void BM_cv_remap_nearest(benchmark::State &state) {
  cv::setNumThreads(1);
  Fixture f(static_cast<int>(state.range(0)));
  cv::Mat mx(f.h, f.w, CV_32FC1), my(f.h, f.w, CV_32FC1);
  for (int i = 0; i < f.w * f.h; ++i) {
    const int32_t k = f.map.map[i];
    mx.at<float>(i / f.w, i % f.w) = k < 0 ? -10.0f : static_cast<float>(k % f.w);
    my.at<float>(i / f.w, i % f.w) = k < 0 ? -10.0f : static_cast<float>(k / f.w);
  }
  // Both Mats wrap the fixture's buffers without copying, so OpenCV reads the same pixels as the
  // library's own run.
  cv::Mat src(f.h, f.w, CV_16UC1, f.src.data()), dst(f.h, f.w, CV_16UC1, f.dst.data());
  for (auto _ : state) {
    cv::remap(src, dst, mx, my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
  set_counters(state, f.w * f.h);
}
BENCHMARK(BM_cv_remap_nearest)->Arg(320)->Arg(640);
#endif

}  // namespace

// The /320 and /640 suffixes match the Arg values registered above.
int main(int argc, char **argv) {
  return veriviri::bench::run_with_peer_ratios(
      argc, argv, {{"BM_undistort_u16", "BM_cv_remap_nearest", 1.0}},
      {{"/320", "320x240"}, {"/640", "640x480"}});
}
