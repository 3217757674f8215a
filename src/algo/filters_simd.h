// Vector helpers shared by the image filters. Kernels are templates over a lane type: a GCC
// vector type for the bulk of a row and the plain scalar type for borders and short rows, so
// both paths run the very same operations. On x86 the kernels are instantiated twice, for the
// baseline instruction set and for AVX2, and the AVX2 form is picked at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// 32-byte vectors passed between inlined helpers in baseline code only change the ABI of
// functions that are never emitted out of line.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#if defined(__GNUC__)
#define VV_INLINE inline __attribute__((always_inline))
#define VV_LAMBDA_INLINE __attribute__((always_inline))
#else
#define VV_INLINE inline
#define VV_LAMBDA_INLINE
#endif

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define VV_HAVE_AVX2_DISPATCH 1
#define VV_TARGET_AVX2 __attribute__((target("avx2")))
#define VV_TARGET_AVX512 __attribute__((target("avx512f,avx512dq")))
#else
#define VV_HAVE_AVX2_DISPATCH 0
#define VV_TARGET_AVX2
#define VV_TARGET_AVX512
#endif

namespace veriviri {
namespace simd {

// Lane vectors of N bytes.
template <size_t N>
struct Vec {
  typedef uint16_t u16 __attribute__((vector_size(N)));
  typedef int16_t i16 __attribute__((vector_size(N)));
  typedef uint32_t u32 __attribute__((vector_size(N)));
  typedef int32_t i32 __attribute__((vector_size(N)));
  typedef float f32 __attribute__((vector_size(N)));
};

// Number of lanes of a vector or scalar type.
template <class T>
struct Lanes {
  static constexpr size_t value = sizeof(T) / sizeof(T{}[0]);
};
template <>
struct Lanes<uint16_t> {
  static constexpr size_t value = 1;
};
template <>
struct Lanes<uint32_t> {
  static constexpr size_t value = 1;
};
template <>
struct Lanes<float> {
  static constexpr size_t value = 1;
};

template <class T, class E>
VV_INLINE T load(const E *p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <class T, class E>
VV_INLINE void store(E *p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

template <class T>
VV_INLINE T vmin(T a, T b) {
  return a < b ? a : b;
}

template <class T>
VV_INLINE T vmax(T a, T b) {
  return a < b ? b : a;
}

// Compare-exchange: afterwards a holds the smaller and b the larger value.
template <class T>
VV_INLINE void cmpx(T &a, T &b) {
  const T lo = vmin(a, b);
  b = vmax(a, b);
  a = lo;
}

// Loads lanes-many values of type E as floats.
template <class V, class E>
VV_INLINE V load_f32(const E *p) {
  typedef typename Vec<sizeof(V) / 4 * sizeof(E)>::u16 H;
  if constexpr (sizeof(E) == 4) {
    return load<V>(p);
  } else {
    static_assert(sizeof(E) == 2, "uint16 or float");
    return __builtin_convertvector(load<H>(p), V);
  }
}

#if defined(__clang__)
#define VV_SHUF8(a, b, i0, i1, i2, i3, i4, i5, i6, i7) \
  __builtin_shufflevector(a, b, i0, i1, i2, i3, i4, i5, i6, i7)
#else
#define VV_SHUF8(a, b, i0, i1, i2, i3, i4, i5, i6, i7) \
  __builtin_shuffle(a, b, typename Vec<sizeof(a)>::i32{i0, i1, i2, i3, i4, i5, i6, i7})
#endif

// Transposes eight 8-lane vectors in place: r[i][j] <-> r[j][i].
template <class V>
VV_INLINE void transpose8x8(V (&r)[8]) {
  static_assert(Lanes<V>::value == 8, "8 lanes");
  V t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = VV_SHUF8(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = VV_SHUF8(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = VV_SHUF8(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 1] = VV_SHUF8(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[i + 2] = VV_SHUF8(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 3] = VV_SHUF8(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = VV_SHUF8(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[i + 4] = VV_SHUF8(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Copies rows y0 ... y0+R-1 of `src` (width values each) transposed into buf[x * R + r] as
// floats. R is a multiple of the lanes of V; 8-lane vectors move 8 x 8 tiles at once.
template <class V, int R, class E>
VV_INLINE void strip_in(float *buf, const E *src, size_t width, int y0) {
  constexpr int L = static_cast<int>(Lanes<V>::value);
  const int w = static_cast<int>(width);
  int x0 = 0;
  if constexpr (L == 8) {
    for (; x0 + 8 <= w; x0 += 8)
      for (int j = 0; j < R; j += 8) {
        V t[8];
        for (int i = 0; i < 8; ++i)
          t[i] = load_f32<V>(src + static_cast<size_t>(y0 + j + i) * width + x0);
        transpose8x8(t);
        for (int i = 0; i < 8; ++i) store(buf + static_cast<size_t>(x0 + i) * R + j, t[i]);
      }
  }
  constexpr int kTile = 16;
  for (; x0 < w; x0 += kTile) {
    const int x1 = x0 + kTile < w ? x0 + kTile : w;
    for (int r = 0; r < R; ++r) {
      const E *row = src + static_cast<size_t>(y0 + r) * width;
      for (int x = x0; x < x1; ++x) buf[static_cast<size_t>(x) * R + r] = static_cast<float>(row[x]);
    }
  }
}

// The reverse of strip_in for float rows: dst row y0 + r, column x := buf[x * R + r].
template <class V, int R>
VV_INLINE void strip_out(float *dst, const float *buf, size_t width, int y0) {
  constexpr int L = static_cast<int>(Lanes<V>::value);
  const int w = static_cast<int>(width);
  int x0 = 0;
  if constexpr (L == 8) {
    for (; x0 + 8 <= w; x0 += 8)
      for (int j = 0; j < R; j += 8) {
        V t[8];
        for (int i = 0; i < 8; ++i) t[i] = load<V>(buf + static_cast<size_t>(x0 + i) * R + j);
        transpose8x8(t);
        for (int i = 0; i < 8; ++i) store(dst + static_cast<size_t>(y0 + j + i) * width + x0, t[i]);
      }
  }
  constexpr int kTile = 16;
  for (; x0 < w; x0 += kTile) {
    const int x1 = x0 + kTile < w ? x0 + kTile : w;
    for (int r = 0; r < R; ++r) {
      float *row = dst + static_cast<size_t>(y0 + r) * width;
      for (int x = x0; x < x1; ++x) row[x] = buf[static_cast<size_t>(x) * R + r];
    }
  }
}

// Whether the AVX2 forms run: the processor has AVX2 and they have not been switched off.
bool use_avx2();

// Switches the AVX2 forms off (or back on where the processor has AVX2), so the baseline forms
// can be checked on the same machine.
void set_avx2_enabled(bool on);

// The same for the AVX-512 forms (F and DQ) of the kernels that have them; they also need the
// AVX2 forms switched on.
bool use_avx512();
void set_avx512_enabled(bool on);

}  // namespace simd
}  // namespace veriviri
