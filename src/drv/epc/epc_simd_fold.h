// The vector step the four-sample fast paths share: sixteen (I, Q) pairs to the table index
// (octant base + (y * 4096) / x) of their phase and to amp^2, as the plain rules give them.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace veriviri {

__attribute__((target("avx2"))) inline __m256i epc_cond_neg16(__m256i v, __m256i mask) {
  return _mm256_sub_epi16(_mm256_xor_si256(v, mask), mask);
}

// Table index (y * 4096) / x of eight 32-bit lanes (0 <= y < x < 8192), exact: y * 4096 and x
// are exact in float, and when the true quotient m + r / x (0 < r < x) is not an integer its
// distance to m + 1 is at least 1 / x > 2^-13, more than half an ulp of any float below 4096,
// so the correctly rounded quotient never reaches m + 1 and truncates to m.
__attribute__((target("avx2"))) inline __m256i epc_atan_index8(__m256i x, __m256i y) {
  return _mm256_cvttps_epi32(
      _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_slli_epi32(y, 12)), _mm256_cvtepi32_ps(x)));
}

// Sixteen pairs (|I|, |Q| below 4096) to sixteen table indices at `out` and amp^2 at `amp2`.
__attribute__((target("avx2"))) inline void epc_fold_store_avx2(__m256i ci, __m256i cq,
                                                                uint16_t *out, uint32_t *amp2) {
  const __m256i zero = _mm256_setzero_si256();
  // amp^2: (I, Q) pairs through one multiply-add, then back into pixel order.
  const __m256i plo =
      _mm256_madd_epi16(_mm256_unpacklo_epi16(ci, cq), _mm256_unpacklo_epi16(ci, cq));
  const __m256i phi =
      _mm256_madd_epi16(_mm256_unpackhi_epi16(ci, cq), _mm256_unpackhi_epi16(ci, cq));
  const __m256i a_lo = _mm256_srai_epi32(_mm256_permute2x128_si256(plo, phi, 0x20), 2);
  const __m256i a_hi = _mm256_srai_epi32(_mm256_permute2x128_si256(plo, phi, 0x31), 2);

  // Fold into the first octant, as epc_angle does step by step (16-bit lanes suffice).
  const __m256i qneg = _mm256_cmpgt_epi16(zero, cq);
  __m256i x = epc_cond_neg16(ci, qneg);
  __m256i y = epc_cond_neg16(cq, qneg);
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
  // Q = 0: the angle is 0 or 16384, octant 0 or 4 with index 0 (table entry 0 is 0).
  const __m256i axis = _mm256_and_si256(_mm256_cmpgt_epi16(zero, ci), _mm256_set1_epi16(16384));
  base = _mm256_blendv_epi8(base, axis, qz);

  // To 32-bit lanes by interleaving with zeros (all three are non-negative): pixels 0-3 and
  // 8-11 in the low unpack, 4-7 and 12-15 in the high one, which packing puts back in order.
  const __m256i idx_lo = _mm256_add_epi32(
      _mm256_unpacklo_epi16(base, zero),
      epc_atan_index8(_mm256_unpacklo_epi16(x, zero), _mm256_unpacklo_epi16(y, zero)));
  const __m256i idx_hi = _mm256_add_epi32(
      _mm256_unpackhi_epi16(base, zero),
      epc_atan_index8(_mm256_unpackhi_epi16(x, zero), _mm256_unpackhi_epi16(y, zero)));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_packus_epi32(idx_lo, idx_hi));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(amp2), a_lo);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(amp2 + 8), a_hi);
}

// Table indices to table values, one scalar load each (epc_decode_simd.cpp).
void epc_lookup_in_place(const uint16_t *table, uint16_t *v, uint32_t n);

}  // namespace veriviri
