// The four-sample fast path against the plain per-pixel rules: every (I, Q) pair of the layout
// for the angle (which proves the float division exact), random frames for phase and amplitude,
// and random per-frame constants for the distance. Every vector path this CPU runs is checked.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "drv/epc/epc_pixel.h"
#include "drv/epc/epc_priv.h"

namespace {

using veriviri::EpcSimd;

bool have_fast_path() { return veriviri::epc_simd_best() != EpcSimd::kScalar; }

// The vector paths this CPU runs, widest last.
std::vector<EpcSimd> fast_paths() {
  std::vector<EpcSimd> v;
  for (EpcSimd s : {EpcSimd::kAvx2, EpcSimd::kAvx512}) {
    if (s <= veriviri::epc_simd_best()) v.push_back(s);
  }
  return v;
}

// Four planes of one row per Q value: D2 - D0 runs through every I of the layout.
TEST(EpcSimdTest, AngleOfEveryFourSamplePairMatchesTheRule) {
  if (!have_fast_path()) GTEST_SKIP() << "this CPU runs only the plain rules";
  constexpr int32_t kMax = 4091;  // samples 2 ... 4093
  constexpr uint32_t n = 2 * kMax + 1;
  std::vector<uint16_t> planes(4 * n);
  std::vector<uint16_t> fast(n);
  std::vector<uint32_t> amp(n);
  for (EpcSimd simd : fast_paths()) {
    size_t mismatches = 0;
    for (int32_t q = -kMax; q <= kMax; ++q) {
      for (int32_t i = -kMax; i <= kMax; ++i) {
        const uint32_t k = uint32_t(i + kMax);
        planes[k] = uint16_t(2 + std::max(-i, 0));         // D0
        planes[2 * n + k] = uint16_t(2 + std::max(i, 0));  // D2
        planes[n + k] = uint16_t(2 + std::max(-q, 0));     // D1
        planes[3 * n + k] = uint16_t(2 + std::max(q, 0));  // D3
      }
      veriviri::epc_4dcs_phase_amp(planes.data(), n, n, false, nullptr, fast.data(), amp.data(),
                                   simd);
      for (int32_t i = -kMax; i <= kMax; ++i) {
        const uint32_t k = uint32_t(i + kMax);
        const uint32_t want = veriviri::epc_phase(i, q, 16384);
        if (fast[k] != want || amp[k] != uint32_t(veriviri::epc_amp2(i, q))) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0u) << "path " << int(simd);
  }
}

TEST(EpcSimdTest, RandomFramesGiveIdenticalPhaseAndAmplitude) {
  std::mt19937 rng(1234);
  for (bool shift4 : {false, true}) {
    const uint32_t n = 320 * 240 + 5;  // a tail the vector loop does not cover
    std::vector<uint16_t> planes(4 * n);
    // Mostly plausible samples, some at and beyond the validity limits, all bits random.
    std::uniform_int_distribution<int> pick(0, 99);
    for (auto &v : planes) {
      const int r = pick(rng);
      const uint32_t plausible = r < 10 ? (r & 1 ? 4094 : 1) : 1500 + rng() % 1100;
      v = r < 5 ? uint16_t(rng()) : uint16_t(plausible << (shift4 ? 4 : 0));
    }
    // A map of random values, as a distance table is for the phases.
    std::vector<uint16_t> by_phase(veriviri::kEpcPhaseMapLen), by_index(veriviri::kEpcPhaseMapLen);
    for (auto &v : by_phase) v = uint16_t(rng());
    veriviri::epc_phase_map_index(by_phase.data(), by_index.data());
    veriviri::EpcPhaseMap map;
    map.by_phase = by_phase.data();
    map.by_index = by_index.data();
    const veriviri::EpcPhaseMap *maps[] = {nullptr, &map};
    for (const veriviri::EpcPhaseMap *table : maps) {
      std::vector<uint16_t> ps(n), pf(n);
      std::vector<uint32_t> as(n), af(n);
      veriviri::epc_4dcs_phase_amp(planes.data(), n, n, shift4, table, ps.data(), as.data(),
                                   EpcSimd::kScalar);
      for (EpcSimd simd : fast_paths()) {
        veriviri::epc_4dcs_phase_amp(planes.data(), n, n, shift4, table, pf.data(), af.data(),
                                     simd);
        EXPECT_EQ(ps, pf);
        EXPECT_EQ(as, af);
      }
    }
  }
}

TEST(EpcSimdTest, GrayOfAmplitudesMatchesTheRule) {
  std::mt19937 rng(5);
  const uint32_t n = 1000 + 7;
  std::vector<uint32_t> amp(n);
  for (auto &a : amp) a = rng() % 3 == 0 ? rng() % 100 : rng() % 0x7FFFFFFF;
  amp[0] = 0;
  amp[1] = 1;
  amp[2] = 0x7FFFFFFF;
  std::vector<uint16_t> s(n), f(n);
  veriviri::epc_gray_from_amp2(amp.data(), s.data(), n, EpcSimd::kScalar);
  veriviri::epc_gray_from_amp2(amp.data(), f.data(), n, veriviri::epc_simd_best());
  EXPECT_EQ(s, f);
  // The bit trick is exact on even powers of two and close elsewhere.
  EXPECT_EQ(veriviri::epc_gray_of_amp2(0), 0);
  EXPECT_EQ(veriviri::epc_gray_of_amp2(1 << 20), 1 << 10);
  EXPECT_NEAR(veriviri::epc_gray_of_amp2(500 * 500), 500, 500 * 0.07);
}

// The helper rules themselves at their corners.
TEST(EpcSimdTest, PixelHelpers) {
  struct Case {
    int32_t i, q;
    uint32_t angle;
  };
  const Case cases[] = {
      {5, 0, 0},        {-5, 0, 16384},     {0, 7, 8192},        {0, -7, 24576},
      {100, 100, 4096}, {-100, 100, 12288}, {-100, -100, 20480}, {100, -100, 28672},
  };
  for (const Case &c : cases)
    EXPECT_EQ(veriviri::epc_angle(c.i, c.q), c.angle) << c.i << "," << c.q;
  EXPECT_EQ(veriviri::epc_angle(4095, 1), veriviri::g_atan2_LUT[1]);
  // y >= x folds (1, 4095) to (4096, 4094): index 4094 in the second eighth.
  EXPECT_EQ(veriviri::epc_angle(1, 4095), 4096u + veriviri::g_atan2_LUT[4094]);
  EXPECT_EQ(veriviri::epc_amp2(100, 100), 5000);
  EXPECT_EQ(veriviri::epc_range_mm(20000000), 7494u);
  EXPECT_EQ(veriviri::epc_range_mm(0), 0u);
  EXPECT_EQ(veriviri::epc_sin_index(0.0f), 0u);
  EXPECT_EQ(veriviri::epc_sin_index(float(M_PI)), 4096u);
  EXPECT_EQ(veriviri::epc_sin_index(std::numeric_limits<float>::infinity()), 0u);
  // Without wiggling coefficients the correction is the identity.
  EXPECT_EQ(veriviri::epc_wiggle(1234.5f, 0, 0, 0, 0), 1234.5f);
  EXPECT_EQ(veriviri::epc_wrap_f(-10.0f, 7494), 7484.0f);
  EXPECT_EQ(veriviri::epc_wrap_i(7500, 7494), 6);
  EXPECT_EQ(veriviri::epc_trunc_i32(std::nanf("")), INT32_MIN);
  // T: (40.0 - 0) C x 13.78 + (30.0 - 0) C x 1.183 = 586.69 mm.
  EXPECT_NEAR(veriviri::epc_temp_drift(400, 300, 13.78f, 1.183f), 586.69f, 1e-3);
}

// The min-amplitude mask eight pixels at a time against the plain rule: amplitudes at and
// around each bound and anything else (negative as int32 included), random earlier states, a
// tail of odd length, and bounds that fit 32 bits and bounds that do not.
TEST(EpcSimdTest, MinAmplitudeMaskMatchesThePlainRule) {
  if (!have_fast_path()) GTEST_SKIP() << "this CPU runs only the plain rules";
  struct Bounds {
    uint16_t m, h;
  };
  const Bounds cases[] = {{30, 10},      {0, 0},         {1024, 5}, {2048, 100},
                          {3000, 46340}, {65535, 65535}, {40000, 1}};
  constexpr uint32_t n = 1003;
  std::mt19937 rng(7);
  for (const Bounds &b : cases) {
    const int64_t lo = int64_t(b.m) * b.m;
    const int64_t hi = (2048 - int64_t(b.m)) * (2048 - int64_t(b.m));
    const int64_t h2 = int64_t(b.h) * b.h;
    const int64_t marks[] = {lo, hi, lo - h2, hi + h2};
    std::vector<uint32_t> amp(n);
    std::vector<uint16_t> dist(n);
    std::vector<uint8_t> mask(n);
    for (uint32_t i = 0; i < n; ++i) {
      const int64_t near = marks[rng() % 4] + int64_t(rng() % 5) - 2;
      amp[i] = rng() % 4 == 0 ? uint32_t(rng()) : uint32_t(near);
      dist[i] = uint16_t(rng());
      mask[i] = uint8_t(rng() % 2);
    }
    std::vector<uint16_t> want_dist = dist;
    std::vector<uint8_t> want_mask = mask;
    veriviri::epc_minamp_apply(want_dist.data(), amp.data(), want_mask.data(), n, b.m, b.h,
                               EpcSimd::kScalar);
    for (EpcSimd simd : fast_paths()) {
      std::vector<uint16_t> d = dist;
      std::vector<uint8_t> m = mask;
      veriviri::epc_minamp_apply(d.data(), amp.data(), m.data(), n, b.m, b.h, simd);
      EXPECT_EQ(d, want_dist) << b.m << " " << b.h;
      EXPECT_EQ(m, want_mask) << b.m << " " << b.h;
    }
  }
}

// The range stage sixteen distances at a time against the plain rule: every 16-bit value (the
// codes above 60000 included), for ranges whose bound is negative, inside the values, at their
// edges and beyond them, and a tail of odd length.
TEST(EpcSimdTest, RangeStageMatchesThePlainRule) {
  if (!have_fast_path()) GTEST_SKIP() << "this CPU runs only the plain rules";
  std::vector<uint16_t> all(65536 + 7);
  for (size_t v = 0; v < all.size(); ++v) all[v] = uint16_t(v * 40503u);
  for (uint32_t range : {0u, 50u, 100u, 101u, 200u, 7494u, 60100u, 65635u, 65636u, 1u << 30,
                         UINT32_MAX}) {
    std::vector<uint16_t> want = all;
    veriviri::epc_range_stage(want.data(), uint32_t(want.size()), range, EpcSimd::kScalar);
    for (EpcSimd simd : fast_paths()) {
      std::vector<uint16_t> got = all;
      veriviri::epc_range_stage(got.data(), uint32_t(got.size()), range, simd);
      EXPECT_EQ(got, want) << range;
    }
  }
}

}  // namespace
