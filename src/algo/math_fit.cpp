// Least-squares fits and the printers of the lookup tables' source text.
#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "core/log_internal.h"
#include "veriviri/algo.h"

namespace veriviri {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

// Row i of a design matrix, written into `row` (ncoef doubles).
using RowFn = void (*)(const void *x, int count, int i, int ncoef, double *row);

// Builds rows for a linear model with an intercept. `x` holds ncoef - 1 variables one after
// another, each with `count` samples. For count 4 and ncoef 3, row 2 is {1, x[2], x[6]}. The index
// is formed in size_t so that (k - 1) * count cannot overflow int.
template <typename T>
void multi_linear_row(const void *xv, int count, int i, int ncoef, double *row) {
  const T *x = static_cast<const T *>(xv);
  row[0] = 1.0;
  for (int k = 1; k < ncoef; ++k) {
    row[k] = static_cast<double>(x[static_cast<size_t>(k - 1) * static_cast<size_t>(count) + i]);
  }
}

// Polynomial row: row[k] = x[i]^k, so coef_out[0] is the constant term and coef_out[k] multiplies
// x^k.
void polynomial_row(const void *xv, int, int i, int ncoef, double *row) {
  const double x = static_cast<const uint16_t *>(xv)[i];
  for (int k = 0; k < ncoef; ++k) row[k] = static_cast<float>(std::pow(x, k));
}

// Solves the normal equations (A^T W A) c = A^T W y in double precision, A built row by row
// without storing it. Singular systems and exhausted memory give NaN.
template <typename T>
void fit(const char *fn, RowFn row_of, const void *x, const T *y, const float *w, int count,
         float *coef_out, int ncoef, float *r_out) {
  // Returns without writing anything when there are fewer than two coefficients or a required
  // pointer is null. A null `w` means every weight is 1.
  if (coef_out == nullptr || x == nullptr || y == nullptr || ncoef < 2) return;
  // A negative count becomes 0. With no samples `ok` is false, so every coefficient comes out NaN.
  const int n = count > 0 ? count : 0;
  try {
    Eigen::MatrixXd ata = Eigen::MatrixXd::Zero(ncoef, ncoef);
    Eigen::VectorXd aty = Eigen::VectorXd::Zero(ncoef);
    Eigen::VectorXd row(ncoef);
    for (int i = 0; i < n; ++i) {
      row_of(x, count, i, ncoef, row.data());
      const double wi = w != nullptr ? static_cast<double>(w[i]) : 1.0;
      // Adds wi * row * row^T to the lower triangle only. The upper triangle stays zero, which is
      // why the solver reads ata through a lower self-adjoint view.
      ata.selfadjointView<Eigen::Lower>().rankUpdate(row, wi);
      aty += row * (wi * static_cast<double>(y[i]));
    }
    Eigen::LDLT<Eigen::MatrixXd> ldlt(ata.selfadjointView<Eigen::Lower>());
    Eigen::VectorXd c = ldlt.solve(aty);
    // A solution is kept only if there is at least one sample, the LDLT factorisation succeeded
    // and is positive, the result is finite, and every pivot in D is strictly above zero. Any
    // other case writes NaN for all coefficients.
    const bool ok = n > 0 && ldlt.info() == Eigen::Success && ldlt.isPositive() &&
                    c.allFinite() && ldlt.vectorD().minCoeff() > 0.0;
    for (int k = 0; k < ncoef; ++k) coef_out[k] = ok ? static_cast<float>(c[k]) : kNaN;
    if (r_out == nullptr) return;
    if (!ok) {
      *r_out = kNaN;
      return;
    }
    // R^2 is computed without the weights, even when `w` was given. The design rows are rebuilt
    // from x instead of being stored, so memory stays O(ncoef^2).
    double mean = 0.0;
    for (int i = 0; i < n; ++i) mean += static_cast<double>(y[i]);
    mean /= n;
    double sse = 0.0, sst = 0.0;
    for (int i = 0; i < n; ++i) {
      row_of(x, count, i, ncoef, row.data());
      const double yi = static_cast<double>(y[i]);
      const double e = yi - row.dot(c);
      sse += e * e;
      sst += (yi - mean) * (yi - mean);
    }
    *r_out = static_cast<float>(1.0 - sse / sst);
  } catch (const std::bad_alloc &) {
    // Eigen reports a failed allocation as std::bad_alloc. Every output that was requested is then
    // set to NaN, so callers never see partial coefficients.
    VV_LOG_ERR("[%s] malloc failed: %d coefficients\n", fn, ncoef);
    for (int k = 0; k < ncoef; ++k) coef_out[k] = kNaN;
    if (r_out != nullptr) *r_out = kNaN;
  }
}

// Writes C source for a lookup table to stdout: the size #define, the declaration text, n values
// separated by commas, and the closing "};". When n <= 0 the initializer is empty.
void print_lut(const char *define, const char *decl, int n, bool sine) {
  std::printf("#define %s %d\n", define, n);
  std::printf("%s", decl);
  if (n > 0) {
    for (int i = 0; i < n; ++i) {
      if (sine) {
        const double s = std::sin(i * 2.0 * kPi / n);
        // The sine is rounded to float before printing, so the printed digits are those of the
        // float table. For n = 4 the values are 1.000000 and -1.000000 at i = 1 and 3, and print
        // as 0.000000 at i = 0 and 2.
        std::printf("%f, ", static_cast<double>(static_cast<float>(s)));
      } else {
        // atan2(i, n - 1) runs from 0 to pi/4 and is scaled so that a full turn is 32768. For n =
        // 2 the entries are 0 and round((pi/4) * 32768 / (2 pi)) = 4096.
        const double a = std::round(std::atan2(static_cast<double>(i), static_cast<double>(n - 1)) *
                                    32768.0 / 6.283185307179586);
        std::printf("%u, ", static_cast<unsigned>(static_cast<uint16_t>(a)));
      }
      // A line break and a four-space indent follow every 16th value.
      if (i % 16 == 15) std::printf("\n    ");
    }
    // This ends a last line that holds fewer than 16 values; a full last line already ended at the
    // check above.
    if (n % 16 != 0) std::printf("\n");
  }
  std::printf("};\n");
}

}  // namespace
}  // namespace veriviri

// Closed-form least-squares line y = slope * x + intercept from the sums of x, y, x^2 and xy,
// accumulated in double.
extern "C" void qz_math_linear_LSR_f32(const float *x, const float *y, int count, float *slope_out,
                                       float *intercept_out, float *r_out) {
  if (x == nullptr || y == nullptr) return;
  double sxy = 0.0, sy = 0.0, sxx = 0.0, sx = 0.0;
  for (int i = 0; i < count; ++i) {
    sxy += x[i] * y[i];  // each product in single precision, summed in double
    sy += y[i];
    sxx += x[i] * x[i];
    sx += x[i];
  }
  const double n = count;
  // den equals n^2 times the variance of x, so it is zero when all x are equal.
  const double den = sxx * n - sx * sx;
  const float slope = static_cast<float>((sxy * n - sx * sy) / den);
  const float intercept = static_cast<float>((sxx * sy - sx * sxy) / den);
  if (slope_out != nullptr) *slope_out = slope;
  if (intercept_out != nullptr) *intercept_out = intercept;
  if (r_out == nullptr) return;
  const double mean = sy / n;
  double sse = 0.0, sst = 0.0;
  for (int i = 0; i < count; ++i) {
    // R^2 = 1 - SSE/SST, using the slope and intercept after their rounding to float.
    const double e = y[i] - (static_cast<double>(x[i]) * slope + intercept);
    sse += e * e;
    sst += (y[i] - mean) * (y[i] - mean);
  }
  *r_out = static_cast<float>(1.0 - sse / sst);
}

extern "C" void qz_math_linear_LSR_u16(const uint16_t *x, const uint16_t *y, int count,
                                       float *slope_out, float *intercept_out, float *r_out) {
  // An empty input or a null array writes NaN to every requested output.
  if (count < 1 || x == nullptr || y == nullptr) {
    if (slope_out != nullptr) *slope_out = veriviri::kNaN;
    if (intercept_out != nullptr) *intercept_out = veriviri::kNaN;
    if (r_out != nullptr) *r_out = veriviri::kNaN;
    return;
  }
  // The sums fit 64 bits for any int count (65535^2 * 2^31 < 2^63); the products of sums do
  // not for large counts, so they are formed in 128 bits where available.
#if defined(__SIZEOF_INT128__)
  using wide = __int128;
#else
  using wide = long double;
#endif
  int64_t sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < count; ++i) {
    const int64_t xi = x[i], yi = y[i];
    sx += xi;
    sy += yi;
    sxx += xi * xi;
    sxy += xi * yi;
  }
  const wide n = count;
  // Both numerators and the denominator are formed exactly (or in long double) and only then
  // rounded to float before dividing.
  const float num_s = static_cast<float>(n * sxy - static_cast<wide>(sx) * sy);
  const float num_i = static_cast<float>(static_cast<wide>(sxx) * sy - static_cast<wide>(sxy) * sx);
  const float den = static_cast<float>(n * sxx - static_cast<wide>(sx) * sx);
  const float slope = num_s / den;
  const float intercept = num_i / den;
  if (slope_out != nullptr) *slope_out = slope;
  if (intercept_out != nullptr) *intercept_out = intercept;
  if (r_out == nullptr) return;
  // Unlike the float version, the R^2 pass accumulates in single precision.
  const float mean = static_cast<float>(sy) / static_cast<float>(count);
  float sse = 0.0f, sst = 0.0f;
  for (int i = 0; i < count; ++i) {
    const float e = static_cast<float>(y[i]) - (static_cast<float>(x[i]) * slope + intercept);
    const float d = static_cast<float>(y[i]) - mean;
    sse += e * e;
    sst += d * d;
  }
  *r_out = 1.0f - sse / sst;
}

extern "C" void qz_math_multiple_linear_fit_f32(const float *x, const float *y, const float *w,
                                                int count, float *coef_out, int ncoef,
                                                float *r_out) {
  // The function name is passed through only for the allocation-failure log message.
  veriviri::fit("qz_math_multiple_linear_fit_f32", veriviri::multi_linear_row<float>, x, y, w,
                count, coef_out, ncoef, r_out);
}

extern "C" void qz_math_multiple_linear_fit_u16(const uint16_t *x, const uint16_t *y,
                                                const float *w, int count, float *coef_out,
                                                int ncoef, float *r_out) {
  veriviri::fit("qz_math_multiple_linear_fit_u16", veriviri::multi_linear_row<uint16_t>, x, y, w,
                count, coef_out, ncoef, r_out);
}

// Weighted polynomial fit of degree ncoef - 1 on 16-bit samples.
extern "C" void qz_math_polynomial_LSR_u16(const uint16_t *x, const uint16_t *y, const float *w,
                                           int count, float *coef_out, int ncoef, float *r_out) {
  veriviri::fit("qz_math_polynomial_LSR_u16", veriviri::polynomial_row, x, y, w, count, coef_out,
                ncoef, r_out);
}

// Prints g_atan2_LUT: n uint16 angles over the first octant, where 32768 stands for a full turn.
extern "C" void qz_math_lut_print_arctan2(int n) {
  veriviri::print_lut("ARCTAN2_LUT_NUM", "const uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM] = {\n", n,
                      false);
}

// Prints g_sin_LUT: one full sine period sampled at n points, starting at 0.
extern "C" void qz_math_lut_print_sinf(int n) {
  veriviri::print_lut("SIN_LUT_NUM", "const float g_sin_LUT[SIN_LUT_NUM] = {\n", n, true);
}
