// Element-wise pixel conversions. The bulk runs 16 elements per step through the compiler's
// vector extensions (SSE2/AVX2 on x86, NEON elsewhere); the tail runs one element at a time.
#include "algo/conv.h"

#include <cstddef>
#include <cstring>

#include "veriviri/algo.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veriviri {

void conv_u16_u8_scalar(uint8_t *dst, const uint16_t *src, int count, uint32_t shift) {
  for (int i = 0; i < count; ++i) {
    dst[i] = shift >= 16 ? 0 : static_cast<uint8_t>((src[i] >> shift) & 0xFFu);
  }
}

void conv_u16_f32_scalar(float *dst, const uint16_t *src, int count, float scale) {
  for (int i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i]) * scale;
}

void conv_u16_u32_scalar(uint32_t *dst, const uint16_t *src, int count, uint32_t scale) {
  const uint32_t s = scale & 0xFFFFu;
  for (int i = 0; i < count; ++i) dst[i] = static_cast<uint32_t>(src[i]) * s;
}

void conv_f32_u8_scalar(uint8_t *dst, const float *src, int count, float scale) {
  for (int i = 0; i < count; ++i) {
    dst[i] = static_cast<uint8_t>(static_cast<uint32_t>(conv_trunc_i32(src[i] * scale)));
  }
}

void conv_f32_u16_scalar(uint16_t *dst, const float *src, int count, float scale) {
  for (int i = 0; i < count; ++i) {
    dst[i] = static_cast<uint16_t>(static_cast<uint32_t>(conv_trunc_i32(src[i] * scale)));
  }
}

void conv_f32_u32_scalar(uint32_t *dst, const float *src, int count, float scale) {
  for (int i = 0; i < count; ++i) {
    dst[i] = static_cast<uint32_t>(conv_trunc_i32(src[i] * scale)) & 0xFFFFu;
  }
}

namespace {

// The wide vectors only pass between inlined helpers of this file, never across an ABI.
#if defined(__clang__)
#if __has_warning("-Wpsabi")
#pragma clang diagnostic ignored "-Wpsabi"
#endif
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

constexpr int kLanes = 16;
typedef float vf32 __attribute__((vector_size(kLanes * 4)));
typedef int32_t vi32 __attribute__((vector_size(kLanes * 4)));
typedef uint32_t vu32 __attribute__((vector_size(kLanes * 4)));
typedef uint16_t vu16 __attribute__((vector_size(kLanes * 2)));
typedef uint8_t vu8 __attribute__((vector_size(kLanes)));

// Unaligned vector loads and stores; memcpy compiles to single moves.
template <typename V, typename T>
inline V load(const T *p) {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}
template <typename V, typename T>
inline void store(T *p, const V &v) {
  std::memcpy(p, &v, sizeof(V));
}

#if !defined(__SSE2__)
// Lane-wise conv_trunc_i32: lanes out of range (or NaN) are zeroed before the conversion so
// it is always defined, then forced to INT32_MIN.
inline vi32 trunc_i32(const vf32 &p) {
  const vi32 ok = (p >= -2147483648.0f) & (p < 2147483648.0f);
  const vf32 safe = (vf32)((vi32)p & ok);
  const vi32 t = __builtin_convertvector(safe, vi32);
  return (t & ok) | (~ok & INT32_MIN);
}
#endif

// Ranges [a, a + na) and [b, b + nb) in bytes share at least one byte.
inline bool overlaps(const void *a, size_t na, const void *b, size_t nb) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + nb && pb < pa + na;
}

// Whether the block loop (whole block loaded before it is stored, blocks in ascending
// order) gives the element-by-element result: no overlap, or dst far enough before src that
// no store reaches an element not yet loaded.
inline bool block_safe(const void *dst, size_t dsize, const void *src, size_t ssize, int count) {
  const size_t n = static_cast<size_t>(count);
  if (!overlaps(dst, dsize * n, src, ssize * n)) return true;
  const auto pd = reinterpret_cast<uintptr_t>(dst), ps = reinterpret_cast<uintptr_t>(src);
  if (pd > ps) return false;
  return dsize <= ssize || ps - pd >= (dsize - ssize) * n;
}

#if defined(__SSE2__)
// Eight products truncated to int32. cvttps2dq yields 0x80000000 for NaN and values outside
// int32, the same as conv_trunc_i32.
inline void trunc8(const float *src, float scale, __m128i *lo, __m128i *hi) {
  const __m128 s = _mm_set1_ps(scale);
  *lo = _mm_cvttps_epi32(_mm_mul_ps(_mm_loadu_ps(src), s));
  *hi = _mm_cvttps_epi32(_mm_mul_ps(_mm_loadu_ps(src + 4), s));
}
// Low 16 bits of eight int32, packed: sign-extending the low half first keeps the
// saturating pack from clamping.
inline __m128i low16(__m128i lo, __m128i hi) {
  lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
  hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
  return _mm_packs_epi32(lo, hi);
}
#endif

}  // namespace
}  // namespace veriviri

using namespace veriviri;

extern "C" void qz_conv_u16_u8(uint8_t *dst, const uint16_t *src, int count, uint32_t shift) {
  if (count <= 0 || dst == nullptr || src == nullptr) return;
  // Overlapping ranges (in-place included) go strictly element by element, front to back:
  // each output byte lies at or before its input element.
  if (count < 19 || overlaps(dst, static_cast<size_t>(count), src, 2 * static_cast<size_t>(count))) {
    conv_u16_u8_scalar(dst, src, count, shift);
    return;
  }
  if (shift >= 16) {
    std::memset(dst, 0, static_cast<size_t>(count));
    return;
  }
  const int bulk = count - count % kLanes;
  for (int i = 0; i < bulk; i += kLanes) {
    const vu16 v = (load<vu16>(src + i) >> static_cast<uint16_t>(shift)) & 0xFF;
    store(dst + i, __builtin_convertvector(v, vu8));
  }
  conv_u16_u8_scalar(dst + bulk, src + bulk, count - bulk, shift);
}

extern "C" void qz_conv_u16_f32(float *dst, const uint16_t *src, int count, float scale) {
  if (count <= 0 || dst == nullptr || src == nullptr) return;
  if (!block_safe(dst, sizeof(float), src, sizeof(uint16_t), count)) {
    conv_u16_f32_scalar(dst, src, count, scale);
    return;
  }
  const int bulk = count - count % kLanes;
  for (int i = 0; i < bulk; i += kLanes) {
    const vi32 w = __builtin_convertvector(load<vu16>(src + i), vi32);
    store(dst + i, __builtin_convertvector(w, vf32) * scale);
  }
  conv_u16_f32_scalar(dst + bulk, src + bulk, count - bulk, scale);
}

extern "C" void qz_conv_u16_u32(uint32_t *dst, const uint16_t *src, int count, uint32_t scale) {
  if (count <= 0 || dst == nullptr || src == nullptr) return;
  if (!block_safe(dst, sizeof(uint32_t), src, sizeof(uint16_t), count)) {
    conv_u16_u32_scalar(dst, src, count, scale);
    return;
  }
  const uint32_t s = scale & 0xFFFFu;
  const int bulk = count - count % kLanes;
  for (int i = 0; i < bulk; i += kLanes) {
    store(dst + i, __builtin_convertvector(load<vu16>(src + i), vu32) * s);
  }
  conv_u16_u32_scalar(dst + bulk, src + bulk, count - bulk, scale);
}

extern "C" void qz_conv_f32_u8(uint8_t *dst, const float *src, int count, float scale) {
  if (count <= 0 || dst == nullptr || src == nullptr) return;
  if (count < 20 || overlaps(dst, static_cast<size_t>(count), src, 4 * static_cast<size_t>(count))) {
    conv_f32_u8_scalar(dst, src, count, scale);
    return;
  }
  const int bulk = count - count % kLanes;
#if defined(__SSE2__)
  const __m128i mask = _mm_set1_epi16(0xFF);
  for (int i = 0; i < bulk; i += kLanes) {
    __m128i a, b, c, d;
    trunc8(src + i, scale, &a, &b);
    trunc8(src + i + 8, scale, &c, &d);
    const __m128i w0 = _mm_and_si128(low16(a, b), mask);
    const __m128i w1 = _mm_and_si128(low16(c, d), mask);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(w0, w1));
  }
#else
  for (int i = 0; i < bulk; i += kLanes) {
    const vi32 t = trunc_i32(load<vf32>(src + i) * scale);
    store(dst + i, __builtin_convertvector((vu32)t, vu8));
  }
#endif
  conv_f32_u8_scalar(dst + bulk, src + bulk, count - bulk, scale);
}

extern "C" void qz_conv_f32_u16(uint16_t *dst, const float *src, int count, float scale) {
  if (count <= 0 || dst == nullptr || src == nullptr) return;
  if (!block_safe(dst, sizeof(uint16_t), src, sizeof(float), count)) {
    conv_f32_u16_scalar(dst, src, count, scale);
    return;
  }
  const int bulk = count - count % 8;
#if defined(__SSE2__)
  for (int i = 0; i < bulk; i += 8) {
    __m128i a, b;
    trunc8(src + i, scale, &a, &b);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), low16(a, b));
  }
#else
  for (int i = 0; i + kLanes <= bulk; i += kLanes) {
    const vi32 t = trunc_i32(load<vf32>(src + i) * scale);
    store(dst + i, __builtin_convertvector((vu32)t, vu16));
  }
  for (int i = bulk - bulk % kLanes; i < bulk; ++i) {
    dst[i] = static_cast<uint16_t>(static_cast<uint32_t>(conv_trunc_i32(src[i] * scale)));
  }
#endif
  conv_f32_u16_scalar(dst + bulk, src + bulk, count - bulk, scale);
}

extern "C" void qz_conv_f32_u32(uint32_t *dst, const float *src, int count, float scale) {
  if (count <= 0 || dst == nullptr || src == nullptr) return;
  if (!block_safe(dst, sizeof(uint32_t), src, sizeof(float), count)) {
    conv_f32_u32_scalar(dst, src, count, scale);
    return;
  }
  const int bulk = count - count % 8;
#if defined(__SSE2__)
  const __m128i mask = _mm_set1_epi32(0xFFFF);
  for (int i = 0; i < bulk; i += 8) {
    __m128i a, b;
    trunc8(src + i, scale, &a, &b);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_and_si128(a, mask));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 4), _mm_and_si128(b, mask));
  }
#else
  for (int i = 0; i + kLanes <= bulk; i += kLanes) {
    const vi32 t = trunc_i32(load<vf32>(src + i) * scale);
    store(dst + i, (vu32)t & 0xFFFFu);
  }
  for (int i = bulk - bulk % kLanes; i < bulk; ++i) {
    dst[i] = static_cast<uint32_t>(conv_trunc_i32(src[i] * scale)) & 0xFFFFu;
  }
#endif
  conv_f32_u32_scalar(dst + bulk, src + bulk, count - bulk, scale);
}
