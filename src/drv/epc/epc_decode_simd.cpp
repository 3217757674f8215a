// The EPC decode's vector paths beside their plain per-pixel rules, which other CPUs and the
// tails run. Four-sample fast path: phase, amp^2 and the uncalibrated distance, thirty-two pixels
// at a time with AVX-512, sixteen with AVX2; gray from amp^2, the min-amplitude mask and the range
// stage with AVX2. All give identical results (tests compare them on random frames, on every
// (I, Q) pair of the layout and on values around every bound).
//
// The phase is base + g_atan2_LUT[k] + 16384 with base a multiple of 4096 (the octant) and
// k = (y * 4096) / x, so base + k (15 bits) indexes one table that holds the phase, or the
// distance of that phase, for every pair: one load per pixel.
//
// The table index (y * 4096) / x is an integer division; the vector paths divide in float, which
// gives the same quotient for the operands of this layout (see epc_atan_index8).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "drv/epc/epc_pixel.h"
#include "drv/epc/epc_priv.h"
#include "drv/epc/epc_simd_fold.h"

// GCC 12's AVX-512 intrinsics start from deliberately undefined vectors, which its
// uninitialised-use analysis reports at every inlined call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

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

void phase_amp_scalar(const uint16_t *src, uint32_t plane, uint32_t begin, uint32_t n, bool shift4,
                      const uint16_t *by_phase, uint16_t *out, uint32_t *amp2) {
  for (uint32_t i = begin; i < n; ++i) {
    const int32_t d0 = sample4(src[i], shift4);
    const int32_t d1 = sample4(src[plane + i], shift4);
    const int32_t d2 = sample4(src[2 * size_t(plane) + i], shift4);
    const int32_t d3 = sample4(src[3 * size_t(plane) + i], shift4);
    const bool valid = d0 >= 2 && d0 <= 4093 && d1 >= 2 && d1 <= 4093 && d2 >= 2 && d2 <= 4093 &&
                       d3 >= 2 && d3 <= 4093;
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

// Writes table indices to `out` (epc_lookup_in_place finishes them).
__attribute__((target("avx2"))) uint32_t phase_index_amp_avx2(const uint16_t *src, uint32_t plane,
                                                              uint32_t n, bool shift4,
                                                              uint16_t *out, uint32_t *amp2) {
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i d0 = load16(src + i, shift4);
    const __m256i d1 = load16(src + plane + i, shift4);
    const __m256i d2 = load16(src + 2 * size_t(plane) + i, shift4);
    const __m256i d3 = load16(src + 3 * size_t(plane) + i, shift4);
    // Valid when every sample is within 2 ... 4093: the smallest and the largest are.
    const __m256i lo = _mm256_min_epu16(_mm256_min_epu16(d0, d1), _mm256_min_epu16(d2, d3));
    const __m256i hi = _mm256_max_epu16(_mm256_max_epu16(d0, d1), _mm256_max_epu16(d2, d3));
    const __m256i valid = _mm256_and_si256(_mm256_cmpgt_epi16(lo, _mm256_set1_epi16(1)),
                                           _mm256_cmpgt_epi16(_mm256_set1_epi16(4094), hi));
    const __m256i ci = _mm256_and_si256(_mm256_sub_epi16(d2, d0), valid);
    const __m256i cq = _mm256_and_si256(_mm256_sub_epi16(d3, d1), valid);

    epc_fold_store_avx2(ci, cq, out + i, amp2 + i);
  }
  return i;
}

}  // namespace

// Table indices to table values, one scalar load each, in a pass of its own: vector gathers are
// slow on many CPUs, and inside the vector loop the loads stall its work; alone they run at the
// rate of the load ports. Kept out of the vector-targeted code so that it stays scalar.
__attribute__((noinline)) void epc_lookup_in_place(const uint16_t *table, uint16_t *v, uint32_t n) {
  uint32_t i = 0;
  // Four at a time through one 64-bit load and store: fewer memory operations per lookup.
  for (; i + 4 <= n; i += 4) {
    uint64_t w;
    std::memcpy(&w, v + i, 8);
    const uint64_t r = uint64_t(table[w & 0xFFFF]) | uint64_t(table[(w >> 16) & 0xFFFF]) << 16 |
                       uint64_t(table[(w >> 32) & 0xFFFF]) << 32 | uint64_t(table[w >> 48]) << 48;
    std::memcpy(v + i, &r, 8);
  }
  for (; i < n; ++i) v[i] = table[v[i]];
}

namespace {

#define VV_TARGET_AVX512 __attribute__((target("avx512f,avx512bw")))

// The same for thirty-two pixels with AVX-512: compares give masks, the folds are masked moves.
// Writes table indices to `out` (epc_lookup_in_place finishes them).
VV_TARGET_AVX512 uint32_t phase_index_amp_avx512(const uint16_t *src, uint32_t plane, uint32_t n,
                                                 bool shift4, uint16_t *out, uint32_t *amp2) {
  const __m512i mask12 = _mm512_set1_epi16(0xFFF);
  auto load32 = [&](const uint16_t *p) VV_TARGET_AVX512 {
    const __m512i v = _mm512_loadu_si512(p);
    return shift4 ? _mm512_srli_epi16(v, 4) : _mm512_and_si512(v, mask12);
  };
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512i d0 = load32(src + i);
    const __m512i d1 = load32(src + plane + i);
    const __m512i d2 = load32(src + 2 * size_t(plane) + i);
    const __m512i d3 = load32(src + 3 * size_t(plane) + i);
    const __m512i lo = _mm512_min_epu16(_mm512_min_epu16(d0, d1), _mm512_min_epu16(d2, d3));
    const __m512i hi = _mm512_max_epu16(_mm512_max_epu16(d0, d1), _mm512_max_epu16(d2, d3));
    const __mmask32 valid = _mm512_cmpgt_epu16_mask(lo, _mm512_set1_epi16(1)) &
                            _mm512_cmplt_epu16_mask(hi, _mm512_set1_epi16(4094));
    const __m512i ci = _mm512_maskz_sub_epi16(valid, d2, d0);
    const __m512i cq = _mm512_maskz_sub_epi16(valid, d3, d1);

    epc_fold_store_avx512(ci, cq, out + i, amp2 + i);
  }
  return i;
}

// Sixteen 32-bit lanes (values below 65536) packed to uint16 in order.
__attribute__((target("avx2"))) inline __m256i pack16(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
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

// Eight pixels at a time with 32-bit bounds: a + h^2 < lo is a < lo - h^2, a > hi + h^2 stays.
__attribute__((target("avx2"))) uint32_t minamp_avx2(uint16_t *dist, const uint32_t *amp2,
                                                     uint8_t *mask, uint32_t n, int32_t lo,
                                                     int32_t hi, int32_t out_lo, int32_t out_hi) {
  const __m256i vlo = _mm256_set1_epi32(lo);
  const __m256i vhi = _mm256_set1_epi32(hi);
  const __m256i volo = _mm256_set1_epi32(out_lo);
  const __m256i vohi = _mm256_set1_epi32(out_hi);
  const __m256i one = _mm256_set1_epi32(1);
  const __m128i rejected = _mm_set1_epi16(static_cast<int16_t>(kEpcDistRejected));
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
    const __m256i state = _mm256_blendv_epi8(one, kept, outside_band);
    const __m128i s16 =
        _mm_packus_epi32(_mm256_castsi256_si128(state), _mm256_extracti128_si256(state, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(mask + i), _mm_packus_epi16(s16, s16));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dist + i));
    const __m128i off = _mm_cmpeq_epi16(s16, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dist + i), _mm_blendv_epi8(d, rejected, off));
  }
  return i;
}

// a <= c in unsigned 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i le_u16(__m256i a, __m256i c) {
  return _mm256_cmpeq_epi16(_mm256_min_epu16(a, c), a);
}

// Sixteen distances at a time: a distance is kept above 100 and up to the range's upper bound,
// taken within 0 ... 65535 (a negative bound keeps nothing, as 0 is at most 100 anyway); codes
// above 60000 always stay.
__attribute__((target("avx2"))) uint32_t range_stage_avx2(uint16_t *d, uint32_t n, int32_t hi) {
  const int32_t bound = hi < 0 ? 0 : hi > 65535 ? 65535 : hi;
  const __m256i chi = _mm256_set1_epi16(static_cast<int16_t>(bound));
  const __m256i c60000 = _mm256_set1_epi16(static_cast<int16_t>(60000));
  const __m256i c100 = _mm256_set1_epi16(100);
  const __m256i rejected = _mm256_set1_epi16(static_cast<int16_t>(kEpcDistRejected));
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + i));
    const __m256i in_range = _mm256_andnot_si256(le_u16(v, c100), le_u16(v, chi));
    const __m256i out = _mm256_andnot_si256(in_range, le_u16(v, c60000));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i), _mm256_blendv_epi8(v, rejected, out));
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
  if (simd >= EpcSimd::kAvx2) i = gray_avx2(amp2, gray, n);
  for (; i < n; ++i) gray[i] = epc_gray_of_amp2(amp2[i]);
}

EpcSimd epc_simd_best() {
  static const EpcSimd best = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
      return EpcSimd::kAvx512;
    }
    return __builtin_cpu_supports("avx2") ? EpcSimd::kAvx2 : EpcSimd::kScalar;
  }();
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
  if (simd != EpcSimd::kScalar) {
    const uint16_t *by_index = map != nullptr ? map->by_index : phase_by_index();
    // A slice at a time, so the indices are still in the first-level cache for the lookups.
    constexpr uint32_t kSlice = 4096;
    while (n - done >= 16) {
      const uint32_t len = std::min(n - done, kSlice);
      uint32_t m = 0;
      if (simd == EpcSimd::kAvx512) {
        m = phase_index_amp_avx512(src + done, plane, len, shift4, out + done, amp2 + done);
      }
      m += phase_index_amp_avx2(src + done + m, plane, len - m, shift4, out + done + m,
                                amp2 + done + m);
      epc_lookup_in_place(by_index, out + done, m);
      done += m;
      if (m < len) break;
    }
  }
  phase_amp_scalar(src, plane, done, n, shift4, map != nullptr ? map->by_phase : nullptr, out,
                   amp2);
}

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
    if (mask[i] == 0) dist[i] = kEpcDistRejected;
  }
}

void epc_range_stage(uint16_t *d, uint32_t n, uint32_t range_mm, EpcSimd simd) {
  const int32_t hi = int32_t(std::min<uint32_t>(range_mm, 1u << 30)) - 100;
  uint32_t i = simd >= EpcSimd::kAvx2 ? range_stage_avx2(d, n, hi) : 0;
  for (; i < n; ++i) {
    const int32_t v = d[i];
    if (v <= 60000 && (v > hi || v <= 100)) d[i] = kEpcDistRejected;
  }
}

}  // namespace veriviri
