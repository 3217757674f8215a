// Flying-pixel removal: a pixel on a steep depth edge (large squared gradient) is set to 0.
// The squared gradient is compared exactly (64-bit sums, or an equivalent capped test on
// vectors), so steep edges next to the 65300/65500 codes cannot wrap around into small ones.
#include <cstdlib>
#include <cstring>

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


// The 5 x 5 rule pixel by pixel (the reference of the vector forms, and narrow images):
//   A = (sum over the five columns of x(r-2) + x(r-1) - x(r+1) - x(r+2)) / 2
//   B = (sum over the five rows of x(c-2) + x(c-1) - x(c+1) - x(c+2)) / 2
// with borders replicated; the pixel stays when A^2 + B^2 <= threshold, else it becomes 0.
void flypix5_plain(uint16_t *dst, const uint16_t *src, int width, int height,
                   uint32_t threshold) {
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

// All ones in the lanes where x <= y (unsigned), else zero: the borrow out of y - x. Shifts
// and logic only, because GCC splits vector comparisons of inlined AVX-512 code into scalars.
template <class V, class U>
VV_INLINE V le_u32(U x, U y) {
  const U borrow = (~y & x) | (~(y ^ x) & (y - x));
  return ~((V)borrow >> 31);
}

// The same rule separated: every source row r gives once
//   S[r][c] = x(r, c-2) + ... + x(r, c+2)
//   D[r][c] = x(r, c-2) + x(r, c-1) - x(r, c+1) - x(r, c+2)
// kept in a ring of five rows, and then A = (S[r-2] + S[r-1] - S[r+1] - S[r+2]) / 2 and
// B = (D[r-2] + ... + D[r+2]) / 2 (the same integer sums in another order). V is a vector of
// int32 lanes; the image is at least one vector wide (the last vector of a row overlaps the one
// before and writes the same values again).
//
// The test needs no 64-bit lanes: |A / 2| and |B / 2| are |A| >> 1 and |B| >> 1, and a component
// of 65536 or more fails any 32-bit threshold. Below that both squares fit 32 unsigned bits, and
// a^2 + b^2 <= t exactly when a^2 <= t and b^2 <= t - a^2.
template <class V>
VV_INLINE void flypix5_fast(uint16_t *dst, const uint16_t *src, int width, int height,
                            uint32_t threshold) {
  constexpr int L = static_cast<int>(simd::Lanes<V>::value);
  typedef typename simd::Vec<sizeof(V)>::u32 U;
  typedef typename simd::Vec<sizeof(V) / 2>::u16 H;
  const size_t w = static_cast<size_t>(width);
  int32_t *ring = filters::alloc_or_die<int32_t>("qz_flypix_u16_k5", 10 * w + (w + 4) / 2 + 1);
  uint16_t *pad = reinterpret_cast<uint16_t *>(ring + 10 * w);
  auto sums = [&](int r) -> int32_t * { return ring + static_cast<size_t>(r % 5) * 2 * w; };
  // Vector positions of a row: steps of L, the last one flush with the end.
  auto each = [&](auto &&f) VV_LAMBDA_INLINE {
    int x = 0;
    for (; x + L <= width; x += L) f(x);
    if (x < width) f(width - L);
  };
  auto row_sums = [&](int r) VV_LAMBDA_INLINE {
    const uint16_t *row = src + row_off(r, width);
    pad[0] = pad[1] = row[0];
    std::memcpy(pad + 2, row, w * 2);
    pad[w + 2] = pad[w + 3] = row[w - 1];
    int32_t *s = sums(r), *d = s + w;
    each([&](int x) VV_LAMBDA_INLINE {
      V p[5];
      for (int k = 0; k < 5; ++k) p[k] = __builtin_convertvector(simd::load<H>(pad + x + k), V);
      const V lo = p[0] + p[1], hi = p[3] + p[4];
      simd::store(s + x, lo + hi + p[2]);
      simd::store(d + x, lo - hi);
    });
  };
  const U t = U{} + threshold;
  int ready = 0;  // source rows 0 ... ready-1 have their sums in the ring
  for (int y = 0; y < height; ++y) {
    for (const int last = y + 2 < height ? y + 2 : height - 1; ready <= last; ++ready) {
      row_sums(ready);
    }
    const int32_t *s0 = sums(y > 1 ? y - 2 : 0), *s1 = sums(y > 0 ? y - 1 : 0);
    const int32_t *s3 = sums(y + 1 < height ? y + 1 : height - 1);
    const int32_t *s4 = sums(y + 2 < height ? y + 2 : height - 1);
    const int32_t *s2 = sums(y);
    const uint16_t *c = src + row_off(y, width);
    uint16_t *out = dst + row_off(y, width);
    each([&](int x) VV_LAMBDA_INLINE {
      using simd::load;
      const V a = load<V>(s0 + x) + load<V>(s1 + x) - load<V>(s3 + x) - load<V>(s4 + x);
      const V b = load<V>(s0 + w + x) + load<V>(s1 + w + x) + load<V>(s2 + w + x) +
                  load<V>(s3 + w + x) + load<V>(s4 + w + x);
      const V sa = a >> 31, sb = b >> 31;
      const V ua = ((a ^ sa) - sa) >> 1, ub = ((b ^ sb) - sb) >> 1;
      const U a2 = (U)ua * (U)ua, b2 = (U)ub * (U)ub;
      const V keep = (((ua | ub) - 65536) >> 31) & le_u32<V>(a2, t) & le_u32<V>(b2, t - a2);
      simd::store(out + x, load<H>(c + x) & __builtin_convertvector(keep, H));
    });
  }
  std::free(ring);
}

#if VV_HAVE_AVX2_DISPATCH
VV_TARGET_AVX2 void flypix5_avx2(uint16_t *dst, const uint16_t *src, int w, int h,
                                 uint32_t threshold) {
  flypix5_fast<simd::Vec<32>::i32>(dst, src, w, h, threshold);
}
VV_TARGET_AVX512 void flypix5_avx512(uint16_t *dst, const uint16_t *src, int w, int h,
                                     uint32_t threshold) {
  flypix5_fast<simd::Vec<64>::i32>(dst, src, w, h, threshold);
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
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx512() && width >= 16) return flypix5_avx512(dst, src, width, height, threshold);
  if (simd::use_avx2() && width >= 8) return flypix5_avx2(dst, src, width, height, threshold);
#endif
  if (width >= 4) return flypix5_fast<simd::Vec<16>::i32>(dst, src, width, height, threshold);
  flypix5_plain(dst, src, width, height, threshold);
}

}  // extern "C"
