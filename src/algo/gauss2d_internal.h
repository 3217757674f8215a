// Coefficients of the recursive Gaussian, shared with the tests.
#pragma once

namespace veriviri {
namespace gauss {

// w[n] = b * x[n] + d1 * w[n-1] + d2 * w[n-2] + d3 * w[n-3]
struct IirCoef {
  float b, d1, d2, d3;
};

IirCoef iir_coef(float sigma);

}  // namespace gauss
}  // namespace veriviri
