// IMX frame decode at 640 x 480: frames per second of every layout and mode with the default
// features (flying-pixel filter on) and with every filter on; the bare four-sample distance
// routine beside the OpenCV chain of the EPC benchmark on the same frame size; dual frequency
// with unwrapping. "fps" is decoded frames per second on one core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drv/drv_internal.h"
#include "drv/imx/imx_priv.h"
#include "four_sample_peer.h"
#include "peer_ratio.h"
#include "vsensor.h"

namespace {

constexpr uint32_t kW = 640, kH = 480, kN = kW * kH;
constexpr uint32_t kFreq = 20000000, kFreqLow = 10000000;

// An IMX driver row on a device without a transport (nothing here writes parameters).
struct Rig {
  tovix_dev_t dev{};
  tovix_drv_t *drv = nullptr;
  explicit Rig(bool dual) {
    const char product[] = "ABC-S1-1";
    std::memcpy(dev.product, product, sizeof(product));
    drv = veriviri::drv_instance_create(tovix_drv_find(&dev), &dev);
    veriviri::drv_instance_init(drv, &dev);
    drv->ops->on_update_mod_freq(drv, kFreq, dual ? kFreqLow : 0, 0);
  }
  ~Rig() { veriviri::drv_instance_destroy(drv); }
  veriviri::imx_priv_t *p() { return veriviri::imx_priv(drv); }
  void all_filters() {
    tovix_filter_param_t f{};
    f.depth.mode = TOVIX_FILTER_DEPTH_MODE_LEVEL;
    f.depth.level = 50;  // bilateral, flying pixels, hole filling
    drv->ops->filter_enable(drv, TOVIX_FILTER_DEPTH, &f);
    f.min_amp = 20;
    drv->ops->filter_enable(drv, TOVIX_FILTER_MIN_AMP, &f);
    drv->ops->filter_enable(drv, TOVIX_FILTER_UNDISTORT, nullptr);
    p()->gauss_en = 1;
  }
};

// A slanted scene 0.5 ... 6 m with amplitude 600, rendered by the virtual sensor.
std::vector<uint8_t> make_frame(uint32_t layout, tovix_frame_info_t *info) {
  std::vector<uint16_t> dist(kN), amp(kN, 600);
  for (uint32_t i = 0; i < kN; ++i) dist[i] = uint16_t(500 + 5500 * (i % kW) / kW + (i / kW) % 9);
  const vs_scene_t scene{kW, kH, dist.data(), amp.data(), nullptr};
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, layout, kFreq);
  cfg.mod_freq2_hz = kFreqLow;
  std::vector<uint8_t> f(vs_frame_bytes(layout, kW, kH));
  vs_model_t m;
  vs_model_init_imx(&m);
  vs_make_frame(&cfg, &scene, &m, nullptr, f.data(), f.size());
  *info = tovix_frame_info_t{};
  info->frame_size = uint32_t(f.size());
  info->frame_format = vs_default_format(layout);
  info->width = kW;
  info->height = kH;
  info->pixel_bytes = uint8_t(f.size() / kN);
  return f;
}

void set_fps(benchmark::State &state) {
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The bare four-sample routine: phase, amplitude and distance, no mask, no filters.
void BM_ImxBare4Distance(benchmark::State &state) {
  Rig rig(false);
  tovix_frame_info_t info;
  const auto f = make_frame(VS_LAYOUT_IMX_4DCS, &info);
  std::vector<uint16_t> dist(kN);
  std::vector<uint32_t> amp(kN);
  for (auto _ : state) {
    veriviri::imx_calc_dist_uncal(rig.p(), 0x004, f.data(), kW, kH, dist.data(), amp.data());
    benchmark::DoNotOptimize(dist.data());
  }
  set_fps(state);
}
BENCHMARK(BM_ImxBare4Distance);

#ifdef VERIVIRI_HAVE_OPENCV
// The OpenCV chain of the EPC benchmark on four uint16 planes of 640 x 480.
void BM_ImxBare4Distance_OpenCV(benchmark::State &state) {
  const auto f = veriviri::bench::four_sample_planes(kW, kH);
  veriviri::bench::opencv_four_sample_chain(state, f.data(), kW, kH,
                                            double(veriviri::imx_range_mm(kFreq)));
  set_fps(state);
}
BENCHMARK(BM_ImxBare4Distance_OpenCV);
#endif

// frame_decode with the default features (flying-pixel filter) or every filter on (args:
// virtual sensor layout, mode, all filters).
void BM_ImxDecode(benchmark::State &state) {
  const uint32_t layout = uint32_t(state.range(0));
  const bool dual = layout == VS_LAYOUT_IMX_DUAL16_A || layout == VS_LAYOUT_IMX_DUAL12_A;
  Rig rig(dual);
  if (state.range(2) != 0) rig.all_filters();
  tovix_frame_info_t info;
  const auto f = make_frame(layout, &info);
  std::vector<uint16_t> out(kN);
  // The HDR layout prints a line per frame: standard output goes to /dev/null meanwhile.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, 1);
  for (auto _ : state) {
    ++info.frame_idx;  // a new frame each time: no reuse
    const int32_t r = rig.drv->ops->frame_decode(
        rig.drv, out.data(), kN * 2, uint32_t(state.range(1)), f.data(), uint32_t(f.size()), &info);
    if (r < 0) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  std::fflush(stdout);
  if (saved >= 0) dup2(saved, 1);
  if (null_fd >= 0) close(null_fd);
  if (saved >= 0) close(saved);
  set_fps(state);
}
BENCHMARK(BM_ImxDecode)
    ->ArgNames({"layout", "mode", "allfilters"})
    ->ArgsProduct({{VS_LAYOUT_IMX_4DCS, VS_LAYOUT_IMX_IQ16, VS_LAYOUT_IMX_IQ12, VS_LAYOUT_IMX_HDR,
                    VS_LAYOUT_IMX_DUAL16_A, VS_LAYOUT_IMX_DUAL12_A},
                   {0, 1, 2},
                   {0}})
    ->Args({VS_LAYOUT_IMX_4DCS, 1, 1})
    ->Args({VS_LAYOUT_IMX_DUAL16_A, 1, 1});

}  // namespace

int main(int argc, char **argv) {
  return veriviri::bench::run_with_peer_ratios(
      argc, argv, {{"BM_ImxBare4Distance", "BM_ImxBare4Distance_OpenCV", 1.5}}, {{"", "640x480"}});
}
