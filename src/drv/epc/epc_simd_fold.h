// The vector step the four-sample fast paths share: sixteen (AVX2) or thirty-two (AVX-512)
// (I, Q) pairs to the table index (octant base + (y * 4096) / x) of their phase and to amp^2, as
// the plain rules give them.
#pragma once

#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start from deliberately undefined vectors, which its
// uninitialised-use analysis reports at every inlined call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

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

// The same for thirty-two pairs with AVX-512: compares give masks, the folds are masked moves.
__attribute__((target("avx512f,avx512bw"))) inline __m512i epc_atan_index16(__m512i x, __m512i y) {
  return _mm512_cvttps_epi32(
      _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_slli_epi32(y, 12)), _mm512_cvtepi32_ps(x)));
}

__attribute__((target("avx512f,avx512bw"))) inline void epc_fold_store_avx512(
    __m512i ci, __m512i cq, uint16_t *out, uint32_t *amp2) {
  const __m512i zero = _mm512_setzero_si512();
  // amp^2 of lanes 0-3 / 4-7 of each 128-bit block back into pixel order.
  const __m512i first = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
  const __m512i second = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
  const __m512i pl = _mm512_unpacklo_epi16(ci, cq), phh = _mm512_unpackhi_epi16(ci, cq);
  const __m512i plo = _mm512_madd_epi16(pl, pl), phi = _mm512_madd_epi16(phh, phh);
  const __m512i a_lo = _mm512_srai_epi32(_mm512_permutex2var_epi64(plo, first, phi), 2);
  const __m512i a_hi = _mm512_srai_epi32(_mm512_permutex2var_epi64(plo, second, phi), 2);

  const __mmask32 qneg = _mm512_cmplt_epi16_mask(cq, zero);
  __m512i x = _mm512_mask_sub_epi16(ci, qneg, zero, ci);
  __m512i y = _mm512_mask_sub_epi16(cq, qneg, zero, cq);
  __m512i base = _mm512_maskz_mov_epi16(qneg, _mm512_set1_epi16(16384));
  const __m512i quarter =
      _mm512_mask_mov_epi16(_mm512_set1_epi16(8192), qneg, _mm512_set1_epi16(24576));
  const __mmask32 xle = _mm512_cmple_epi16_mask(x, zero);
  const __m512i nx = _mm512_mask_mov_epi16(x, xle, y);
  const __m512i ny = _mm512_mask_sub_epi16(y, xle, zero, x);
  base = _mm512_mask_mov_epi16(base, xle, quarter);
  const __mmask32 yge = _mm512_cmpge_epi16_mask(ny, nx);
  x = _mm512_mask_add_epi16(nx, yge, nx, ny);
  y = _mm512_mask_sub_epi16(ny, yge, ny, nx);
  base = _mm512_mask_add_epi16(base, yge, base, _mm512_set1_epi16(4096));
  const __mmask32 qz = _mm512_cmpeq_epi16_mask(cq, zero);
  x = _mm512_mask_mov_epi16(x, qz, _mm512_set1_epi16(1));
  y = _mm512_mask_mov_epi16(y, qz, zero);
  base = _mm512_mask_mov_epi16(
      base, qz,
      _mm512_maskz_mov_epi16(_mm512_cmplt_epi16_mask(ci, zero), _mm512_set1_epi16(16384)));

  const __m512i idx_lo = _mm512_add_epi32(
      _mm512_unpacklo_epi16(base, zero),
      epc_atan_index16(_mm512_unpacklo_epi16(x, zero), _mm512_unpacklo_epi16(y, zero)));
  const __m512i idx_hi = _mm512_add_epi32(
      _mm512_unpackhi_epi16(base, zero),
      epc_atan_index16(_mm512_unpackhi_epi16(x, zero), _mm512_unpackhi_epi16(y, zero)));
  _mm512_storeu_si512(out, _mm512_packus_epi32(idx_lo, idx_hi));
  _mm512_storeu_si512(amp2, a_lo);
  _mm512_storeu_si512(amp2 + 16, a_hi);
}

// Table indices to table values, one scalar load each (epc_decode_simd.cpp).
void epc_lookup_in_place(const uint16_t *table, uint16_t *v, uint32_t n);

}  // namespace veriviri
