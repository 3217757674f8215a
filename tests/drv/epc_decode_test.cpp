// EPC frame decode against the virtual sensor: distance and gray of every layout and mode, the
// features that shape the distance image, and refusals of malformed frames.
#include "epc_test_support.h"

#include <algorithm>
#include <cstdlib>

#include <random>

#include "drv/epc/epc_calib.h"
#include "drv/epc/epc_pixel.h"
#include "support/frame_info.h"

namespace {

using epctest::EpcCamera;
using epctest::Scene;
using veriviri::epc_priv_t;
using veriviri::test::raw_frame_info;

// Checks the EPC decoder against the virtual sensor. Tests either render a Scene of known distance
// and amplitude into a raw frame and compare the driver's decode with tolerance, or call the
// internal phase and uncalibrated-distance routines directly and compare them exactly with a
// per-pixel rule under random calibration. The camera's private state carries between calls:
// set_freq changes the range, filters switch decode rules, and a distance or raw decode leaves
// amplitudes that a gray request of the same frame index reuses. For that reason most tests change
// frame_index before asking for gray. Refusal tests expect -1 and check that a sentinel-filled
// output buffer is left untouched.
constexpr uint32_t kW = 320, kH = 240;

class EpcDecodeTest : public epctest::EpcTest {
 protected:
  EpcDecodeTest() : EpcTest("epc_decode_test") {}
};

// Allowed error of an uncalibrated distance: the samples are rounded to integers, which moves
// the phase by about 1 / amplitude radians, plus one table step and the rounding of the
// temperature term.
double tolerance_mm(uint32_t freq, double amplitude) {
  // Millimetres per phase unit, where 32768 phase units span one range. For a 12491 mm range this
  // is about 0.381 mm.
  const double unit = vs_range_mm(freq) / 32768.0;
  // Worked at 12491 mm: amplitude 150 gives 5215.2 / 150 = 34.8, plus 2 is 36.8 units, which is
  // about 14.0 mm, plus 1 gives roughly 15 mm. Amplitude 900 gives about 4 mm, so dim pixels get
  // the wider band.
  return unit * (32768.0 / (2 * M_PI) / amplitude + 2.0) + 1.0;
}

// Every pixel of `out` against the scene; `rows_ok(y)` limits the comparison to rows the
// layout reproduces.
template <typename RowFilter>
void expect_distance(const std::vector<uint16_t> &out, const Scene &s, uint32_t freq,
                     RowFilter rows_ok) {
  // A size mismatch stops the helper before the loop indexes the scene out of bounds.
  ASSERT_EQ(out.size(), s.dist.size());
  double worst = 0;
  size_t bad = 0;
  for (uint32_t y = 0; y < s.h; ++y) {
    // Every caller in this file passes a filter that accepts all rows, so every row is compared.
    if (!rows_ok(y)) continue;
    for (uint32_t x = 0; x < s.w; ++x) {
      const size_t i = size_t(y) * s.w + x;
      const double err = std::fabs(double(out[i]) - s.dist[i]);
      worst = std::max(worst, err);
      // Each pixel is judged against a tolerance computed from its own scene amplitude. The worst
      // error is recorded even for pixels that pass, so a failure message shows how far off the
      // decode was.
      if (err > tolerance_mm(freq, s.amp[i])) ++bad;
    }
  }
  EXPECT_EQ(bad, 0u) << "worst error " << worst << " mm";
}

void expect_gray(const std::vector<uint16_t> &out, const Scene &s, double rel) {
  ASSERT_EQ(out.size(), s.amp.size());
  size_t bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // The allowed gray error is relative plus 2 counts. With rel 0.07 and amplitude 150 this is
    // 10.5 + 2 = 12.5.
    if (std::fabs(double(out[i]) - s.amp[i]) > rel * s.amp[i] + 2) ++bad;
  }
  EXPECT_EQ(bad, 0u);
}

// A scene that varies across the image: distances 400 ... range - 400, amplitudes 150 ... 900.
Scene varied_scene(uint32_t w, uint32_t h, uint32_t freq, bool vertical_constant) {
  Scene s(w, h);
  // The span keeps every distance at least 400 mm from both ends of the range, away from the range
  // stage that rejects values near 0 and near the range (see RangeStageRejectsTheEnds).
  const uint32_t span = vs_range_mm(freq) - 800;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // With vertical_constant, every row repeats row 0. Layouts that combine rows need this to
      // reproduce the scene.
      const uint32_t yy = vertical_constant ? 0 : y;
      // Example: x = 10, y = 2 gives (370 + 106) % span + 400 = 876 mm, provided the span exceeds
      // 476.
      s.d(x, y) = uint16_t(400 + (x * 37 + yy * 53) % span);
      // The same pixel gets amplitude 150 + (70 + 22) % 750 = 242. Amplitudes stay within 150 ...
      // 899.
      s.a(x, y) = uint16_t(150 + (x * 7 + yy * 11) % 750);
    }
  }
  return s;
}

TEST_F(EpcDecodeTest, FourSampleDistanceAndGrayMatchTheScene) {
  EpcCamera cam(1);
  // One camera is reused across the frequencies. The assertion after set_freq confirms that the
  // driver's range follows each change before any decode depends on it.
  for (uint32_t freq : {12000000u, 20000000u, 30000000u}) {
    ASSERT_TRUE(cam.set_freq(freq));
    ASSERT_EQ(cam.priv()->range_mm, vs_range_mm(freq));
    const Scene s = varied_scene(kW, kH, freq, false);
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, freq);
    tovix_frame_info_t info{};
    const auto raw = cam.render(cfg, s.view(), &info);
    expect_distance(cam.decode(TOVIX_DRV_MODE_DIST, raw, info), s, freq,
                    [](uint32_t) { return true; });
    // Gray of a frame not decoded to distance: from the samples.
    cfg.frame_index = 7;
    // A new frame_index makes this a frame the camera has not decoded to distance, so gray cannot
    // come from stored amplitudes.
    const auto raw2 = cam.render(cfg, s.view(), &info);
    expect_gray(cam.decode(TOVIX_DRV_MODE_GRAY, raw2, info), s, 0.07);
  }
}

TEST_F(EpcDecodeTest, TwoSampleDistanceByFrequency) {
  EpcCamera cam(1);
  // The filter parameter is zero-initialised so that only sport_mode is set. Enabling returns 1 on
  // success.
  tovix_filter_param_t sport{};
  sport.sport_mode = 2;  // format 2 decoded with the two-sample rules
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_SPORT_MODE, &sport), 1);
  ASSERT_TRUE(cam.priv()->sport_mode);
  // One frequency from each band: above 24 MHz, 12 ... 24 MHz, at most 12 MHz.
  for (uint32_t freq : {30000000u, 20000000u, 12000000u, 10000000u}) {
    // 10 MHz is a second frequency in the lowest band, next to 12 MHz.
    ASSERT_TRUE(cam.set_freq(freq));
    const Scene s = varied_scene(kW, kH, freq, false);
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, VS_LAYOUT_2DCS, freq);
    tovix_frame_info_t info{};
    const auto raw = cam.render(cfg, s.view(), &info);
    // The frequency is attached to any failure message from the checks below.
    SCOPED_TRACE(freq);
    expect_distance(cam.decode(TOVIX_DRV_MODE_DIST, raw, info), s, freq,
                    [](uint32_t) { return true; });
    // As in the four-sample test, a different index forces gray to be decoded from the samples.
    cfg.frame_index = 9;
    const auto raw2 = cam.render(cfg, s.view(), &info);
    expect_gray(cam.decode(TOVIX_DRV_MODE_GRAY, raw2, info), s, 0.07);
  }
}

// Row-pair layouts combine rows two sensor rows apart, so the scene is constant down each
// column; the last two image rows of the sensor's bottom copy the two before.
TEST_F(EpcDecodeTest, RowPairLayoutsMatchTheScene) {
  struct Case {
    uint32_t layout;
    uint16_t format;
  };
  for (const Case c : {Case{VS_LAYOUT_ROWPAIR_1, 4}, Case{VS_LAYOUT_ROWPAIR_1, 10},
                       Case{VS_LAYOUT_ROWPAIR_2, 1}}) {
    // A fresh camera per case keeps stored amplitudes or format state from one case out of the
    // next.
    EpcCamera cam(1);
    const uint32_t freq = 20000000;
    ASSERT_TRUE(cam.set_freq(freq));
    const Scene s = varied_scene(kW, kH, freq, true);
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, c.layout, freq);
    // The format overrides the one vs_frame_cfg_init chose for the layout, so ROWPAIR_1 is tried
    // with two formats.
    cfg.format = c.format;
    tovix_frame_info_t info{};
    const auto raw = cam.render(cfg, s.view(), &info);
    SCOPED_TRACE(c.format);
    expect_distance(cam.decode(TOVIX_DRV_MODE_DIST, raw, info), s, freq,
                    [](uint32_t) { return true; });
    cfg.frame_index = 3;
    const auto raw2 = cam.render(cfg, s.view(), &info);
    expect_gray(cam.decode(TOVIX_DRV_MODE_GRAY, raw2, info), s, 0.07);
  }
}

TEST_F(EpcDecodeTest, BinnedSensorLayouts) {
  constexpr uint32_t bw = 160, bh = 60;
  struct Case {
    uint32_t layout;
    bool vertical_constant;
  };
  for (const Case c : {Case{VS_LAYOUT_4DCS | VS_LAYOUT_BINNED, false},
                       Case{VS_LAYOUT_ROWPAIR_1 | VS_LAYOUT_BINNED, true},
                       Case{VS_LAYOUT_ROWPAIR_2 | VS_LAYOUT_BINNED, true}}) {
    // The third argument selects sensor mode 4. The assertions below confirm it and the binned
    // width of 160.
    EpcCamera cam(1, "QZ-E5-X", 4);
    ASSERT_EQ(cam.priv()->sensor_mode, 4u);
    ASSERT_EQ(cam.priv()->width, bw);
    const uint32_t freq = 12000000;
    ASSERT_TRUE(cam.set_freq(freq));
    const Scene s = varied_scene(bw, bh, freq, c.vertical_constant);
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, c.layout, freq);
    cfg.header_size_zero = 1;  // the driver's default size of the binned sensor
    tovix_frame_info_t info{};
    const auto raw = cam.render(cfg, s.view(), &info);
    // The rendered frame must report the binned size, otherwise the scene and the decode would be
    // compared at different sizes.
    ASSERT_EQ(info.width, bw);
    ASSERT_EQ(info.height, bh);
    SCOPED_TRACE(c.layout);
    expect_distance(cam.decode(TOVIX_DRV_MODE_DIST, raw, info), s, freq,
                    [](uint32_t) { return true; });
    cfg.frame_index = 5;
    const auto raw2 = cam.render(cfg, s.view(), &info);
    expect_gray(cam.decode(TOVIX_DRV_MODE_GRAY, raw2, info), s, 0.07);
  }
}

TEST_F(EpcDecodeTest, RawModeIsPhaseScaledToTheRange) {
  EpcCamera cam(1);
  const uint32_t freq = 12000000;
  ASSERT_TRUE(cam.set_freq(freq));
  // Equal temperatures of zero drift, so the raw distance is the scene's.
  const Scene s = varied_scene(kW, kH, freq, false);
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, freq);
  // With both temperatures zero, the temperature term adds nothing. The raw phase-to-range scaling
  // can then be checked against the scene with the uncalibrated tolerance.
  cfg.temp_cb = 0;
  cfg.temp_ib = 0;
  tovix_frame_info_t info{};
  const auto raw = cam.render(cfg, s.view(), &info);
  expect_distance(cam.decode(TOVIX_DRV_MODE_RAW, raw, info), s, freq,
                  [](uint32_t) { return true; });
  // The raw decode stores the amplitudes, so a gray request of this frame reuses them.
  const auto gray = cam.decode(TOVIX_DRV_MODE_GRAY, raw, info);
  // The log line is the evidence that gray was taken from the amplitudes stored by the raw decode,
  // not recomputed.
  EXPECT_TRUE(log_.has("use confid hash to calc gray"));
  expect_gray(gray, s, 0.07);
}

TEST_F(EpcDecodeTest, GrayReusesTheAmplitudesOfTheDistanceDecode) {
  EpcCamera cam(1);
  const uint32_t freq = 12000000;
  ASSERT_TRUE(cam.set_freq(freq));
  const Scene s = varied_scene(kW, kH, freq, false);
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, freq);
  tovix_frame_info_t info{};
  const auto raw = cam.render(cfg, s.view(), &info);
  // This gray decode comes first, so no amplitudes are stored yet and it must compute gray from
  // the samples. The next line checks that.
  const auto fresh = cam.decode(TOVIX_DRV_MODE_GRAY, raw, info);
  EXPECT_FALSE(log_.has("use confid hash to calc gray"));
  // The distance decode of the same frame stores the amplitudes that the next gray request reuses.
  ASSERT_FALSE(cam.decode(TOVIX_DRV_MODE_DIST, raw, info).empty());
  // Garbage samples: a reused gray image cannot depend on them.
  std::vector<uint8_t> junk(raw.size(), 0x5A);
  // Same info, so same frame index: the output must equal the fresh gray even though every sample
  // byte is 0x5A.
  const auto reused = cam.decode(TOVIX_DRV_MODE_GRAY, junk, info);
  EXPECT_TRUE(log_.has("use confid hash to calc gray"));
  EXPECT_EQ(reused, fresh);
  // Another frame (another index) is decoded from its own samples.
  tovix_frame_info_t other = info;
  // Only the index changes. The stored amplitudes no longer match, so gray comes from the junk and
  // differs.
  other.frame_idx++;
  EXPECT_NE(cam.decode(TOVIX_DRV_MODE_GRAY, junk, other), fresh);
}

// ---- Markers, validity and the range stage -----------------------------------------------------

// A whole frame of one four-sample pixel value.
std::vector<uint8_t> uniform_4dcs(uint32_t w, uint32_t h, const uint16_t d[4]) {
  // Eight bytes per pixel: four 16-bit planes of w × h samples, one plane after another.
  std::vector<uint8_t> raw(size_t(w) * h * 8);
  auto *p = reinterpret_cast<uint16_t *>(raw.data());
  // Plane k holds sample k of every pixel, which is the plane order the per-pixel rule reads
  // (raw[k * n + i]).
  for (uint32_t k = 0; k < 4; ++k) std::fill_n(p + size_t(k) * w * h, size_t(w) * h, d[k]);
  return raw;
}

TEST_F(EpcDecodeTest, PhaseOfTheQuarterPlusEighthSamples) {
  // I = 100, Q = 100: a quarter turn (the layout offset) plus an eighth.
  EXPECT_EQ(veriviri::epc_phase(100, 100, 16384), 20480u);
  const uint16_t samples[4] = {2048, 1948, 2148, 2048};
  uint16_t phase = 0;
  uint32_t amp2 = 0;
  for (auto simd : {veriviri::EpcSimd::kScalar, veriviri::epc_simd_best()}) {
    // The scalar path and the best SIMD path available must give identical phase and squared
    // amplitude for one pixel.
    veriviri::epc_4dcs_phase_amp(samples, 1, 1, false, nullptr, &phase, &amp2, simd);
    EXPECT_EQ(phase, 20480);
    EXPECT_EQ(amp2, 5000u);
  }
}

// The routine (distance table, fast path) against the plain rule of each pixel, with random
// calibration, temperature, offset and system-calibration terms, wiggling included.
TEST_F(EpcDecodeTest, UncalibratedRoutineFollowsThePlainRule) {
  EpcCamera cam(1);
  ASSERT_TRUE(cam.set_freq(20000000));
  epc_priv_t *p = cam.priv();
  // A fixed seed makes the 40 random rounds repeatable.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  const uint32_t w = 64, h = 16, n = w * h;
  std::vector<uint16_t> raw(4 * n), dist(n);
  std::vector<uint32_t> amp(n);
  for (int round = 0; round < 40; ++round) {
    // Each round draws a new calibration into the camera's private calib, so the routine and the
    // rule see the same terms.
    p->calib->scale_um = 900 + int32_t(rng() % 200);
    p->calib->offset_mm = int32_t(rng() % 400) - 200;
    p->calib->amp = 20 * u(rng);
    // Odd rounds give a non-zero omega, so the wiggling term is tested. Even rounds turn it off.
    p->calib->omega = round % 2 ? 8 * float(M_PI) / 7494 : 0.0f;
    p->calib->pha = 3 * u(rng);
    p->calib->ofs = 10 * u(rng);
    p->calib->cal_cb = int16_t(rng() % 500);
    p->calib->cal_ib = int16_t(rng() % 500);
    p->temps.temp_cb = int16_t(rng() % 600);
    p->temps.temp_ib = int16_t(rng() % 600);
    p->offset_mm = int32_t(rng() % 100) - 50;
    p->sys_gain = 1.0f + 0.05f * u(rng);
    p->sys_offset = 30 * u(rng);
    // System calibration is off in every third round and on in the others.
    p->sys_calib_en = uint8_t(round % 3 != 0);
    // About one sample in 13 is a full random 16-bit value. After the 12-bit mask this can fall at
    // 0, 1, 4094 or 4095, which exercises the invalid-sample branches. The rest lie in 1000 ...
    // 2999.
    for (auto &v : raw) v = uint16_t(rng() % 13 == 0 ? rng() : 1000 + rng() % 2000);
    for (uint32_t code : {4u, 2u}) {
      ASSERT_TRUE(veriviri::epc_calc_dist_uncal(p, code, raw.data(), 4 * n, w, h, dist.data(),
                                                amp.data()));
      // The frame constants are built from the same private state the routine just used, so any
      // difference is in the per-pixel path.
      const veriviri::EpcUncalFrame f = veriviri::epc_uncal_frame(p, code == 4);
      for (uint32_t i = 0; i < n; ++i) {
        const int32_t d0 = raw[i] & 0xFFF, d1 = raw[n + i] & 0xFFF;
        const int32_t d2 = raw[2 * n + i] & 0xFFF, d3 = raw[3 * n + i] & 0xFFF;
        uint16_t want;
        if (code == 4) {
          // A four-sample pixel is usable only if every sample lies in 2 ... 4093. An unusable
          // pixel's distance is computed from phase of I = Q = 0, not marked.
          const bool ok = std::min({d0, d1, d2, d3}) >= 2 && std::max({d0, d1, d2, d3}) <= 4093;
          want = veriviri::epc_uncal_dist(
              veriviri::epc_phase(ok ? d2 - d0 : 0, ok ? d3 - d1 : 0, 16384), f);
        } else {
          // 20 MHz: I and Q from planes 2 and 3, no offset; validity from planes 0 and 1.
          const bool ok = std::min(d0, d1) != 0 && std::max(d0, d1) != 4095;
          // A two-sample pixel with D0 or D1 at 0 or 4095 gets the marker 65500 instead of a
          // distance.
          want = ok ? veriviri::epc_uncal_dist(veriviri::epc_phase(2048 - d2, 2048 - d3, 0), f)
                    : 65500;
        }
        // Exact equality is required: the table and fast path must reproduce the rule to the last
        // millimetre.
        ASSERT_EQ(dist[i], want) << "round " << round << " code " << code << " pixel " << i;
      }
    }
  }
}

TEST_F(EpcDecodeTest, PlainRuleOfOnePhase) {
  // 12 MHz, no calibration, equal temperatures: phase 16384 is half the range.
  veriviri::EpcUncalFrame f;
  // m converts phase to millimetres: 16384 × 12491 / 32768 = 6245.5, which becomes 6245.
  f.range = veriviri::epc_range_mm(12000000);  // 12491
  f.four_sample = true;
  f.m = float(1.0 * f.range / 32768.0);
  EXPECT_EQ(veriviri::epc_uncal_dist(16384, f), 6245);
  f.four_sample = false;
  EXPECT_EQ(veriviri::epc_uncal_dist(16384, f), 6245);
  // An offset below zero wraps by one range; the system calibration halves.
  f.off = -6300;
  // 6245 - 6300 = -55, which wraps to 12491 - 55 = 12436.
  EXPECT_EQ(veriviri::epc_uncal_dist(16384, f), 12491 - 55);
  f.off = 0;
  f.k = 16384;
  f.b = 10;
  // 6245 halved in integers is 3122, plus b = 10 gives 3132.
  EXPECT_EQ(veriviri::epc_uncal_dist(16384, f), 6245 / 2 + 10);
}

TEST_F(EpcDecodeTest, UnusableSamplesAreMarked) {
  EpcCamera cam(1);
  ASSERT_TRUE(cam.set_freq(12000000));
  const uint32_t n = kW * kH;
  std::vector<uint16_t> dist(n);
  std::vector<uint32_t> amp(n);
  // Four samples with one at 1 or 4094: amplitude 0; after the min-amplitude mask 65300.
  for (uint16_t bad : {uint16_t(1), uint16_t(4094)}) {
    const uint16_t d[4] = {2048, bad, 2148, 2048};
    const auto raw = uniform_4dcs(kW, kH, d);
    ASSERT_TRUE(veriviri::epc_calc_dist_uncal(cam.priv(), 4,
                                              reinterpret_cast<const uint16_t *>(raw.data()),
                                              4 * n, kW, kH, dist.data(), amp.data()));
    EXPECT_EQ(amp[0], 0u);
    // Format 2 with 8 bytes per pixel goes through the driver, where the min-amplitude mask turns
    // amplitude 0 into 65300 for every pixel.
    const auto out = cam.decode(TOVIX_DRV_MODE_DIST, raw, raw_frame_info(kW, kH, 2, 8 * n));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(std::count(out.begin(), out.end(), 65300), long(n));
  }
  // A two-sample pixel with D0 = 0: 65500, also through the pipeline when nothing rejects it.
  tovix_filter_param_t sport{};
  sport.sport_mode = 2;
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_SPORT_MODE, &sport), 1);
  // With the min-amplitude mask off, nothing replaces the 65500 marker, so it reaches the output.
  ASSERT_EQ(tovix_filter_disable(cam.dev(), TOVIX_FILTER_MIN_AMP), 1);
  const uint16_t d2[4] = {0, 2000, 2100, 2000};
  const auto raw = uniform_4dcs(kW, kH, d2);
  ASSERT_TRUE(veriviri::epc_calc_dist_uncal(cam.priv(), 2,
                                            reinterpret_cast<const uint16_t *>(raw.data()), 4 * n,
                                            kW, kH, dist.data(), amp.data()));
  EXPECT_EQ(dist[0], 65500);
  EXPECT_EQ(amp[0], 0u);
  const auto out = cam.decode(TOVIX_DRV_MODE_DIST, raw, raw_frame_info(kW, kH, 2, 8 * n));
  EXPECT_EQ(std::count(out.begin(), out.end(), 65500), long(n));
}

TEST_F(EpcDecodeTest, SaturatedAndDeadPixelsOfTheSensor) {
  EpcCamera cam(1);
  const uint32_t freq = 12000000;
  ASSERT_TRUE(cam.set_freq(freq));
  Scene s(kW, kH, 1500, 400);
  // Every pixel is saturated, so every output pixel must carry a marker.
  std::fill(s.state.begin(), s.state.end(), VS_PIX_SATURATED);
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, freq);
  tovix_frame_info_t info{};
  auto out = cam.decode(TOVIX_DRV_MODE_DIST, cam.render(cfg, s.view(), &info), info);
  EXPECT_EQ(std::count(out.begin(), out.end(), 65300), long(out.size()));
  // Two-sample: the unusable marker survives when the mask is off.
  tovix_filter_param_t sport{};
  sport.sport_mode = 2;
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_SPORT_MODE, &sport), 1);
  ASSERT_EQ(tovix_filter_disable(cam.dev(), TOVIX_FILTER_MIN_AMP), 1);
  // The config is re-initialised for the two-sample layout, so nothing from the four-sample setup
  // is kept.
  vs_frame_cfg_init(&cfg, VS_LAYOUT_2DCS, freq);
  out = cam.decode(TOVIX_DRV_MODE_DIST, cam.render(cfg, s.view(), &info), info);
  EXPECT_EQ(std::count(out.begin(), out.end(), 65500), long(out.size()));
}

TEST_F(EpcDecodeTest, RangeStageRejectsTheEnds) {
  EpcCamera cam(1);
  const uint32_t freq = 12000000;
  ASSERT_TRUE(cam.set_freq(freq));
  const uint32_t range = vs_range_mm(freq);
  struct Case {
    uint16_t d;
    bool rejected;
  };
  // 50 mm from either end is rejected. 1000 mm and range - 300 mm pass and must decode to within 2
  // mm.
  for (const Case c : {Case{50, true}, Case{uint16_t(range - 50), true}, Case{1000, false},
                       Case{uint16_t(range - 300), false}}) {
    Scene s(kW, kH, c.d, 600);
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, freq);
    cfg.temp_cb = 0;
    cfg.temp_ib = 0;
    tovix_frame_info_t info{};
    const auto out = cam.decode(TOVIX_DRV_MODE_DIST, cam.render(cfg, s.view(), &info), info);
    SCOPED_TRACE(c.d);
    ASSERT_FALSE(out.empty());
    if (c.rejected) {
      EXPECT_EQ(std::count(out.begin(), out.end(), 65300), long(out.size()));
    } else {
      // kW × kH / 2 + 7 is row 120, column 7, a pixel in the middle row.
      EXPECT_NEAR(out[kW * kH / 2 + 7], c.d, 2);
    }
  }
}

TEST_F(EpcDecodeTest, FormatsThatAreNotDecoded) {
  EpcCamera cam(1);
  const uint16_t d[4] = {2048, 1948, 2148, 2048};
  const auto raw = uniform_4dcs(kW, kH, d);
  std::vector<uint16_t> out(kW * kH, 0x1234);
  // No set_freq here: each format must be refused whatever frequency the camera holds.
  for (uint16_t fmt : {0, 8, 171, 3, 11}) {
    const tovix_frame_info_t info = raw_frame_info(kW, kH, fmt, uint32_t(raw.size()));
    EXPECT_EQ(cam.drv()->ops->frame_decode(cam.drv(), out.data(), uint32_t(out.size() * 2),
                                           TOVIX_DRV_MODE_DIST, raw.data(),
                                           uint32_t(raw.size()), &info),
              -1)
        << fmt;
  }
  // At least one of the refused formats is reported as a calibration data frame.
  EXPECT_TRUE(log_.has("Calibration data frame,size:"));
  // The sentinel 0x1234 shows that no refused call wrote to the output.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint16_t v) { return v == 0x1234; }));
  // Only the low byte of the format counts: 0x0102 is format 2. Mode 3 does not exist.
  const tovix_frame_info_t info = raw_frame_info(kW, kH, 0x0102, uint32_t(raw.size()));
  // On success the decode returns the bytes written, 320 × 240 × 2 = 153600.
  EXPECT_EQ(cam.drv()->ops->frame_decode(cam.drv(), out.data(), uint32_t(out.size() * 2),
                                         TOVIX_DRV_MODE_DIST, raw.data(), uint32_t(raw.size()),
                                         &info),
            int32_t(out.size() * 2));
  EXPECT_EQ(cam.drv()->ops->frame_decode(cam.drv(), out.data(), uint32_t(out.size() * 2), 3,
                                         raw.data(), uint32_t(raw.size()), &info),
            -1);
}

TEST_F(EpcDecodeTest, MalformedFramesAreRefused) {
  EpcCamera cam(1);
  ASSERT_TRUE(cam.set_freq(12000000));
  const uint16_t d[4] = {2048, 1948, 2148, 2048};
  const auto raw = uniform_4dcs(kW, kH, d);
  // Eight spare sentinel elements after the image reveal any write past the declared destination
  // size.
  std::vector<uint16_t> out(kW * kH + 8, 0x1234);
  struct Case {
    const char *what;
    uint32_t w, h, src_bytes, dst_bytes, mode;
  };
  const uint32_t full = uint32_t(raw.size());
  const uint32_t dst = kW * kH * 2;
  // "Absurd width" makes w × h × 8 exceed 32 bits. "Source one plane" supplies a quarter of the
  // bytes. The other cases break one size or shape rule each.
  const Case cases[] = {
      {"source one byte short", kW, kH, full - 1, dst, TOVIX_DRV_MODE_DIST},
      {"source one plane", kW, kH, full / 4, dst, TOVIX_DRV_MODE_GRAY},
      {"destination too small", kW, kH, full, dst - 2, TOVIX_DRV_MODE_DIST},
      {"absurd width", 1u << 30, 4, full, dst, TOVIX_DRV_MODE_RAW},
      {"size beyond the frame", kW, kH + 2, full, dst + 4 * kW, TOVIX_DRV_MODE_DIST},
      {"zero height", kW, 0, full, dst, TOVIX_DRV_MODE_DIST},
      {"odd height", kW, kH - 1, full, dst, TOVIX_DRV_MODE_DIST},
  };
  for (const Case &c : cases) {
    tovix_frame_info_t info = raw_frame_info(kW, kH, 2, c.src_bytes);
    info.width = c.w;
    info.height = c.h;
    EXPECT_EQ(cam.drv()->ops->frame_decode(cam.drv(), out.data(), c.dst_bytes, c.mode, raw.data(),
                                           c.src_bytes, &info),
              -1)
        << c.what;
  }
  // Checked after all cases: none of the refusals wrote anything, including into the spare tail.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint16_t v) { return v == 0x1234; }));
  // Row pairs need four rows.
  const tovix_frame_info_t tiny = raw_frame_info(kW, 2, 1, kW * 2 * 4);
  EXPECT_EQ(cam.drv()->ops->frame_decode(cam.drv(), out.data(), dst, TOVIX_DRV_MODE_DIST,
                                         raw.data(), kW * 2 * 4, &tiny),
            -1);
  // A frame at an odd address decodes like the same frame aligned.
  const tovix_frame_info_t info = raw_frame_info(kW, kH, 2, full);
  std::vector<uint8_t> shifted(raw.size() + 1);
  // The copy starts one byte in, so the 16-bit samples sit at odd addresses.
  std::memcpy(shifted.data() + 1, raw.data(), raw.size());
  std::vector<uint16_t> a(kW * kH), b(kW * kH);
  ASSERT_GT(cam.drv()->ops->frame_decode(cam.drv(), a.data(), dst, TOVIX_DRV_MODE_DIST,
                                         raw.data(), full, &info),
            0);
  ASSERT_GT(cam.drv()->ops->frame_decode(cam.drv(), b.data(), dst, TOVIX_DRV_MODE_DIST,
                                         shifted.data() + 1, full, &info),
            0);
  // Both decodes use the same info and index, so any difference would come from alignment alone.
  EXPECT_EQ(a, b);
}

}  // namespace
