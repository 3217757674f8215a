// Four-sample fast path: phase, amp^2 and the uncalibrated distance for sixteen pixels at a time
// with AVX2 where the CPU has it, and the plain per-pixel rules elsewhere. Both give identical
// results (tests compare them on random frames and on every (I, Q) pair of the layout).
//
// The phase is base + g_atan2_LUT[k] + 16384 with base a multiple of 4096 (the octant) and
// k = (y * 4096) / x, so base + k (15 bits) indexes one table that holds the phase, or the
// distance of that phase, for every pair: one scalar load per pixel.
//
// The table index (y * 4096) / x of the angle is an integer division. The AVX2 path divides in
// float and corrects the quotient by one either way: y * 4096 (< 2^26, a multiple of 2^12) and
// x (< 2^15) are exact in float, and the correctly rounded quotient (< 4096) is within 2^-12 of
// the true one, so truncating it is off by at most one, which the remainder test repairs.
#include <immintrin.h>

#include <cstring>
#include <vector>

#include "drv/epc/epc_pixel.h"
#include "drv/epc/epc_priv.h"

namespace veriviri {

namespace {

// The phase of every octant-and-index pair (the map of the phase output).
const uint16_t *phase_by_index() {
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(kEpcPhaseMapLen);
    epc_phase_map_index(nullptr, t.data());
    return t;
  }();
  return table.data();
}

inline int32_t sample4(uint16_t v, bool shift4) { return shift4 ? v >> 4 : v & 0xFFF; }

void phase_amp_scalar(const uint16_t *src, uint32_t plane, uint32_t begin, uint32_t n,
                      bool shift4, const uint16_t *by_phase, uint16_t *out, uint32_t *amp2) {
  for (uint32_t i = begin; i < n; ++i) {
    const int32_t d0 = sample4(src[i], shift4);
    const int32_t d1 = sample4(src[plane + i], shift4);
    const int32_t d2 = sample4(src[2 * size_t(plane) + i], shift4);
    const int32_t d3 = sample4(src[3 * size_t(plane) + i], shift4);
    const bool valid = d0 >= 2 && d0 <= 4093 && d1 >= 2 && d1 <= 4093 && d2 >= 2 &&
                       d2 <= 4093 && d3 >= 2 && d3 <= 4093;
    const int32_t ci = valid ? d2 - d0 : 0;
    const int32_t cq = valid ? d3 - d1 : 0;
    const uint32_t ph = epc_phase(ci, cq, 16384);
    out[i] = by_phase != nullptr ? by_phase[ph] : static_cast<uint16_t>(ph);
    amp2[i] = static_cast<uint32_t>(epc_amp2(ci, cq));
  }
}

// Sixteen samples of one plane as int16 lanes: 12-bit values.
__attribute__((target("avx2"))) inline __m256i load16(const uint16_t *p, bool shift4) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  return shift4 ? _mm256_srli_epi16(v, 4) : _mm256_and_si256(v, _mm256_set1_epi16(0xFFF));
}

__attribute__((target("avx2"))) inline __m256i in_range16(__m256i d) {
  return _mm256_and_si256(_mm256_cmpgt_epi16(d, _mm256_set1_epi16(1)),
                          _mm256_cmpgt_epi16(_mm256_set1_epi16(4094), d));
}

__attribute__((target("avx2"))) inline __m256i cond_neg16(__m256i v, __m256i mask) {
  return _mm256_sub_epi16(_mm256_xor_si256(v, mask), mask);
}

// Table index (y * 4096) / x of eight 32-bit lanes (0 <= y < x < 32768).
__attribute__((target("avx2"))) inline __m256i atan_index8(__m256i x, __m256i y) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i num = _mm256_slli_epi32(y, 12);
  __m256i q =
      _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(num), _mm256_cvtepi32_ps(x)));
  // q and x are below 32768 with zero upper halves, so one multiply-add forms q * x.
  const __m256i rem = _mm256_sub_epi32(num, _mm256_madd_epi16(q, x));
  q = _mm256_add_epi32(q, _mm256_cmpgt_epi32(zero, rem));  // rem < 0: one less
  return _mm256_sub_epi32(q, _mm256_cmpgt_epi32(rem, _mm256_sub_epi32(x, _mm256_set1_epi32(1))));
}

// Sixteen 32-bit lanes (values below 65536) packed to uint16 in order.
__attribute__((target("avx2"))) inline __m256i pack16(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
}

__attribute__((target("avx2"))) uint32_t phase_amp_avx2(const uint16_t *src, uint32_t plane,
                                                        uint32_t n, bool shift4,
                                                        const uint16_t *by_index, uint16_t *out,
                                                        uint32_t *amp2) {
  alignas(32) uint16_t idx[16];
  alignas(32) uint16_t tab[16];
  const __m256i zero = _mm256_setzero_si256();
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i d0 = load16(src + i, shift4);
    const __m256i d1 = load16(src + plane + i, shift4);
    const __m256i d2 = load16(src + 2 * size_t(plane) + i, shift4);
    const __m256i d3 = load16(src + 3 * size_t(plane) + i, shift4);
    const __m256i valid = _mm256_and_si256(_mm256_and_si256(in_range16(d0), in_range16(d1)),
                                           _mm256_and_si256(in_range16(d2), in_range16(d3)));
    const __m256i ci = _mm256_and_si256(_mm256_sub_epi16(d2, d0), valid);
    const __m256i cq = _mm256_and_si256(_mm256_sub_epi16(d3, d1), valid);

    // amp^2: (I, Q) pairs through one multiply-add, then back into pixel order.
    const __m256i plo = _mm256_madd_epi16(_mm256_unpacklo_epi16(ci, cq),
                                          _mm256_unpacklo_epi16(ci, cq));
    const __m256i phi = _mm256_madd_epi16(_mm256_unpackhi_epi16(ci, cq),
                                          _mm256_unpackhi_epi16(ci, cq));
    const __m256i a_lo = _mm256_srai_epi32(_mm256_permute2x128_si256(plo, phi, 0x20), 2);
    const __m256i a_hi = _mm256_srai_epi32(_mm256_permute2x128_si256(plo, phi, 0x31), 2);

    // Fold into the first octant, as epc_angle does step by step (16-bit lanes suffice).
    const __m256i qneg = _mm256_cmpgt_epi16(zero, cq);
    __m256i x = cond_neg16(ci, qneg);
    __m256i y = cond_neg16(cq, qneg);
    __m256i base = _mm256_and_si256(qneg, _mm256_set1_epi16(16384));
    const __m256i quarter =
        _mm256_blendv_epi8(_mm256_set1_epi16(8192), _mm256_set1_epi16(24576), qneg);
    const __m256i xle = _mm256_cmpgt_epi16(_mm256_set1_epi16(1), x);
    const __m256i nx = _mm256_blendv_epi8(x, y, xle);
    const __m256i ny = _mm256_blendv_epi8(y, _mm256_sub_epi16(zero, x), xle);
    base = _mm256_blendv_epi8(base, quarter, xle);
    const __m256i yge = _mm256_xor_si256(_mm256_cmpgt_epi16(nx, ny), _mm256_set1_epi16(-1));
    x = _mm256_blendv_epi8(nx, _mm256_add_epi16(nx, ny), yge);
    y = _mm256_blendv_epi8(ny, _mm256_sub_epi16(ny, nx), yge);
    base = _mm256_add_epi16(base, _mm256_and_si256(yge, _mm256_set1_epi16(4096)));
    // Lanes with Q = 0 take a fixed angle; give them a harmless division.
    const __m256i qz = _mm256_cmpeq_epi16(cq, zero);
    x = _mm256_blendv_epi8(x, _mm256_set1_epi16(1), qz);
    y = _mm256_andnot_si256(qz, y);

    const __m256i q_lo = atan_index8(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(x)),
                                     _mm256_cvtepi16_epi32(_mm256_castsi256_si128(y)));
    const __m256i q_hi = atan_index8(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(x, 1)),
                                     _mm256_cvtepi16_epi32(_mm256_extracti128_si256(y, 1)));
    // Q = 0: the angle is 0 or 16384, octant 0 or 4 with index 0 (table entry 0 is 0).
    const __m256i axis = _mm256_and_si256(_mm256_cmpgt_epi16(zero, ci), _mm256_set1_epi16(16384));
    base = _mm256_blendv_epi8(base, axis, qz);
    // One scalar load per pixel from the octant-and-index table: vector gathers are slow on
    // many CPUs.
    _mm256_store_si256(reinterpret_cast<__m256i *>(idx),
                       _mm256_add_epi16(base, pack16(q_lo, q_hi)));
    for (int k = 0; k < 16; ++k) tab[k] = by_index[idx[k]];
    const __m256i ph = _mm256_load_si256(reinterpret_cast<const __m256i *>(tab));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), ph);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(amp2 + i), a_lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(amp2 + i + 8), a_hi);
  }
  return i;
}

__attribute__((target("avx2"))) uint32_t gray_avx2(const uint32_t *amp2, uint16_t *gray,
                                                   uint32_t n) {
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i r[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(amp2 + i + 8 * h));
      __m256i bits = _mm256_castps_si256(_mm256_cvtepi32_ps(a));
      bits = _mm256_add_epi32(
          _mm256_srli_epi32(_mm256_sub_epi32(bits, _mm256_set1_epi32(0x800000)), 1),
          _mm256_set1_epi32(0x20000000));
      r[h] = _mm256_and_si256(_mm256_cvttps_epi32(_mm256_castsi256_ps(bits)),
                              _mm256_set1_epi32(0xFFFF));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(gray + i), pack16(r[0], r[1]));
  }
  return i;
}

}  // namespace

uint16_t epc_gray_of_amp2(uint32_t amp2) {
  const float f = static_cast<float>(static_cast<int32_t>(amp2));
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  bits = ((bits - 0x800000u) >> 1) + 0x20000000u;
  float r;
  std::memcpy(&r, &bits, sizeof(r));
  return static_cast<uint16_t>(epc_trunc_i32(r));
}

void epc_gray_from_amp2(const uint32_t *amp2, uint16_t *gray, uint32_t n, EpcSimd simd) {
  uint32_t i = 0;
  if (simd == EpcSimd::kAvx2) i = gray_avx2(amp2, gray, n);
  for (; i < n; ++i) gray[i] = epc_gray_of_amp2(amp2[i]);
}

EpcSimd epc_simd_best() {
  static const EpcSimd best = __builtin_cpu_supports("avx2") ? EpcSimd::kAvx2 : EpcSimd::kScalar;
  return best;
}

void epc_phase_map_index(const uint16_t *by_phase, uint16_t *by_index) {
  for (uint32_t idx = 0; idx < kEpcPhaseMapLen; ++idx) {
    const uint32_t ph = ((idx & 0x7000u) + g_atan2_LUT[idx & 0xFFFu] + 16384) & 0x7FFFu;
    by_index[idx] = by_phase != nullptr ? by_phase[ph] : static_cast<uint16_t>(ph);
  }
}

void epc_4dcs_phase_amp(const uint16_t *src, uint32_t plane, uint32_t n, bool shift4,
                        const EpcPhaseMap *map, uint16_t *out, uint32_t *amp2, EpcSimd simd) {
  uint32_t done = 0;
  if (simd == EpcSimd::kAvx2) {
    const uint16_t *by_index = map != nullptr ? map->by_index : phase_by_index();
    done = phase_amp_avx2(src, plane, n, shift4, by_index, out, amp2);
  }
  phase_amp_scalar(src, plane, done, n, shift4, map != nullptr ? map->by_phase : nullptr, out,
                   amp2);
}

}  // namespace veriviri
