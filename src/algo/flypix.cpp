// Flying-pixel removal: a pixel on a steep depth edge (large squared gradient) is set to 0.
// The squared gradient is compared exactly (64-bit sums, or an equivalent capped test on
// vectors), so steep edges next to the 65300/65500 codes cannot wrap around into small ones.
#include <cstdlib>

#include "algo/filters_internal.h"
#include "algo/filters_rows.h"
#include "algo/filters_simd.h"
#include "veriviri/filters.h"

namespace veriviri {
namespace {

using filters::clampi;
using filters::row_off;

// Sobel on quartered values against threshold >> 4.
struct Flypix3 {
  uint64_t limit;
  uint16_t operator()(uint16_t tl, uint16_t t, uint16_t tr, uint16_t l, uint16_t c, uint16_t r,
                      uint16_t bl, uint16_t b, uint16_t br) const {
    const int32_t gx = (tr / 4 + 2 * (r / 4) + br / 4) - (tl / 4 + 2 * (l / 4) + bl / 4);
    const int32_t gy = (bl / 4 + 2 * (b / 4) + br / 4) - (tl / 4 + 2 * (t / 4) + tr / 4);
    const uint64_t g2 = static_cast<uint64_t>(static_cast<int64_t>(gx) * gx) +
                        static_cast<uint64_t>(static_cast<int64_t>(gy) * gy);
    return g2 <= limit ? c : 0;
  }

  // The same test on vectors. Each weighted sum of quartered values is at most 4 x 16383, so
  // the sums and |gx|, |gy| fit 16 bits. The limit is below 2^28, so a component of 2^14 or
  // more always fails; capped there, both squares and their sum fit a signed 32-bit lane.
  template <class T>
  VV_INLINE T operator()(T tl, T t, T tr, T l, T c, T r, T bl, T b, T br) const {
    typedef typename simd::Vec<sizeof(T) * 2>::i32 W;
    tl >>= 2, t >>= 2, tr >>= 2, l >>= 2, r >>= 2, bl >>= 2, b >>= 2, br >>= 2;
    const T px = tr + static_cast<T>(r << 1) + br, nx = tl + static_cast<T>(l << 1) + bl;
    const T py = bl + static_cast<T>(b << 1) + br, ny = tl + static_cast<T>(t << 1) + tr;
    const T cap = T{} + 16384;
    const T ax = simd::vmin(px > nx ? px - nx : nx - px, cap);
    const T ay = simd::vmin(py > ny ? py - ny : ny - py, cap);
    const W wx = __builtin_convertvector(ax, W), wy = __builtin_convertvector(ay, W);
    const W keep = wx * wx + wy * wy <= static_cast<int32_t>(limit);
    return c & __builtin_convertvector(keep, T);
  }
};

void flypix3_base(uint16_t *dst, const uint16_t *src, int w, int h, uint32_t threshold) {
  filters::rows3x3<simd::Vec<16>::u16>(dst, src, w, h, Flypix3{threshold >> 4});
}
#if VV_HAVE_AVX2_DISPATCH
VV_TARGET_AVX2 void flypix3_avx2(uint16_t *dst, const uint16_t *src, int w, int h,
                                 uint32_t threshold) {
  filters::rows3x3<simd::Vec<32>::u16>(dst, src, w, h, Flypix3{threshold >> 4});
}
#endif

}  // namespace
}  // namespace veriviri

using namespace veriviri;

extern "C" {

void qz_flypix_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height,
                      uint32_t threshold) {
  if (!filters::check_size("qz_flypix_u16_k3", width, height)) return;
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx2()) return flypix3_avx2(dst, src, width, height, threshold);
#endif
  flypix3_base(dst, src, width, height, threshold);
}

void qz_flypix_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height,
                      uint32_t threshold) {
  if (!filters::check_size("qz_flypix_u16_k5", width, height)) return;
  // Per row, over the columns -2 ... width+1 (borders replicated):
  //   vdiff[c] = x(r-2, c) + x(r-1, c) - x(r+1, c) - x(r+2, c)   (A sums five of them)
  //   vsum[c]  = x(r-2, c) + ... + x(r+2, c)                      (B combines four of them)
  const size_t padded = static_cast<size_t>(width) + 4;
  int32_t *vdiff = filters::alloc_or_die<int32_t>("qz_flypix_u16_k5", 2 * padded);
  int32_t *vsum = vdiff + padded;
  for (int y = 0; y < height; ++y) {
    const uint16_t *rows[5];
    for (int i = 0; i < 5; ++i) rows[i] = src + row_off(clampi(y - 2 + i, 0, height - 1), width);
    for (int c = -2; c < width + 2; ++c) {
      const int cx = clampi(c, 0, width - 1);
      const int32_t a = rows[0][cx], b = rows[1][cx], m = rows[2][cx], d = rows[3][cx],
                    e = rows[4][cx];
      vdiff[c + 2] = a + b - d - e;
      vsum[c + 2] = a + b + m + d + e;
    }
    uint16_t *out = dst + row_off(y, width);
    for (int x = 0; x < width; ++x) {
      const int32_t *vd = vdiff + x;  // columns x-2 ... x+2
      const int32_t *vs = vsum + x;
      const int32_t a = (vd[0] + vd[1] + vd[2] + vd[3] + vd[4]) / 2;
      const int32_t b = (vs[0] + vs[1] - vs[3] - vs[4]) / 2;
      const uint64_t g2 = static_cast<uint64_t>(static_cast<int64_t>(a) * a) +
                          static_cast<uint64_t>(static_cast<int64_t>(b) * b);
      out[x] = g2 <= threshold ? rows[2][x] : 0;
    }
  }
  std::free(vdiff);
}

}  // extern "C"
