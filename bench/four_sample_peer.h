// The OpenCV peer of the four-sample distance benchmarks: I and Q by two subtractions, the
// angle by cv::phase (an approximation), millimetres by one scale, on one thread.
#pragma once

#ifdef VERIVIRI_HAVE_OPENCV
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace veriviri::bench {

// Four uint16 planes of w x h samples around 2048 (a slanted scene, amplitude 400).
inline std::vector<uint16_t> four_sample_planes(int w, int h) {
  const size_t n = size_t(w) * h;
  std::vector<uint16_t> f(4 * n);
  for (size_t i = 0; i < n; ++i) {
    const double theta = 2 * M_PI * (0.1 + 0.8 * double(i % w) / w + 0.05 * double(i / w) / h);
    for (size_t k = 0; k < 4; ++k) {
      f[k * n + i] = uint16_t(std::lround(2048 + 400 * std::cos(theta - double(k) * M_PI / 2)));
    }
  }
  return f;
}

// Times the chain on the planes at `f` (four planes of w x h) with `range_mm` per turn.
inline void opencv_four_sample_chain(benchmark::State &state, const uint16_t *f, int w, int h,
                                     double range_mm) {
  cv::setNumThreads(1);
  const size_t n = size_t(w) * h;
  auto plane = [&](size_t k) { return cv::Mat(h, w, CV_16U, const_cast<uint16_t *>(f) + k * n); };
  const cv::Mat d0 = plane(0), d1 = plane(1), d2 = plane(2), d3 = plane(3);
  cv::Mat i_img, q_img, angle, dist;
  const double scale = range_mm / (2 * M_PI);
  for (auto _ : state) {
    cv::subtract(d2, d0, i_img, cv::noArray(), CV_32F);
    cv::subtract(d3, d1, q_img, cv::noArray(), CV_32F);
    cv::phase(i_img, q_img, angle);
    angle.convertTo(dist, CV_16U, scale);
    benchmark::DoNotOptimize(dist.data);
  }
}

}  // namespace veriviri::bench
#endif
