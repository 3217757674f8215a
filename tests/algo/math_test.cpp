/*
 * Tests the least-squares fits and the lookup-table printers. The straight-line fits on float and
 * uint16 samples must give exact slope, intercept and correlation on perfect data and close values
 * on noisy or large data. On degenerate input they must give non-finite or NaN results. The
 * multiple linear and polynomial fits are checked the same way, with weights and refused arguments
 * added. The printed tables are checked for their text layout and for agreeing entry by entry with
 * the stored arrays g_atan2_LUT and g_sin_LUT.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/luts.h"
#include "veriviri/algo.h"

namespace {

TEST(LinearLsr, F32ExactLineAndDegenerateInput) {
  // y = 2x + 1 exactly, so slope 2, intercept 1 and r 1 can all be represented without error.
  const float x[3] = {0, 1, 2}, y[3] = {1, 3, 5};
  float s = 0, b = 0, r = 0;
  qz_math_linear_LSR_f32(x, y, 3, &s, &b, &r);
  EXPECT_EQ(s, 2.0f);
  EXPECT_EQ(b, 1.0f);
  EXPECT_EQ(r, 1.0f);

  float s2 = 0, b2 = 0;
  qz_math_linear_LSR_f32(x, y, 3, &s2, &b2, nullptr);  // r is optional
  EXPECT_EQ(s2, 2.0f);

  // With every x equal, the slope's denominator is zero, so slope and intercept come out infinite
  // or NaN.
  const float same[3] = {4, 4, 4};
  qz_math_linear_LSR_f32(same, y, 3, &s, &b, &r);
  EXPECT_FALSE(std::isfinite(s));
  EXPECT_FALSE(std::isfinite(b));
}

TEST(LinearLsr, F32NoisyLine) {
  std::vector<float> x(200), y(200);
  for (int i = 0; i < 200; ++i) {
    x[i] = static_cast<float>(i) * 0.5f;
    // The noise of +-0.25 alternates with i and averages out, so the fit stays near -3 and 40
    // while r falls just below 1.
    y[i] = -3.0f * x[i] + 40.0f + ((i % 2) ? 0.25f : -0.25f);
  }
  float s, b, r;
  qz_math_linear_LSR_f32(x.data(), y.data(), 200, &s, &b, &r);
  EXPECT_NEAR(s, -3.0f, 1e-4f);
  EXPECT_NEAR(b, 40.0f, 1e-2f);
  EXPECT_GT(r, 0.999f);
  EXPECT_LT(r, 1.0f);
}

TEST(LinearLsr, U16ExactSumsAndErrors) {
  const uint16_t x[4] = {10, 20, 30, 40}, y[4] = {105, 205, 305, 405};
  float s, b, r;
  qz_math_linear_LSR_u16(x, y, 4, &s, &b, &r);
  EXPECT_EQ(s, 10.0f);
  EXPECT_EQ(b, 5.0f);
  EXPECT_EQ(r, 1.0f);

  // No samples, or a negative count, must give NaN in all three outputs rather than leave them as
  // they were.
  for (int count : {0, -1}) {
    s = b = r = 0;
    qz_math_linear_LSR_u16(x, y, count, &s, &b, &r);
    EXPECT_TRUE(std::isnan(s));
    EXPECT_TRUE(std::isnan(b));
    EXPECT_TRUE(std::isnan(r));
  }
  const uint16_t same[4] = {7, 7, 7, 7};
  qz_math_linear_LSR_u16(same, y, 4, &s, &b, nullptr);
  EXPECT_FALSE(std::isfinite(s));
  EXPECT_FALSE(std::isfinite(b));
}

// A full image of large samples: count * sum(x * y) is far beyond 64 bits.
TEST(LinearLsr, U16LargeCountDoesNotOverflow) {
  // x runs over 0 to 29999 and y = 2x + 5, so sum(x * y) is about 307200 x 6e8 = 1.8e14. Times the
  // count that is about 5.7e19, above 2^64 = 1.8e19.
  const int n = 640 * 480;
  std::vector<uint16_t> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<uint16_t>(i % 30000);
    y[i] = static_cast<uint16_t>(2 * x[i] + 5);
  }
  float s, b, r;
  qz_math_linear_LSR_u16(x.data(), y.data(), n, &s, &b, &r);
  EXPECT_NEAR(s, 2.0f, 1e-5f);
  EXPECT_NEAR(b, 5.0f, 1e-2f);
  EXPECT_NEAR(r, 1.0f, 1e-3f);
}

TEST(MultipleFit, ExactPlaneWithAndWithoutWeights) {
  const int n = 12;
  // Predictors are stored one after another: x[i] is the first for sample i and x[n + i] the
  // second. c[0] is the constant term and c[k] the coefficient of predictor k.
  std::vector<float> x(2 * n), y(n), w(n, 1.0f);
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<float>(i);                // x1
    // (i * 7) % 5 is not a linear function of i, so the two predictors are independent and the
    // plane is fully determined.
    x[n + i] = static_cast<float>((i * 7) % 5);  // x2
    y[i] = 5.0f + 2.0f * x[i] - x[n + i];
  }
  float c[3], r;
  qz_math_multiple_linear_fit_f32(x.data(), y.data(), nullptr, n, c, 3, &r);
  EXPECT_NEAR(c[0], 5.0f, 1e-5f);
  EXPECT_NEAR(c[1], 2.0f, 1e-5f);
  EXPECT_NEAR(c[2], -1.0f, 1e-5f);
  EXPECT_NEAR(r, 1.0f, 1e-6f);

  // An outlier with weight 0 does not move the fit.
  y[4] += 100.0f;
  // Weight 0 on the shifted sample removes it from the fit; the other weights stay 1.
  w[4] = 0.0f;
  qz_math_multiple_linear_fit_f32(x.data(), y.data(), w.data(), n, c, 3, nullptr);
  EXPECT_NEAR(c[0], 5.0f, 1e-4f);
  EXPECT_NEAR(c[1], 2.0f, 1e-4f);
  EXPECT_NEAR(c[2], -1.0f, 1e-4f);

  // Two coefficients: a line through the first predictor.
  std::vector<float> yl(n);
  for (int i = 0; i < n; ++i) yl[i] = 0.5f * x[i] - 3.0f;
  // With two coefficients only the first predictor row is used and the second is ignored.
  qz_math_multiple_linear_fit_f32(x.data(), yl.data(), nullptr, n, c, 2, &r);
  EXPECT_NEAR(c[0], -3.0f, 1e-5f);
  EXPECT_NEAR(c[1], 0.5f, 1e-5f);
  EXPECT_NEAR(r, 1.0f, 1e-6f);
}

TEST(MultipleFit, U16PlaneAndPolynomial) {
  const int n = 50;
  std::vector<uint16_t> x(2 * n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<uint16_t>(i * 3);
    x[n + i] = static_cast<uint16_t>((i * 11) % 17);
    y[i] = static_cast<uint16_t>(100 + 4 * x[i] + 2 * x[n + i]);
  }
  float c[3], r;
  qz_math_multiple_linear_fit_u16(x.data(), y.data(), nullptr, n, c, 3, &r);
  EXPECT_NEAR(c[0], 100.0f, 1e-3f);
  EXPECT_NEAR(c[1], 4.0f, 1e-4f);
  EXPECT_NEAR(c[2], 2.0f, 1e-4f);
  EXPECT_NEAR(r, 1.0f, 1e-6f);

  std::vector<uint16_t> px(n), py(n);
  for (int i = 0; i < n; ++i) {
    px[i] = static_cast<uint16_t>(i * 2);
    // px reaches 98, so py reaches 3 + 196 + 9604 = 9803 and still fits in uint16; p[k] is the
    // coefficient of px^k.
    py[i] = static_cast<uint16_t>(3 + 2 * px[i] + px[i] * px[i]);
  }
  float p[3];
  qz_math_polynomial_LSR_u16(px.data(), py.data(), nullptr, n, p, 3, &r);
  EXPECT_NEAR(p[0], 3.0f, 1e-3f);
  EXPECT_NEAR(p[1], 2.0f, 1e-4f);
  EXPECT_NEAR(p[2], 1.0f, 1e-5f);
  EXPECT_NEAR(r, 1.0f, 1e-6f);
}

TEST(MultipleFit, RefusedOrSingularInput) {
  const float x[4] = {1, 2, 3, 4}, y[4] = {2, 4, 6, 8};
  float c[3] = {7, 7, 7}, r = 7;
  // Fewer than two coefficients, a null coefficient array or null samples must be refused without
  // touching c or r.
  qz_math_multiple_linear_fit_f32(x, y, nullptr, 4, c, 1, &r);
  qz_math_multiple_linear_fit_f32(x, y, nullptr, 4, c, 0, &r);
  qz_math_multiple_linear_fit_f32(x, y, nullptr, 4, nullptr, 2, &r);
  qz_math_multiple_linear_fit_f32(nullptr, y, nullptr, 4, c, 2, &r);
  qz_math_multiple_linear_fit_f32(x, nullptr, nullptr, 4, c, 2, &r);
  EXPECT_EQ(c[0], 7.0f);
  EXPECT_EQ(c[1], 7.0f);
  EXPECT_EQ(r, 7.0f);

  // All predictor values equal, or no samples: the normal equations are singular.
  const float flat[4] = {3, 3, 3, 3};
  qz_math_multiple_linear_fit_f32(flat, y, nullptr, 4, c, 2, &r);
  EXPECT_TRUE(std::isnan(c[0]));
  EXPECT_TRUE(std::isnan(c[1]));
  EXPECT_TRUE(std::isnan(r));
  c[0] = 7;
  // Zero samples also leave the normal equations singular, which gives NaN.
  qz_math_multiple_linear_fit_f32(x, y, nullptr, 0, c, 2, nullptr);
  EXPECT_TRUE(std::isnan(c[0]));
}

// Runs a table printer for n entries and returns what it wrote to stdout.
std::string capture(void (*printer)(int), int n) {
  ::testing::internal::CaptureStdout();
  printer(n);
  return ::testing::internal::GetCapturedStdout();
}

TEST(LutPrint, LayoutOfShortTables) {
  // Sixteen entries fill one line, and the closing brace follows on its own line with four leading
  // spaces.
  EXPECT_EQ(capture(qz_math_lut_print_arctan2, 16),
            "#define ARCTAN2_LUT_NUM 16\n"
            "const uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n"
            "0, 347, 691, 1029, 1359, 1678, 1984, 2277, 2555, 2818, 3067, 3300, 3519, 3724, "
            "3916, 4096, \n"
            "    };\n");
  const std::string t17 = capture(qz_math_lut_print_arctan2, 17);
  // A seventeenth entry starts a new, indented line, and the closing brace then has no indent.
  EXPECT_NE(t17.find("3749, 3928, \n    4096, \n};\n"), std::string::npos) << t17;
  EXPECT_EQ(capture(qz_math_lut_print_arctan2, 0),
            "#define ARCTAN2_LUT_NUM 0\nconst uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n};\n");
  EXPECT_EQ(capture(qz_math_lut_print_sinf, 4),
            "#define SIN_LUT_NUM 4\nconst float g_sin_LUT[SIN_LUT_NUM] = {\n"
            "0.000000, 1.000000, 0.000000, -1.000000, \n};\n");
}

// Parses the element list of a printed table.
std::vector<std::string> elements(const std::string &text) {
  std::vector<std::string> out;
  // Elements start after "{\n" and each is followed by a comma; spaces and newlines between them
  // are skipped, and the list ends at "};".
  size_t p = text.find("{\n");
  const size_t end = text.find("};");
  p += 2;
  while (p < end) {
    while (p < end && (text[p] == ' ' || text[p] == '\n')) ++p;
    if (p >= end) break;
    const size_t comma = text.find(',', p);
    out.push_back(text.substr(p, comma - p));
    p = comma + 1;
  }
  return out;
}

TEST(LutPrint, StoredTablesMatchTheirPrinters) {
  const std::vector<std::string> at = elements(capture(qz_math_lut_print_arctan2, ARCTAN2_LUT_NUM));
  ASSERT_EQ(at.size(), static_cast<size_t>(ARCTAN2_LUT_NUM));
  for (int i = 0; i < ARCTAN2_LUT_NUM; ++i) {
    ASSERT_EQ(veriviri::g_atan2_LUT[i], std::strtoul(at[i].c_str(), nullptr, 10)) << i;
  }
  EXPECT_EQ(veriviri::g_atan2_LUT[0], 0);
  EXPECT_EQ(veriviri::g_atan2_LUT[ARCTAN2_LUT_NUM - 1], 4096);

  // The stored floats are the printed decimals read as C source reads them (a double
  // literal converted to float).
  const std::vector<std::string> sn = elements(capture(qz_math_lut_print_sinf, SIN_LUT_NUM));
  ASSERT_EQ(sn.size(), static_cast<size_t>(SIN_LUT_NUM));
  for (int i = 0; i < SIN_LUT_NUM; ++i) {
    const float want = static_cast<float>(std::strtod(sn[i].c_str(), nullptr));
    // Equality does not tell 0.0 from -0.0, so the sign bit is compared first.
    ASSERT_EQ(std::signbit(veriviri::g_sin_LUT[i]), std::signbit(want)) << i;
    ASSERT_EQ(veriviri::g_sin_LUT[i], want) << i << " " << sn[i];
  }
  EXPECT_EQ(veriviri::g_sin_LUT[2048], 1.0f);
  EXPECT_EQ(veriviri::g_sin_LUT[6144], -1.0f);
}

}  // namespace
