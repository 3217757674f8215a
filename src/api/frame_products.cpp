// Frame products: distance and gray images decoded by the chip driver (optionally widened to
// floats and recorded), and point clouds from a float distance image.
#include "api/frame_products.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>

#include "algo/filters_simd.h"
#include "core/device.h"
#include "core/lifecycle.h"
#include "core/log_internal.h"
#include "drv/drv_internal.h"
#include "rec/oni.h"
#include "veriviri/algo.h"
#include "veriviri/frame.h"

namespace veriviri::products {

namespace {

// N points at a time (4 with the baseline instruction set, 8 with AVX2). Each lane does the
// operations of the per-point reference in the same precision and order (or, for float lenses,
// operations proven to round identically, see lens_is_float), so the results agree bit for bit.
template <int N>
struct Lanes {
  typedef float f __attribute__((vector_size(4 * N)));
  typedef int32_t i __attribute__((vector_size(4 * N)));
  typedef uint32_t u __attribute__((vector_size(4 * N)));
  typedef double d __attribute__((vector_size(8 * N)));
};
typedef Lanes<4>::f f4;

template <class V>
VV_INLINE V load(const float *p) {
  V v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

template <int N>
VV_INLINE typename Lanes<N>::d widen(typename Lanes<N>::f v) {
  return __builtin_convertvector(v, typename Lanes<N>::d);
}
template <int N>
VV_INLINE typename Lanes<N>::f narrow(typename Lanes<N>::d v) {
  return __builtin_convertvector(v, typename Lanes<N>::f);
}

// Lanes where `keep` is false become +0.
template <class F, class I>
VV_INLINE F select_or_zero(I keep, F v) {
  I bits;
  std::memcpy(&bits, &v, sizeof(bits));
  bits &= keep;
  std::memcpy(&v, &bits, sizeof(v));
  return v;
}

template <int N>
VV_INLINE typename Lanes<N>::f fsqrt_v(typename Lanes<N>::f s) {
  typename Lanes<N>::u bits;
  std::memcpy(&bits, &s, sizeof(bits));
  bits = (bits >> 1) + 0x1FBFFB72u;
  typename Lanes<N>::f g;
  std::memcpy(&g, &bits, sizeof(g));
  const typename Lanes<N>::d h = widen<N>(s) * 0.5;
  const typename Lanes<N>::d gd = widen<N>(g);
  const typename Lanes<N>::d y1 = widen<N>(narrow<N>(gd * 0.5 + h / gd));
  return narrow<N>(h / y1 + y1 * 0.5);
}

// Stores four (x, y, z) points as 12 consecutive floats.
VV_INLINE void store_xyz(float *o, f4 x, f4 y, f4 z) {
  const f4 xy01 = __builtin_shufflevector(x, y, 0, 4, 1, 5);
  const f4 yz12 = __builtin_shufflevector(y, z, 1, 5, 2, 6);
  const f4 xy33 = __builtin_shufflevector(x, y, 3, 7, 3, 7);
  const f4 o0 = __builtin_shufflevector(xy01, z, 0, 1, 4, 2);     // x0 y0 z0 x1
  const f4 o1 = __builtin_shufflevector(yz12, x, 0, 1, 6, 2);     // y1 z1 x2 y2
  const f4 o2 = __builtin_shufflevector(xy33, z, 6, 0, 1, 7);     // z2 x3 y3 z3
  std::memcpy(o, &o0, sizeof(o0));
  std::memcpy(o + 4, &o1, sizeof(o1));
  std::memcpy(o + 8, &o2, sizeof(o2));
}

// Stores four (x, y, z, w) points as 16 consecutive floats.
VV_INLINE void store_xyzw(float *o, f4 x, f4 y, f4 z, f4 w) {
  const f4 xy01 = __builtin_shufflevector(x, y, 0, 4, 1, 5);
  const f4 xy23 = __builtin_shufflevector(x, y, 2, 6, 3, 7);
  const f4 zw01 = __builtin_shufflevector(z, w, 0, 4, 1, 5);
  const f4 zw23 = __builtin_shufflevector(z, w, 2, 6, 3, 7);
  const f4 p0 = __builtin_shufflevector(xy01, zw01, 0, 1, 4, 5);
  const f4 p1 = __builtin_shufflevector(xy01, zw01, 2, 3, 6, 7);
  const f4 p2 = __builtin_shufflevector(xy23, zw23, 0, 1, 4, 5);
  const f4 p3 = __builtin_shufflevector(xy23, zw23, 2, 3, 6, 7);
  std::memcpy(o, &p0, sizeof(p0));
  std::memcpy(o + 4, &p1, sizeof(p1));
  std::memcpy(o + 8, &p2, sizeof(p2));
  std::memcpy(o + 12, &p3, sizeof(p3));
}

// Stores sixteen (x, y, z) points as 48 consecutive floats: each output vector takes its x and
// y values by one two-vector permutation and its z values by a second.
VV_INLINE void store_xyz16(float *o, Lanes<16>::f x, Lanes<16>::f y, Lanes<16>::f z) {
  const Lanes<16>::f t0 =
      __builtin_shufflevector(x, y, 0, 16, 0, 1, 17, 0, 2, 18, 0, 3, 19, 0, 4, 20, 0, 5);
  const Lanes<16>::f t1 =
      __builtin_shufflevector(x, y, 21, 0, 6, 22, 0, 7, 23, 0, 8, 24, 0, 9, 25, 0, 10, 26);
  const Lanes<16>::f t2 =
      __builtin_shufflevector(x, y, 0, 11, 27, 0, 12, 28, 0, 13, 29, 0, 14, 30, 0, 15, 31, 0);
  const Lanes<16>::f o0 =
      __builtin_shufflevector(t0, z, 0, 1, 16, 3, 4, 17, 6, 7, 18, 9, 10, 19, 12, 13, 20, 15);
  const Lanes<16>::f o1 =
      __builtin_shufflevector(t1, z, 0, 21, 2, 3, 22, 5, 6, 23, 8, 9, 24, 11, 12, 25, 14, 15);
  const Lanes<16>::f o2 =
      __builtin_shufflevector(t2, z, 26, 1, 2, 27, 4, 5, 28, 7, 8, 29, 10, 11, 30, 13, 14, 31);
  std::memcpy(o, &o0, sizeof(o0));
  std::memcpy(o + 16, &o1, sizeof(o1));
  std::memcpy(o + 32, &o2, sizeof(o2));
}

template <int N>
VV_INLINE void store_xyz_n(float *o, typename Lanes<N>::f x, typename Lanes<N>::f y,
                           typename Lanes<N>::f z) {
  if constexpr (N == 4) {
    store_xyz(o, x, y, z);
  } else if constexpr (N == 16) {
    store_xyz16(o, x, y, z);
  } else {
    store_xyz(o, __builtin_shufflevector(x, x, 0, 1, 2, 3), __builtin_shufflevector(y, y, 0, 1, 2, 3),
              __builtin_shufflevector(z, z, 0, 1, 2, 3));
    store_xyz(o + 12, __builtin_shufflevector(x, x, 4, 5, 6, 7),
              __builtin_shufflevector(y, y, 4, 5, 6, 7), __builtin_shufflevector(z, z, 4, 5, 6, 7));
  }
}

// Lens values that are floats widened to double, with rows and columns below 2^24 (exact as
// floats), let the x and y steps run in single precision with the same results: the double
// quotient of two floats rounded to float equals their float quotient (double has more than
// twice float's precision plus two bits, so the second rounding is innocuous), and the same
// holds for the differences c - cx and r - cy.
bool lens_is_float(const LensD &l, int64_t width, int64_t height) {
  auto exact = [](double v) { return static_cast<double>(static_cast<float>(v)) == v; };
  constexpr int64_t kExactInFloat = int64_t{1} << 24;
  return exact(l.cx) && exact(l.cy) && exact(l.fx) && exact(l.fy) && width <= kExactInFloat &&
         height <= kExactInFloat;
}

// 0 < d < kPclMaxDist as all-ones lanes. GCC 12 builds 512-bit vector comparisons lane by
// lane, so with sixteen lanes the test runs on the bits, as sign bits of two differences:
// 0 - bits is negative for positive floats (and -0), bits - bits(kPclMaxDist) is negative below
// the limit (and for large negative values); NaNs, -0 and negative values fail one of the two.
template <int N>
VV_INLINE typename Lanes<N>::i in_range(typename Lanes<N>::f dv) {
  using I = typename Lanes<N>::i;
  if constexpr (N == 16) {
    typename Lanes<N>::u bits;
    std::memcpy(&bits, &dv, sizeof(bits));
    uint32_t max_bits;
    std::memcpy(&max_bits, &kPclMaxDist, sizeof(max_bits));
    const I positive = reinterpret_cast<I>(0u - bits) >> 31;
    const I below = reinterpret_cast<I>(bits - max_bits) >> 31;
    return positive & below;
  } else {
    return (dv > 0.0f) & (dv < kPclMaxDist);
  }
}

// Points of columns 0 ... n - 1 of row r.
template <int N, bool kFloatLens>
VV_INLINE void xyz_row(float *out, const float *d, int64_t r, int64_t n, const LensD &l) {
  using F = typename Lanes<N>::f;
  using I = typename Lanes<N>::i;
  using D = typename Lanes<N>::d;
  D iota;
  F iota_f;
  for (int k = 0; k < N; ++k) iota[k] = iota_f[k] = static_cast<float>(k);
  const float ty = static_cast<float>(static_cast<double>(r) - l.cy);
  const float cx = static_cast<float>(l.cx), fx = static_cast<float>(l.fx);
  const float fy = static_cast<float>(l.fy);
  // Two passes over a slice of the row: x, y and the square root's argument, then the square
  // roots, masks and stores. In one pass each group's chain of dependent divisions is so long
  // that the processor cannot keep enough groups in flight to hide it.
  constexpr int64_t kSlice = 256;
  alignas(64) float xs[kSlice], ys[kSlice], zs[kSlice];
  int64_t i = 0;
  while (n - i >= N) {
    const int64_t m = std::min<int64_t>(kSlice, (n - i) / N * N);
    for (int64_t k = 0; k < m; k += N) {
      const F dv = load<F>(d + i + k);
      F x, y;
      if constexpr (kFloatLens) {
        const F tx = (static_cast<float>(i + k) + iota_f) - cx;
        x = (tx * dv) / fx;
        y = (ty * dv) / fy;
      } else {
        const F tx = narrow<N>((static_cast<double>(i + k) + iota) - l.cx);
        x = narrow<N>(widen<N>(tx * dv) / l.fx);
        y = narrow<N>(widen<N>(ty * dv) / l.fy);
      }
      const F arg = dv * dv - x * x - y * y;
      std::memcpy(xs + k, &x, sizeof(x));
      std::memcpy(ys + k, &y, sizeof(y));
      std::memcpy(zs + k, &arg, sizeof(arg));
    }
    for (int64_t k = 0; k < m; k += N) {
      const I keep = in_range<N>(load<F>(d + i + k));
      store_xyz_n<N>(out + 3 * (i + k), select_or_zero(keep, load<F>(xs + k)),
                     select_or_zero(keep, load<F>(ys + k)),
                     select_or_zero(keep, fsqrt_v<N>(load<F>(zs + k))));
    }
    i += m;
  }
  for (; i < n; ++i) pcl_xyz_point(out + 3 * i, r, i, d[i], l);
}

using XyzRowFn = void (*)(float *, const float *, int64_t, int64_t, const LensD &);

template <bool kFloatLens>
void xyz_row_base(float *out, const float *d, int64_t r, int64_t n, const LensD &l) {
  xyz_row<4, kFloatLens>(out, d, r, n, l);
}
#if VV_HAVE_AVX2_DISPATCH
template <bool kFloatLens>
VV_TARGET_AVX2 void xyz_row_avx2(float *out, const float *d, int64_t r, int64_t n,
                                 const LensD &l) {
  xyz_row<8, kFloatLens>(out, d, r, n, l);
}
// Sixteen points at a time: the double-precision divisions of the square root dominate, and
// AVX-512 does twice as many per instruction.
template <bool kFloatLens>
VV_TARGET_AVX512 void xyz_row_avx512(float *out, const float *d, int64_t r, int64_t n,
                                     const LensD &l) {
  xyz_row<16, kFloatLens>(out, d, r, n, l);
}
#endif

XyzRowFn xyz_row_fn(bool float_lens) {
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx512()) return float_lens ? xyz_row_avx512<true> : xyz_row_avx512<false>;
  if (simd::use_avx2()) return float_lens ? xyz_row_avx2<true> : xyz_row_avx2<false>;
#endif
  return float_lens ? xyz_row_base<true> : xyz_row_base<false>;
}

// Correctly rounded square roots of N floats. GCC lets the instruction builtins inline into the
// callers compiled for AVX2 and AVX-512; clang wants the feature on this function itself, so its
// builds (the fuzz targets) take the lanes one by one, with the same results.
template <int N>
VV_INLINE typename Lanes<N>::f sqrt_v(typename Lanes<N>::f s) {
#if VV_HAVE_AVX2_DISPATCH && !defined(__clang__)
  if constexpr (N == 4) {
    return __builtin_ia32_sqrtps(s);
  } else if constexpr (N == 8) {
    return __builtin_ia32_sqrtps256(s);
  } else {
    // All sixteen lanes (mask 0xFFFF), in the current rounding mode (4).
    return __builtin_ia32_sqrtps512_mask(s, s, static_cast<uint16_t>(0xFFFF), 4);
  }
#else
  for (int k = 0; k < N; ++k) s[k] = std::sqrt(s[k]);
  return s;
#endif
}

// Points of columns 0 ... n - 1 of one row of the pinhole cloud from the ray table's column
// terms (u, u^2) and the row's (v, 1 + v^2): per point one addition, one square root and one
// division for k, three multiplies and the range test. Computing k here rather than keeping a
// table of it per pixel saves a quarter of the memory traffic, which is what bounds this loop.
template <int N>
VV_INLINE void points_row(float *out, const float *d, const float *u, const float *col_term,
                          float v, float row_term, int64_t n) {
  using F = typename Lanes<N>::f;
  int64_t i = 0;
  for (; i + N <= n; i += N) {
    const F dv = load<F>(d + i);
    const F z = dv * (1.0f / sqrt_v<N>(row_term + load<F>(col_term + i)));
    const typename Lanes<N>::i keep = in_range<N>(dv);
    store_xyz_n<N>(out + 3 * i, select_or_zero(keep, load<F>(u + i) * z),
                   select_or_zero(keep, v * z), select_or_zero(keep, z));
  }
  for (; i < n; ++i) ray_point(out + 3 * i, u[i], v, ray_k(row_term, col_term[i]), d[i]);
}

using PointsRowFn = void (*)(float *, const float *, const float *, const float *, float, float,
                             int64_t);

void points_row_base(float *out, const float *d, const float *u, const float *col_term, float v,
                     float row_term, int64_t n) {
  points_row<4>(out, d, u, col_term, v, row_term, n);
}
#if VV_HAVE_AVX2_DISPATCH
VV_TARGET_AVX2 void points_row_avx2(float *out, const float *d, const float *u,
                                    const float *col_term, float v, float row_term, int64_t n) {
  points_row<8>(out, d, u, col_term, v, row_term, n);
}
VV_TARGET_AVX512 void points_row_avx512(float *out, const float *d, const float *u,
                                        const float *col_term, float v, float row_term,
                                        int64_t n) {
  points_row<16>(out, d, u, col_term, v, row_term, n);
}
#endif

PointsRowFn points_row_fn() {
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx512()) return points_row_avx512;
  if (simd::use_avx2()) return points_row_avx2;
#endif
  return points_row_base;
}

enum class Fourth { kDistance, kPseudo, kColour };

template <int N>
VV_INLINE f4 quarter(typename Lanes<N>::f v, int q) {
  if constexpr (N == 4) {
    return v;
  } else {
    return q == 0 ? __builtin_shufflevector(v, v, 0, 1, 2, 3)
                  : __builtin_shufflevector(v, v, 4, 5, 6, 7);
  }
}

// Groups of four columns of a four-value row, N / 4 groups at a time, from column j while a
// whole step fits; returns the first column not done. Lane k is member k % 4 of the group that
// starts at column j + 4 * (k / 4).
template <int N, Fourth kFourth>
VV_INLINE int64_t xyz4_groups(float *out, const float *d, const uint32_t *colours, float yn,
                              int64_t j, int64_t width, const LensF &l, const qz_cmap_t *cmap) {
  using F = typename Lanes<N>::f;
  F kv, group;
  for (int k = 0; k < N; ++k) {
    kv[k] = static_cast<float>(k % 4);
    group[k] = static_cast<float>(k / 4 * 4);
  }
  for (; j + N <= width; j += N) {
    F dv = load<F>(d + j);
    if (kFourth != Fourth::kDistance) dv = select_or_zero(dv < kPclMaxDist, dv);
    const F x = ((kv + ((static_cast<float>(j) + group) - l.cx)) * dv) * l.ifx;
    const F y = yn * dv;
    const F z = fsqrt_v<N>(dv * dv - x * x - y * y);
    F w;
    if (kFourth == Fourth::kDistance) {
      w = dv;
    } else if (kFourth == Fourth::kPseudo) {
      for (int k = 0; k < N; ++k) w[k] = static_cast<float>(qz_cmap_get_color(cmap, pcl_mm(dv[k])));
    } else {
      for (int k = 0; k < N; ++k) w[k] = static_cast<float>(colours[j + k]);
    }
    for (int q = 0; q < N / 4; ++q) {
      store_xyzw(out + 4 * (j + 4 * q), quarter<N>(x, q), quarter<N>(y, q), quarter<N>(z, q),
                 quarter<N>(w, q));
    }
  }
  return j;
}

// One row of a four-value cloud, in the groups of four columns that its arithmetic is defined
// on.
template <int N, Fourth kFourth>
VV_INLINE void xyz4_row(float *out, const float *d, const uint32_t *colours, int64_t r,
                        int64_t width, const LensF &l, const qz_cmap_t *cmap) {
  const float yn = (static_cast<float>(r) - l.cy) * l.ify;
  int64_t j = xyz4_groups<N, kFourth>(out, d, colours, yn, 0, width, l, cmap);
  if constexpr (N > 4) j = xyz4_groups<4, kFourth>(out, d, colours, yn, j, width, l, cmap);
  // The last group, shorter than four columns.
  for (int64_t c = j; c < width; ++c) {
    float dc = d[c];
    if (kFourth != Fourth::kDistance) dc = pcl_cut(dc);
    float *o = out + 4 * c;
    pcl_xyz4_point(o, r, j, static_cast<int>(c - j), dc, l);
    if (kFourth == Fourth::kDistance) {
      o[3] = dc;
    } else if (kFourth == Fourth::kPseudo) {
      o[3] = static_cast<float>(qz_cmap_get_color(cmap, pcl_mm(dc)));
    } else {
      o[3] = static_cast<float>(colours[c]);
    }
  }
}

// Whole four-value clouds, one per kind of fourth value and instruction set.
template <Fourth kFourth>
void xyz4_image_base(float *pcl, const float *dist, const uint32_t *colours, int64_t width,
                     int64_t height, const LensF &l, const qz_cmap_t *cmap) {
  for (int64_t r = 0; r < height; ++r) {
    const int64_t at = r * width;
    xyz4_row<4, kFourth>(pcl + 4 * at, dist + at, colours != nullptr ? colours + at : nullptr, r,
                         width, l, cmap);
  }
}
#if VV_HAVE_AVX2_DISPATCH
template <Fourth kFourth>
VV_TARGET_AVX2 void xyz4_image_avx2(float *pcl, const float *dist, const uint32_t *colours,
                                    int64_t width, int64_t height, const LensF &l,
                                    const qz_cmap_t *cmap) {
  for (int64_t r = 0; r < height; ++r) {
    const int64_t at = r * width;
    xyz4_row<8, kFourth>(pcl + 4 * at, dist + at, colours != nullptr ? colours + at : nullptr, r,
                         width, l, cmap);
  }
}
#endif

template <Fourth kFourth>
void xyz4_image(float *pcl, const float *dist, const uint32_t *colours, int64_t width,
                int64_t height, const LensF &l, const qz_cmap_t *cmap) {
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx2()) return xyz4_image_avx2<kFourth>(pcl, dist, colours, width, height, l, cmap);
#endif
  xyz4_image_base<kFourth>(pcl, dist, colours, width, height, l, cmap);
}

int64_t xyz_count(int64_t pcl_len, int32_t width, int32_t height) {
  if (pcl_len <= 0 || width <= 0 || height <= 0) return 0;
  // A point is written while its three values fit: 3n + 2 < pcl_len.
  return std::min<int64_t>(int64_t{width} * height, pcl_len / 3);
}

// Calls row(out, dist, r, n) for the rows that hold the first `count` points of a three-value
// cloud, the last one possibly cut short.
template <class Row>
void for_xyz_rows(float *xyz, const float *dist, int64_t count, int32_t width, Row &&row) {
  for (int64_t r = 0, done = 0; done < count; ++r) {
    const int64_t n = std::min<int64_t>(width, count - done);
    row(xyz + 3 * done, dist + done, r, n);
    done += n;
  }
}

// A three-value cloud point after point, the references of the fast paths.
template <void (*kPoint)(float *, int64_t, int64_t, float, const LensD &)>
int64_t xyz_ref(float *xyz, int64_t xyz_len, const float *dist, int32_t width, int32_t height,
                const LensD &lens) {
  const int64_t count = xyz_count(xyz_len, width, height);
  for (int64_t n = 0; n < count; ++n) kPoint(xyz + 3 * n, n / width, n % width, dist[n], lens);
  return count;
}

}  // namespace

int64_t pcl_xyz(float *pcl, int64_t pcl_len, const float *dist, int32_t width, int32_t height,
                const LensD &lens) {
  const int64_t count = xyz_count(pcl_len, width, height);
  const XyzRowFn row = xyz_row_fn(lens_is_float(lens, width, height));
  for_xyz_rows(pcl, dist, count, width, [&](float *out, const float *d, int64_t r, int64_t n) {
    row(out, d, r, n, lens);
  });
  return count;
}

int64_t pcl_xyz_ref(float *pcl, int64_t pcl_len, const float *dist, int32_t width,
                    int32_t height, const LensD &lens) {
  return xyz_ref<pcl_xyz_point>(pcl, pcl_len, dist, width, height, lens);
}

std::shared_ptr<const RayTable> ray_table_make(const RayKey &key) {
  const int64_t w = key.width, h = key.height;
  if (w < 1 || h < 1) return nullptr;
  try {
    auto t = std::make_shared<RayTable>();
    t->key = key;
    t->u.reset(new float[size_t(w)]);
    t->col_term.reset(new float[size_t(w)]);
    t->v.reset(new float[size_t(h)]);
    t->row_term.reset(new float[size_t(h)]);
    for (int64_t c = 0; c < w; ++c) {
      const double u = ray_u(c, key.lens);
      t->u[c] = static_cast<float>(u);
      t->col_term[c] = ray_col_term(u);
    }
    for (int64_t r = 0; r < h; ++r) {
      const double v = ray_v(r, key.lens);
      t->v[r] = static_cast<float>(v);
      t->row_term[r] = ray_row_term(v);
    }
    return t;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

int64_t points_xyz(float *xyz, int64_t xyz_len, const float *dist, const RayTable &rays) {
  const int64_t count = xyz_count(xyz_len, rays.key.width, rays.key.height);
  const PointsRowFn row = points_row_fn();
  for_xyz_rows(xyz, dist, count, rays.key.width,
               [&](float *out, const float *d, int64_t r, int64_t n) {
                 row(out, d, rays.u.get(), rays.col_term.get(), rays.v[r], rays.row_term[r], n);
               });
  return count;
}

int64_t points_xyz_ref(float *xyz, int64_t xyz_len, const float *dist, int32_t width,
                       int32_t height, const LensD &lens) {
  return xyz_ref<points_point>(xyz, xyz_len, dist, width, height, lens);
}

void pcl_xyzd(float *pcl, const float *dist, int32_t width, int32_t height, const LensF &lens,
              const qz_cmap_t *cmap) {
  if (cmap != nullptr) {
    xyz4_image<Fourth::kPseudo>(pcl, dist, nullptr, width, height, lens, cmap);
  } else {
    xyz4_image<Fourth::kDistance>(pcl, dist, nullptr, width, height, lens, nullptr);
  }
}

void pcl_xyzd_ref(float *pcl, const float *dist, int32_t width, int32_t height,
                  const LensF &lens, const qz_cmap_t *cmap) {
  for (int64_t r = 0; r < height; ++r) {
    for (int64_t c = 0; c < width; ++c) {
      const int64_t i = r * width + c;
      float d = dist[i];
      if (cmap != nullptr) d = pcl_cut(d);
      pcl_xyz4_point(pcl + 4 * i, r, c & ~int64_t{3}, static_cast<int>(c & 3), d, lens);
      pcl[4 * i + 3] =
          cmap != nullptr ? static_cast<float>(qz_cmap_get_color(cmap, pcl_mm(d))) : d;
    }
  }
}

void pcl_xyzi(float *pcl, const float *dist, const uint32_t *colours, int32_t width,
              int32_t height, const LensF &lens) {
  xyz4_image<Fourth::kColour>(pcl, dist, colours, width, height, lens, nullptr);
}

void pcl_xyzi_ref(float *pcl, const float *dist, const uint32_t *colours, int32_t width,
                  int32_t height, const LensF &lens) {
  for (int64_t r = 0; r < height; ++r) {
    for (int64_t c = 0; c < width; ++c) {
      const int64_t i = r * width + c;
      pcl_xyz4_point(pcl + 4 * i, r, c & ~int64_t{3}, static_cast<int>(c & 3),
                     pcl_cut(dist[i]), lens);
      pcl[4 * i + 3] = static_cast<float>(colours[i]);
    }
  }
}

}  // namespace veriviri::products

namespace veriviri {

namespace {

using products::LensD;
using products::LensF;

// Name of the internal image steps in messages.
constexpr const char *kImageFunc = "_tovix_frame_get_u16";

// Which recording node an image goes to.
enum class RecNode { kNone, kDepth, kGray };

struct ImageKind {
  const char *name;  // name in messages
  uint32_t mode;     // frame_decode mode
  RecNode node;
  float scale;       // 0: uint16 output; otherwise float output, the uint16 value times scale
};

// Float images: millimetres to metres; gray values keep their value.
constexpr ImageKind kDistRaw{"tovix_frame_get_dist_raw", TOVIX_DRV_MODE_RAW, RecNode::kNone, 0.0f};
constexpr ImageKind kDistU16{"tovix_frame_get_dist_u16", TOVIX_DRV_MODE_DIST, RecNode::kDepth,
                             0.0f};
constexpr ImageKind kDistF32{"tovix_frame_get_dist_f32", TOVIX_DRV_MODE_DIST, RecNode::kDepth,
                             0.001f};
constexpr ImageKind kGrayU16{"tovix_frame_get_gray_u16", TOVIX_DRV_MODE_GRAY, RecNode::kGray,
                             0.0f};
constexpr ImageKind kGrayF32{"tovix_frame_get_gray_f32", TOVIX_DRV_MODE_GRAY, RecNode::kGray,
                             1.0f};

// Appends a decoded 16-bit image to the capture's depth or gray node when the capture saves
// that kind. The node exists from the first retrieval of a recording capture to its stop, both
// of which change it under rec_lock.
void record_image(tovix_dev_ctx_t *ctx, RecNode which, const uint16_t *img, uint32_t bytes) {
  if (which == RecNode::kNone) return;
  std::lock_guard<std::mutex> lock(ctx->rec_lock);
  void *node = nullptr;
  if (which == RecNode::kDepth && ctx->cfg.save_dist) node = ctx->rec_depth;
  if (which == RecNode::kGray && ctx->cfg.save_gray) node = ctx->rec_ir;
  if (node != nullptr) oni_rec_frame_write(static_cast<oni_rec_node_t *>(node), img, bytes, 0);
}

// Decodes one raw frame into a 16-bit image or (kind.scale not 0) a float image, which is
// decoded into the upper half of `dst` and widened in place. Returns the pixels written.
int frame_get_image(const ImageKind &kind, tovix_dev_t *dev, void *dst, int dst_len,
                    const void *src, int src_len, const tovix_frame_info_t *finfo) {
  const bool to_float = kind.scale != 0.0f;
  if (finfo == nullptr || dst == nullptr || src == nullptr) {
    VV_LOG_ERR("[%s] Wrong params\n", kind.name);
    return 0;
  }
  const uint64_t pixels = uint64_t{finfo->width} * finfo->height;
  if (dst_len < 0 || uint64_t(dst_len) < pixels) {
    VV_LOG_ERR("[%s] wrong dst_len: %d (wxh=%dx%d)\n", kind.name, dst_len, int(finfo->width),
               int(finfo->height));
    return 0;
  }
  // A frame without pixels (a header that could not be read leaves the information zero) has
  // nothing to decode.
  if (pixels == 0) {
    VV_LOG_ERR("[%s] wrong frame size: %ux%u\n", kind.name, unsigned(finfo->width),
               unsigned(finfo->height));
    return 0;
  }

  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = call.ctx();
  if (ctx == nullptr) {
    VV_LOG_DBG("[%s] Wrong params\n", kImageFunc);
    return 0;
  }
  if (src_len < 0 || uint32_t(src_len) < finfo->frame_size) {
    VV_LOG_ERR("[%s] raw frame length too small: datalen=%d, frlen=%d\n", kImageFunc, src_len,
               int(finfo->frame_size));
    return 0;
  }

  // Float elements dst_len / 2 ... dst_len - 1 hold dst_len uint16 values; widening element i
  // writes bytes that only hold values already read.
  uint16_t *target = to_float ? reinterpret_cast<uint16_t *>(static_cast<float *>(dst) + dst_len / 2)
                              : static_cast<uint16_t *>(dst);
  const uint32_t target_bytes = uint32_t(dst_len) * 2;
  const int32_t r = drv_frame_decode(ctx->drv, target, target_bytes, kind.mode,
                                     static_cast<const uint8_t *>(src), uint32_t(src_len), finfo);
  if (r < 0) {
    VV_LOG_ERR("[%s] raw frame decode to %d failed: %d\n", kImageFunc, int(kind.mode), int(r));
    return 0;
  }
  // A driver never reports more than it may write; the cap keeps a faulty one inside `dst`.
  const uint32_t bytes = std::min(uint32_t(r), target_bytes) & ~1u;
  if (bytes > 0) record_image(ctx, kind.node, target, bytes);
  const int n = int(bytes / 2);
  if (to_float) qz_conv_u16_f32(static_cast<float *>(dst), target, n, kind.scale);
  return n;
}

// Arguments shared by the point clouds: buffers and sizes. Logs and returns false when they
// cannot describe a cloud; `dist_len` must cover the whole image.
bool pcl_args_ok(const char *func, const float *pcl, const float *dist, int dist_len, int width,
                 int height) {
  if (pcl == nullptr || dist == nullptr || width < 0 || height < 0) {
    VV_LOG_ERR("[%s] Wrong params\n", func);
    return false;
  }
  const int64_t pixels = int64_t{width} * height;
  if (dist_len < pixels) {
    VV_LOG_ERR("[%s] Distance buffer too small: only %d floats, needs %lld floats\n", func,
               dist_len, static_cast<long long>(pixels));
    return false;
  }
  return true;
}

// The lens of the three-value clouds: the caller's record, or the chip driver's scaled to the
// image (a driver that cannot scale it logs why).
bool xyz_lens(const char *func, tovix_dev_ctx_t *ctx, const tovix_lens_param_f32_t *lens,
              int width, int height, LensD *out) {
  if (lens != nullptr) {
    *out = LensD{lens->cx, lens->cy, lens->fx, lens->fy};
    return true;
  }
  if (!drv_has(ctx->drv, &tovix_drv_ops_t::lens_param_get)) {
    VV_LOG_ERR("[%s] Cannot generate PCL: no lens parameter in driver.\n", func);
    return false;
  }
  tovix_lens_param_t dl{};
  if (!drv_lens_param_get(ctx->drv, &dl, width, height)) return false;
  *out = LensD{dl.cx, dl.cy, dl.fx, dl.fy};
  return true;
}

// The frame of the three-value clouds: the open check and call guard, the buffers and the lens;
// then `make(ctx, lens)` writes the points and returns their number.
template <class Make>
int xyz_cloud(const char *func, tovix_dev_t *dev, const float *xyz, const float *dist,
              int dist_len, int width, int height, const tovix_lens_param_f32_t *lens,
              Make &&make) {
  if (dev == nullptr) return 0;
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = dev_enter_checked(call, func);
  if (ctx == nullptr) return 0;
  if (!pcl_args_ok(func, xyz, dist, dist_len, width, height)) return 0;
  LensD l{};
  if (!xyz_lens(func, ctx, lens, width, height, &l)) return 0;
  return int(make(ctx, l));
}

// The device's ray table for `key`, made and kept when the one it has is for another lens or
// size. Null when memory runs out. Threads that meet a stale table at the same time each make
// one; the last stored stays.
std::shared_ptr<const products::RayTable> ray_table_for(tovix_dev_ctx_t *ctx,
                                                        const products::RayKey &key) {
  {
    std::lock_guard<std::mutex> lock(ctx->rays_lock);
    if (ctx->rays != nullptr && ctx->rays->key == key) return ctx->rays;
  }
  std::shared_ptr<const products::RayTable> fresh = products::ray_table_make(key);
  if (fresh != nullptr) {
    std::lock_guard<std::mutex> lock(ctx->rays_lock);
    ctx->rays = fresh;
  }
  return fresh;
}

// The pinhole cloud once the frame's checks passed: the lens must give finite rays that point
// forwards; the device's ray table for it is made or reused.
int64_t pinhole_cloud(tovix_dev_ctx_t *ctx, float *xyz, int xyz_len, const float *dist,
                      int width, int height, const LensD &l) {
  if (!(std::isfinite(l.cx) && std::isfinite(l.cy) && std::isfinite(l.fx) &&
        std::isfinite(l.fy) && l.fx > 0.0 && l.fy > 0.0)) {
    VV_LOG_ERR("[%s] Wrong lens: cx %g, cy %g, fx %g, fy %g\n", "tovix_frame_get_points", l.cx,
               l.cy, l.fx, l.fy);
    return 0;
  }
  if (width == 0 || height == 0 || xyz_len < 3) return 0;
  const std::shared_ptr<const products::RayTable> rays =
      ray_table_for(ctx, products::RayKey{l, width, height});
  // Without memory for the table every point computes its own factors.
  if (rays == nullptr) return products::points_xyz_ref(xyz, xyz_len, dist, width, height, l);
  return products::points_xyz(xyz, xyz_len, dist, *rays);
}

// The four-value clouds' checks and lens: false (logged) when the cloud cannot be made.
bool pcl4_setup(const char *func, tovix_dev_ctx_t *ctx, const float *pcl, int pcl_len,
                const float *dist, int dist_len, int width, int height,
                const tovix_lens_param_f32_t *lens, LensF *out) {
  if (!pcl_args_ok(func, pcl, dist, dist_len, width, height)) return false;
  const int64_t need = 4 * int64_t{width} * height;
  if (pcl_len < need) {
    VV_LOG_ERR("[%s] Pcl output buffer too small: only %u floats, needs %u floats\n", func,
               unsigned(pcl_len), unsigned(need));
    return false;
  }
  float cx, cy, fx, fy;
  if (lens != nullptr) {
    cx = lens->cx;
    cy = lens->cy;
    fx = lens->fx;
    fy = lens->fy;
  } else {
    tovix_lens_param_t l{};
    if (!drv_lens_param_get(ctx->drv, &l, width, height)) {
      VV_LOG_ERR("[%s] Cannot generate PCL: no lens parameter in driver.\n", func);
      return false;
    }
    cx = float(l.cx);
    cy = float(l.cy);
    fx = float(l.fx);
    fy = float(l.fy);
  }
  *out = LensF{cx, cy, 1.0f / fx, 1.0f / fy};
  return true;
}

}  // namespace

}  // namespace veriviri

using namespace veriviri;

extern "C" {

int tovix_frame_get_dist_raw(tovix_dev_t *dev, uint16_t *dst, int dst_len, const void *src,
                             int src_len, const tovix_frame_info_t *finfo) {
  return frame_get_image(kDistRaw, dev, dst, dst_len, src, src_len, finfo);
}

int tovix_frame_get_dist_u16(tovix_dev_t *dev, uint16_t *dst, int dst_len, const void *src,
                             int src_len, const tovix_frame_info_t *finfo) {
  return frame_get_image(kDistU16, dev, dst, dst_len, src, src_len, finfo);
}

int tovix_frame_get_dist_f32(tovix_dev_t *dev, float *dst, int dst_len, const void *src,
                             int src_len, const tovix_frame_info_t *finfo) {
  return frame_get_image(kDistF32, dev, dst, dst_len, src, src_len, finfo);
}

int tovix_frame_get_distance(tovix_dev_t *dev, float *dst, int dst_len, const void *src,
                             int src_len, const tovix_frame_info_t *finfo) {
  return tovix_frame_get_dist_f32(dev, dst, dst_len, src, src_len, finfo);
}

int tovix_frame_get_gray_u16(tovix_dev_t *dev, uint16_t *dst, int dst_len, const void *src,
                             int src_len, const tovix_frame_info_t *finfo) {
  return frame_get_image(kGrayU16, dev, dst, dst_len, src, src_len, finfo);
}

int tovix_frame_get_gray_f32(tovix_dev_t *dev, float *dst, int dst_len, const void *src,
                             int src_len, const tovix_frame_info_t *finfo) {
  return frame_get_image(kGrayF32, dev, dst, dst_len, src, src_len, finfo);
}

int tovix_frame_get_gray(tovix_dev_t *dev, float *dst, int dst_len, const void *src, int src_len,
                         const tovix_frame_info_t *finfo) {
  return tovix_frame_get_gray_f32(dev, dst, dst_len, src, src_len, finfo);
}

int tovix_frame_get_pcl(tovix_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                        int dist_len, int width, int height, const tovix_lens_param_f32_t *lens) {
  return xyz_cloud("tovix_frame_get_pcl", dev, pcl, dist, dist_len, width, height, lens,
                   [&](tovix_dev_ctx_t *, const LensD &l) {
                     return products::pcl_xyz(pcl, pcl_len, dist, width, height, l);
                   });
}

int tovix_frame_get_points(tovix_dev_t *dev, float *xyz, int xyz_len, const float *dist,
                           int dist_len, int width, int height,
                           const tovix_lens_param_f32_t *lens) {
  return xyz_cloud("tovix_frame_get_points", dev, xyz, dist, dist_len, width, height, lens,
                   [&](tovix_dev_ctx_t *ctx, const LensD &l) {
                     return pinhole_cloud(ctx, xyz, xyz_len, dist, width, height, l);
                   });
}

int tovix_frame_get_pcl_xyzd(tovix_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                             int dist_len, int width, int height, bool pseudo_color,
                             const tovix_lens_param_f32_t *lens) {
  constexpr const char *kFunc = "tovix_frame_get_pcl_xyzd";
  if (dev == nullptr) return 0;
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = dev_enter_checked(call, kFunc);
  if (ctx == nullptr) return 0;
  LensF l{};
  if (!pcl4_setup(kFunc, ctx, pcl, pcl_len, dist, dist_len, width, height, lens, &l)) return 0;
  products::pcl_xyzd(pcl, dist, width, height, l, pseudo_color ? shared_cmap() : nullptr);
  return width * height;
}

int tovix_frame_get_pcl_xyzi(tovix_dev_t *dev, float *pcl, int pcl_len, const float *dist,
                             int dist_len, const float *gray, int gray_len, int width, int height,
                             int16_t brightness, const tovix_lens_param_f32_t *lens) {
  constexpr const char *kFunc = "tovix_frame_get_pcl_xyzi";
  if (dev == nullptr) return 0;
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = dev_enter_checked(call, kFunc);
  if (ctx == nullptr) return 0;
  LensF l{};
  if (!pcl4_setup(kFunc, ctx, pcl, pcl_len, dist, dist_len, width, height, lens, &l)) return 0;
  if (gray == nullptr && gray_len > 0) {
    VV_LOG_ERR("[%s] Wrong params\n", kFunc);
    return 0;
  }
  const int pixels = width * height;
  // Gray colours of the first min(gray_len, pixels) pixels; the rest stay black.
  std::unique_ptr<uint32_t[]> colours(new (std::nothrow) uint32_t[size_t(pixels) + 1]());
  if (colours == nullptr) {
    VV_LOG_ERR("[%s] malloc failed\n", kFunc);
    return 0;
  }
  const int n = std::min(std::max(gray_len, 0), pixels);
  if (n > 0) tovix_cmap_gray_f32_to_RGB32(colours.get(), 4 * n, gray, n, brightness);
  products::pcl_xyzi(pcl, dist, colours.get(), width, height, l);
  return pixels;
}

}  // extern "C"
