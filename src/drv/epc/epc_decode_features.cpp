// Decode-time features of the EPC driver: automatic integration time, the frame check (both
// shared with the IMX family, epc_features.h) and the min-amplitude mask with hysteresis.
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/log_internal.h"
#include "drv/epc/epc_features.h"
#include "drv/epc/epc_priv.h"

namespace veriviri {

void epc_feature_auto_intg(epc_priv_t *p, const uint8_t *src, uint32_t src_bytes,
                           const tovix_frame_info_t *info) {
  features::feature_auto_intg(p, src, src_bytes, info);
}

bool epc_feature_frame_check(epc_priv_t *p, const uint16_t *src, uint32_t samples, uint32_t w,
                             uint32_t h) {
  return features::feature_frame_check(p, src, samples, w, h);
}

namespace {

// Eight pixels at a time with 32-bit bounds: a + h^2 < lo is a < lo - h^2, a > hi + h^2 stays.
__attribute__((target("avx2"))) uint32_t minamp_avx2(uint16_t *dist, const uint32_t *amp2,
                                                     uint8_t *mask, uint32_t n, int32_t lo,
                                                     int32_t hi, int32_t out_lo, int32_t out_hi) {
  const __m256i vlo = _mm256_set1_epi32(lo);
  const __m256i vhi = _mm256_set1_epi32(hi);
  const __m256i volo = _mm256_set1_epi32(out_lo);
  const __m256i vohi = _mm256_set1_epi32(out_hi);
  const __m256i one = _mm256_set1_epi32(1);
  const __m128i rejected = _mm_set1_epi16(static_cast<int16_t>(65300));
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(amp2 + i));
    const __m256i outside_band =
        _mm256_or_si256(_mm256_cmpgt_epi32(vlo, a), _mm256_cmpgt_epi32(a, vhi));
    const __m256i beyond =
        _mm256_or_si256(_mm256_cmpgt_epi32(volo, a), _mm256_cmpgt_epi32(a, vohi));
    const __m256i old =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(mask + i)));
    // In the band: 1; else beyond the hysteresis: 0; else the old state.
    const __m256i kept = _mm256_andnot_si256(beyond, old);
    const __m256i state = _mm256_or_si256(_mm256_andnot_si256(outside_band, one),
                                          _mm256_and_si256(outside_band, kept));
    const __m128i s16 =
        _mm_packus_epi32(_mm256_castsi256_si128(state), _mm256_extracti128_si256(state, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(mask + i), _mm_packus_epi16(s16, s16));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dist + i));
    const __m128i off = _mm_cmpeq_epi16(s16, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dist + i), _mm_blendv_epi8(d, rejected, off));
  }
  return i;
}

}  // namespace

void epc_minamp_apply(uint16_t *dist, const uint32_t *amp2, uint8_t *mask, uint32_t n,
                      uint16_t min_amp, uint16_t hysteresis, EpcSimd simd) {
  const int64_t m = min_amp;
  const int64_t lo = m * m;
  const int64_t hi = (2048 - m) * (2048 - m);
  const int64_t h2 = int64_t(hysteresis) * hysteresis;
  uint32_t i = 0;
  if (simd >= EpcSimd::kAvx2 && lo <= INT32_MAX && lo - h2 >= INT32_MIN && hi + h2 <= INT32_MAX) {
    i = minamp_avx2(dist, amp2, mask, n, int32_t(lo), int32_t(hi), int32_t(lo - h2),
                    int32_t(hi + h2));
  }
  for (; i < n; ++i) {
    const int64_t a = int32_t(amp2[i]);
    if (lo <= a && a <= hi) {
      mask[i] = 1;
    } else if (a + h2 < lo || a > hi + h2) {
      mask[i] = 0;
    }
    if (mask[i] == 0) dist[i] = 65300;
  }
}

void epc_feature_minamp(epc_priv_t *p, uint16_t *dist, const uint32_t *amp2, uint32_t n) {
  if (p->minamp_len < n || !p->minamp_mask) {
    p->minamp_mask.reset(new (std::nothrow) uint8_t[n]());
    if (!p->minamp_mask) {
      exit_out_of_memory("_feature_minamp_filter");
    }
    p->minamp_len = n;
  }
  epc_minamp_apply(dist, amp2, p->minamp_mask.get(), n, p->min_amp, p->hysteresis, epc_simd_best());
}

}  // namespace veriviri
