// EPC driver features: HDR merge, min-amplitude hysteresis, flying pixels and hole filling,
// auto integration, frame check, IR frames, bfps, the update notifications, the feature
// switches, and two cameras of the family decoding at once.
#include "epc_test_support.h"

#include <algorithm>

#include "drv/epc/epc_pixel.h"
#include "platform/platform.h"

namespace {

using epctest::EpcCamera;
using epctest::Scene;
using veriviri::epc_priv_t;

constexpr uint32_t kW = 320, kH = 240;
constexpr uint32_t kFreq = 12000000;

class EpcFeaturesTest : public epctest::EpcTest {
 protected:
  EpcFeaturesTest() : EpcTest("epc_features_test") {}

  // Renders `s` as a four-sample frame and decodes it to distance.
  std::vector<uint16_t> distance(EpcCamera &cam, const Scene &s, uint16_t index = 0) {
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, kFreq);
    cfg.frame_index = index;
    tovix_frame_info_t info{};
    const auto raw = cam.render(cfg, s.view(), &info);
    return cam.decode(TOVIX_DRV_MODE_DIST, raw, info);
  }
};

uint16_t param_u16(fake::Camera &cam, tovix_dev_t *dev, uint32_t id) {
  (void)cam;
  tovix_param_item_t item{};
  item.item_id = id;
  EXPECT_TRUE(tovix_param_batch_get(dev, &item, 1));
  return uint16_t(item.val[0] | item.val[1] << 8);
}

TEST_F(EpcFeaturesTest, HdrKeepsTheRowPairWithTheBetterAmplitude) {
  EpcCamera cam(1);
  ASSERT_TRUE(cam.set_freq(kFreq));
  cam.priv()->hdr = 1;
  // Sensor rows 4k, 4k + 1 (pair A) against 4k + 2, 4k + 3 (pair B), per amplitudes.
  struct Case {
    uint16_t amp_a, amp_b;
    bool a_wins;
  };
  for (const Case c : {Case{500, 100, true}, Case{100, 500, false},
                       Case{100, 2010, true},  // B above 4 000 000 amp^2: A wins
                       Case{300, 300, false}}) {
    Scene s(kW, kH);
    for (uint32_t y = 0; y < kH; ++y) {
      const bool in_a = vs_sensor_row(y, kH) % 4 < 2;
      for (uint32_t x = 0; x < kW; ++x) {
        s.d(x, y) = in_a ? 1000 : 2000;
        s.a(x, y) = in_a ? c.amp_a : c.amp_b;
      }
    }
    const auto out = distance(cam, s);
    ASSERT_FALSE(out.empty());
    const uint16_t want = c.a_wins ? 1000 : 2000;
    size_t bad = 0;
    for (uint16_t v : out) bad += std::abs(int(v) - int(want)) > 3;
    EXPECT_EQ(bad, 0u) << c.amp_a << "/" << c.amp_b;
  }
}

TEST_F(EpcFeaturesTest, MinAmplitudeHysteresis) {
  EpcCamera cam(1);
  epc_priv_t *p = cam.priv();
  ASSERT_EQ(p->min_amp, 30);
  ASSERT_EQ(p->hysteresis, 10);
  // amp^2 in sequence for one pixel: lo = 900, hi = 2018^2, h2 = 100.
  struct Step {
    uint32_t amp2;
    bool kept;
  };
  const Step steps[] = {
      {35 * 35, true},  {29 * 29, true},  // inside the band below lo: keeps "valid"
      {28 * 28, false},                   // 784 + 100 < 900: rejected
      {29 * 29, false},                   // keeps "rejected"
      {30 * 30, true},                    {2018u * 2018u + 100, true},  // above hi within h2
      {2018u * 2018u + 101, false},       {2018u * 2018u, true},
  };
  for (const Step &s : steps) {
    uint16_t d = 1234;
    veriviri::epc_feature_minamp(p, &d, &s.amp2, 1);
    EXPECT_EQ(d, s.kept ? 1234 : 65300) << s.amp2;
  }
}

TEST_F(EpcFeaturesTest, FlyingPixelsOnAnEdgeAreRemovedAndHolesFilled) {
  EpcCamera cam(1);
  ASSERT_TRUE(cam.set_freq(kFreq));
  Scene s(kW, kH, 1000, 600);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      if (x > 160) s.d(x, y) = 3000;
      if (x == 160) s.d(x, y) = 2000;  // the flying pixels between the two surfaces
    }
  }
  // Isolated dead pixels: their amplitude 0 is masked, then hole filling closes them.
  for (uint32_t k = 0; k < 10; ++k) s.state[size_t(20 + 20 * k) * kW + 40 + 7 * k] = VS_PIX_DEAD;
  const auto plain = distance(cam, s);
  ASSERT_FALSE(plain.empty());
  for (uint32_t k = 0; k < 10; ++k) {
    EXPECT_NEAR(plain[size_t(20 + 20 * k) * kW + 40 + 7 * k], 1000, 3);
  }
  auto between = [](const std::vector<uint16_t> &img) {
    return std::count_if(img.begin(), img.end(), [](uint16_t v) { return v > 1100 && v < 2900; });
  };
  EXPECT_EQ(between(plain), long(kH));
  cam.priv()->flypix_en = 1;
  const auto filtered = distance(cam, s, 1);
  EXPECT_EQ(between(filtered), 0);
  EXPECT_NEAR(filtered[100 * kW + 10], 1000, 3);
  EXPECT_NEAR(filtered[100 * kW + 300], 3000, 3);
}

TEST_F(EpcFeaturesTest, FilterChainRunsEveryFilter) {
  EpcCamera cam(1);
  ASSERT_TRUE(cam.set_freq(kFreq));
  tovix_filter_param_t f{};
  f.depth.mode = TOVIX_FILTER_DEPTH_MODE_LEVEL;
  f.depth.level = 70;
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_DEPTH, &f), 1);
  epc_priv_t *p = cam.priv();
  EXPECT_TRUE(p->median_en && p->bilateral_en && p->flypix_en);
  EXPECT_EQ(p->median_size, 5);
  EXPECT_EQ(p->flypix_threshold, 90000u - 300u * 70u);
  EXPECT_TRUE(p->bpf_ready);
  EXPECT_TRUE(log_.has("bpf2d_iir reload"));
  const Scene s(kW, kH, 1500, 500);
  const auto out = distance(cam, s);
  ASSERT_FALSE(out.empty());
  EXPECT_NEAR(out[120 * kW + 160], 1500, 4);
  ASSERT_EQ(tovix_filter_disable(cam.dev(), TOVIX_FILTER_DEPTH), 1);
  EXPECT_FALSE(p->median_en || p->bilateral_en || p->flypix_en);
  f.depth.level = 0;
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_DEPTH, &f), 1);
  EXPECT_EQ(p->flypix_threshold, 1800000u);
  EXPECT_EQ(p->median_size, 0);
}

TEST_F(EpcFeaturesTest, AutoIntegrationSteps) {
  EpcCamera cam(1);
  tovix_filter_param_t f{};
  f.auto_intg = 10;  // saturation ratio, per mille
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_AUTO_INTG, &f), 1);
  struct Case {
    uint16_t intg;
    uint32_t bad_per_mille;
    uint16_t want;
  };
  // 25 per mille bad at 800 us: -10 x (25 / 10) = -20. A clean frame at 1490: +50, capped.
  for (const Case c : {Case{800, 25, 780}, Case{1490, 0, 1500}, Case{60, 0, 110},
                       Case{70, 500, 50}}) {
    {
      std::lock_guard<std::mutex> g(cam.cam().lock());
      cam.cam().set_u16(PARAM_INTG_TIME, c.intg);
    }
    const uint32_t n = 4 * kW * kH;
    std::vector<uint16_t> samples(n, 2048);
    for (uint32_t i = 0; i < n * c.bad_per_mille / 1000; ++i) samples[i * 7 % n] = 4095;
    tovix_frame_info_t info{};
    info.frame_size = n * 2;
    info.frame_format = 2;
    info.width = kW;
    info.height = kH;
    cam.priv()->auto_intg_ran = false;  // the 1 ms spacing is not what this test is about
    std::vector<uint16_t> out(kW * kH);
    cam.drv()->ops->frame_decode(cam.drv(), out.data(), uint32_t(out.size() * 2),
                                 TOVIX_DRV_MODE_DIST,
                                 reinterpret_cast<const uint8_t *>(samples.data()), n * 2, &info);
    EXPECT_EQ(param_u16(cam.cam(), cam.dev(), PARAM_INTG_TIME), c.want) << c.intg;
  }
  EXPECT_TRUE(log_.has("AUTO_INTG: 800->780"));
  // Runs at most once per 2 ms: an immediate second frame leaves the time alone.
  {
    std::lock_guard<std::mutex> g(cam.cam().lock());
    cam.cam().set_u16(PARAM_INTG_TIME, 800);
  }
  std::vector<uint8_t> clean(8 * kW * kH, 0);
  tovix_frame_info_t info{};
  info.frame_size = uint32_t(clean.size());
  info.frame_format = 2;
  info.width = kW;
  info.height = kH;
  std::vector<uint16_t> out(kW * kH);
  auto now_us = [] {
    const auto t = veriviri::platform::time_of_day();
    return uint64_t(t.sec) * 1000000 + uint64_t(t.usec);
  };
  const uint64_t start = now_us();
  cam.priv()->auto_intg_last_us = start;
  cam.priv()->auto_intg_ran = true;
  cam.drv()->ops->frame_decode(cam.drv(), out.data(), uint32_t(out.size() * 2), 1, clean.data(),
                               uint32_t(clean.size()), &info);
  if (now_us() - start < 1000) {
    EXPECT_EQ(param_u16(cam.cam(), cam.dev(), PARAM_INTG_TIME), 800);
  }
  // Disabling zeroes the ratio.
  ASSERT_EQ(tovix_filter_disable(cam.dev(), TOVIX_FILTER_AUTO_INTG), 1);
  EXPECT_EQ(cam.priv()->sat_ratio, 0);
}

TEST_F(EpcFeaturesTest, FrameCheckFailsOddFramesOncePerSecond) {
  EpcCamera cam(1);
  ASSERT_TRUE(cam.set_freq(kFreq));
  tovix_filter_param_t f{};
  f.frame_check = 0x1234;
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_FRAME_CHECK, &f), 1);
  // A sound frame: D0 + D2 and D1 + D3 are twice the mid level.
  const Scene s(kW, kH, 1500, 500);
  EXPECT_FALSE(distance(cam, s).empty());
  // Background 1500: the sums are 3000, the frame fails and parameter 17 is written.
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, kFreq);
  cfg.background = 1500;
  tovix_frame_info_t info{};
  const auto raw = cam.render(cfg, s.view(), &info);
  const size_t writes_before = cam.cam().set_batches.size();
  const int64_t sec = veriviri::platform::time_of_day().sec;
  const bool failed = cam.decode(TOVIX_DRV_MODE_DIST, raw, info).empty();
  if (veriviri::platform::time_of_day().sec != sec) GTEST_SKIP() << "second changed mid-test";
  EXPECT_TRUE(failed);
  ASSERT_EQ(cam.cam().set_batches.size(), writes_before + 1);
  const auto &item = cam.cam().set_batches.back()[0];
  EXPECT_EQ(item.id, PARAM_FRAME_CHECK);
  EXPECT_EQ(item.val[0], 0);
  EXPECT_EQ(item.val[1] | item.val[2] << 8, 0x1234);
  // Within the same second the next bad frame passes without a write.
  const bool passed = !cam.decode(TOVIX_DRV_MODE_DIST, raw, info).empty();
  if (veriviri::platform::time_of_day().sec == sec) {
    EXPECT_TRUE(passed);
    EXPECT_EQ(cam.cam().set_batches.size(), writes_before + 1);
  }
}

TEST_F(EpcFeaturesTest, IrFramesAreConsumed) {
  EpcCamera cam(1);
  std::vector<uint8_t> frame(200000, 0x77);
  tovix_frame_info_t info{};
  info.frame_size = uint32_t(frame.size());
  info.frame_format = 11;
  EXPECT_EQ(cam.drv()->ops->frame_raw_proc(cam.drv(), frame.data(), 1, &info),
            int32_t(TOVIX_DRV_FRAME_CONSUMED));
  EXPECT_GE(cam.priv()->ir_len, 200000u);
  EXPECT_TRUE(log_.has("change gray size to 200000"));
  EXPECT_TRUE(std::all_of(cam.priv()->ir_buf.get(), cam.priv()->ir_buf.get() + 100000,
                          [](int16_t v) { return v == 0; }));
  // Not one frame, or no buffer: nothing done.
  EXPECT_EQ(cam.drv()->ops->frame_raw_proc(cam.drv(), frame.data(), 2, &info), 0);
  EXPECT_EQ(cam.drv()->ops->frame_raw_proc(cam.drv(), nullptr, 1, &info), 0);
  // Other frames pass (bfps is off on this model).
  info.frame_format = 2;
  EXPECT_EQ(cam.drv()->ops->frame_raw_proc(cam.drv(), frame.data(), 1, &info), 0);
}

TEST_F(EpcFeaturesTest, BfpsYieldsFourMixedFramesPerRawFrame) {
  EpcCamera cam(1, "QZ-E3-X");
  ASSERT_TRUE(cam.priv()->bfps_en);
  EXPECT_TRUE(log_.has("bfps enabled for model: QZ-E3"));
  cam.dev()->ctx->fps = 20;
  const uint32_t len = 64, q = len / 4;
  auto frame_of = [&](uint8_t tag) {
    std::vector<uint8_t> f(len);
    for (uint32_t i = 0; i < len; ++i) f[i] = uint8_t(tag * 16 + i / q);  // plane number in low bits
    return f;
  };
  auto info_of = [&](uint16_t idx) {
    tovix_frame_info_t info{};
    info.frame_size = len;
    info.frame_format = 2;
    info.frame_idx = idx;
    info.ts_sec = 1000;
    info.ts_usec = 995000;
    return info;
  };
  // Plane k of the expected output comes from frame `from[k]`.
  auto expect_mix = [&](const std::vector<uint8_t> &got, std::array<uint8_t, 4> from) {
    for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(got[i], uint8_t(from[i / q] * 16 + i / q)) << i;
  };
  std::vector<uint8_t> out(len);
  tovix_frame_info_t oinfo{};
  auto f1 = frame_of(1);
  tovix_frame_info_t i1 = info_of(1);
  EXPECT_EQ(cam.drv()->ops->frame_raw_proc(cam.drv(), f1.data(), 1, &i1), 0);
  expect_mix(f1, {1, 1, 1, 1});
  EXPECT_EQ(cam.drv()->ops->frame_need_data(cam.drv(), out.data(), 1, &oinfo), 0);

  auto f2 = frame_of(2);
  tovix_frame_info_t i2 = info_of(2);
  EXPECT_EQ(cam.drv()->ops->frame_raw_proc(cam.drv(), f2.data(), 1, &i2), 0);
  expect_mix(f2, {2, 1, 1, 1});
  uint32_t usec = 995000, sec = 1000;
  for (std::array<uint8_t, 4> mix : {std::array<uint8_t, 4>{2, 2, 1, 1}, {2, 2, 2, 1},
                                     {2, 2, 2, 2}}) {
    ASSERT_EQ(cam.drv()->ops->frame_need_data(cam.drv(), out.data(), 1, &oinfo), 1);
    expect_mix(out, mix);
    // 1000 / (4 x 20) = 12, minus one: 11 ms per synthetic frame.
    usec += 11000;
    if (usec >= 1000000) {
      usec -= 1000000;
      ++sec;
    }
    EXPECT_EQ(oinfo.ts_sec, sec);
    EXPECT_EQ(oinfo.ts_usec, usec);
    EXPECT_EQ(oinfo.frame_idx, 2);
  }
  EXPECT_EQ(cam.drv()->ops->frame_need_data(cam.drv(), out.data(), 1, &oinfo), 0);
  // The next raw frame continues the round.
  auto f3 = frame_of(3);
  tovix_frame_info_t i3 = info_of(3);
  EXPECT_EQ(cam.drv()->ops->frame_raw_proc(cam.drv(), f3.data(), 1, &i3), 0);
  expect_mix(f3, {3, 2, 2, 2});
  // At 19 fps or less frames only pass and are remembered.
  cam.dev()->ctx->fps = 15;
  EXPECT_EQ(cam.drv()->ops->frame_raw_proc(cam.drv(), f3.data(), 1, &i3), 1);
  EXPECT_EQ(cam.drv()->ops->frame_need_data(cam.drv(), out.data(), 1, &oinfo), 0);
  // A frame of another size drops the cache.
  cam.dev()->ctx->fps = 30;
  std::vector<uint8_t> big(2 * len, 9);
  tovix_frame_info_t ib = info_of(4);
  ib.frame_size = 2 * len;
  EXPECT_EQ(cam.drv()->ops->frame_raw_proc(cam.drv(), big.data(), 1, &ib), 0);
  EXPECT_TRUE(log_.has("realloc bfps buffer since frame size changed"));
}

TEST_F(EpcFeaturesTest, UpdateNotifications) {
  EpcCamera cam(1);
  epc_priv_t *p = cam.priv();
  // The second integration time switches HDR.
  tovix_param_item_t item{};
  item.item_id = PARAM_HDR_INTG_TIME;
  item.val_len = 2;
  item.val[0] = 200;
  ASSERT_TRUE(tovix_param_batch_set(cam.dev(), &item, 1));
  EXPECT_EQ(p->hdr, 1);
  item.val[0] = 0;
  ASSERT_TRUE(tovix_param_batch_set(cam.dev(), &item, 1));
  EXPECT_EQ(p->hdr, 0);
  // Frame formats and sport mode; parameter 18 supplies the system calibration when valid.
  tovix_param_item_t sys{};
  sys.item_id = PARAM_SYS_CALIB;
  sys.val_len = 17;
  const float offset = 12.5f, gain = 1.25f;
  std::memcpy(sys.val + 4, &offset, 4);
  std::memcpy(sys.val + 8, &gain, 4);
  sys.val[16] = 1;
  ASSERT_TRUE(tovix_param_batch_set(cam.dev(), &sys, 1));
  for (auto [fmt, sport, id] : {std::tuple<uint32_t, int, int>{4, 1, 1}, {1, 1, 0}, {2, 0, 0}}) {
    ASSERT_TRUE(cam.set_param_u32(PARAM_FRAME_FORMAT, fmt));
    EXPECT_EQ(p->sport_mode, sport) << fmt;
    EXPECT_EQ(p->sport_id, id) << fmt;
  }
  EXPECT_FLOAT_EQ(p->sys_gain, 1.25f);
  EXPECT_FLOAT_EQ(p->sys_offset, 12.5f);
  // IR divisor 0 is stored as 1.
  item.item_id = PARAM_IR_DIV;
  item.val[0] = 0;
  ASSERT_TRUE(tovix_param_batch_set(cam.dev(), &item, 1));
  EXPECT_EQ(p->ir_div, 1);
  // A frequency change recomputes the range; a dual frequency changes nothing.
  ASSERT_TRUE(cam.set_freq(20000000));
  EXPECT_EQ(p->mod_freq, 20000000u);
  EXPECT_EQ(p->range_mm, 7494u);
  EXPECT_FLOAT_EQ(p->cb_coef_ph, 13.78f * 32768.0f / 7494.0f);
  EXPECT_TRUE(log_.has("MOD_FREQ change:"));
  tovix_param_item_t dual{};
  dual.item_id = PARAM_DUAL_MOD_FREQ;
  dual.val_len = 8;
  const uint32_t fr[2] = {10000000, 20000000};
  std::memcpy(dual.val, fr, 8);
  ASSERT_TRUE(tovix_param_batch_set(cam.dev(), &dual, 1));
  EXPECT_EQ(p->mod_freq, 20000000u);
  // Region of interest: binning 1 halves both sides; binning 5 keeps the earlier size.
  uint8_t roi[18] = {};
  auto put = [&](int at, uint16_t v) {
    roi[at] = uint8_t(v);
    roi[at + 1] = uint8_t(v >> 8);
  };
  put(0, 0);
  put(2, 119);
  put(4, 0);
  put(6, 159);
  roi[8] = 1;
  tovix_param_item_t r{};
  r.item_id = PARAM_ROI;
  r.val_len = 13;
  std::memcpy(r.val, roi, 13);
  ASSERT_TRUE(tovix_param_batch_set(cam.dev(), &r, 1));
  EXPECT_EQ(p->sensor_mode, 2u);
  EXPECT_EQ(p->width, 160u);
  EXPECT_EQ(p->height, 120u);
  EXPECT_TRUE(log_.has("roi updated: 160x120 @ (0, 0), binning=1"));
  r.val[8] = 5;
  ASSERT_TRUE(tovix_param_batch_set(cam.dev(), &r, 1));
  EXPECT_TRUE(log_.has("roi wrong mode: 5"));
  EXPECT_EQ(p->width, 160u);
  EXPECT_EQ(p->height, 120u);
}

TEST_F(EpcFeaturesTest, FeatureSwitches) {
  EpcCamera cam(1);
  epc_priv_t *p = cam.priv();
  tovix_filter_param_t f{};
  // Pixel calibration needs mounted calibration data; this camera has none.
  EXPECT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_PIXEL_CALIB, nullptr), 0);
  EXPECT_EQ(tovix_filter_enable(cam.dev(), 3, &f), 0);
  f.min_amp = 55;
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_MIN_AMP, &f), 1);
  EXPECT_EQ(p->min_amp, 55);
  ASSERT_EQ(tovix_filter_disable(cam.dev(), TOVIX_FILTER_MIN_AMP), 1);
  EXPECT_EQ(p->min_amp_en, 0);
  f.offset_mm = -25;
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_OFFSET, &f), 1);
  EXPECT_TRUE(log_.has("offset_mm: 0 -> -25"));
  // HDR writes both integration times in one batch.
  f.hdr.intg1 = 300;
  f.hdr.intg2 = 1200;
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_HDR, &f), 1);
  EXPECT_EQ(p->hdr, 1);
  EXPECT_EQ(cam.cam().set_batches.back().size(), 2u);
  EXPECT_EQ(param_u16(cam.cam(), cam.dev(), PARAM_HDR_INTG_TIME), 1200);
  ASSERT_EQ(tovix_filter_disable(cam.dev(), TOVIX_FILTER_HDR), 1);
  EXPECT_EQ(p->hdr, 0);
  EXPECT_EQ(param_u16(cam.cam(), cam.dev(), PARAM_HDR_INTG_TIME), 0);
  // Sport mode ids write formats 1, 4 and 2; 3 is refused.
  for (auto [id, fmt] : {std::pair<uint8_t, uint16_t>{0, 1}, {1, 4}, {2, 2}}) {
    f.sport_mode = id;
    ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_SPORT_MODE, &f), 1);
    EXPECT_EQ(param_u16(cam.cam(), cam.dev(), PARAM_FRAME_FORMAT), fmt);
    EXPECT_EQ(p->sport_mode, 1);
    EXPECT_EQ(p->sport_id, id);
  }
  f.sport_mode = 3;
  EXPECT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_SPORT_MODE, &f), 0);
  EXPECT_TRUE(log_.has("wrong SPORT MODE: 3"));
  ASSERT_EQ(tovix_filter_disable(cam.dev(), TOVIX_FILTER_SPORT_MODE), 1);
  EXPECT_EQ(p->sport_mode, 0);
  // System calibration without a valid parameter 18 fails.
  EXPECT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_SYS_CALIB, nullptr), 0);
  EXPECT_TRUE(log_.has("Sys calib param not valid"));
  // IR: divisor 0 stored as 1.
  f.ir_div = 0;
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_IR, &f), 1);
  EXPECT_EQ(p->ir_div, 1);
  // A refused device write makes the switch fail.
  cam.cam().fail_param_set = true;
  f.hdr.intg1 = 100;
  EXPECT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_HDR, &f), 0);
  EXPECT_TRUE(log_.has("enable HDR failed"));
  f.sport_mode = 1;
  EXPECT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_SPORT_MODE, &f), 0);
  EXPECT_TRUE(log_.has("enable SPORT MODE 1 failed"));
  cam.cam().fail_param_set = false;
}

TEST_F(EpcFeaturesTest, InitConfiguresTheSensor) {
  EpcCamera cam(1);
  auto &regs = cam.cam().regs;
  EXPECT_EQ(regs[std::make_pair(uint8_t(1), uint32_t(0x8B))], 2u);
  EXPECT_EQ(regs[std::make_pair(uint8_t(1), uint32_t(0x71))], 0u);
  EXPECT_EQ(regs[std::make_pair(uint8_t(1), uint32_t(0x73))], 0u);
  EXPECT_EQ(regs[std::make_pair(uint8_t(1), uint32_t(0xAE))], 4u);
  EXPECT_EQ(regs[std::make_pair(uint8_t(1), uint32_t(0x22))], 0xDEAD0000u | 0x30u);  // read back (fake default) with 0x30 set
  EXPECT_EQ(regs[std::make_pair(uint8_t(1), uint32_t(0x11))], 250u);
  EXPECT_EQ(cam.priv()->sensor_mode, 0u);
  EXPECT_EQ(cam.priv()->width, kW);
  EXPECT_EQ(cam.priv()->ir_len, 153600u);
  // Parameter 19 carries the host time.
  bool time_written = false;
  for (const auto &batch : cam.cam().set_batches) {
    for (const auto &it : batch) time_written |= it.id == PARAM_DEV_TIME && it.len == 8;
  }
  EXPECT_TRUE(time_written);
}

// Two cameras of one family open at once, each with its own state: different frequencies,
// scenes and settings, decoded alternately.
TEST_F(EpcFeaturesTest, TwoCamerasDecodeSideBySide) {
  auto a = std::make_unique<EpcCamera>(1, "QZ-E1-A");
  auto b = std::make_unique<EpcCamera>(2, "QZ-E3-B");
  ASSERT_NE(a->priv(), b->priv());
  ASSERT_TRUE(a->set_freq(12000000));
  ASSERT_TRUE(b->set_freq(20000000));
  tovix_filter_param_t f{};
  f.offset_mm = 100;
  ASSERT_EQ(tovix_filter_enable(b->dev(), TOVIX_FILTER_OFFSET, &f), 1);
  EXPECT_EQ(a->priv()->offset_mm, 0);
  const Scene sa(kW, kH, 1200, 500), sb(kW, kH, 2500, 500);
  for (int round = 0; round < 3; ++round) {
    vs_frame_cfg_t ca, cb;
    vs_frame_cfg_init(&ca, VS_LAYOUT_4DCS, 12000000);
    vs_frame_cfg_init(&cb, VS_LAYOUT_4DCS, 20000000);
    ca.frame_index = cb.frame_index = uint16_t(round);
    tovix_frame_info_t ia{}, ib{};
    const auto ra = a->render(ca, sa.view(), &ia);
    const auto rb = b->render(cb, sb.view(), &ib);
    const auto da = a->decode(TOVIX_DRV_MODE_DIST, ra, ia);
    const auto db = b->decode(TOVIX_DRV_MODE_DIST, rb, ib);
    ASSERT_FALSE(da.empty());
    ASSERT_FALSE(db.empty());
    EXPECT_NEAR(da[kW * 100 + 50], 1200, 3);
    EXPECT_NEAR(db[kW * 100 + 50], 2600, 3);
    // Each camera's gray request reuses its own amplitudes only.
    EXPECT_FALSE(a->decode(TOVIX_DRV_MODE_GRAY, ra, ia).empty());
  }
  b.reset();
  const Scene s(kW, kH, 900, 500);
  vs_frame_cfg_t c;
  vs_frame_cfg_init(&c, VS_LAYOUT_4DCS, 12000000);
  tovix_frame_info_t info{};
  const auto raw = a->render(c, s.view(), &info);
  EXPECT_NEAR(a->decode(TOVIX_DRV_MODE_DIST, raw, info)[kW * 120 + 160], 900, 3);
}

}  // namespace
