// Row drivers for neighbourhood kernels with replicated borders. The bulk of each row runs on
// vectors of lane type T loaded straight from the rows; the first and last columns (and rows
// shorter than a vector) run the same kernel on single pixels with clamped coordinates.
#pragma once

#include "algo/filters_internal.h"
#include "algo/filters_simd.h"

namespace veriviri {
namespace filters {

// 3 x 3 kernels: k(a, b, c, d, e, f, g, h, i) with a b c the row above, d e f the pixel's row
// and g h i the row below, returning the output value. Requires width >= 2, height >= 2.
template <class T, class E, class K>
VV_INLINE void rows3x3(E *dst, const E *src, int width, int height, const K &k) {
  constexpr int L = static_cast<int>(simd::Lanes<T>::value);
  for (int y = 0; y < height; ++y) {
    const E *r0 = src + row_off(y > 0 ? y - 1 : 0, width);
    const E *r1 = src + row_off(y, width);
    const E *r2 = src + row_off(y < height - 1 ? y + 1 : height - 1, width);
    E *d = dst + row_off(y, width);
    auto pixel = [&](int x) VV_LAMBDA_INLINE {
      const int xl = x > 0 ? x - 1 : 0;
      const int xr = x < width - 1 ? x + 1 : width - 1;
      d[x] = k(r0[xl], r0[x], r0[xr], r1[xl], r1[x], r1[xr], r2[xl], r2[x], r2[xr]);
    };
    auto vec = [&](int x) VV_LAMBDA_INLINE {
      using simd::load;
      simd::store(d + x, k(load<T>(r0 + x - 1), load<T>(r0 + x), load<T>(r0 + x + 1),
                           load<T>(r1 + x - 1), load<T>(r1 + x), load<T>(r1 + x + 1),
                           load<T>(r2 + x - 1), load<T>(r2 + x), load<T>(r2 + x + 1)));
    };
    pixel(0);
    const int inner = width - 2;  // columns 1 ... width-2 have both neighbours inside
    if (inner >= L && L > 1) {
      int x = 1;
      for (; x + L <= width - 1; x += L) vec(x);
      // The last vector overlaps the previous one; it writes the same values again.
      if (x < width - 1) vec(width - 1 - L);
    } else {
      for (int x = 1; x < width - 1; ++x) pixel(x);
    }
    pixel(width - 1);
  }
}

}  // namespace filters
}  // namespace veriviri
