// Recursive bilateral filter: state construction, the plain per-line recursion as reference,
// edge preservation and the error paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/filters_simd.h"
#include "support/images.h"
#include "veriviri/filters.h"
#include "veriviri/log.h"

namespace {

using Img = std::vector<uint16_t>;
using veriviri::test::random_u16_image;

// The recursions exactly as defined: one row or column at a time, no interleaving.
Img ref_bilateral(const qz_bpf2d_iir_t &s, const Img &src) {
  // Two passes. Each row runs a causal and an anticausal recursion into per-pixel numerator and
  // denominator planes. Each column then runs the same pair over those planes, and the output is
  // their truncated ratio.
  const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
  // The absolute difference of neighbours is clamped to [range_min, range_max] and offset by
  // range_min to index the LUT, then scaled by the pass's alpha. For example, p=130, q=100 with
  // range 0..4096 gives index 30 and weight range_lut[30]*alpha.
  auto coef = [&](uint16_t p, uint16_t q, float alpha) {
    float c = static_cast<float>(std::abs(int{p} - int{q}));
    c = std::fmin(c, s.range_max);
    c = std::fmax(c, s.range_min);
    return s.range_lut[static_cast<uint16_t>(c - s.range_min)] * alpha;
  };
  std::vector<float> num(src.size()), den(src.size());
  for (int y = 0; y < h; ++y) {
    const uint16_t *r = &src[static_cast<size_t>(y) * w];
    const float a = s.alpha_x;
    std::vector<float> k(w), yf(w), ff(w);
    // k[x] is the edge weight between x and x+1. The forward pass reads k[x-1] and the backward
    // pass reads k[x], so both directions use the same weight on each edge.
    for (int x = 0; x + 1 < w; ++x) k[x] = coef(r[x + 1], r[x], a);
    // The forward seed takes the raw pixel with weight 1, not (1 - a) times it.
    yf[0] = r[0];
    ff[0] = 1.0f;
    for (int x = 1; x < w; ++x) {
      yf[x] = k[x - 1] * yf[x - 1] + (1 - a) * static_cast<float>(r[x]);
      ff[x] = k[x - 1] * ff[x - 1] + (1 - a);
    }
    float yb = r[w - 1], fb = 1.0f;
    // Both passes include the pixel itself, so every num/den sums the forward and backward terms.
    num[static_cast<size_t>(y) * w + w - 1] = yb + yf[w - 1];
    den[static_cast<size_t>(y) * w + w - 1] = fb + ff[w - 1];
    for (int x = w - 2; x >= 0; --x) {
      yb = k[x] * yb + (1 - a) * static_cast<float>(r[x]);
      fb = k[x] * fb + (1 - a);
      num[static_cast<size_t>(y) * w + x] = yb + yf[x];
      den[static_cast<size_t>(y) * w + x] = fb + ff[x];
    }
  }
  Img out(src.size());
  // rr = 1/(1 - a) scales the seeds of the first and last rows. With a = 0.5, rr is 2.
  const float a = s.alpha_y, rr = 1.0f / (1.0f - a);
  for (int x = 0; x < w; ++x) {
    auto N = [&](int y) { return num[static_cast<size_t>(y) * w + x]; };
    auto D = [&](int y) { return den[static_cast<size_t>(y) * w + x]; };
    auto S = [&](int y) { return src[static_cast<size_t>(y) * w + x]; };
    std::vector<float> v(h), nf(h), df(h);
    for (int y = 0; y + 1 < h; ++y) v[y] = coef(S(y + 1), S(y), a);
    nf[0] = N(0) * rr;
    df[0] = D(0) * rr;
    for (int y = 1; y < h; ++y) {
      nf[y] = v[y - 1] * nf[y - 1] + N(y);
      df[y] = v[y - 1] * df[y - 1] + D(y);
    }
    float nb = N(h - 1) * rr, db = D(h - 1) * rr;
    // Truncation through int32_t rounds down, which is why a flat image may come back one lower.
    out[static_cast<size_t>(h - 1) * w + x] =
        static_cast<uint16_t>(static_cast<int32_t>((nf[h - 1] + nb) / (df[h - 1] + db)));
    for (int y = h - 2; y >= 0; --y) {
      nb = v[y] * nb + N(y);
      db = v[y] * db + D(y);
      out[static_cast<size_t>(y) * w + x] =
          static_cast<uint16_t>(static_cast<int32_t>((nf[y] + nb) / (df[y] + db)));
    }
  }
  return out;
}

class BilateralTest : public ::testing::Test {
 protected:
  // Logging is set up once per suite. TearDown releases state_ after each test, whatever the test
  // re-initialised last.
  static void SetUpTestSuite() { qz_log_init(nullptr, nullptr, "QZ"); }
  void TearDown() override { qz_bpf2d_iir_uninit(&state_); }
  qz_bpf2d_iir_t state_{};
};

TEST_F(BilateralTest, InitBuildsTables) {
  ASSERT_TRUE(qz_bpf2d_iir_init(&state_, 320, 240, 0.02f, 0.1f, 0, 4096));
  // The LUT has hi - lo + 1 entries: 4096 - 0 + 1 = 4097.
  EXPECT_EQ(state_.range_lut_len, 4097u);
  EXPECT_EQ(state_.range_lut[0], 1.0f);
  // The last entry is exactly 0, not exp(-4096*m), so a clamped difference of range_max cuts the
  // recursion.
  EXPECT_EQ(state_.range_lut[4096], 0.0f);
  // Entry i is exp(-i*m) with m = 1/(len*sigma_range). For i=100 that is exp(-100/409.7).
  const float m = 1.0f / (4097.0f * 0.1f);
  EXPECT_EQ(state_.range_lut[100], static_cast<float>(std::exp(-(100.0f * m))));
  // alpha = exp(-sqrt2/(size*sigma_spatial)). For 320 and 0.02 that is exp(-1.414/6.4), about
  // 0.80.
  EXPECT_EQ(state_.alpha_x, static_cast<float>(std::exp(-1.4142135623730951 / (320.0f * 0.02f))));
  EXPECT_EQ(state_.alpha_y, static_cast<float>(std::exp(-1.4142135623730951 / (240.0f * 0.02f))));
  EXPECT_EQ(state_.range_min, 0.0f);
  EXPECT_EQ(state_.range_max, 4096.0f);

  // Bounds in reverse order build the same state.
  qz_bpf2d_iir_t rev{};
  ASSERT_TRUE(qz_bpf2d_iir_init(&rev, 320, 240, 0.02f, 0.1f, 4096, 0));
  EXPECT_EQ(rev.range_min, 0.0f);
  EXPECT_EQ(rev.range_max, 4096.0f);
  EXPECT_EQ(rev.range_lut_len, 4097u);
  EXPECT_EQ(0, std::memcmp(rev.range_lut, state_.range_lut, 4097 * sizeof(float)));
  qz_bpf2d_iir_uninit(&rev);

  // range_min == range_max: one entry, 0.
  qz_bpf2d_iir_uninit(&state_);
  ASSERT_TRUE(qz_bpf2d_iir_init(&state_, 8, 8, 0.1f, 0.1f, 300, 300));
  EXPECT_EQ(state_.range_lut_len, 1u);
  EXPECT_EQ(state_.range_lut[0], 0.0f);

  // sigma_range 0: the first weight stays 1 (no NaN from 0 x infinity).
  qz_bpf2d_iir_uninit(&state_);
  // With sigma_range 0, m is infinite and exp(-0*m) would be NaN. Entry 0 must still be 1.
  ASSERT_TRUE(qz_bpf2d_iir_init(&state_, 8, 8, 0.1f, 0.0f, 0, 10));
  EXPECT_EQ(state_.range_lut[0], 1.0f);
}

TEST_F(BilateralTest, InitSizeLimits) {
  struct Case {
    uint32_t w, h;
    bool ok;
  };
  // Each side is limited to 1..40960. 40960 by 1 is accepted, and 40961 or 0 on either side is
  // refused.
  const Case cases[] = {{40961, 10, false}, {10, 40961, false}, {0, 10, false},
                        {10, 0, false},     {40960, 1, true},   {1, 1, true}};
  for (const Case &c : cases) {
    qz_bpf2d_iir_t s;
    // Garbage fill proves that a failed init clears num_plane and range_lut itself, so the uninit
    // that follows is harmless.
    std::memset(&s, 0xAB, sizeof(s));
    ::testing::internal::CaptureStdout();
    const bool ok = qz_bpf2d_iir_init(&s, c.w, c.h, 0.1f, 0.1f, 0, 100);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok) << c.w << "x" << c.h;
    if (!c.ok) {
      EXPECT_NE(log.find("[qz_bpf2d_iir_init] wrong image width or height: w=" +
                         std::to_string(c.w) + ", h=" + std::to_string(c.h) + "\n"),
                std::string::npos);
      EXPECT_EQ(s.num_plane, nullptr);
      EXPECT_EQ(s.range_lut, nullptr);
    }
    qz_bpf2d_iir_uninit(&s);
  }
  // uninit accepts null.
  qz_bpf2d_iir_uninit(nullptr);
}

TEST_F(BilateralTest, MatchesPlainRecursion) {
  // Both the AVX2 forms (where the processor has them) and the baseline forms.
  for (bool avx2 : {true, false}) {
    SCOPED_TRACE(avx2 ? "avx2" : "baseline");
    veriviri::simd::set_avx2_enabled(avx2);
    struct Case {
      int w, h;
      float ss, sr;
      uint16_t lo, hi;
      int max_value;
    };
    // Odd and even sizes around the vector widths (4, 8) and the 2-vector column blocks.
    const Case cases[] = {
        {1, 1, 0.1f, 0.1f, 0, 100, 500},        {1, 7, 0.2f, 0.1f, 0, 4096, 3000},
        {7, 1, 0.2f, 0.1f, 0, 4096, 3000},      {5, 3, 0.5f, 0.05f, 0, 4096, 5000},
        {17, 9, 0.02f, 0.1f, 0, 4096, 5000},    {33, 20, 0.1f, 0.2f, 10, 600, 800},
        {64, 48, 0.3f, 0.1f, 0, 512, 1000},     {101, 13, 0.05f, 0.5f, 0, 65535, 65535},
        {20, 101, 0.5f, 0.02f, 100, 100, 2000}, {160, 120, 0.02f, 0.1f, 0, 4096, 4000},
    };
    // The seed advances per case, so every size gets a different image.
    uint32_t seed = 1;
    for (const Case &c : cases) {
      qz_bpf2d_iir_uninit(&state_);
      ASSERT_TRUE(qz_bpf2d_iir_init(&state_, c.w, c.h, c.ss, c.sr, c.lo, c.hi));
      const Img src = random_u16_image(c.w, c.h, seed++, c.max_value);
      Img dst(src.size());
      qz_bpf2d_iir(&state_, dst.data(), src.data(), c.w, c.h);
      EXPECT_EQ(dst, ref_bilateral(state_, src)) << c.w << "x" << c.h;
      // In place gives the same result: coefficients of a column are read before it is written.
      Img same = src;
      qz_bpf2d_iir(&state_, same.data(), same.data(), c.w, c.h);
      EXPECT_EQ(same, dst) << c.w << "x" << c.h;
    }
  }
  veriviri::simd::set_avx2_enabled(true);
}

TEST_F(BilateralTest, EdgesAndFlatAreas) {
  const int w = 40, h = 30;
  ASSERT_TRUE(qz_bpf2d_iir_init(&state_, w, h, 0.5f, 0.1f, 0, 1000));
  // A constant image comes back unchanged up to the truncation of the ratio.
  Img flat(w * h, 1500), dst(w * h);
  qz_bpf2d_iir(&state_, dst.data(), flat.data(), w, h);
  // Truncating the ratio lets a constant 1500 come out as 1499.
  for (uint16_t v : dst) ASSERT_TRUE(v == 1500 || v == 1499) << v;
  // A step of range_max or more cuts every recursion: both sides stay flat.
  Img step(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) step[y * w + x] = (x < 17 && y < 12) ? 1000 : 2000;
  qz_bpf2d_iir(&state_, dst.data(), step.data(), w, h);
  for (int i = 0; i < w * h; ++i) ASSERT_LE(std::abs(int{dst[i]} - int{step[i]}), 1) << i;

  // range_min == range_max: every coefficient is 0, so each pixel only sees itself.
  qz_bpf2d_iir_uninit(&state_);
  // Bounds 50..50 clamp every difference to index 0 of a one-entry LUT holding 0.
  ASSERT_TRUE(qz_bpf2d_iir_init(&state_, w, h, 0.5f, 0.1f, 50, 50));
  const Img noisy = random_u16_image(w, h, 9, 60000);
  qz_bpf2d_iir(&state_, dst.data(), noisy.data(), w, h);
  for (int i = 0; i < w * h; ++i) ASSERT_LE(std::abs(int{dst[i]} - int{noisy[i]}), 1) << i;
}

TEST_F(BilateralTest, WrongParametersWriteNothing) {
  ASSERT_TRUE(qz_bpf2d_iir_init(&state_, 16, 8, 0.1f, 0.1f, 0, 100));
  const Img src(16 * 8, 5);
  // The 0xBEEF sentinel exposes any write to dst.
  Img dst(16 * 8, 0xBEEF);
  struct Case {
    qz_bpf2d_iir_t *s;
    uint16_t *d;
    const uint16_t *src;
    int w, h;
    std::string want;
  };
  // Covers a transposed size, one row short, null dst, null src, and null state, which logs its
  // size as 0x0.
  const Case cases[] = {
      {&state_, dst.data(), src.data(), 8, 16, "init=16x8, cur=8x16"},
      {&state_, dst.data(), src.data(), 16, 7, "init=16x8, cur=16x7"},
      {&state_, nullptr, src.data(), 16, 8, "init=16x8, cur=16x8"},
      {&state_, dst.data(), nullptr, 16, 8, "init=16x8, cur=16x8"},
      {nullptr, dst.data(), src.data(), 16, 8, "init=0x0, cur=16x8"},
  };
  for (const Case &c : cases) {
    ::testing::internal::CaptureStdout();
    qz_bpf2d_iir(c.s, c.d, c.src, c.w, c.h);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[qz_bpf2d_iir] wrong parameters: " + c.want + "\n"), std::string::npos)
        << log;
    EXPECT_EQ(dst, Img(16 * 8, 0xBEEF));
  }
  // A state whose init failed refuses to run, even at its recorded size 0 x 0.
  qz_bpf2d_iir_t failed{};
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(qz_bpf2d_iir_init(&failed, 0, 0, 0.1f, 0.1f, 0, 100));
  qz_bpf2d_iir(&failed, dst.data(), src.data(), 0, 0);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[qz_bpf2d_iir] wrong parameters: init=0x0, cur=0x0"), std::string::npos);
  EXPECT_EQ(dst, Img(16 * 8, 0xBEEF));
}

}  // namespace
