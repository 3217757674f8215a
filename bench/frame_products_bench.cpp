// Frame products per image at 320 x 240 and 640 x 480: the point clouds (three values, pinhole
// points, distance with pseudo-colour, gray colours) through the public functions and the plain
// per-point references, the float distance image (decode stand-in plus widening in place), and
// OpenCV's depthTo3d on the same image as the peer of tovix_frame_get_pcl and
// tovix_frame_get_points when the rgbd module is installed.
// The decode itself is benchmarked with the chip families.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "api/frame_products.h"
#include "core/device.h"
#include "core/lifecycle.h"
#include "drv/drv_internal.h"
#include "peer_ratio.h"
#include "veriviri/core.h"
#include "veriviri/frame.h"

#if defined(VERIVIRI_HAVE_OPENCV_RGBD)
#include <opencv2/core.hpp>
#include <opencv2/rgbd.hpp>
#endif

namespace {

// An open device whose chip driver "decodes" by copying a prepared 16-bit image, so the image
// benchmarks time what the frame products add: the call guard, the checks and the widening.
struct BenchDevice {
  std::vector<uint16_t> image;
  tovix_drv_ops_t ops{};
  tovix_drv_t drv{};
  tovix_dev_t dev{};

  explicit BenchDevice(size_t pixels) : image(pixels) {
    for (size_t i = 0; i < pixels; ++i) image[i] = uint16_t(500 + i % 4000);
    ops = veriviri::g_ti_drv_ops;
    ops.frame_decode = [](tovix_drv_t *drv, void *dst, uint32_t dst_bytes, uint32_t,
                          const uint8_t *, uint32_t, const tovix_frame_info_t *) {
      auto *self = static_cast<BenchDevice *>(drv->priv);
      const size_t bytes = std::min<size_t>(dst_bytes, self->image.size() * 2);
      std::memcpy(dst, self->image.data(), bytes);
      return int32_t(bytes);
    };
    drv = tovix_drv_t{"bench", "B0", &ops, &dev, this};
    dev.ctx = veriviri::dev_ctx_new();
    dev.ctx->opened = 1;
    dev.ctx->drv = &drv;
  }
  ~BenchDevice() { veriviri::dev_ctx_delete(dev.ctx); }
};

struct Library {
  Library() {
    tovix_init("");  // console only, and quiet
    tovix_log_cfg(5, 5, 0);
  }
  ~Library() { tovix_uninit(); }
};

// A distance image in metres: a tilted plane 0.5 ... 4.5 m with a few invalid pixels.
std::vector<float> distances(int w, int h) {
  std::vector<float> d(size_t(w) * h);
  std::mt19937 rng(5);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      float v = 0.5f + 4.0f * float(c + r) / float(w + h);
      if (rng() % 50 == 0) v = 65.3f;
      d[size_t(r) * w + c] = v;
    }
  }
  return d;
}

int height_of(int w) { return w * 3 / 4; }

tovix_lens_param_f32_t lens_for(int w) {
  const float s = float(w) / 320.0f;
  return tovix_lens_param_f32_t{157.262f * s, 122.083f * s, 210.783f * s, 204.817f * s,
                                {0, 0, 0, 0, 0}};
}

void set_pixels(benchmark::State &state, int w) {
  state.SetItemsProcessed(int64_t(state.iterations()) * w * height_of(w));
  state.counters["images/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Times one three-value cloud per iteration: cloud(out, dist, n, w, h, lens) over the bench image
// of width state.range(0), with the lens as the caller's record; the library is started and a
// bench device open around it.
template <class Cloud>
void bench_xyz(benchmark::State &state, Cloud &&cloud) {
  const int w = int(state.range(0)), h = height_of(w), n = w * h;
  Library lib;
  BenchDevice bd(static_cast<size_t>(n));
  const std::vector<float> d = distances(w, h);
  std::vector<float> xyz(3 * size_t(n));
  const tovix_lens_param_f32_t lens = lens_for(w);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cloud(&bd.dev, xyz.data(), d.data(), n, w, h, lens));
    benchmark::ClobberMemory();
  }
  set_pixels(state, w);
}

veriviri::products::LensD lens_d(const tovix_lens_param_f32_t &l) {
  return veriviri::products::LensD{l.cx, l.cy, l.fx, l.fy};
}

void BM_Pcl(benchmark::State &state) {
  bench_xyz(state, [](tovix_dev_t *dev, float *o, const float *d, int n, int w, int h,
                      const tovix_lens_param_f32_t &l) {
    return tovix_frame_get_pcl(dev, o, 3 * n, d, n, w, h, &l);
  });
}

void BM_PclReference(benchmark::State &state) {
  bench_xyz(state, [](tovix_dev_t *, float *o, const float *d, int n, int w, int h,
                      const tovix_lens_param_f32_t &l) {
    return veriviri::products::pcl_xyz_ref(o, 3 * int64_t(n), d, w, h, lens_d(l));
  });
}

// The pinhole cloud through the public function: the device keeps the ray terms of the lens and
// size after the first call.
void BM_Points(benchmark::State &state) {
  bench_xyz(state, [](tovix_dev_t *dev, float *o, const float *d, int n, int w, int h,
                      const tovix_lens_param_f32_t &l) {
    return tovix_frame_get_points(dev, o, 3 * n, d, n, w, h, &l);
  });
}

void BM_PointsReference(benchmark::State &state) {
  bench_xyz(state, [](tovix_dev_t *, float *o, const float *d, int n, int w, int h,
                      const tovix_lens_param_f32_t &l) {
    return veriviri::products::points_xyz_ref(o, 3 * int64_t(n), d, w, h, lens_d(l));
  });
}

void BM_PclXyzdPseudoColour(benchmark::State &state) {
  const int w = int(state.range(0)), h = height_of(w), n = w * h;
  Library lib;
  BenchDevice bd(static_cast<size_t>(n));
  const std::vector<float> d = distances(w, h);
  std::vector<float> pcl(4 * size_t(n));
  const tovix_lens_param_f32_t lens = lens_for(w);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tovix_frame_get_pcl_xyzd(&bd.dev, pcl.data(), 4 * n, d.data(), n, w, h, true, &lens));
    benchmark::ClobberMemory();
  }
  set_pixels(state, w);
}

void BM_PclXyzi(benchmark::State &state) {
  const int w = int(state.range(0)), h = height_of(w), n = w * h;
  Library lib;
  BenchDevice bd(static_cast<size_t>(n));
  const std::vector<float> d = distances(w, h);
  std::vector<float> gray(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) gray[size_t(i)] = float(i % 900);
  std::vector<float> pcl(4 * size_t(n));
  const tovix_lens_param_f32_t lens = lens_for(w);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovix_frame_get_pcl_xyzi(&bd.dev, pcl.data(), 4 * n, d.data(), n,
                                                      gray.data(), n, w, h, 640, &lens));
    benchmark::ClobberMemory();
  }
  set_pixels(state, w);
}

// tovix_frame_get_distance with a decode that is one memcpy of the 16-bit image.
void BM_DistanceF32(benchmark::State &state) {
  const int w = int(state.range(0)), h = height_of(w), n = w * h;
  Library lib;
  BenchDevice bd(static_cast<size_t>(n));
  tovix_frame_info_t fi{};
  fi.width = uint32_t(w);
  fi.height = uint32_t(h);
  std::vector<float> dst(static_cast<size_t>(n));
  const uint8_t raw[1] = {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovix_frame_get_distance(&bd.dev, dst.data(), n, raw, 0, &fi));
    benchmark::ClobberMemory();
  }
  set_pixels(state, w);
}

// The memcpy alone, the part of BM_DistanceF32 that stands in for the decode.
void BM_DistanceDecodeStandIn(benchmark::State &state) {
  const int w = int(state.range(0)), h = height_of(w), n = w * h;
  std::vector<uint16_t> src(size_t(n), 1234), dst(static_cast<size_t>(n));
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * 2);
    benchmark::ClobberMemory();
  }
  set_pixels(state, w);
}

#if defined(VERIVIRI_HAVE_OPENCV_RGBD)
void BM_OpenCvDepthTo3d(benchmark::State &state) {
  const int w = int(state.range(0)), h = height_of(w);
  std::vector<float> d = distances(w, h);
  const cv::Mat depth(h, w, CV_32F, d.data());
  const tovix_lens_param_f32_t l = lens_for(w);
  const cv::Matx33f k(l.fx, 0, l.cx, 0, l.fy, l.cy, 0, 0, 1);
  cv::Mat points;
  for (auto _ : state) {
    cv::rgbd::depthTo3d(depth, k, points);
    benchmark::DoNotOptimize(points.data);
    benchmark::ClobberMemory();
  }
  set_pixels(state, w);
}
BENCHMARK(BM_OpenCvDepthTo3d)->Arg(320)->Arg(640);
#endif

BENCHMARK(BM_Pcl)->Arg(320)->Arg(640);
BENCHMARK(BM_PclReference)->Arg(320)->Arg(640);
BENCHMARK(BM_Points)->Arg(320)->Arg(640);
BENCHMARK(BM_PointsReference)->Arg(320)->Arg(640);
BENCHMARK(BM_PclXyzdPseudoColour)->Arg(320)->Arg(640);
BENCHMARK(BM_PclXyzi)->Arg(320)->Arg(640);
BENCHMARK(BM_DistanceF32)->Arg(320)->Arg(640);
BENCHMARK(BM_DistanceDecodeStandIn)->Arg(320)->Arg(640);

}  // namespace

int main(int argc, char **argv) {
  return veriviri::bench::run_with_peer_ratios(
      argc, argv, {{"BM_Pcl", "BM_OpenCvDepthTo3d", 1.0}, {"BM_Points", "BM_OpenCvDepthTo3d", 3.0}},
      {{"/640", "640x480"}, {"/320", "320x240"}});
}
