// Four-sample fast path of the IMX decoder: big-endian 12-bit samples to the value a table
// holds for each unreduced phase (angle + 16384), and amp^2, thirty-two pixels at a time with
// AVX-512, sixteen with AVX2 and by the plain per-pixel rules elsewhere. All give identical
// results (tests compare them).
#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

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

// Sixteen values of a plane of host-order int16 words (no alignment needed).
__attribute__((target("avx2"))) inline __m256i load_i16(const uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// All lanes of the four vectors within -4095 ... 4095 (the fold's operand range).
__attribute__((target("avx2"))) inline bool fold_range(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i m = _mm256_max_epu16(_mm256_max_epu16(_mm256_abs_epi16(a), _mm256_abs_epi16(b)),
                                     _mm256_max_epu16(_mm256_abs_epi16(c), _mm256_abs_epi16(d)));
  const __m256i lim = _mm256_set1_epi16(4095);
  return _mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_min_epu16(m, lim), m)) == -1;
}

// The table indices of both pairs (and amp^2 of the high pair) of sixteen pixels at a time from
// Q and I planes of the high and the low frequency; returns a bit per sixteen pixels whose
// values are beyond the fold's range (their indices are left 0 for the plain rule to replace).
__attribute__((target("avx2"))) uint32_t dual_index_avx2(const uint8_t *const planes[4], uint32_t n,
                                                         uint16_t *idx_hi, uint16_t *idx_lo,
                                                         uint32_t *amp2, uint32_t *amp_lo) {
  uint32_t beyond = 0;
  for (uint32_t i = 0, chunk = 0; i + 16 <= n; i += 16, ++chunk) {
    const size_t at = 2 * size_t(i);
    const __m256i qh = load_i16(planes[0] + at), ih = load_i16(planes[1] + at);
    const __m256i ql = load_i16(planes[2] + at), il = load_i16(planes[3] + at);
    if (!fold_range(qh, ih, ql, il)) {
      beyond |= 1u << chunk;
      std::memset(idx_hi + i, 0, 32);
      std::memset(idx_lo + i, 0, 32);
      continue;
    }
    epc_fold_store_avx2(ih, qh, idx_hi + i, amp2 + i);
    epc_fold_store_avx2(il, ql, idx_lo + i, amp_lo + i);
  }
  return beyond;
}

// Values [k0, k0 + len) of a packed plane (k0 a multiple of 4) as int16.
void unpack_slice(const uint8_t *plane, uint32_t k0, uint32_t len, uint32_t n, int16_t *out) {
  uint32_t k = 0;
  for (; k + 4 <= len && k0 + k + 4 <= n; k += 4) {
    // Six bytes as a 32-bit and a 16-bit load (little-endian host): one 8-byte read of a
    // six-byte copy would wait for both stores to land.
    const uint8_t *g = plane + size_t(k0 + k) / 4 * 6;
    uint32_t low;
    uint16_t high;
    std::memcpy(&low, g, 4);
    std::memcpy(&high, g + 4, 2);
    const uint64_t bits = low | uint64_t(high) << 32;
    out[k] = int16_t(int32_t(uint32_t(bits) << 20) >> 20);
    out[k + 1] = int16_t(int32_t(uint32_t(bits >> 12) << 20) >> 20);
    out[k + 2] = int16_t(int32_t(uint32_t(bits >> 24) << 20) >> 20);
    out[k + 3] = int16_t(int32_t(uint32_t(bits >> 36) << 20) >> 20);
  }
  for (; k < len; ++k) out[k] = int16_t(imx_unpack12(plane, k0 + k));
}

}  // namespace

void imx_dual_map_index(const ImxDualMap &m, int32_t *hi_by_index, ImxUnwrapStep *lo_by_index) {
  for (uint32_t idx = 0; idx < kEpcPhaseMapLen; ++idx) {
    const uint32_t ph = ((idx & 0x7000u) + g_atan2_LUT[idx & 0xFFFu] + 16384) & 0x7FFFu;
    hi_by_index[idx] = m.hi[ph];
    const int64_t dl = m.lo[ph];
    ImxUnwrapStep step;
    if (m.range != 0) {
      // dh + (range - 500) < dl: dh below dl - range + 500 (0 <= dh < range, so a bound beyond
      // the 32-bit range clamps without changing the outcome).
      const int64_t below = dl - int64_t(m.range) + 500;
      step.below = int32_t(std::min<int64_t>(std::max<int64_t>(below, INT32_MIN), INT32_MAX));
      step.add = int32_t(int64_t(m.range) * (dl / m.range));
    }
    lo_by_index[idx] = step;
  }
}

void imx_dual_map(uint32_t code, const uint8_t *src, uint32_t n, const ImxDualMap &m,
                  uint16_t *dist, uint32_t *amp2, EpcSimd simd) {
  const bool fast = simd != EpcSimd::kScalar && m.hi_by_index != nullptr && m.lo_by_index;
  const bool packed = code == kImxCodePackedA || code == kImxCodePackedB;
  const bool high_first = code == kImxCodeDualA || code == kImxCodePackedA;
  const size_t plane = packed ? size_t(n) * 3 / 2 : size_t(n) * 2;
  uint32_t done = 0;
  if (fast) {
    // Slices of 512 pixels: the indices, unpacked values and scratch stay in the first-level
    // cache between the passes.
    constexpr uint32_t kSlice = 512;
    static_assert(kSlice / 16 <= 32, "a bit per sixteen pixels of a slice");
    std::vector<int16_t> unpacked(packed ? 4 * kSlice : 0);
    std::vector<uint16_t> idx(2 * kSlice);
    std::vector<uint32_t> amp_lo(kSlice);
    const uint8_t *hi = high_first ? src : src + 2 * plane;
    const uint8_t *lo = high_first ? src + 2 * plane : src;
    const uint8_t *const bytes[4] = {hi, hi + plane, lo, lo + plane};  // Q, I high; Q, I low
    while (n - done >= 16) {
      const uint32_t len = std::min(n - done, kSlice) / 16 * 16;
      // Each plane of the slice as int16 words: in the frame, or unpacked.
      const uint8_t *planes[4];
      for (int j = 0; j < 4; ++j) {
        if (packed) {
          unpack_slice(bytes[j], done, len, n, unpacked.data() + j * kSlice);
          planes[j] = reinterpret_cast<const uint8_t *>(unpacked.data() + j * kSlice);
        } else {
          planes[j] = bytes[j] + 2 * size_t(done);
        }
      }
      uint16_t *ih = idx.data(), *il = ih + kSlice;
      const uint32_t beyond =
          dual_index_avx2(planes, len, ih, il, amp2 + done, amp_lo.data());
      for (uint32_t k = 0; k < len; ++k) {
        const int32_t dh = m.hi_by_index[ih[k]];
        const ImxUnwrapStep st = m.lo_by_index[il[k]];
        dist[done + k] = uint16_t(uint32_t(dh) + (dh < st.below ? uint32_t(st.add) : 0u));
      }
      for (uint32_t c = 0; beyond != 0 && c < len / 16; ++c) {
        if (((beyond >> c) & 1) == 0) continue;
        for (uint32_t k = done + 16 * c; k < done + 16 * c + 16; ++k) {
          ImxPairs v;
          v.q0 = imx_word(planes[0], k - done);
          v.i0 = imx_word(planes[1], k - done);
          v.q1 = imx_word(planes[2], k - done);
          v.i1 = imx_word(planes[3], k - done);
          dist[k] = imx_dual_dist(v, m);
          amp2[k] = imx_amp2(v.i0, v.q0);
        }
      }
      done += len;
    }
  }
  if (done == n) return;
  // The rest (all of it on the plain path) by the plain rule.
  imx_for_pixels(code, src, n, [&](uint32_t k, const ImxPairs &v) {
    if (k < done) return;
    dist[k] = imx_dual_dist(v, m);
    amp2[k] = imx_amp2(v.i0, v.q0);
  });
}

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
