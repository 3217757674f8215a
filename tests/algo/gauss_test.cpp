// Gaussian filters: the 3 x 3 binomial against a per-pixel reference and its exact kernel
// pattern; the recursive Gaussian against the plain per-line recursion.
#include <gtest/gtest.h>

#include "support/images.h"
#include "support/test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>


#include "algo/gauss2d_internal.h"
#include "algo/filters_simd.h"
#include "veriviri/filters.h"
#include "veriviri/log.h"

namespace {

using Img = std::vector<uint16_t>;
using veriviri::test::random_u16_image;
using veriviri::gauss::IirCoef;
using veriviri::gauss::iir_coef;

struct Size {
  int w, h;
};

// Odd and even sizes on both sides of the vector widths and the 32-column blocks.
const Size kSizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {5, 3}, {8, 8}, {17, 9},
                       {37, 23}, {64, 48}, {130, 7}, {7, 130}, {101, 66}};

// Per-pixel reference for the 3 x 3 binomial: weights 1 2 1 / 2 4 2 / 1 2 1 summing to 16, borders
// replicated by clamping the coordinates, and the sum truncated by >> 4.
Img ref_binomial(const Img &src, int w, int h) {
  Img out(src.size());
  auto at = [&](int x, int y) {
    return int{src[static_cast<size_t>(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)]};
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int s = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) s += (2 - std::abs(dx)) * (2 - std::abs(dy)) * at(x + dx, y + dy);
      out[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(s >> 4);
    }
  return out;
}

// The plain recursion along one line of n values with stride `step`, in place.
void ref_line(float *p, int n, size_t step, const IirCoef &k) {
  // The forward outputs are all kept because the backward pass runs over them from the far end.
  std::vector<float> w(n);
  // The forward pass starts as if the line extended with p[0], holding three copies of it as the
  // previous outputs; with coefficients summing to 1, a constant line passes unchanged.
  float w1 = p[0], w2 = p[0], w3 = p[0];
  for (int i = 0; i < n; ++i) {
    w[i] = k.b * p[i * step] + k.d1 * w1 + k.d2 * w2 + k.d3 * w3;
    w3 = w2;
    w2 = w1;
    w1 = w[i];
  }
  // The backward pass likewise starts from three copies of the last forward output.
  float y1 = w[n - 1], y2 = y1, y3 = y1;
  for (int i = n - 1; i >= 0; --i) {
    const float y = k.b * w[i] + k.d1 * y1 + k.d2 * y2 + k.d3 * y3;
    p[i * step] = y;
    y3 = y2;
    y2 = y1;
    y1 = y;
  }
}

std::vector<float> ref_iir(const std::vector<float> &src, int w, int h, float sigma) {
  const IirCoef k = iir_coef(sigma);
  std::vector<float> img = src;
  // Rows come first with stride 1, then columns with stride w over the row-filtered image; the
  // tested filter is compared against exactly this order.
  for (int y = 0; y < h; ++y) ref_line(&img[static_cast<size_t>(y) * w], w, 1, k);
  for (int x = 0; x < w; ++x) ref_line(&img[x], h, static_cast<size_t>(w), k);
  return img;
}

class GaussTest : public ::testing::Test {
 protected:
  // Logging is set up once for the suite so that the refusal tests can capture their messages on
  // stdout.
  static void SetUpTestSuite() { qz_log_init(nullptr, nullptr, "QZ"); }
};

TEST_F(GaussTest, BinomialMatchesReference) {
  // Both the AVX2 forms (where the processor has them) and the baseline forms.
  for (bool avx2 : {true, false}) {
    SCOPED_TRACE(avx2 ? "avx2" : "baseline");
    // The switch is process-wide, so each test turns it back on at the end for the tests that
    // follow.
    veriviri::simd::set_avx2_enabled(avx2);
    uint32_t seed = 1;
    for (const Size &s : kSizes) {
      // Sizes below 2 on either side are refused by the filter, as BinomialBadSizes checks.
      if (s.w < 2 || s.h < 2) continue;
      const Img src = random_u16_image(s.w, s.h, seed++, 65535);
      Img dst(src.size());
      qz_gauss2d_u16_k3(dst.data(), src.data(), s.w, s.h);
      EXPECT_EQ(dst, ref_binomial(src, s.w, s.h)) << s.w << "x" << s.h;
    }
    // An all-65535 image has neighbourhood sums of 16 x 65535 = 1048560, well beyond 16 bits, yet
    // must come back unchanged. Width 33 is one column past a 32-column block.
    const Img full(33 * 3, 65535);
    Img dst(full.size());
    qz_gauss2d_u16_k3(dst.data(), full.data(), 33, 3);
    EXPECT_EQ(dst, full);
  }
  veriviri::simd::set_avx2_enabled(true);
}

TEST_F(GaussTest, BinomialKernelPattern) {
  Img src(5 * 5, 0), dst(25);
  // A single 16 in the centre, so 16 x weight >> 4 reproduces the kernel weights themselves.
  src[2 * 5 + 2] = 16;
  qz_gauss2d_u16_k3(dst.data(), src.data(), 5, 5);
  const Img want = {0, 0, 0, 0, 0,  //
                    0, 1, 2, 1, 0,  //
                    0, 2, 4, 2, 0,  //
                    0, 1, 2, 1, 0,  //
                    0, 0, 0, 0, 0};
  EXPECT_EQ(dst, want);
  // At the corner the missing neighbours replicate the corner: (1 + 2 + 2 + 4) x 16 >> 4 = 9.
  std::fill(src.begin(), src.end(), 0);
  src[0] = 16;
  qz_gauss2d_u16_k3(dst.data(), src.data(), 5, 5);
  EXPECT_EQ(dst[0], 9);
  EXPECT_EQ(dst[1], 3);  // (2 + 1) x 16 >> 4
  EXPECT_EQ(dst[5], 3);
  // dst[6] sees the corner once, at the diagonal weight 1: 16 x 1 >> 4 = 1.
  EXPECT_EQ(dst[6], 1);
}

TEST_F(GaussTest, BinomialBadSizes) {
  const Img src(16, 5);
  // Each refused shape must leave the 0xBEEF fill untouched and log its width and height; the
  // expected message has two spaces after the bracket.
  for (Size s : {Size{1, 8}, Size{8, 1}, Size{0, 0}, Size{-2, 5}}) {
    Img dst(16, 0xBEEF);
    ::testing::internal::CaptureStdout();
    qz_gauss2d_u16_k3(dst.data(), src.data(), s.w, s.h);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[qz_gauss2d_u16_k3]  wrong parameter:w/h=" + std::to_string(s.w) + "/" +
                       std::to_string(s.h) + "\n"),
              std::string::npos);
    EXPECT_EQ(dst, Img(16, 0xBEEF));
  }
}

TEST_F(GaussTest, IirCoefficients) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // All sigmas below 0.5, NaN included, are expected to give one fixed set of coefficients.
  for (float sigma : {0.49f, 0.0f, -1.0f, -1e30f, nan}) {
    const IirCoef k = iir_coef(sigma);
    EXPECT_EQ(k.b, 0.84029317f) << sigma;
    EXPECT_EQ(k.d1, 0.170402f) << sigma;
    EXPECT_EQ(k.d2, -0.011035039f) << sigma;
    EXPECT_EQ(k.d3, 0.00033983588f) << sigma;
  }
  // The fixed values are those of sigma 0.5 to about 1e-7.
  const IirCoef half = iir_coef(0.5f);
  EXPECT_NEAR(half.b, 0.84029317f, 2e-7);
  EXPECT_NEAR(half.d1, 0.170402f, 2e-7);
  // 2.5 takes the linear q: q = 0.98711 x 2.5 - 0.9633 = 1.504475.
  const double q = 1.504475;
  const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q * q + 0.422205 * q * q * q;
  const IirCoef k = iir_coef(2.5f);
  EXPECT_NEAR(k.d1, (2.44413 * q + 2.85619 * q * q + 1.26661 * q * q * q) / b0, 1e-6);
  EXPECT_NEAR(k.d3, 0.422205 * q * q * q / b0, 1e-6);
  // Just below 2.5 the other formula for q applies, so d1 changes across that boundary.
  EXPECT_NE(k.d1, iir_coef(2.4999f).d1);
  for (float sigma : {0.7f, 1.0f, 2.5f, 3.0f, 10.0f}) {
    const IirCoef c = iir_coef(sigma);
    // The four coefficients sum to 1, which gives unit gain on a constant signal;
    // IirInPlaceAndConstant relies on this.
    EXPECT_NEAR(c.b + c.d1 + c.d2 + c.d3, 1.0f, 1e-6) << sigma;
  }
}

TEST_F(GaussTest, IirMatchesPlainRecursion) {
  // Both the AVX2 forms (where the processor has them) and the baseline forms.
  for (bool avx2 : {true, false}) {
    SCOPED_TRACE(avx2 ? "avx2" : "baseline");
    veriviri::simd::set_avx2_enabled(avx2);
    uint32_t seed = 10;
    for (const Size &s : kSizes) {
      for (float sigma : {0.3f, 1.0f, 3.0f}) {
        const Img src16 = random_u16_image(s.w, s.h, seed++, 65535);
        // The reference runs in float on the same pixel values, widened from uint16.
        std::vector<float> src(src16.begin(), src16.end());
        std::vector<float> dst(src.size());
        qz_gauss2d_iir_f32(dst.data(), src.data(), s.w, s.h, sigma);
        const std::vector<float> want = ref_iir(src, s.w, s.h, sigma);
        // Exact equality: the optimised forms have to perform the same float operations in the
        // same order as the plain recursion.
        EXPECT_EQ(dst, want) << s.w << "x" << s.h << " sigma " << sigma;

        Img dst16(src16.size());
        qz_gauss2d_iir_u16(dst16.data(), src16.data(), s.w, s.h, sigma);
        Img want16(src16.size());
        // The expected uint16 result is the float result truncated toward zero to int32 and then
        // cut to 16 bits, with no rounding.
        for (size_t i = 0; i < want.size(); ++i)
          want16[i] = static_cast<uint16_t>(static_cast<int32_t>(want[i]));
        EXPECT_EQ(dst16, want16) << s.w << "x" << s.h << " sigma " << sigma;

        // The wrapper takes height before width for both destination and source; with matching
        // sizes it must give the same output.
        qzalgo_gauss2d_iir_u16(dst16.data(), s.h, s.w, src16.data(), s.h, s.w, sigma);
        EXPECT_EQ(dst16, want16);
        std::vector<float> again(src.size());
        qzalgo_gauss2d_iir_f32(again.data(), s.h, s.w, src.data(), s.h, s.w, sigma);
        EXPECT_EQ(again, want);
      }
    }
  }
  veriviri::simd::set_avx2_enabled(true);
}

TEST_F(GaussTest, IirInPlaceAndConstant) {
  const int w = 45, h = 31;
  std::vector<float> img(static_cast<size_t>(w) * h);
  std::mt19937 rng(5);
  for (auto &v : img) v = static_cast<float>(rng() % 5000);
  const std::vector<float> want = ref_iir(img, w, h, 2.0f);
  // Destination equal to source: the in-place call must give the same result as filtering a copy.
  qz_gauss2d_iir_f32(img.data(), img.data(), w, h, 2.0f);
  EXPECT_EQ(img, want);

  // A constant image comes back unchanged up to float rounding.
  const std::vector<float> flat(static_cast<size_t>(w) * h, 1234.5f);
  std::vector<float> out(flat.size());
  for (float sigma : {0.2f, 1.0f, 5.0f}) {
    qz_gauss2d_iir_f32(out.data(), flat.data(), w, h, sigma);
    for (float v : out) ASSERT_NEAR(v, 1234.5f, 0.01f) << sigma;
  }
  const Img flat16(static_cast<size_t>(w) * h, 1000);
  Img out16(flat16.size());
  qz_gauss2d_iir_u16(out16.data(), flat16.data(), w, h, 3.0f);
  // Truncation after float rounding can lose one, since a result just under 1000 becomes 999.
  for (uint16_t v : out16) ASSERT_TRUE(v == 1000 || v == 999) << v;
}

TEST_F(GaussTest, IirImpulseIsSymmetric) {
  const int n = 41;
  std::vector<float> img(n * n, 0.0f), out(n * n);
  img[20 * n + 20] = 1000.0f;
  qz_gauss2d_iir_f32(out.data(), img.data(), n, n, 3.0f);
  double sum = 0;
  for (float v : out) sum += v;
  // The impulse is 20 pixels from every edge, so the total should stay close to the 1000 put in.
  EXPECT_NEAR(sum, 1000.0, 1.0);
  // Peak in the centre, falling off the same way along the row and the column.
  EXPECT_GT(out[20 * n + 20], out[20 * n + 21]);
  EXPECT_NEAR(out[20 * n + 23], out[23 * n + 20], 1e-3);
  EXPECT_NEAR(out[20 * n + 17], out[20 * n + 23], 0.2);
}

// Work planes too large for memory end the process with status -3 (after the message, which
// goes to stdout).
TEST_F(GaussTest, IirHugeSizeEndsProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reports the oversized allocation itself";
#else
  const uint16_t pixel = 0;
  uint16_t out = 0;
  // 2^30 x 2^30 pixels cannot be allocated, so one pixel is enough: the process is expected to
  // exit before reading more.
  veriviri::test::expect_out_of_memory_exit(
      [&] { qz_gauss2d_iir_u16(&out, &pixel, 1 << 30, 1 << 30, 1.0f); },
      "\\[qz_gauss2d_iir_u16\\] malloc failed");
  // The wrapper's failure is expected under the name of the uint16 filter.
  veriviri::test::expect_out_of_memory_exit(
      [&] { qzalgo_gauss2d_iir_u16(&out, 1 << 30, 1 << 30, &pixel, 1 << 30, 1 << 30, 1.0f); },
      "\\[qz_gauss2d_iir_u16\\] malloc failed");
#endif
}

TEST_F(GaussTest, WrapperSizeMismatchWritesNothing) {
  const Img src(6 * 4, 100);
  Img dst(6 * 4, 7);
  ::testing::internal::CaptureStdout();
  // Source 6 wide and 4 high against a destination 5 wide and 4 high: the widths differ, so
  // nothing is written and both sizes are logged as width x height.
  qzalgo_gauss2d_iir_u16(dst.data(), 4, 5, src.data(), 4, 6, 1.0f);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[qzalgo_gauss2d_iir_u16] wrong parameter: src wxh = 6x4, dst wxh = 5x4\n"),
            std::string::npos);
  EXPECT_EQ(dst, Img(6 * 4, 7));

  const std::vector<float> fsrc(24, 1.0f);
  std::vector<float> fdst(24, 7.0f);
  ::testing::internal::CaptureStdout();
  // Here only the heights differ, 4 against 3.
  qzalgo_gauss2d_iir_f32(fdst.data(), 3, 6, fsrc.data(), 4, 6, 1.0f);
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[qzalgo_gauss2d_iir_f32] wrong parameter: src wxh = 6x4, dst wxh = 6x3\n"),
            std::string::npos);
  EXPECT_EQ(fdst, std::vector<float>(24, 7.0f));

  // Empty or negative sizes are refused the same way as by the other filters.
  ::testing::internal::CaptureStdout();
  // A zero width and a negative height must both be refused, and dst keeps its fill of 7.
  qz_gauss2d_iir_u16(dst.data(), src.data(), 0, 4, 1.0f);
  qz_gauss2d_iir_f32(fdst.data(), fsrc.data(), 6, -1, 1.0f);
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[qz_gauss2d_iir_u16]  wrong parameter:w/h=0/4"), std::string::npos);
  EXPECT_NE(log.find("[qz_gauss2d_iir_f32]  wrong parameter:w/h=6/-1"), std::string::npos);
  EXPECT_EQ(dst, Img(6 * 4, 7));
}

}  // namespace
