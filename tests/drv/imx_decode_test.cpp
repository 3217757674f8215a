// IMX frame decode: samples, layouts and their distances against the virtual sensor's scene,
// dual-frequency unwrapping, refused frames, tuning by frequency, the min-amplitude mask and
// gray.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "drv/imx/imx_pixel.h"
#include "imx_test_support.h"
#include "support/test_util.h"

namespace {

using imxtest::error_of;
using imxtest::ImxDev;
using imxtest::kH;
using imxtest::kW;
using imxtest::Scene;

class ImxDecodeTest : public imxtest::ImxTest {};

TEST_F(ImxDecodeTest, SamplesAndPackedValues) {
  struct {
    uint8_t b0, b1;
    int32_t v;
  } const samples[] = {{0x7F, 0xF0, 2047}, {0x80, 0x00, -2048}, {0xFF, 0xF0, -1}, {0x00, 0x1F, 1}};
  for (const auto &s : samples) {
    const uint8_t b[2] = {s.b0, s.b1};
    EXPECT_EQ(veriviri::imx_sample(b, 0), s.v) << int(s.b0) << "," << int(s.b1);
  }
  // Words 0x0FFF, 0x0000, 0x8000 (little-endian) hold -1, 0, 0, -2048.
  const uint8_t packed[6] = {0xFF, 0x0F, 0x00, 0x00, 0x00, 0x80};
  const int32_t want[4] = {-1, 0, 0, -2048};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(veriviri::imx_unpack12(packed, k), want[k]) << k;
  // D0 = 100, D1 = 300, D2 = 0, D3 = 200: I = Q = 200 at angle 4096.
  EXPECT_EQ(veriviri::epc_angle(300 - 100, 200 - 0), 4096u);
  EXPECT_EQ(veriviri::imx_phase_full(5, 0), 16384u);
  EXPECT_EQ(veriviri::imx_phase_full(-5, 0), 32768u);
  EXPECT_EQ(veriviri::imx_phase_red(-5, 0), 0u);
  // The last angle table entry is a full eighth turn: the unreduced phase reaches 49152.
  EXPECT_EQ(veriviri::imx_phase_full(32767, -1), 49152u);
  EXPECT_LT(veriviri::imx_phase_full(32767, -1), veriviri::kImxPhaseFullLen);
  EXPECT_EQ(veriviri::imx_amp2(-32768, -32768), 536870912u);
}

TEST_F(ImxDecodeTest, FrameFormatsSelectTheirLayout) {
  const struct {
    uint32_t format, code;
  } cases[] = {{2, 0x004},  {10, 0x301},   {13, 0x202},   {0x8E, 0x404}, {0x0E, 0x504}, {15, 0x008},
               {16, 0x602}, {0x91, 0x704}, {0x11, 0x804}, {0, 0},        {8, 0},        {11, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(veriviri::imx_layout_of_format(c.format), c.code) << c.format;
  }
}

// Every single-frequency layout reproduces the scene (uncalibrated, identity camera), and the
// gray image its amplitude.
TEST_F(ImxDecodeTest, SingleFrequencyLayoutsDecodeTheScene) {
  ImxDev d;
  d.set_freq(20000000);
  ASSERT_EQ(d.p()->range_mm, 7494u);
  const Scene scene(kW, kH, 400, 7000);
  for (uint32_t layout :
       {VS_LAYOUT_IMX_4DCS, VS_LAYOUT_IMX_IQ16, VS_LAYOUT_IMX_IQ12, VS_LAYOUT_IMX_HDR}) {
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, layout, 20000000);
    tovix_frame_info_t info{};
    const auto raw = d.render(cfg, scene.view(), &info);
    std::vector<uint16_t> dist;
    const std::string out =
        veriviri::test::logged([&] { dist = d.decode(TOVIX_DRV_MODE_DIST, raw, info); });
    EXPECT_EQ(out.find("HDR frame received") != std::string::npos, layout == VS_LAYOUT_IMX_HDR);
    const auto e = error_of(dist, scene.dist);
    EXPECT_LT(e.mean, 1.0) << std::hex << layout;
    EXPECT_LE(e.worst, 3.0) << std::hex << layout;
    // The gray image right after reuses the amplitudes of that decode.
    std::vector<uint16_t> gray;
    const std::string log =
        veriviri::test::logged([&] { gray = d.decode(TOVIX_DRV_MODE_GRAY, raw, info); });
    EXPECT_NE(log.find("use confid hash to calc gray"), std::string::npos);
    ASSERT_EQ(gray.size(), scene.amp.size());
    EXPECT_NEAR(gray[1000], 800, 32) << std::hex << layout;  // the root is approximated
  }
}

// Raw mode: phase x range / 32768, with the offset while it is on; gray without a prior
// decode comes from the four sample planes.
TEST_F(ImxDecodeTest, RawModeAndFreshGray) {
  ImxDev d;
  d.set_freq(20000000);
  const Scene scene(kW, kH, 300, 6000, 1200);
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, VS_LAYOUT_IMX_4DCS, 20000000);
  tovix_frame_info_t info{};
  const auto raw = d.render(cfg, scene.view(), &info);
  const auto gray = d.decode(TOVIX_DRV_MODE_GRAY, raw, info);
  ASSERT_FALSE(gray.empty());
  EXPECT_NEAR(gray[12345], 1200, 48);
  auto e = error_of(d.decode(TOVIX_DRV_MODE_RAW, raw, info), scene.dist);
  EXPECT_LT(e.mean, 1.0);
  EXPECT_LE(e.worst, 3.0);
  tovix_filter_param_t off{};
  off.offset_mm = 250;
  ASSERT_TRUE(d.filter(TOVIX_FILTER_OFFSET, true, &off));
  auto shifted = scene.dist;
  for (auto &v : shifted) v = uint16_t(v + 250);
  e = error_of(d.decode(TOVIX_DRV_MODE_RAW, raw, info), shifted);
  EXPECT_LE(e.worst, 3.0);
}

// Dual frequency: the high frequency alone repeats every 1499 mm; with the low frequency the
// decode follows the scene to 7 m in every plane arrangement.
TEST_F(ImxDecodeTest, DualFrequencyUnwrapsBeyondTheHighRange) {
  ImxDev d;
  d.set_freq(100000000, 20000000);
  ASSERT_EQ(d.p()->freq_range_mm[0], 1498u);
  ASSERT_EQ(d.p()->freq_range_mm[1], 7494u);
  ASSERT_TRUE(d.filter(TOVIX_FILTER_DEPTH, false));  // no filter at the unwrapping seams
  const Scene scene(kW, kH, 300, 7000, 900);
  for (uint32_t layout : {VS_LAYOUT_IMX_DUAL16_A, VS_LAYOUT_IMX_DUAL16_B, VS_LAYOUT_IMX_DUAL12_A,
                          VS_LAYOUT_IMX_DUAL12_B}) {
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, layout, 100000000);
    cfg.mod_freq2_hz = 20000000;
    tovix_frame_info_t info{};
    const auto raw = d.render(cfg, scene.view(), &info);
    const auto e = error_of(d.decode(TOVIX_DRV_MODE_DIST, raw, info), scene.dist);
    std::printf("dual 100/20 MHz, layout 0x%x: mean %.2f mm, worst %.0f mm, within 5 mm %.4f\n",
                layout & 0xFFF, e.mean, e.worst, e.within);
    EXPECT_LT(e.mean, 2.0) << std::hex << layout;
    EXPECT_GT(e.within, 0.995) << std::hex << layout;
    // Raw mode gives the high frequency's own (wrapped) distance.
    const auto r = d.decode(TOVIX_DRV_MODE_RAW, raw, info);
    ASSERT_FALSE(r.empty());
    const size_t far = size_t(kH / 2) * kW + kW - 2;  // about 7 m
    EXPECT_NEAR(r[far], scene.dist[far] % 1498, 4);
  }
}

// The AVX2 path of the four-sample layout gives what the plain rules give, on random samples
// and on every extreme pair (the CPU without AVX2 compares the plain rules with themselves).
TEST_F(ImxDecodeTest, FastPathMatchesThePlainRules) {
  std::vector<uint16_t> by_full(veriviri::kImxPhaseFullLen), by_index(veriviri::kEpcPhaseMapLen);
  for (uint32_t ph = 0; ph < by_full.size(); ++ph) by_full[ph] = uint16_t(ph * 7 + 3);
  veriviri::imx_phase_map_index(by_full.data(), by_index.data());
  const uint32_t n = 16 * 300 + 7;  // a tail for the plain rules
  std::vector<uint8_t> src(8 * n);
  std::mt19937 rng(11);
  const int32_t extremes[] = {-2048, -2047, -1, 0, 1, 2046, 2047};
  for (uint32_t k = 0; k < 4 * n; ++k) {
    const int32_t v =
        k < 4 * 7 * 7 ? extremes[(k / 7) % 7] : int32_t(rng() % 4096) - 2048;  // 12-bit signed
    const uint16_t w = uint16_t(uint32_t(v) << 4);
    src[2 * k] = uint8_t(w >> 8);
    src[2 * k + 1] = uint8_t(w);
  }
  std::vector<uint16_t> fast(n), plain(n);
  std::vector<uint32_t> amp_fast(n), amp_plain(n);
  veriviri::imx_4dcs_map(src.data(), n, by_full.data(), by_index.data(), fast.data(),
                         amp_fast.data(), true);
  veriviri::imx_4dcs_map(src.data(), n, by_full.data(), nullptr, plain.data(), amp_plain.data(),
                         false);
  EXPECT_EQ(fast, plain);
  EXPECT_EQ(amp_fast, amp_plain);
}

TEST_F(ImxDecodeTest, UnwrapRule) {
  EXPECT_EQ(veriviri::imx_unwrap_uncal(1000, 9200, 7494), 8494);  // 1000 + 6994 < 9200
  EXPECT_EQ(veriviri::imx_unwrap_uncal(1000, 7994, 7494), 1000);  // 7994 is not below 7994
  EXPECT_EQ(veriviri::imx_unwrap_uncal(100, 4600, 1499), 100 + 3 * 1499);
}

TEST_F(ImxDecodeTest, UnusableFramesAreRefused) {
  ImxDev d;
  d.set_freq(20000000);
  const uint32_t n = 64 * 48;
  std::vector<uint8_t> raw(16 * n, 0);
  std::vector<uint16_t> out(n);
  const struct {
    uint32_t format, src_bytes, dst_bytes;
    const char *log;
  } cases[] = {
      {2, 4 * n, 2 * n, "wrong data len: src=12288, dst=6144"},
      {2, 8 * n, 2 * n - 1, "wrong data len"},
      {0x11, 6 * n - 1, 2 * n, "wrong data len"},
      {0x8E, 8 * n - 2, 2 * n, "wrong data len"},
      {10, 2 * n, 2 * n, "unsupported frame"},
      {0, 16 * n, 2 * n, nullptr},
      {8, 16 * n, 2 * n, nullptr},
      {0x7F, 16 * n, 2 * n, nullptr},
  };
  for (const auto &c : cases) {
    tovix_frame_info_t info{};
    info.frame_format = c.format;
    info.width = 64;
    info.height = 48;
    for (uint32_t mode = 0; mode <= 2; ++mode) {
      int32_t r = 0;
      const std::string log = veriviri::test::logged([&] {
        r = d.drv()->ops->frame_decode(d.drv(), out.data(), c.dst_bytes, mode, raw.data(),
                                       c.src_bytes, &info);
      });
      EXPECT_EQ(r, -1) << c.format << " mode " << mode;
      if (c.log != nullptr) {
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
      }
    }
  }
}

// Packed planes are read by groups of four values: a frame whose pixel count is not a multiple of
// four needs the whole last group, and a frame one byte short of that is refused, not overrun
// (each source is a heap block of exactly its size, so an overrun shows under AddressSanitizer).
TEST_F(ImxDecodeTest, PackedFramesOfOddSizesAreReadWithinTheirBytes) {
  ImxDev d;
  d.set_freq(20000000);
  const struct {
    uint32_t w, h;
  } sizes[] = {{1, 1}, {5, 1}, {3, 3}, {6, 1}, {8, 1}};
  for (const uint32_t format : {16u, 0x91u, 0x11u}) {
    const uint32_t planes = format == 16 ? 2 : 4;
    for (const auto &sz : sizes) {
      const uint32_t n = sz.w * sz.h;
      const uint32_t need = (planes - 1) * (n * 3 / 2) + (n + 3) / 4 * 6;
      tovix_frame_info_t info{};
      info.frame_format = format;
      info.width = sz.w;
      info.height = sz.h;
      std::vector<uint16_t> out(n);
      for (uint32_t mode = 0; mode <= 2; ++mode) {
        for (const uint32_t bytes : {need, need - 1}) {
          const auto raw = std::make_unique<uint8_t[]>(bytes);
          std::memset(raw.get(), 0x5A, bytes);
          int32_t r = 0;
          veriviri::test::logged([&] {
            r = d.drv()->ops->frame_decode(d.drv(), out.data(), 2 * n, mode, raw.get(), bytes,
                                           &info);
          });
          if (bytes < need) {
            EXPECT_EQ(r, -1) << format << " " << sz.w << "x" << sz.h << " mode " << mode;
          }
        }
      }
    }
  }
}

TEST_F(ImxDecodeTest, TuningFollowsTheModulationFrequency) {
  ImxDev d;
  const struct {
    uint32_t freq, threshold;
    float sigma_spatial;
  } cases[] = {{20000000, 451584, 0.1f},  {10000000, 1800000, 0.1f}, {100000000, 40000, 0.01f},
               {24000000, 230400, 0.08f}, {12000000, 1800000, 0.2f}, {30000000, 147456, 0.06f}};
  for (const auto &c : cases) {
    d.set_freq(c.freq);
    EXPECT_EQ(d.p()->flypix_threshold, c.threshold) << c.freq;
    EXPECT_FLOAT_EQ(d.p()->bpf_sigma_spatial, c.sigma_spatial) << c.freq;
  }
  // Depth filter mode 240 level 50 fixes the values; frequency changes keep them.
  tovix_filter_param_t depth{};
  depth.depth.mode = 240;
  depth.depth.level = 50;
  ASSERT_TRUE(d.filter(TOVIX_FILTER_DEPTH, true, &depth));
  d.set_freq(20000000);
  EXPECT_EQ(d.p()->flypix_threshold, 45000u);
  EXPECT_FLOAT_EQ(d.p()->bpf_sigma_spatial, 0.5f);
  EXPECT_FLOAT_EQ(d.p()->bpf_sigma_range, 0.1f);
  EXPECT_EQ(d.p()->bpf_range_max, 512);
  // Refused ids change nothing.
  tovix_filter_param_t any{};
  for (uint32_t id : {3u, 10u, 11u, 12u, 13u}) EXPECT_FALSE(d.filter(id, true, &any)) << id;
  EXPECT_FALSE(d.filter(TOVIX_FILTER_SPORT_MODE, false));
}

// The mask looks at the mean of the eight neighbours, not at the pixel itself; neighbours
// outside the image repeat the edge.
TEST_F(ImxDecodeTest, MinAmplitudeUsesTheNeighbourMean) {
  ImxDev d;
  veriviri::imx_priv_t *p = d.p();
  p->min_amp = 10;  // m^2 = 100
  const uint32_t w = 4, h = 3;
  // amp^2 by row.
  const uint32_t amp[w * h] = {400, 400, 400, 0,  //
                               400, 0,   400, 0,  //
                               400, 400, 400, 0};
  std::vector<uint16_t> dist(w * h, 1000);
  veriviri::imx_feature_minamp(p, dist.data(), amp, w, h);
  // (1, 1): own 0, neighbours all 400 -> kept. (3, y): neighbours 400, 400, 400 (col 2) and
  // 0 else -> mean (3 * 400) / 8 = 150 -> kept. (0, 0): neighbours with clamping
  // (0,0) (1,0) (0,0)... mean 350 -> kept. Rejections come with a brighter threshold.
  for (uint16_t v : dist) EXPECT_EQ(v, 1000);
  p->min_amp = 13;  // 169 > 150: the right column goes, the rest stays
  veriviri::imx_feature_minamp(p, dist.data(), amp, w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(dist[y * w + x], x == 3 ? 65300 : 1000) << x << y;
  }
  // With hysteresis a pixel keeps its state while mean + h^2 >= m^2 > mean.
  p->hysteresis_en = 1;
  p->hysteresis = 5;
  p->min_amp = 12;  // 144 <= 150: every mask byte set
  std::fill(dist.begin(), dist.end(), 1000);
  veriviri::imx_feature_minamp(p, dist.data(), amp, w, h);
  p->min_amp = 13;  // 150 + 25 >= 169 > 150: kept by hysteresis
  veriviri::imx_feature_minamp(p, dist.data(), amp, w, h);
  EXPECT_EQ(dist[3], 1000);
  p->min_amp = 14;  // 150 + 25 < 196: dropped
  veriviri::imx_feature_minamp(p, dist.data(), amp, w, h);
  EXPECT_EQ(dist[3], 65300);
}

TEST_F(ImxDecodeTest, GrayRefusesUnsupportedLayouts) {
  ImxDev d;
  std::vector<uint8_t> src(8 * 16, 0);
  std::vector<uint16_t> out(16, 7);
  const struct {
    uint32_t layout, w, h;
    int result;
    bool logs;
  } cases[] = {{0x202, 4, 4, 0, true},  {0x001, 4, 4, 0, true},  {0x003, 4, 4, 0, false},
               {0x004, 3, 3, 0, false}, {0x004, 4, 4, 1, false}, {0x002, 4, 4, 1, false}};
  for (const auto &c : cases) {
    int r = -1;
    const std::string log = veriviri::test::logged(
        [&] { r = veriviri::imx_calc_gray(d.p(), out.data(), src.data(), c.w, c.h, c.layout); });
    EXPECT_EQ(r, c.result) << std::hex << c.layout;
    EXPECT_EQ(log.find("[imx_calc_gray] [imx_calc_gray]Not support Mode!") != std::string::npos,
              c.logs)
        << log;
  }
}

}  // namespace
