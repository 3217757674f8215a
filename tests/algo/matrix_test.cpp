/*
 * Checks the 3 x 3 matrix helpers, which work on nine doubles in row-major order. m3_create and
 * m3_identity return buffers that the caller releases with std::free. m3_copy and m3_inverse write
 * into the destination and return it. A null destination makes m3_inverse work in place, and a
 * singular input leaves the destination untouched.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "algo/matrix.h"

namespace {

using veriviri::m3_copy;
using veriviri::m3_create;
using veriviri::m3_identity;
using veriviri::m3_inverse;

TEST(Matrix3, ConstructorsAllocateZeroAndIdentity) {
  double *z = m3_create(nullptr);
  double *id = m3_identity(nullptr);
  ASSERT_NE(z, nullptr);
  ASSERT_NE(id, nullptr);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(z[i], 0.0) << i;
    // Indices 0, 4 and 8 are the diagonal of a row-major 3 x 3 matrix.
    EXPECT_EQ(id[i], (i == 0 || i == 4 || i == 8) ? 1.0 : 0.0) << i;
  }
  double *c = m3_create(id);
  double *d = m3_copy(id, z);
  EXPECT_EQ(d, z);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(c[i], id[i]);
    EXPECT_EQ(z[i], id[i]);
  }
  std::free(c);
  std::free(z);
  std::free(id);
}

TEST(Matrix3, InverseOfCameraMatrix) {
  const double fx = 210.783, fy = 204.817, cx = 157.262, cy = 122.083;
  double k[9] = {fx, 0, cx, 0, fy, cy, 0, 0, 1};
  double inv[9];
  EXPECT_EQ(m3_inverse(k, inv), inv);
  // K is upper triangular, so its inverse is closed form: 1/fx and 1/fy on the diagonal and
  // -cx/fx, -cy/fy in the last column.
  const double want[9] = {1 / fx, 0, -cx / fx, 0, 1 / fy, -cy / fy, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(inv[i], want[i], 1e-15) << i;

  // Null destination inverts in place.
  EXPECT_EQ(m3_inverse(k, nullptr), k);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(k[i], inv[i]) << i;
}

TEST(Matrix3, InverseOfGeneralMatrixTimesOriginalIsIdentity) {
  const double a[9] = {2, -1, 0.5, 3, 4, -2, 1, 0.25, 5};
  double m[9], inv[9];
  m3_copy(a, m);
  m3_inverse(m, inv);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double s = 0;
      // Row r of a times column c of inv, so every entry of a * inv must come out as identity.
      for (int k = 0; k < 3; ++k) s += a[r * 3 + k] * inv[k * 3 + c];
      EXPECT_NEAR(s, r == c ? 1.0 : 0.0, 1e-14) << r << "," << c;
    }
  }
}

TEST(Matrix3, SingularInverseLeavesDestinationUnchanged) {
  // Row two is twice row one, so the determinant is zero.
  double singular[9] = {1, 2, 3, 2, 4, 6, 7, 8, 9};
  double dst[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(m3_inverse(singular, dst), dst);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(dst[i], 9.0 - i);
  m3_inverse(singular, nullptr);
  // A failed in-place inverse leaves the source matrix as it was.
  EXPECT_EQ(singular[1], 2.0);
  EXPECT_EQ(singular[8], 9.0);
}

}  // namespace
