/*
 * Tests the virtual sensor and its calibration-file generator. Frames are made from column scenes,
 * where distance and amplitude vary only along x, and checked against an independent decode:
 * readout row order, the 20-byte frame header, byte sizes per layout, refused arguments, recovery
 * of phase, amplitude and distance for every layout, pixel states and clipping, and the camera
 * model against the correction chain. The calibration tests build files with vs_calib_build or
 * vs_calib_write, open them with the parameter reader, and read driver headers, reference images
 * and type 3 payloads at fixed offsets past the 1202-byte header and the 5-byte block header.
 */
#include <gtest/gtest.h>

#include "support/test_util.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "veriviri/calib.h"
#include "veriviri/core.h"
#include "vsensor.h"

namespace {

constexpr double kPi = 3.141592653589793;
// Phases are counted in 32768 units per full turn, about 5215.19 units per radian.
constexpr double kUnitsPerRad = 32768.0 / (2 * kPi);

// Little-endian reads of fields in headers and frame buffers.
uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// Reinterprets four stored bytes as a float by copying, not by pointer cast.
float rdf(const uint8_t *p) {
  const uint32_t v = rd32(p);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

// Circular difference of two phases, in phase units.
double phase_diff(double a, double b) {
  // fmod keeps the sign of a − b, giving a value in (−32768, 32768); the two folds bring it into
  // [−16384, 16384]. Example: a = 32700, b = 100 gives 32600, folded to −168.
  double d = std::fmod(a - b, 32768.0);
  if (d > 16384) d -= 32768;
  if (d < -16384) d += 32768;
  return d;
}

// A scene that varies along x only, so row-pair layouts (which combine rows s and s + 2) see
// the same distance on both rows.
struct Scene {
  uint32_t w, h;
  std::vector<uint16_t> dist, amp;
  std::vector<uint8_t> state;
  // An empty state vector is passed as null, so by default all pixels are taken as normal.
  vs_scene_t view() const {
    return {w, h, dist.data(), amp.data(), state.empty() ? nullptr : state.data()};
  }
};

// Integer interpolation along x needs w > 1 and d1 ≥ d0, a1 ≥ a0. Example: w = 16, from 1000 to
// 2000, x = 5 gives 1000 + 5000 / 15 = 1333.
Scene column_scene(uint32_t w, uint32_t h, uint32_t d0, uint32_t d1, uint16_t a0, uint16_t a1) {
  Scene s{w, h, {}, {}, {}};
  s.dist.resize(size_t{w} * h);
  s.amp.resize(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      s.dist[size_t{y} * w + x] = static_cast<uint16_t>(d0 + (d1 - d0) * x / (w - 1));
      s.amp[size_t{y} * w + x] = static_cast<uint16_t>(a0 + (a1 - a0) * x / (w - 1));
    }
  }
  return s;
}

// Plain decode of one raw pixel (row s, column c, sensor order) by the I/Q rule of each layout:
// returns the phase and sets the amplitude. `two_sample_rule` picks the plane pair of layout 2:
// 0 (D0, D1), 1 (D1, D2), 2 (D2, D3).
double ref_phase(uint32_t layout, const uint16_t *p, uint32_t w, uint32_t h, uint32_t s,
                 uint32_t c, int two_sample_rule, double *amp) {
  // Sample k of a pixel lies in plane k, at k × w × h + the pixel's index.
  const size_t plane = size_t{w} * h;
  const size_t i = size_t{s} * w + c;
  // Binned 4-DCS samples are stored shifted left by 4 bits; shifting them back gives the 12-bit
  // value.
  const int shift = layout == (VS_LAYOUT_4DCS | VS_LAYOUT_BINNED) ? 4 : 0;
  auto at = [&](size_t k, size_t idx) { return static_cast<double>(p[k * plane + idx] >> shift); };
  double I = 0, Q = 0, o = 0;
  switch (layout & ~VS_LAYOUT_BINNED) {
    // Four samples: I = D2 − D0 and Q = D3 − D1, with a half-turn offset.
    case VS_LAYOUT_4DCS:
      I = at(2, i) - at(0, i);
      Q = at(3, i) - at(1, i);
      o = kPi;
      break;
    // Two samples around the 2048 mid-level; the rule picks the pair, and the offset per pair is
    // π, 1.5π or 0.
    case VS_LAYOUT_2DCS: {
      const int k = two_sample_rule;
      I = 2048 - at(k, i);
      Q = 2048 - at(k + 1, i);
      o = k == 0 ? kPi : (k == 1 ? 1.5 * kPi : 0.0);
      break;
    }
    case VS_LAYOUT_ROWPAIR_1: {
      const size_t r = s & ~1u, next = i + 2 * w;
      const bool even = r % 4 == 0;
      const double a = at(0, i), b = at(0, next);
      I = 2048 - (even ? a : b);
      Q = 2048 - (even ? b : a);
      o = kPi;
      break;
    }
    default: {  // VS_LAYOUT_ROWPAIR_2
      const size_t r = s & ~1u, next = i + 2 * w;
      const bool even = r % 4 == 0;
      const double cur = at(1, i) - at(0, i), nxt = at(1, next) - at(0, next);
      I = even ? cur : nxt;
      Q = even ? nxt : cur;
      o = kPi;
      break;
    }
  }
  *amp = std::sqrt(I * I + Q * Q) / 2;
  double ph = (std::atan2(Q, I) + o) * kUnitsPerRad;
  // atan2 plus the offset can be as low as −π, about −16384 units; adding two turns before fmod
  // keeps the argument positive, so the result lands in [0, 32768).
  return std::fmod(ph + 2 * 32768.0, 32768.0);
}

// Readout starts at the middle and alternates outward: with 240 rows, sensor rows 0, 1, 2 are
// image rows 119, 120, 118. The loop checks that each image row is hit once and that vs_sensor_row
// inverts the mapping for 2, 60 and 240 rows.
TEST(VsensorTest, RowOrderReadsOutFromTheMiddle) {
  EXPECT_EQ(vs_image_row(0, 240), 119u);
  EXPECT_EQ(vs_image_row(1, 240), 120u);
  EXPECT_EQ(vs_image_row(2, 240), 118u);
  EXPECT_EQ(vs_image_row(238, 240), 0u);
  EXPECT_EQ(vs_image_row(239, 240), 239u);
  for (uint32_t h : {2u, 60u, 240u}) {
    std::vector<int> seen(h, 0);
    for (uint32_t s = 0; s < h; ++s) {
      ++seen[vs_image_row(s, h)];
      EXPECT_EQ(vs_sensor_row(vs_image_row(s, h), h), s);
    }
    for (int n : seen) EXPECT_EQ(n, 1);
  }
}

TEST(VsensorTest, HeaderFieldsAndLayoutSizes) {
  uint8_t hdr[20];
  // The last field keeps the value in steps of 64, shifted left by one within its 16 bits: 999999
  // / 64 = 15624, and 15624 × 64 = 999936.
  vs_header_pack(hdr, 614400, 77, 0x102, 320, 240, -15, 950, 23, 59, 58, 999999);
  EXPECT_EQ(rd32(hdr), 614400u);
  EXPECT_EQ(rd16(hdr + 4), 77);
  EXPECT_EQ(rd16(hdr + 6), 0x102);
  EXPECT_EQ(rd16(hdr + 8), 320);
  EXPECT_EQ(rd16(hdr + 10), 240);
  EXPECT_EQ(static_cast<int16_t>(rd16(hdr + 12)), -15);
  EXPECT_EQ(static_cast<int16_t>(rd16(hdr + 14)), 950);
  const uint32_t tod = rd32(hdr + 16);
  EXPECT_EQ(tod & 0x1F, 23u);
  EXPECT_EQ((tod >> 5) & 0x3F, 59u);
  EXPECT_EQ((tod >> 11) & 0x3F, 58u);
  EXPECT_EQ((rd16(hdr + 18) >> 1) * 64u, 999999u / 64 * 64);

  struct Row {
    uint32_t layout;
    uint16_t format;
    uint32_t bytes_per_pixel;
  };
  // Per layout: the format code the header reports and the bytes per pixel the frame takes.
  const Row rows[] = {{VS_LAYOUT_4DCS, 2, 8},
                      {VS_LAYOUT_2DCS, 2, 8},
                      {VS_LAYOUT_ROWPAIR_1, 4, 2},
                      {VS_LAYOUT_ROWPAIR_2, 1, 4},
                      {VS_LAYOUT_4DCS | VS_LAYOUT_BINNED, 2, 8},
                      {VS_LAYOUT_ROWPAIR_2 | VS_LAYOUT_BINNED, 1, 4}};
  const Scene sc = column_scene(16, 8, 1000, 2000, 300, 300);
  const vs_scene_t view = sc.view();
  for (const Row &r : rows) {
    SCOPED_TRACE(r.layout);
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, r.layout, 20000000);
    cfg.frame_index = 9;
    // 512 samples are 1024 bytes, exactly enough for the largest layout at 16 × 8 pixels and 8
    // bytes per pixel.
    std::vector<uint16_t> buf(16 * 8 * 4);
    ASSERT_EQ(vs_frame_bytes(r.layout, 16, 8), 16u * 8 * r.bytes_per_pixel);
    ASSERT_EQ(vs_make_frame(&cfg, &view, nullptr, hdr, buf.data(), buf.size() * 2),
              static_cast<long>(16 * 8 * r.bytes_per_pixel));
    EXPECT_EQ(rd32(hdr), 16u * 8 * r.bytes_per_pixel);
    EXPECT_EQ(rd16(hdr + 4), 9);
    EXPECT_EQ(rd16(hdr + 6), r.format);
    EXPECT_EQ(rd32(hdr) / rd16(hdr + 8) / rd16(hdr + 10), r.bytes_per_pixel);
    EXPECT_EQ(rd16(hdr + 12), 400);
    EXPECT_EQ(rd16(hdr + 14), 300);
    // With header_size_zero set the width and height fields are written as 0, and a format set in
    // the config replaces the layout's own code.
    cfg.header_size_zero = 1;
    cfg.format = 0x0102;
    vs_make_frame(&cfg, &view, nullptr, hdr, buf.data(), buf.size() * 2);
    EXPECT_EQ(rd16(hdr + 6), 0x0102);
    EXPECT_EQ(rd16(hdr + 8), 0);
    EXPECT_EQ(rd16(hdr + 10), 0);
  }
}

TEST(VsensorTest, RefusesBadArguments) {
  const Scene sc = column_scene(16, 8, 1000, 2000, 300, 300);
  const vs_scene_t ok = sc.view();
  std::vector<uint16_t> buf(16 * 8 * 4);
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, 20000000);
  // Each refusal returns −1: a buffer one byte short, an odd scene height, layout 3, and a
  // frequency of 0.
  EXPECT_EQ(vs_make_frame(&cfg, &ok, nullptr, nullptr, buf.data(), buf.size() * 2 - 1), -1);
  vs_scene_t odd = ok;
  odd.height = 7;
  EXPECT_EQ(vs_make_frame(&cfg, &odd, nullptr, nullptr, buf.data(), buf.size() * 2), -1);
  vs_frame_cfg_t bad = cfg;
  bad.layout = 3;
  EXPECT_EQ(vs_make_frame(&bad, &ok, nullptr, nullptr, buf.data(), buf.size() * 2), -1);
  bad = cfg;
  bad.mod_freq_hz = 0;
  EXPECT_EQ(vs_make_frame(&bad, &ok, nullptr, nullptr, buf.data(), buf.size() * 2), -1);
  // A model whose reference the frame does not fit (region beyond the reference).
  std::vector<float> ones(32 * 16, 1.0f);
  vs_model_t m;
  vs_model_init(&m);
  m.ref_w = 32;
  m.ref_h = 16;
  m.scale = ones.data();
  m.roi_col = 1;
  EXPECT_EQ(vs_make_frame(&cfg, &ok, &m, nullptr, buf.data(), buf.size() * 2), -1);
  m.roi_col = 0;
  // With the region at column 0 the same model is accepted, and the frame returns its full 16 × 8
  // × 8 = 1024 bytes.
  EXPECT_EQ(vs_make_frame(&cfg, &ok, &m, nullptr, buf.data(), buf.size() * 2), 16 * 8 * 8);
}

// Every layout decoded by its I/Q rule gives back the scene's phase and amplitude to the
// precision of the 12-bit samples, and phase to distance (minus the temperature drift the
// decoder removes) gives back the scene's distance.
TEST(VsensorTest, PlainDecodeRecoversSceneForEveryLayout) {
  struct Case {
    uint32_t layout;
    uint32_t w, h;
    uint32_t freq;
    int rule;  // plane pair of the two-sample layout
  };
  const Case cases[] = {
      {VS_LAYOUT_4DCS, 320, 240, 20000000, 0},
      {VS_LAYOUT_4DCS, 320, 240, 12000000, 0},
      {VS_LAYOUT_2DCS, 320, 240, 30000000, 0},
      {VS_LAYOUT_2DCS, 320, 240, 20000000, 2},
      {VS_LAYOUT_2DCS, 320, 240, 12000000, 1},
      {VS_LAYOUT_ROWPAIR_1, 320, 240, 20000000, 0},
      {VS_LAYOUT_ROWPAIR_2, 320, 240, 20000000, 0},
      {VS_LAYOUT_4DCS | VS_LAYOUT_BINNED, 160, 60, 20000000, 0},
      {VS_LAYOUT_ROWPAIR_1 | VS_LAYOUT_BINNED, 160, 60, 12000000, 0},
      {VS_LAYOUT_ROWPAIR_2 | VS_LAYOUT_BINNED, 160, 60, 20000000, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.layout << std::dec << " @ " << k.freq
                                    << " rule " << k.rule);
    // Distances from 150 mm to 150 mm below the unambiguous range keep every pixel away from the
    // wrap point; amplitudes run from 200 to 900.
    const uint32_t range = vs_range_mm(k.freq);
    const Scene sc = column_scene(k.w, k.h, 150, range - 150, 200, 900);
    const vs_scene_t view = sc.view();
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, k.layout, k.freq);
    cfg.temp_cb = 455;
    cfg.temp_ib = 312;
    std::vector<uint16_t> raw(vs_frame_bytes(k.layout, k.w, k.h) / 2);
    ASSERT_GT(vs_make_frame(&cfg, &view, nullptr, nullptr, raw.data(), raw.size() * 2), 0);
    // The drift an uncalibrated decoder subtracts (calibration temperatures 0).
    const double drift = 455 * 13.78 / 10 + 312 * 1.183 / 10;
    // Bit 0x100 marks the row-pair layouts; their last two sensor rows have no partner two rows
    // down and are skipped.
    const bool pairs = (k.layout & 0x100) != 0;
    const bool binned = (k.layout & VS_LAYOUT_BINNED) != 0;
    for (uint32_t s = 0; s < (pairs ? k.h - 2 : k.h); ++s) {
      // Binned frames use sensor rows in image order; the others go through the middle-out readout
      // mapping.
      const uint32_t y = binned ? s : vs_image_row(s, k.h);
      for (uint32_t x = 0; x < k.w; x += 7) {
        double amp;
        const double ph = ref_phase(k.layout, raw.data(), k.w, k.h, s, x, k.rule, &amp);
        const double truth = vs_pixel_phase(&cfg, &view, nullptr, x, y);
        const double a = sc.amp[size_t{y} * k.w + x];
        // Each I or Q is off by at most 1 (difference of two rounded samples) or 0.5.
        const double tol = std::sqrt(2.0) / (2 * a) * kUnitsPerRad + 0.01;
        ASSERT_LE(std::fabs(phase_diff(ph, truth)), tol) << "s=" << s << " x=" << x;
        ASSERT_NEAR(amp, a, 1.0) << "s=" << s << " x=" << x;
        // Phase to millimetres, minus the drift, wrapped back into [0, range) when the drift makes
        // it negative.
        double mm = ph * range / 32768.0 - drift;
        if (mm < 0) mm += range;
        const double err = std::fabs(mm - sc.dist[size_t{y} * k.w + x]);
        // The phase tolerance converted to millimetres, plus half a millimetre of slack.
        ASSERT_LE(err, tol * range / 32768.0 + 0.5) << "s=" << s << " x=" << x;
      }
    }
  }
}

TEST(VsensorTest, PixelStatesAndClippingMarkSamples) {
  Scene sc = column_scene(8, 4, 1000, 3000, 500, 500);
  sc.state.assign(8 * 4, VS_PIX_OK);
  // Indices 1, 2 and 3 are columns 1, 2 and 3 of image row 0.
  sc.state[1] = VS_PIX_SATURATED;  // image row 0
  sc.state[2] = VS_PIX_DEAD;
  sc.amp[3] = 3000;  // swings beyond the 12-bit range: clipped, not wrapped
  const vs_scene_t view = sc.view();
  for (uint32_t layout : {VS_LAYOUT_4DCS, VS_LAYOUT_4DCS | VS_LAYOUT_BINNED, VS_LAYOUT_2DCS,
                          VS_LAYOUT_ROWPAIR_1, VS_LAYOUT_ROWPAIR_2}) {
    SCOPED_TRACE(layout);
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, layout, 20000000);
    const size_t bytes = vs_frame_bytes(layout, 8, 4);
    std::vector<uint16_t> raw(bytes / 2);
    ASSERT_EQ(vs_make_frame(&cfg, &view, nullptr, nullptr, raw.data(), bytes),
              static_cast<long>(bytes));
    const bool binned = (layout & VS_LAYOUT_BINNED) != 0;
    const int shift = layout == (VS_LAYOUT_4DCS | VS_LAYOUT_BINNED) ? 4 : 0;
    // Sensor row holding image row 0; binned frames keep image order.
    const uint32_t s = binned ? 0 : vs_sensor_row(0, 4);
    bool clipped = false;
    // Each plane holds 8 × 4 = 32 samples, so a frame of b bytes has b / 64 planes; a saturated
    // pixel reads 4095 (shifted) in every plane and a dead one reads 0.
    for (size_t k = 0; k < bytes / 64; ++k) {
      EXPECT_EQ(raw[k * 32 + s * 8 + 1], 4095 << shift);
      EXPECT_EQ(raw[k * 32 + s * 8 + 2], 0);
      const int v = raw[k * 32 + s * 8 + 3] >> shift;
      // The pixel with amplitude 3000 must reach a rail in at least one plane and never exceed
      // 4095.
      clipped |= v == 0 || v == 4095;
      EXPECT_LE(v, 4095);
    }
    EXPECT_TRUE(clipped);
    // Bits below the binned shift must stay zero in every sample.
    for (uint16_t v : raw) EXPECT_EQ(v & ((1 << shift) - 1), 0);
  }
}

// A per-pixel scale and offset, wiggling and temperatures different from the calibration's:
// the phase the sensor encodes is the one the decoder's correction chain maps back to truth.
TEST(VsensorTest, CameraModelIsInvertedByTheCorrectionChain) {
  const uint32_t w = 320, h = 240, freq = 20000000;
  std::vector<float> scale(w * h), offset(w * h);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> us(0.97f, 1.03f), uo(-40.f, 40.f);
  for (size_t i = 0; i < scale.size(); ++i) {
    scale[i] = us(rng);
    offset[i] = uo(rng);
  }
  vs_model_t m;
  vs_model_init(&m);
  m.scale = scale.data();
  m.offset_mm = offset.data();
  m.wig_amp = 25.0f;
  // 7494.811 mm is the range at 20 MHz (1.49896224e11 / 2e7), so the wiggle repeats four times
  // over the range.
  m.wig_omega = static_cast<float>(8 * kPi / 7494.811);
  m.wig_pha = 0.7f;
  m.wig_ofs = -4.0f;
  m.cal_cb = 350;
  m.cal_ib = 280;
  const Scene full = column_scene(w, h, 800, 5000, 600, 600);
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, freq);
  cfg.temp_cb = 420;
  cfg.temp_ib = 330;
  const vs_scene_t view = full.view();
  const double range = vs_range_mm(freq);
  // The decoder removes drift relative to the calibration temperatures: 70 × 1.378 + 50 × 0.1183 ≈
  // 102.38 mm.
  const double drift = (420 - 350) * 13.78 / 10 + (330 - 280) * 1.183 / 10;
  // Rows 119 and 120 are the first two rows read out; 0 and 239 are the last.
  for (uint32_t y : {0u, 119u, 120u, 239u}) {
    for (uint32_t x : {0u, 5u, 319u}) {
      const double raw = vs_pixel_phase(&cfg, &view, &m, x, y) * range / 32768.0 - drift;
      const size_t i = size_t{y} * w + x;
      const double xc = raw * scale[i] + offset[i];
      // Drift removal, per-pixel scale and offset, then the wiggle term must give back the scene
      // distance.
      const double d = xc + m.wig_amp * std::sin(m.wig_omega * xc + m.wig_pha) + m.wig_ofs;
      EXPECT_NEAR(d, full.dist[i], 1e-5) << x << "," << y;
    }
  }
  // A half-size frame uses the mean over each 2 x 2 block of the reference taken in readout
  // order: raw row s covers reference readout rows 2s and 2s + 1.
  const Scene half = column_scene(160, 120, 2000, 2000, 600, 600);
  const vs_scene_t hview = half.view();
  // For the 160 × 120 frame, raw row s covers reference readout rows 2s and 2s + 1, mapped back to
  // image rows of the 240-row reference, and columns 2x and 2x + 1.
  const uint32_t x = 10, y = 30, s = vs_sensor_row(y, 120);
  double sc = 0, of = 0;
  for (uint32_t t = 2 * s; t < 2 * s + 2; ++t) {
    for (uint32_t u = 2 * x; u < 2 * x + 2; ++u) {
      sc += scale[size_t{vs_image_row(t, h)} * w + u] / 4.0;
      of += offset[size_t{vs_image_row(t, h)} * w + u] / 4.0;
    }
  }
  const double raw = vs_pixel_phase(&cfg, &hview, &m, x, y) * range / 32768.0 - drift;
  const double xc = raw * sc + of;
  EXPECT_NEAR(xc + m.wig_amp * std::sin(m.wig_omega * xc + m.wig_pha) + m.wig_ofs, 2000.0, 1e-4);
}

class CalibGenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tovix_init(""); }
  static void TearDownTestSuite() { tovix_uninit(); }
  void TearDown() override { std::remove(path_.c_str()); }
  // The first call with no buffer returns the size; the second must fill exactly that many bytes.
  std::vector<uint8_t> build(const vs_calib_file_t &f) {
    const long n = vs_calib_build(&f, nullptr, 0);
    EXPECT_GT(n, 0);
    std::vector<uint8_t> b(n > 0 ? n : 0);
    EXPECT_EQ(vs_calib_build(&f, b.data(), b.size()), n);
    return b;
  }
  std::string path_ = veriviri::test::temp_path("vsensor_calib.bin");
};

TEST_F(CalibGenTest, FileOpensAndBlocksCarryTheDriverHeader) {
  vs_model_t m;
  vs_model_init(&m);
  m.cal_cb = 385;
  m.cal_ib = 290;
  // A default block at 20 MHz, a type 3 block at 12 MHz with its own scale and offset, and a type
  // 9 block of 10 opaque bytes at 24 MHz.
  vs_calib_block_t blk[3];
  vs_calib_block_init(&blk[0], 20000000);
  blk[0].model = &m;
  vs_calib_block_init(&blk[1], 12000000);
  blk[1].type = 3;
  blk[1].model = &m;
  blk[1].scale_um = 1003;
  blk[1].offset_mm = -12;
  vs_calib_block_init(&blk[2], 24000000);
  blk[2].type = 9;
  blk[2].opaque_bytes = 10;
  tovix_lens_param_t lens = {157.0, 122.0, 210.0, 204.0, {-0.37, 0.14, 0, 0, -0.01}, 320, 240};
  vs_calib_file_t f = {150, 1700000000u, 1700000001u, "factory", &lens, blk, 3};
  ASSERT_EQ(vs_calib_write(&f, path_.c_str()), 0);

  tovix_param_handle_t h{};
  ASSERT_TRUE(tovix_param_open_file(&h, path_.c_str()));
  EXPECT_EQ(h.header.blk_cnt, 3u);
  const uint32_t n = 320 * 240;
  EXPECT_EQ(h.blocks[0].type, 1);
  // Every block starts with a 37-byte driver header. The default block holds five images of a
  // 20-byte header plus 2 bytes per pixel: 37 + 5 × 153620 = 768137; type 3 holds a 48-byte header
  // plus a scale and an offset float per pixel.
  EXPECT_EQ(h.blocks[0].size, 37u + 5 * (20 + 2 * n));
  EXPECT_EQ(h.blocks[1].type, 3);
  EXPECT_EQ(h.blocks[1].size, 37u + 48 + 8 * n);
  EXPECT_EQ(h.blocks[2].size, 37u + 10);
  tovix_lens_param_t got;
  // The lens record is stored from header offset 84, where the hand-built files keep cx.
  std::memcpy(&got, reinterpret_cast<const uint8_t *>(&h.header) + 84, sizeof(got));
  EXPECT_EQ(got.fx, 210.0);
  tovix_param_close(&h);

  const std::vector<uint8_t> b = build(f);
  // First block: 5-byte block header, then the driver header.
  const uint8_t *d = b.data() + 1202 + 5;  // first driver header
  EXPECT_EQ(rd32(d), 20000000u);
  EXPECT_EQ(rdf(d + 8), 30.0f);
  // The calibration temperatures are stored as signed 16-bit values; byte 20 holds the image
  // count, followed by width, height and phase scale.
  EXPECT_EQ(static_cast<int16_t>(rd16(d + 16)), 385);
  EXPECT_EQ(static_cast<int16_t>(rd16(d + 18)), 290);
  EXPECT_EQ(d[20], 5);
  EXPECT_EQ(rd32(d + 25), 320u);
  EXPECT_EQ(rd32(d + 29), 240u);
  EXPECT_EQ(rd32(d + 33), 32768u);
  // Bytes 13 to 15 of each image header.
  for (uint32_t j = 0; j < 5; ++j) {  // Ns, Nf, Nc default to 0, 0, j
    const uint8_t *ih = d + 37 + j * (20 + 2 * n);
    EXPECT_EQ(ih[13], 0);
    EXPECT_EQ(ih[14], 0);
    EXPECT_EQ(ih[15], j);
  }
}

// Per pixel, a straight-line fit of the target distances on the stored phases gives back the
// model's scale and offset: the reference images encode the truth in readout order.
TEST_F(CalibGenTest, ReferenceImagesEncodeThePerPixelModel) {
  const uint32_t w = 320, h = 240, n = w * h, freq = 20000000;
  std::vector<float> scale(n), offset(n);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> us(0.98f, 1.02f), uo(-30.f, 30.f);
  for (uint32_t i = 0; i < n; ++i) {
    scale[i] = us(rng);
    offset[i] = uo(rng);
  }
  vs_model_t m;
  vs_model_init(&m);
  m.scale = scale.data();
  m.offset_mm = offset.data();
  vs_calib_block_t blk;
  vs_calib_block_init(&blk, freq);
  blk.model = &m;
  blk.num_dist = 6;
  // Three step values per image; the test checks the first and third of each triple against bytes
  // 13 and 15 of that image's header.
  const uint8_t steps[] = {0, 0, 0, 0, 1, 2, 0, 2, 4, 1, 3, 5, 2, 0, 1, 3, 1, 3};
  blk.steps = steps;
  blk.step_mm[0] = 50;
  blk.step_mm[1] = 100;
  blk.step_mm[2] = 200;
  vs_calib_file_t f = {160, 0, 0, nullptr, nullptr, &blk, 1};
  const std::vector<uint8_t> b = build(f);
  // Half the speed of light in mm/s over the frequency: 7494.81 mm at 20 MHz.
  const double range = 1.49896224e11 / freq;
  const uint8_t *imgs = b.data() + 1202 + 5 + 37;
  for (uint32_t y : {0u, 100u, 119u, 120u, 239u}) {
    for (uint32_t x : {0u, 1u, 160u, 319u}) {
      // Reference images are stored in readout order, so image row y is read at sensor row s.
      const uint32_t s = vs_sensor_row(y, h);
      double sx = 0, sy = 0, sxx = 0, sxy = 0;
      for (uint32_t j = 0; j < 6; ++j) {
        const uint8_t *img = imgs + j * (20 + 2 * n);
        EXPECT_EQ(img[13], steps[3 * j]);
        EXPECT_EQ(img[15], steps[3 * j + 2]);
        const double mm = rd16(img + 20 + 2 * (s * w + x)) * range / 32768.0;
        const double ref = vs_calib_ref_distance(&blk, j);
        sx += mm;
        sy += ref;
        sxx += mm * mm;
        sxy += mm * ref;
      }
      // Least-squares slope and intercept over the six (phase distance, target distance) points.
      const double k = (6 * sxy - sx * sy) / (6 * sxx - sx * sx);
      const double o = (sy - k * sx) / 6;
      const size_t i = size_t{y} * w + x;
      EXPECT_NEAR(k, scale[i], 2e-4) << x << "," << y;
      EXPECT_NEAR(o, offset[i], 0.5) << x << "," << y;
    }
  }
}

TEST_F(CalibGenTest, PhaseScaleOldRowShiftAndWiggling) {
  vs_model_t m;
  vs_model_init(&m);
  m.wig_amp = 30.0f;
  m.wig_omega = static_cast<float>(8 * kPi / 9993.0);
  m.wig_pha = 1.1f;
  m.wig_ofs = 5.0f;
  vs_calib_block_t blk;
  vs_calib_block_init(&blk, 15000000);
  blk.model = &m;
  blk.num_dist = 2;
  vs_calib_file_t f = {150, 0, 0, nullptr, nullptr, &blk, 1};
  // Three builds of the same block: default (version 150, scale 32768), phase scale 0, and version
  // 149.
  const std::vector<uint8_t> v150 = build(f);
  blk.phase_scale = 0;
  const std::vector<uint8_t> scaled = build(f);
  f.version = 149;
  blk.phase_scale = 32768;
  const std::vector<uint8_t> v149 = build(f);
  ASSERT_EQ(v150.size(), v149.size());
  const uint32_t w = 320, n = 320 * 240;
  const double range = 1.49896224e11 / 15000000;
  for (uint32_t j = 0; j < 2; ++j) {
    const size_t img = 1202 + 5 + 37 + j * (20 + 2 * size_t{n}) + 20;
    const double truth = vs_calib_ref_distance(&blk, j);
    for (uint32_t p = 0; p < n; p += 997) {
      const uint16_t v = rd16(&v150[img + 2 * p]);
      // Phase scale 0 stores phases in 30000ths of a turn.
      EXPECT_NEAR(rd16(&scaled[img + 2 * p]), v * 30000.0 / 32768.0, 0.96);
      // Measured distance plus the wiggling at it is the target's distance.
      const double mm = v * range / 32768.0;
      EXPECT_NEAR(mm + m.wig_amp * std::sin(m.wig_omega * mm + m.wig_pha) + m.wig_ofs, truth,
                  range / 32768.0);
      // Below version 150 each row pair is stored one pixel to the left.
      const uint32_t col = p % (2 * w);
      if (col != 0) {
        EXPECT_EQ(rd16(&v149[img + 2 * (p - 1)]), v);
      }
    }
  }
}

TEST_F(CalibGenTest, Type3CarriesTheModelExactly) {
  const uint32_t w = 160, h = 60, n = w * h;
  std::vector<float> scale(n), offset(n);
  for (uint32_t i = 0; i < n; ++i) {
    scale[i] = 1.0f + static_cast<float>(i % 17) / 1000.0f;
    offset[i] = static_cast<float>(i % 23) - 11.0f;
  }
  vs_model_t m;
  vs_model_init(&m);
  m.ref_w = w;
  m.ref_h = h;
  // The reference is 160 × 60 in image order, so the payload holds 9600 scale and 9600 offset
  // floats.
  m.ref_image_order = 1;  // binned sensor references are stored in image order
  m.scale = scale.data();
  m.offset_mm = offset.data();
  m.wig_amp = 12.5f;
  m.wig_omega = 0.00335f;
  m.wig_pha = -0.25f;
  m.wig_ofs = 2.0f;
  vs_calib_block_t blk;
  vs_calib_block_init(&blk, 20000000);
  blk.type = 3;
  blk.model = &m;
  blk.scale_um = 998;
  blk.offset_mm = -1505;
  // With header_size_zero the width and height fields at 25 and 29 are written as 0.
  blk.header_size_zero = 1;
  vs_calib_file_t f = {160, 0, 0, nullptr, nullptr, &blk, 1};
  const std::vector<uint8_t> b = build(f);
  const uint8_t *d = b.data() + 1202 + 5;
  EXPECT_EQ(rd32(d + 25), 0u);
  EXPECT_EQ(rd32(d + 29), 0u);
  // Payload: scale_um and offset_mm as signed 32-bit values, the four wiggle floats from byte 8,
  // scales from 48 and offsets from 48 + 4n.
  const uint8_t *p = d + 37;
  EXPECT_EQ(static_cast<int32_t>(rd32(p)), 998);
  EXPECT_EQ(static_cast<int32_t>(rd32(p + 4)), -1505);
  EXPECT_EQ(rdf(p + 8), 12.5f);
  EXPECT_EQ(rdf(p + 12), 0.00335f);
  EXPECT_EQ(rdf(p + 16), -0.25f);
  EXPECT_EQ(rdf(p + 20), 2.0f);
  for (uint32_t i = 0; i < n; i += 31) {
    EXPECT_EQ(rdf(p + 48 + 4 * i), scale[i]);
    EXPECT_EQ(rdf(p + 48 + 4 * (n + i)), offset[i]);
  }
}

TEST_F(CalibGenTest, OldVersionAndRefusedConfigurations) {
  vs_calib_block_t blk[8];
  for (int i = 0; i < 8; ++i) vs_calib_block_init(&blk[i], 10000000 + i);
  blk[0].num_dist = 2;
  // Version 139 writes magic 1000 and the 42-byte unit header.
  vs_calib_file_t f = {139, 0, 0, nullptr, nullptr, blk, 1};
  ASSERT_EQ(vs_calib_write(&f, path_.c_str()), 0);
  tovix_param_handle_t h{};
  ASSERT_TRUE(tovix_param_open_file(&h, path_.c_str()));
  EXPECT_EQ(h.header.magic, 1000u);
  // The reader records the payload plus 41 for an old unit header, as in the hand-built old files.
  EXPECT_EQ(h.blocks[0].size, 2u * (20 + 2 * 320 * 240) + 41);
  tovix_param_close(&h);
  const std::vector<uint8_t> b = build(f);
  EXPECT_EQ(b[1202], 1);
  EXPECT_EQ(rd32(&b[1202 + 1]), 10000000u);   // driver header starts one byte in
  EXPECT_EQ(rd32(&b[1202 + 22]), 2u * (20 + 2 * 320 * 240));  // payload length

  blk[0].type = 3;  // old files carry reference images only
  // Each refusal returns −1 before any byte is written: a type 3 block in an old file, eight
  // blocks, and a phase scale with a box length set to values the generator rejects.
  EXPECT_EQ(vs_calib_build(&f, nullptr, 0), -1);
  f.version = 160;
  f.block_count = 8;
  EXPECT_EQ(vs_calib_build(&f, nullptr, 0), -1);
  f.block_count = 1;
  blk[0].type = 1;
  blk[0].phase_scale = 70000;  // stored phases would not fit 16 bits
  blk[0].box_len_cm = 1450;  // 14.5 m at 10 MHz: 0.97 of a turn
  EXPECT_EQ(vs_calib_build(&f, nullptr, 0), -1);
}

}  // namespace
