// EPC frame decode: frames per second of every layout and mode at 320 x 240 and on the binned
// sensor (160 x 60), with the default features and with every filter on; the bare four-sample
// distance routine beside the same arithmetic built from OpenCV calls; a gray request that
// reuses the amplitudes of the distance decode. "fps" is decoded frames per second on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "drv/drv_internal.h"
#include "drv/epc/epc_calib.h"
#include "drv/epc/epc_priv.h"
#include "drv/lens_param.h"
#include "four_sample_peer.h"
#include "peer_ratio.h"
#include "support/frame_info.h"

namespace {

using veriviri::epc_priv_t;

constexpr uint32_t kFreq = 12000000;

// A driver row with its private state and no device behind it (nothing here writes
// parameters).
struct Rig {
  tovix_drv_t drv{};
  epc_priv_t *p = nullptr;
  Rig(bool binned) {
    p = new epc_priv_t();
    p->calib = veriviri::epc_calib_create();
    p->mod_freq = kFreq;
    veriviri::epc_update_range(p);
    if (binned) {
      p->sensor_mode = veriviri::kEpcSensorModeBinned;
      p->width = 160;
      p->height = 60;
    }
    p->drv = &drv;
    drv.name = "EPC chip driver";
    drv.chip_code = "E1";
    drv.ops = &veriviri::g_epc_drv_ops;
    drv.priv = p;
    const tovix_lens_param_t lens = veriviri::drv_lens_defaults(veriviri::DrvFamily::kEpc);
    qz_calib_len_init_map(&p->lens_map, &lens);
  }
  ~Rig() { drv.ops->uninit(&drv); }

  void all_filters() {
    tovix_filter_param_t f{};
    f.depth.mode = TOVIX_FILTER_DEPTH_MODE_LEVEL;
    f.depth.level = 70;  // median 5, bilateral, flying pixels
    drv.ops->filter_enable(&drv, TOVIX_FILTER_DEPTH, &f);
    drv.ops->filter_enable(&drv, TOVIX_FILTER_UNDISTORT, nullptr);
  }
};

// Raw frame of a layout: a slanted scene with amplitude 400, samples of the layout's kind.
std::vector<uint16_t> make_frame(uint32_t code, uint32_t w, uint32_t h) {
  const uint32_t n = w * h;
  const uint32_t planes = code == 0x101 ? 1 : (code == 0x102 ? 2 : 4);
  std::vector<uint16_t> f(size_t(planes) * n);
  const bool shift4 = code == 0x204;
  for (uint32_t i = 0; i < n; ++i) {
    const double theta = 2 * M_PI * (0.1 + 0.8 * (i % w) / w + 0.05 * (i / w) / h);
    const double a = 400;
    for (uint32_t k = 0; k < planes; ++k) {
      double v;
      if (code == 0x101) {
        v = 2048 + 2 * a * ((i / w / 2) % 2 ? std::sin(theta) : std::cos(theta));
      } else if (code == 0x102) {
        const double c = (i / w / 2) % 2 ? std::sin(theta) : std::cos(theta);
        v = 2048 + (k == 0 ? a : -a) * c;
      } else {
        v = 2048 + a * std::cos(theta - k * M_PI / 2);
      }
      f[size_t(k) * n + i] = uint16_t(std::lround(v)) << (shift4 ? 4 : 0);
    }
  }
  return f;
}

void set_fps(benchmark::State &state) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The bare four-sample routine: phase, amplitude and distance, no mask, no filters.
void BM_Bare4DcsDistance(benchmark::State &state) {
  Rig rig(false);
  const auto f = make_frame(4, 320, 240);
  std::vector<uint16_t> dist(320 * 240);
  std::vector<uint32_t> amp(320 * 240);
  for (auto _ : state) {
    veriviri::epc_calc_dist_uncal(rig.p, 4, f.data(), uint32_t(f.size()), 320, 240, dist.data(),
                                  amp.data());
    benchmark::DoNotOptimize(dist.data());
  }
  set_fps(state);
}
BENCHMARK(BM_Bare4DcsDistance);

// The four-sample kernel alone, writing phases (table 0) or values of a phase map such as the
// distance table (table 1), through each path (0 plain per-pixel rules, 1 AVX2, 2 AVX-512; the
// paths this CPU lacks are skipped).
void BM_FourSampleKernel(benchmark::State &state) {
  const auto simd = static_cast<veriviri::EpcSimd>(state.range(1));
  if (simd > veriviri::epc_simd_best()) {
    state.SkipWithError("this CPU lacks the path");
    return;
  }
  const auto f = make_frame(4, 320, 240);
  const uint32_t n = 320 * 240;
  std::vector<uint16_t> out(n);
  std::vector<uint32_t> amp(n);
  std::vector<uint16_t> by_phase(veriviri::kEpcPhaseMapLen), by_index(veriviri::kEpcPhaseMapLen);
  for (uint32_t ph = 0; ph < by_phase.size(); ++ph) by_phase[ph] = uint16_t(ph / 3);
  veriviri::epc_phase_map_index(by_phase.data(), by_index.data());
  veriviri::EpcPhaseMap map;
  map.by_phase = by_phase.data();
  map.by_index = by_index.data();
  const veriviri::EpcPhaseMap *table = state.range(0) == 1 ? &map : nullptr;
  for (auto _ : state) {
    veriviri::epc_4dcs_phase_amp(f.data(), n, n, false, table, out.data(), amp.data(), simd);
    benchmark::DoNotOptimize(out.data());
  }
  set_fps(state);
}
BENCHMARK(BM_FourSampleKernel)
    ->ArgNames({"table", "path"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}});

#ifdef VERIVIRI_HAVE_OPENCV
// The same arithmetic from OpenCV calls: I and Q by two subtractions, the angle by cv::phase
// (an approximation), millimetres by one scale.
void BM_Bare4DcsDistance_OpenCV(benchmark::State &state) {
  const auto f = make_frame(4, 320, 240);
  veriviri::bench::opencv_four_sample_chain(state, f.data(), 320, 240,
                                            double(veriviri::epc_range_mm(kFreq)));
  set_fps(state);
}
BENCHMARK(BM_Bare4DcsDistance_OpenCV);
#endif

// frame_decode with the default features (min-amplitude mask, hole filling, range stage), or
// with every filter on (args: layout code, mode, binned, all filters).
void BM_Decode(benchmark::State &state) {
  const uint32_t code = uint32_t(state.range(0));
  const uint32_t mode = uint32_t(state.range(1));
  const bool binned = state.range(2) != 0;
  Rig rig(binned);
  if (state.range(3) != 0) rig.all_filters();
  const uint32_t w = binned ? 160 : 320, h = binned ? 60 : 240;
  uint16_t format = 2;
  if (code == 0x101) format = 4;
  if (code == 0x102) format = 1;
  if (code == 2) rig.p->sport_mode = 1, rig.p->sport_id = 2;
  const auto f = make_frame(binned && code == 4 ? 0x204 : code, w, h);
  const uint32_t bytes = uint32_t(f.size() * 2);
  tovix_frame_info_t info = veriviri::test::raw_frame_info(w, h, format, bytes);
  std::vector<uint16_t> out(w * h);
  for (auto _ : state) {
    ++info.frame_idx;  // a new frame each time: no reuse
    const int32_t r = rig.drv.ops->frame_decode(&rig.drv, out.data(), uint32_t(out.size() * 2),
                                                mode, reinterpret_cast<const uint8_t *>(f.data()),
                                                bytes, &info);
    if (r < 0) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_fps(state);
}
// Layouts: 4 four-sample, 2 two-sample (sport mode 2), 0x101 and 0x102 row pairs.
BENCHMARK(BM_Decode)
    ->ArgNames({"code", "mode", "binned", "allfilters"})
    ->Args({4, 1, 0, 0})
    ->Args({4, 0, 0, 0})
    ->Args({4, 2, 0, 0})
    ->Args({2, 1, 0, 0})
    ->Args({2, 2, 0, 0})
    ->Args({0x101, 1, 0, 0})
    ->Args({0x101, 2, 0, 0})
    ->Args({0x102, 1, 0, 0})
    ->Args({0x102, 2, 0, 0})
    ->Args({4, 1, 1, 0})
    ->Args({4, 2, 1, 0})
    ->Args({0x101, 1, 1, 0})
    ->Args({0x102, 1, 1, 0})
    ->Args({4, 1, 0, 1})
    ->Args({0x102, 1, 0, 1})
    ->Args({4, 1, 1, 1});

// A gray request for the frame just decoded to distance: the stored amplitudes are reused.
void BM_GrayReuse(benchmark::State &state) {
  Rig rig(false);
  const auto f = make_frame(4, 320, 240);
  const uint32_t bytes = uint32_t(f.size() * 2);
  const tovix_frame_info_t info = veriviri::test::raw_frame_info(320, 240, 2, bytes);
  std::vector<uint16_t> out(320 * 240);
  const auto *src = reinterpret_cast<const uint8_t *>(f.data());
  rig.drv.ops->frame_decode(&rig.drv, out.data(), uint32_t(out.size() * 2), 1, src, bytes, &info);
  for (auto _ : state) {
    rig.drv.ops->frame_decode(&rig.drv, out.data(), uint32_t(out.size() * 2), 2, src, bytes, &info);
    benchmark::DoNotOptimize(out.data());
  }
  set_fps(state);
}
BENCHMARK(BM_GrayReuse);

// The min-amplitude mask over a 320 x 240 frame with the default bounds: the plain rule
// (argument 0) and the best vector path of this CPU (1). Amplitudes lie on both sides of every
// bound, so all three outcomes occur.
void BM_MinAmplitudeMask(benchmark::State &state) {
  constexpr uint32_t n = 320 * 240;
  std::vector<uint32_t> amp(n);
  std::vector<uint16_t> dist(n, 1000);
  std::vector<uint8_t> mask(n, 1);
  for (uint32_t i = 0; i < n; ++i) amp[i] = (i * 2654435761u) % (2100u * 2100u);
  const veriviri::EpcSimd simd =
      state.range(0) != 0 ? veriviri::epc_simd_best() : veriviri::EpcSimd::kScalar;
  for (auto _ : state) {
    veriviri::epc_minamp_apply(dist.data(), amp.data(), mask.data(), n, 30, 10, simd);
    benchmark::DoNotOptimize(dist.data());
  }
  state.counters["MPix/s"] =
      benchmark::Counter(n / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MinAmplitudeMask)->Arg(0)->Arg(1);

// The range stage over a 320 x 240 frame at the 12 MHz range: the plain rule (argument 0) and the
// best vector path of this CPU (1). Distances spread over every outcome.
void BM_RangeStage(benchmark::State &state) {
  constexpr uint32_t n = 320 * 240;
  std::vector<uint16_t> src(n);
  for (uint32_t i = 0; i < n; ++i) src[i] = uint16_t((i * 2654435761u) % 16000u);
  std::vector<uint16_t> dist(n);
  const veriviri::EpcSimd simd =
      state.range(0) != 0 ? veriviri::epc_simd_best() : veriviri::EpcSimd::kScalar;
  for (auto _ : state) {
    std::memcpy(dist.data(), src.data(), n * sizeof(uint16_t));
    veriviri::epc_range_stage(dist.data(), n, 12491, simd);
    benchmark::DoNotOptimize(dist.data());
  }
  state.counters["MPix/s"] =
      benchmark::Counter(n / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RangeStage)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char **argv) {
  return veriviri::bench::run_with_peer_ratios(
      argc, argv, {{"BM_Bare4DcsDistance", "BM_Bare4DcsDistance_OpenCV", 1.0}},
      {{"", "320x240"}});
}
