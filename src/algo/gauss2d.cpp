// Gaussian smoothing: the 3 x 3 binomial kernel on uint16 images and a third-order recursive
// Gaussian (Young - van Vliet coefficients) on float images with uint16 wrappers.
//
// The recursive filter runs along rows, then along columns. The column pass advances all
// columns together, one whole row per step; the row pass copies strips of rows transposed into
// a small buffer so that vectors hold the same position of several rows. Every row and column
// sees exactly the operations of the plain per-line recursion, in the same order, so the result
// does not depend on the path.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/filters_internal.h"
#include "algo/filters_rows.h"
#include "algo/filters_simd.h"
#include "algo/gauss2d_internal.h"
#include "core/log_internal.h"
#include "veriviri/filters.h"

namespace veriviri {

namespace gauss {

IirCoef iir_coef(float sigma) {
  IirCoef k;
  float q;
  if (sigma >= 2.5f) {
    q = static_cast<float>(0.98711 * sigma - 0.9633);
  } else if (sigma >= 0.5f) {
    const float s = static_cast<float>(std::sqrt(1.0 - 0.26891 * sigma));
    q = static_cast<float>(3.97156 - 4.14554 * s);
  } else {
    // Below 0.5 (and for NaN) the coefficients of sigma 0.5, fixed.
    k.b = 0.84029317f;
    k.d1 = 0.170402f;
    k.d2 = -0.011035039f;
    k.d3 = 0.00033983588f;
    return k;
  }
  const double qd = q;
  const float b0 = static_cast<float>(1.57825 + 2.44413 * qd + 1.4281 * qd * qd +
                                      0.422205 * qd * qd * qd);
  k.d1 = static_cast<float>((2.44413 * qd + 2.85619 * qd * qd + 1.26661 * qd * qd * qd) / b0);
  k.d2 = static_cast<float>(-(1.4281 * qd * qd + 1.26661 * qd * qd * qd) / b0);
  k.d3 = static_cast<float>(0.422205 * qd * qd * qd / b0);
  k.b = 1.0f - (k.d1 + k.d2 + k.d3);
  return k;
}

}  // namespace gauss

namespace {

using filters::row_off;
using gauss::IirCoef;

// ---- 3 x 3 binomial ---------------------------------------------------------------------------

// With v = 16 * (v >> 4) + (v & 15) the weighted sum >> 4 equals
// sum(w * (v >> 4)) + (sum(w * (v & 15)) >> 4); the partial sums (16 x 4095, 16 x 15) fit 16 bits.
struct Binomial3 {
  template <class T>
  VV_INLINE T operator()(T a, T b, T c, T d, T e, T f, T g, T h, T i) const {
    T hi = static_cast<T>(static_cast<T>(a >> 4) + static_cast<T>(c >> 4));
    hi += static_cast<T>(static_cast<T>(g >> 4) + static_cast<T>(i >> 4));
    T edge = static_cast<T>(static_cast<T>(b >> 4) + static_cast<T>(d >> 4));
    edge += static_cast<T>(static_cast<T>(f >> 4) + static_cast<T>(h >> 4));
    hi += static_cast<T>(edge << 1);
    hi += static_cast<T>(static_cast<T>(e >> 4) << 2);
    T lo = static_cast<T>(static_cast<T>(a & 15) + static_cast<T>(c & 15));
    lo += static_cast<T>(static_cast<T>(g & 15) + static_cast<T>(i & 15));
    T edge_lo = static_cast<T>(static_cast<T>(b & 15) + static_cast<T>(d & 15));
    edge_lo += static_cast<T>(static_cast<T>(f & 15) + static_cast<T>(h & 15));
    lo += static_cast<T>(edge_lo << 1);
    lo += static_cast<T>(static_cast<T>(e & 15) << 2);
    return static_cast<T>(hi + static_cast<T>(lo >> 4));
  }
};

void binomial_base(uint16_t *dst, const uint16_t *src, int w, int h) {
  filters::rows3x3<simd::Vec<16>::u16>(dst, src, w, h, Binomial3{});
}

// ---- Recursive Gaussian -----------------------------------------------------------------------

// Row pass over a strip of NV * lanes rows starting at y0: the strip is copied transposed into
// `buf` (width x NV * lanes floats) so that one vector holds one column position of all its rows,
// the recursions run along the buffer, and the result goes back into the rows of `out`.
template <class V, int NV, class S>
VV_INLINE void row_strip(const S *src, float *out, int width, int y0, const IirCoef &k,
                         float *buf) {
  constexpr int L = static_cast<int>(simd::Lanes<V>::value);
  constexpr int R = NV * L;
  simd::strip_in<V, R>(buf, src, static_cast<size_t>(width), y0);
  const V b = V{} + k.b, d1 = V{} + k.d1, d2 = V{} + k.d2, d3 = V{} + k.d3;
  V w1[NV], w2[NV], w3[NV];
  for (int j = 0; j < NV; ++j) w1[j] = w2[j] = w3[j] = simd::load<V>(buf + j * L);
  for (int x = 0; x < width; ++x) {
    float *p = buf + static_cast<size_t>(x) * R;
    for (int j = 0; j < NV; ++j) {
      const V w = b * simd::load<V>(p + j * L) + d1 * w1[j] + d2 * w2[j] + d3 * w3[j];
      simd::store(p + j * L, w);
      w3[j] = w2[j];
      w2[j] = w1[j];
      w1[j] = w;
    }
  }
  for (int j = 0; j < NV; ++j)
    w1[j] = w2[j] = w3[j] = simd::load<V>(buf + static_cast<size_t>(width - 1) * R + j * L);
  for (int x = width - 1; x >= 0; --x) {
    float *p = buf + static_cast<size_t>(x) * R;
    for (int j = 0; j < NV; ++j) {
      const V y = b * simd::load<V>(p + j * L) + d1 * w1[j] + d2 * w2[j] + d3 * w3[j];
      simd::store(p + j * L, y);
      w3[j] = w2[j];
      w2[j] = w1[j];
      w1[j] = y;
    }
  }
  simd::strip_out<V, R>(out, buf, static_cast<size_t>(width), y0);
}

// out[i] = b * a[i] + d1 * p1[i] + d2 * p2[i] + d3 * p3[i] along a row, vectors then scalars.
template <class V>
VV_INLINE void row_step(float *out, const float *a, const float *p1, const float *p2,
                        const float *p3, int width, const IirCoef &k) {
  constexpr int L = static_cast<int>(simd::Lanes<V>::value);
  const V b = V{} + k.b, d1 = V{} + k.d1, d2 = V{} + k.d2, d3 = V{} + k.d3;
  int x = 0;
  for (; x + L <= width; x += L) {
    const V y = b * simd::load<V>(a + x) + d1 * simd::load<V>(p1 + x) +
                d2 * simd::load<V>(p2 + x) + d3 * simd::load<V>(p3 + x);
    simd::store(out + x, y);
  }
  for (; x < width; ++x) out[x] = k.b * a[x] + k.d1 * p1[x] + k.d2 * p2[x] + k.d3 * p3[x];
}

// float -> uint16 as the scale-1 conversion does it: truncate to int32, keep the low 16 bits.
// Smoothed uint16 data stays far inside the int32 range; NaN and out-of-range values are
// clamped into it first so the conversion is always defined.
constexpr float kI32Low = -2147483648.0f;
constexpr float kI32High = 2147483520.0f;  // the largest float below 2^31

template <class V>
VV_INLINE V clamp_i32_range(V v) {
  v = v > kI32Low ? v : kI32Low + V{};
  return v < kI32High ? v : kI32High + V{};
}

inline uint16_t f32_to_u16(float v) {
  return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(clamp_i32_range(v))));
}

struct NoConvert {
  template <class V>
  VV_INLINE void operator()(int, const float *) const {}
};

struct ToU16 {
  uint16_t *dst;
  int width;
  template <class V>
  VV_INLINE void operator()(int y, const float *row) const {
    typedef typename simd::Vec<sizeof(V)>::i32 I;
    typedef typename simd::Vec<sizeof(V) / 2>::u16 H;
    constexpr int L = static_cast<int>(simd::Lanes<V>::value);
    uint16_t *d = dst + row_off(y, width);
    int x = 0;
    for (; x + L <= width; x += L) {
      const I i = __builtin_convertvector(clamp_i32_range(simd::load<V>(row + x)), I);
      simd::store(d + x, __builtin_convertvector(i, H));
    }
    for (; x < width; ++x) d[x] = f32_to_u16(row[x]);
  }
};

// The column pass, one whole row per step so every column advances together: the forward
// recursion replaces each row by w, the backward one by y, and `emit(y, row)` sees each final
// row. `edge` holds one row of work space.
template <class V, class Emit>
VV_INLINE void column_pass(float *m, int width, int height, const IirCoef &k, float *edge,
                           const Emit &emit) {
  const size_t w = static_cast<size_t>(width);
  auto row = [&](int y) VV_LAMBDA_INLINE { return m + static_cast<size_t>(y) * w; };
  // Rows above the first read as the first row's input.
  std::memcpy(edge, row(0), w * sizeof(float));
  for (int y = 0; y < height; ++y) {
    const float *p1 = y >= 1 ? row(y - 1) : edge;
    const float *p2 = y >= 2 ? row(y - 2) : edge;
    const float *p3 = y >= 3 ? row(y - 3) : edge;
    row_step<V>(row(y), row(y), p1, p2, p3, width, k);
  }
  // Rows below the last read as the last row's forward result.
  std::memcpy(edge, row(height - 1), w * sizeof(float));
  for (int y = height - 1; y >= 0; --y) {
    const float *p1 = y + 1 < height ? row(y + 1) : edge;
    const float *p2 = y + 2 < height ? row(y + 2) : edge;
    const float *p3 = y + 3 < height ? row(y + 3) : edge;
    row_step<V>(row(y), row(y), p1, p2, p3, width, k);
    emit.template operator()<V>(y, row(y));
  }
}

// Work space of the recursive Gaussian besides the image plane: the transposed row strip
// (width x 32 floats) and one edge row.
inline size_t iir_work_floats(int width) { return static_cast<size_t>(width) * 33; }

template <class V, class S, class Emit>
VV_INLINE void iir(const S *src, float *plane, int width, int height, const IirCoef &k,
                   float *work, const Emit &emit) {
  constexpr int L = static_cast<int>(simd::Lanes<V>::value);
  float *buf = work;
  float *edge = work + static_cast<size_t>(width) * 32;
  int y = 0;
  if (4 * L <= 32)
    for (; y + 4 * L <= height; y += 4 * L) row_strip<V, 4>(src, plane, width, y, k, buf);
  for (; y + L <= height; y += L) row_strip<V, 1>(src, plane, width, y, k, buf);
  for (; y < height; ++y) row_strip<float, 1>(src, plane, width, y, k, buf);
  column_pass<V>(plane, width, height, k, edge, emit);
}

void iir_f32_base(float *dst, const float *src, int w, int h, const IirCoef &k, float *work) {
  iir<simd::Vec<16>::f32>(src, dst, w, h, k, work, NoConvert{});
}
void iir_u16_base(uint16_t *dst, const uint16_t *src, int w, int h, const IirCoef &k,
                  float *work, float *plane) {
  iir<simd::Vec<16>::f32>(src, plane, w, h, k, work, ToU16{dst, w});
}

#if VV_HAVE_AVX2_DISPATCH
VV_TARGET_AVX2 void binomial_avx2(uint16_t *dst, const uint16_t *src, int w, int h) {
  filters::rows3x3<simd::Vec<32>::u16>(dst, src, w, h, Binomial3{});
}
VV_TARGET_AVX2 void iir_f32_avx2(float *dst, const float *src, int w, int h, const IirCoef &k,
                                 float *work) {
  iir<simd::Vec<32>::f32>(src, dst, w, h, k, work, NoConvert{});
}
VV_TARGET_AVX2 void iir_u16_avx2(uint16_t *dst, const uint16_t *src, int w, int h,
                                 const IirCoef &k, float *work, float *plane) {
  iir<simd::Vec<32>::f32>(src, plane, w, h, k, work, ToU16{dst, w});
}
#endif

bool iir_size_ok(const char *func, int width, int height) {
  if (width >= 1 && height >= 1) return true;
  VV_LOG_ERR("[%s]  wrong parameter:w/h=%d/%d\n", func, width, height);
  return false;
}

void gauss_iir_u16(const char *func, uint16_t *dst, const uint16_t *src, int width, int height,
                   float sigma) {
  if (!iir_size_ok(func, width, height)) return;
  const IirCoef k = gauss::iir_coef(sigma);
  // The float image plane and the work space, in one block.
  const size_t n = row_off(height, width);
  const size_t extra = iir_work_floats(width);
  float *work = filters::alloc_or_die<float>(func, n > SIZE_MAX - extra ? SIZE_MAX : n + extra);
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx2())
    iir_u16_avx2(dst, src, width, height, k, work + n, work);
  else
#endif
    iir_u16_base(dst, src, width, height, k, work + n, work);
  std::free(work);
}

}  // namespace
}  // namespace veriviri

using namespace veriviri;

extern "C" {

void qz_gauss2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height) {
  if (!filters::check_size("qz_gauss2d_u16_k3", width, height)) return;
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx2()) return binomial_avx2(dst, src, width, height);
#endif
  binomial_base(dst, src, width, height);
}

void qz_gauss2d_iir_f32(float *dst, const float *src, int width, int height, float sigma) {
  if (!iir_size_ok("qz_gauss2d_iir_f32", width, height)) return;
  const IirCoef k = gauss::iir_coef(sigma);
  float *work = filters::alloc_or_die<float>("qz_gauss2d_iir_f32", iir_work_floats(width));
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx2())
    iir_f32_avx2(dst, src, width, height, k, work);
  else
#endif
    iir_f32_base(dst, src, width, height, k, work);
  std::free(work);
}

void qz_gauss2d_iir_u16(uint16_t *dst, const uint16_t *src, int width, int height, float sigma) {
  gauss_iir_u16("qz_gauss2d_iir_u16", dst, src, width, height, sigma);
}

void qzalgo_gauss2d_iir_f32(float *dst, int dst_h, int dst_w, const float *src, int src_h,
                            int src_w, float sigma) {
  if (dst_w != src_w || dst_h != src_h) {
    VV_LOG_ERR("[%s] wrong parameter: src wxh = %dx%d, dst wxh = %dx%d\n",
               "qzalgo_gauss2d_iir_f32", src_w, src_h, dst_w, dst_h);
    return;
  }
  qz_gauss2d_iir_f32(dst, src, src_w, src_h, sigma);
}

void qzalgo_gauss2d_iir_u16(uint16_t *dst, int dst_h, int dst_w, const uint16_t *src, int src_h,
                            int src_w, float sigma) {
  if (dst_w != src_w || dst_h != src_h) {
    VV_LOG_ERR("[%s] wrong parameter: src wxh = %dx%d, dst wxh = %dx%d\n",
               "qzalgo_gauss2d_iir_u16", src_w, src_h, dst_w, dst_h);
    return;
  }
  gauss_iir_u16("qz_gauss2d_iir_u16", dst, src, src_w, src_h, sigma);
}

}  // extern "C"
