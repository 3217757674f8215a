// Four-sample fast path of the IMX decoder: big-endian 12-bit samples to the value a table
// holds for each unreduced phase (angle + 16384), and amp^2, thirty-two pixels at a time with
// AVX-512, sixteen with AVX2 and by the plain per-pixel rules elsewhere. All give identical
// results (tests compare them).
#include <immintrin.h>

#include <algorithm>

#include "drv/epc/epc_simd_fold.h"
#include "drv/imx/imx_pixel.h"

namespace veriviri {

namespace {

// Sixteen samples of one plane: big-endian words, the sample in their upper 12 bits.
__attribute__((target("avx2"))) inline __m256i load_be16(const uint8_t *p) {
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0,
                                        3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  return _mm256_srai_epi16(_mm256_shuffle_epi8(v, swap), 4);
}

__attribute__((target("avx2"))) uint32_t index_amp_avx2(const uint8_t *src, size_t plane,
                                                        uint32_t n, uint16_t *out, uint32_t *amp2) {
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const uint8_t *s = src + 2 * size_t(i);
    const __m256i d0 = load_be16(s), d1 = load_be16(s + plane);
    const __m256i d2 = load_be16(s + 2 * plane), d3 = load_be16(s + 3 * plane);
    epc_fold_store_avx2(_mm256_sub_epi16(d1, d0), _mm256_sub_epi16(d3, d2), out + i, amp2 + i);
  }
  return i;
}

#define VV_TARGET_AVX512 __attribute__((target("avx512f,avx512bw")))

// Thirty-two samples of one plane, as load_be16.
VV_TARGET_AVX512 inline __m512i load_be32(const uint8_t *p) {
  const __m512i swap = _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001);
  return _mm512_srai_epi16(_mm512_shuffle_epi8(_mm512_loadu_si512(p), swap), 4);
}

VV_TARGET_AVX512 uint32_t index_amp_avx512(const uint8_t *src, size_t plane, uint32_t n,
                                           uint16_t *out, uint32_t *amp2) {
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const uint8_t *s = src + 2 * size_t(i);
    const __m512i d0 = load_be32(s), d1 = load_be32(s + plane);
    const __m512i d2 = load_be32(s + 2 * plane), d3 = load_be32(s + 3 * plane);
    epc_fold_store_avx512(_mm512_sub_epi16(d1, d0), _mm512_sub_epi16(d3, d2), out + i, amp2 + i);
  }
  return i;
}

}  // namespace

void imx_phase_map_index(const uint16_t *by_full, uint16_t *by_index) {
  for (uint32_t idx = 0; idx < kEpcPhaseMapLen; ++idx) {
    by_index[idx] = by_full[(idx & 0x7000u) + g_atan2_LUT[idx & 0xFFFu] + 16384];
  }
}

void imx_4dcs_map(const uint8_t *src, uint32_t n, const uint16_t *by_full, const uint16_t *by_index,
                  uint16_t *out, uint32_t *amp2, EpcSimd simd) {
  const size_t plane = size_t(n) * 2;
  uint32_t done = 0;
  if (simd != EpcSimd::kScalar && by_index != nullptr) {
    // A slice at a time, so the indices are still in the first-level cache for the lookups.
    constexpr uint32_t kSlice = 4096;
    while (n - done >= 16) {
      const uint32_t len = std::min(n - done, kSlice);
      // The planes stay n samples apart: offset the base, not the plane size.
      const uint8_t *s = src + 2 * size_t(done);
      uint32_t m = 0;
      if (simd == EpcSimd::kAvx512) m = index_amp_avx512(s, plane, len, out + done, amp2 + done);
      m += index_amp_avx2(s + 2 * size_t(m), plane, len - m, out + done + m, amp2 + done + m);
      epc_lookup_in_place(by_index, out + done, m);
      done += m;
      if (m < len) break;
    }
  }
  for (uint32_t k = done; k < n; ++k) {
    const int32_t i = imx_sample(src + plane, k) - imx_sample(src, k);
    const int32_t q = imx_sample(src + 3 * plane, k) - imx_sample(src + 2 * plane, k);
    out[k] = by_full[imx_phase_full(i, q)];
    amp2[k] = imx_amp2(i, q);
  }
}

}  // namespace veriviri
