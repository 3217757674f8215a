// 8-neighbour mean: (sum of the 8 neighbours) >> 3, the centre excluded.
#include "algo/filters_internal.h"
#include "algo/filters_rows.h"
#include "algo/filters_simd.h"
#include "veriviri/filters.h"

namespace veriviri {
namespace {

// uint16: v = 8 * (v >> 3) + (v & 7) for each neighbour, so the sum >> 3 equals
// sum(v >> 3) + (sum(v & 7) >> 3) exactly. Both partial sums fit 16 bits (8 x 8191, 8 x 7), so
// the vectors never widen.
struct Box16 {
  template <class T>
  VV_INLINE T operator()(T a, T b, T c, T d, T /*e*/, T f, T g, T h, T i) const {
    T hi = static_cast<T>(a >> 3);
    hi += static_cast<T>(b >> 3);
    hi += static_cast<T>(c >> 3);
    hi += static_cast<T>(d >> 3);
    hi += static_cast<T>(f >> 3);
    hi += static_cast<T>(g >> 3);
    hi += static_cast<T>(h >> 3);
    hi += static_cast<T>(i >> 3);
    T lo = static_cast<T>(a & 7);
    lo += static_cast<T>(b & 7);
    lo += static_cast<T>(c & 7);
    lo += static_cast<T>(d & 7);
    lo += static_cast<T>(f & 7);
    lo += static_cast<T>(g & 7);
    lo += static_cast<T>(h & 7);
    lo += static_cast<T>(i & 7);
    return static_cast<T>(hi + static_cast<T>(lo >> 3));
  }
};

// uint32: the sum wraps modulo 2^32 before the shift.
struct Box32 {
  template <class T>
  VV_INLINE T operator()(T a, T b, T c, T d, T /*e*/, T f, T g, T h, T i) const {
    T s = a;
    s += b;
    s += c;
    s += d;
    s += f;
    s += g;
    s += h;
    s += i;
    return static_cast<T>(s >> 3);
  }
};

void box16_base(uint16_t *dst, const uint16_t *src, int w, int h) {
  filters::rows3x3<simd::Vec<16>::u16>(dst, src, w, h, Box16{});
}
void box32_base(uint32_t *dst, const uint32_t *src, int w, int h) {
  filters::rows3x3<simd::Vec<16>::u32>(dst, src, w, h, Box32{});
}
#if VV_HAVE_AVX2_DISPATCH
VV_TARGET_AVX2 void box16_avx2(uint16_t *dst, const uint16_t *src, int w, int h) {
  filters::rows3x3<simd::Vec<32>::u16>(dst, src, w, h, Box16{});
}
VV_TARGET_AVX2 void box32_avx2(uint32_t *dst, const uint32_t *src, int w, int h) {
  filters::rows3x3<simd::Vec<32>::u32>(dst, src, w, h, Box32{});
}
#endif

}  // namespace
}  // namespace veriviri

using namespace veriviri;

extern "C" {

void qz_box2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height) {
  if (!filters::check_size("qz_box2d_u16_k3", width, height)) return;
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx2()) return box16_avx2(dst, src, width, height);
#endif
  box16_base(dst, src, width, height);
}

void qz_box2d_u32_k3(uint32_t *dst, const uint32_t *src, int width, int height) {
  if (!filters::check_size("qz_box2d_u32_k3", width, height)) return;
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx2()) return box32_avx2(dst, src, width, height);
#endif
  box32_base(dst, src, width, height);
}

}  // extern "C"
