/*
 * Implements the 3x3 helpers on nine doubles stored row by row. m3_create allocates with calloc.
 * m3_identity and m3_copy fill the matrix they are given, or get a new one from m3_create when it
 * is null. m3_inverse forms the adjugate divided by the determinant, and writes over its input
 * when no destination is given.
 */
#include "algo/matrix.h"

#include <cstdlib>
#include <cstring>

namespace veriviri {

double *m3_create(const double *src) {
  auto *m = static_cast<double *>(std::calloc(9, sizeof(double)));
  if (m != nullptr && src != nullptr) std::memcpy(m, src, 9 * sizeof(double));
  return m;
}

double *m3_identity(double *m) {
  if (m == nullptr) m = m3_create(nullptr);
  if (m == nullptr) return nullptr;
  // Indices 0, 4 and 8 are the only ones with i % 4 == 0, and they are the diagonal of a row-major
  // 3x3.
  for (int i = 0; i < 9; ++i) m[i] = (i % 4 == 0) ? 1.0 : 0.0;
  return m;
}

double *m3_copy(const double *src, double *dst) {
  if (dst == nullptr) return m3_create(src);
  // When src and dst are the same pointer the copy is skipped, and dst is returned unchanged.
  if (src != nullptr && src != dst) std::memcpy(dst, src, 9 * sizeof(double));
  return dst;
}

double *m3_inverse(double *m, double *dst) {
  if (m == nullptr) return dst;
  double *out = dst != nullptr ? dst : m;
  const double a00 = m[0], a01 = m[1], a02 = m[2];
  const double a10 = m[3], a11 = m[4], a12 = m[5];
  const double a20 = m[6], a21 = m[7], a22 = m[8];
  // Cofactors of the first column; the determinant is expanded along it.
  const double c0 = a11 * a22 - a21 * a12;
  const double c1 = a20 * a12 - a10 * a22;
  const double c2 = a10 * a21 - a11 * a20;
  const double det = a02 * c2 + (a00 * c0 + c1 * a01);
  // Only an exact zero is rejected, and `out` keeps its previous contents; a nearly singular
  // matrix is still inverted.
  if (det == 0.0) return out;
  const double t = 1.0 / det;
  // All inputs are read above, so writing over `m` itself is safe.
  out[0] = c0 * t;
  out[1] = (a02 * a21 - a22 * a01) * t;
  out[2] = (a01 * a12 - a11 * a02) * t;
  out[3] = c1 * t;
  out[4] = (a22 * a00 - a20 * a02) * t;
  out[5] = (a02 * a10 - a12 * a00) * t;
  out[6] = c2 * t;
  out[7] = (a20 * a01 - a21 * a00) * t;
  out[8] = t * (a00 * a11 - a01 * a10);
  return out;
}

}  // namespace veriviri
