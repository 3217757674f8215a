// Calibrated EPC distance: phase to millimetres through the per-pixel DRNU table, the global
// wiggling correction, the system calibration and the wrap into the range. The four-sample
// layout has an AVX2 path (runtime dispatch) that gives exactly the plain per-pixel results.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "core/log_internal.h"
#include "drv/calib_block.h"
#include "drv/epc/epc_calib.h"
#include "drv/epc/epc_pixel.h"
#include "drv/epc/epc_priv.h"

namespace veriviri {
namespace {

// Per-frame constants of the calibrated routine.
struct CalibConsts {
  float tp = 0;     // temperature drift, phase units
  float off = 0;    // distance offset, mm
  float amp = 0, omega = 0, pha = 0, ofs = 0;
  EpcSysCalib sys;
  uint32_t range = 0;
  const float *scale = nullptr;   // per-pixel scales
  const float *offset = nullptr;  // per-pixel offsets
  // Fast paths: z of every integer x in [zmin, zmin + zlen), or none.
  const uint16_t *ztab = nullptr;
  int32_t zmin = 0;
  uint32_t zlen = 0;
};

// The distance of an integer x: wiggling, system calibration and the wrap.
inline uint16_t calib_z(const CalibConsts &c, int32_t x) {
  const int32_t wx =
      epc_trunc_i32(epc_wiggle(static_cast<float>(x), c.amp, c.omega, c.pha, c.ofs));
  return static_cast<uint16_t>(epc_wrap_i(epc_sys_apply_i(wx, c.sys), c.range));
}

// x of one pixel: d0 from the drift-corrected phase, then the pixel's line.
inline int32_t calib_x(const CalibConsts &c, uint32_t phase, size_t idx) {
  const int32_t tp = epc_trunc_i32(static_cast<float>(phase) - c.tp);
  const int64_t d0 = int64_t(tp) * c.range / kEpcPhaseTurn;
  return epc_trunc_i32(static_cast<float>(d0) * c.scale[idx] + c.offset[idx] + c.off);
}

// The plain per-pixel rule.
inline uint16_t calib_pixel(const CalibConsts &c, uint32_t phase, size_t idx) {
  return calib_z(c, calib_x(c, phase, idx));
}

// The same through the x table where x falls inside it.
inline uint16_t calib_pixel_tab(const CalibConsts &c, uint32_t phase, size_t idx) {
  const int32_t x = calib_x(c, phase, idx);
  const int64_t k = int64_t(x) - c.zmin;
  return k >= 0 && k < int64_t(c.zlen) ? c.ztab[k] : calib_z(c, x);
}

// Largest x table kept (entries); larger domains go without.
constexpr uint32_t kMaxZTab = 1u << 18;

// Makes sure the record's x table matches the frame's settings. Its domain covers every x of
// phases up to a full turn of drift either way (values outside it are computed as they come).
void ensure_ztab(epc_calib_t *cal, CalibConsts *c, uint32_t n) {
  uint32_t key[8];
  std::memcpy(&key[0], &c->amp, 4);
  std::memcpy(&key[1], &c->omega, 4);
  std::memcpy(&key[2], &c->pha, 4);
  std::memcpy(&key[3], &c->ofs, 4);
  std::memcpy(&key[4], &c->sys.k, 4);
  std::memcpy(&key[5], &c->sys.b, 4);
  std::memcpy(&key[6], &c->range, 4);
  std::memcpy(&key[7], &c->off, 4);
  if (cal->ztab == nullptr || std::memcmp(key, cal->ztab_key, sizeof(key)) != 0) {
    delete[] cal->ztab;
    cal->ztab = nullptr;
    cal->ztab_len = 0;
    std::memcpy(cal->ztab_key, key, sizeof(key));
    const double r = c->range;
    const CalibXSpan span = calib_x_span(c->scale, c->offset, n, -r, 2 * r, c->off);
    const double lo = span.lo, hi = span.hi;
    // A table longer than four frames' pixels would cost more to build than it saves.
    if (hi - lo + 4 < std::min<double>(kMaxZTab, 4.0 * n) && lo > -1e9 && hi < 1e9) {
      const int32_t zmin = int32_t(std::floor(lo)) - 2;
      const uint32_t len = uint32_t(std::ceil(hi) - zmin) + 3;
      auto *tab = new (std::nothrow) uint16_t[len + 2];  // +2: 32-bit gathers read one beyond
      if (tab != nullptr) {
        for (uint32_t k = 0; k < len; ++k) tab[k] = calib_z(*c, zmin + int32_t(k));
        tab[len] = tab[len + 1] = 0;
        cal->ztab = tab;
        cal->ztab_min = zmin;
        cal->ztab_len = len;
      }
    }
  }
  c->ztab = cal->ztab;
  c->zmin = cal->ztab_min;
  c->zlen = cal->ztab_len;
}

inline bool in_range(int32_t v) { return v >= 2 && v <= 4093; }

template <bool kFast>
inline uint16_t pixel(const CalibConsts &c, uint32_t phase, size_t idx) {
  return kFast ? calib_pixel_tab(c, phase, idx) : calib_pixel(c, phase, idx);
}

template <bool kFast>
void phase_to_calib_scalar(uint16_t *io, uint32_t begin, uint32_t n, const CalibConsts &c) {
  for (uint32_t i = begin; i < n; ++i) io[i] = pixel<kFast>(c, io[i], i);
}

// The AVX2 path keeps every intermediate exact: 32-bit lanes where the values provably fit,
// doubles (exact below 2^53) where a product needs more.
bool avx2_fits(const CalibConsts &c) {
  return c.range <= (1u << 20) && std::fabs(c.tp) <= 16777216.0f && c.sys.k >= -(1 << 20) &&
         c.sys.k <= (1 << 20);
}

// d0 = (tp * range) / 32768 in 32-bit lanes when every tp of the frame keeps the product below
// 2^31 (phases are below 32768).
bool d0_fits_i32(const CalibConsts &c) {
  const double max_tp = 32769.0 + std::ceil(std::fabs(double(c.tp)));
  return max_tp * double(c.range) < 2147483648.0;
}

// With the system calibration gain 1 (k = 32768) the product and division cancel exactly and
// z = wx + b stays in 32 bits when x cannot come near the int32 limits: |d0| <= 65536 (above),
// |scale| <= 16 and |offset| <= 1e7 (mount bounds), a moderate distance offset and b.
bool unit_sys_fits_i32(const CalibConsts &c) {
  return c.sys.k == kEpcPhaseTurn && std::fabs(c.off) < 268435456.0f && c.sys.b > -(1 << 30) &&
         c.sys.b < (1 << 30);
}

__attribute__((target("avx2"))) inline __m256i cat(__m128i lo, __m128i hi) {
  return _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Four lanes of the sine index: trunc(|a| / 2pi * 8192 + 0.5) mod 8192, as the plain rule
// computes it (a double division). The quick form multiplies by 8192 / 2pi instead; both lie
// within a few ulps of the true value, so they can only truncate differently right next to an
// integer, and lanes that close to one (or too large for 32 bits) take the division.
__attribute__((target("avx2"))) inline __m128i sin_index4(__m128 a) {
  const __m256d abs_a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_cvtps_pd(a));
  const __m256d t = _mm256_add_pd(_mm256_mul_pd(abs_a, _mm256_set1_pd(8192.0 / (2.0 * M_PI))),
                                  _mm256_set1_pd(0.5));
  const __m256d ti = _mm256_round_pd(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d frac = _mm256_sub_pd(t, ti);
  const __m256d eps = _mm256_mul_pd(_mm256_add_pd(t, _mm256_set1_pd(1.0)),
                                    _mm256_set1_pd(1.0 / 1073741824.0));
  const __m256d odd =
      _mm256_or_pd(_mm256_or_pd(_mm256_cmp_pd(frac, eps, _CMP_LT_OQ),
                                _mm256_cmp_pd(frac, _mm256_sub_pd(_mm256_set1_pd(1.0), eps),
                                              _CMP_GT_OQ)),
                   _mm256_cmp_pd(t, _mm256_set1_pd(1073741824.0), _CMP_GE_OQ));
  if (_mm256_movemask_pd(odd) == 0) {
    return _mm_and_si128(_mm256_cvttpd_epi32(ti), _mm_set1_epi32(8191));
  }
  const __m256d te = _mm256_add_pd(
      _mm256_mul_pd(_mm256_div_pd(abs_a, _mm256_set1_pd(2.0 * M_PI)), _mm256_set1_pd(8192.0)),
      _mm256_set1_pd(0.5));
  const __m256d tei = _mm256_round_pd(te, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d q = _mm256_round_pd(_mm256_mul_pd(tei, _mm256_set1_pd(1.0 / 8192.0)),
                                    _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  return _mm256_cvttpd_epi32(_mm256_sub_pd(tei, _mm256_mul_pd(q, _mm256_set1_pd(8192.0))));
}

// Four lanes of (wx * k) / 32768 + b, wrapped into the range, as its low 16 bits (doubles).
__attribute__((target("avx2"))) inline __m128i sys_wrap4(__m128i wx, __m256d k, __m256d b,
                                                          __m256d range) {
  const __m256d prod = _mm256_mul_pd(_mm256_cvtepi32_pd(wx), k);
  __m256d z = _mm256_add_pd(_mm256_round_pd(_mm256_mul_pd(prod, _mm256_set1_pd(1.0 / 32768.0)),
                                            _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC),
                            b);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d below = _mm256_cmp_pd(z, zero, _CMP_LT_OQ);
  const __m256d above = _mm256_cmp_pd(z, range, _CMP_GT_OQ);
  z = _mm256_blendv_pd(z, _mm256_sub_pd(z, range), above);
  z = _mm256_blendv_pd(z, _mm256_add_pd(z, range), below);
  const __m256d fl = _mm256_round_pd(_mm256_mul_pd(z, _mm256_set1_pd(1.0 / 65536.0)),
                                     _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  return _mm256_cvttpd_epi32(_mm256_sub_pd(z, _mm256_mul_pd(fl, _mm256_set1_pd(65536.0))));
}

template <bool kD0I32, bool kUnitSys, bool kTab>
__attribute__((target("avx2"))) uint32_t phase_to_calib_avx2(uint16_t *io, uint32_t n,
                                                             const CalibConsts &c) {
  const __m256 tp = _mm256_set1_ps(c.tp);
  const __m256 off = _mm256_set1_ps(c.off);
  const __m256 amp = _mm256_set1_ps(c.amp);
  const __m256 omega = _mm256_set1_ps(c.omega);
  const __m256 pha = _mm256_set1_ps(c.pha);
  const __m256 ofs = _mm256_set1_ps(c.ofs);
  const __m256i range_i = _mm256_set1_epi32(int32_t(c.range));
  const __m256i b_i = _mm256_set1_epi32(c.sys.b);
  const __m256d rr = _mm256_set1_pd(static_cast<double>(c.range) / 32768.0);
  const __m256d kd = _mm256_set1_pd(c.sys.k);
  const __m256d bd = _mm256_set1_pd(c.sys.b);
  const __m256d range = _mm256_set1_pd(c.range);
  const __m256 fzero = _mm256_setzero_ps();
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i izero = _mm256_setzero_si256();
  const __m256i zmin = _mm256_set1_epi32(c.zmin);
  const __m256i zlen = _mm256_set1_epi32(int32_t(c.zlen));
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i ph =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(io + i)));
    const __m256i tpi = _mm256_cvttps_epi32(_mm256_sub_ps(_mm256_cvtepi32_ps(ph), tp));
    __m256i d0i;
    if (kD0I32) {
      const __m256i p = _mm256_mullo_epi32(tpi, range_i);
      d0i = _mm256_srai_epi32(
          _mm256_add_epi32(p, _mm256_and_si256(_mm256_srai_epi32(p, 31), _mm256_set1_epi32(32767))),
          15);
    } else {
      const __m128i lo = _mm256_cvttpd_epi32(
          _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(tpi)), rr));
      const __m128i hi = _mm256_cvttpd_epi32(
          _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(tpi, 1)), rr));
      d0i = cat(lo, hi);
    }
    const __m256 xf = _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(d0i), _mm256_loadu_ps(c.scale + i)),
                      _mm256_loadu_ps(c.offset + i)),
        off);
    const __m256i xi = _mm256_cvttps_epi32(xf);
    if (kTab) {
      const __m256i k = _mm256_sub_epi32(xi, zmin);
      const __m256i inside =
          _mm256_and_si256(_mm256_cmpgt_epi32(k, _mm256_set1_epi32(-1)), _mm256_cmpgt_epi32(zlen, k));
      if (_mm256_movemask_epi8(inside) == -1) {
        const __m256i z = _mm256_and_si256(
            _mm256_i32gather_epi32(reinterpret_cast<const int *>(c.ztab), k, 2),
            _mm256_set1_epi32(0xFFFF));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(io + i),
                         _mm_packus_epi32(_mm256_castsi256_si128(z),
                                          _mm256_extracti128_si256(z, 1)));
      } else {
        alignas(32) int32_t xs[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(xs), xi);
        for (int l = 0; l < 8; ++l) {
          const int64_t kk = int64_t(xs[l]) - c.zmin;
          io[i + l] = kk >= 0 && kk < int64_t(c.zlen) ? c.ztab[kk] : calib_z(c, xs[l]);
        }
      }
      continue;
    }
    const __m256 xw = _mm256_cvtepi32_ps(xi);
    const __m256 a = _mm256_add_ps(_mm256_mul_ps(xw, omega), pha);
    const __m256i idx =
        cat(sin_index4(_mm256_castps256_ps128(a)), sin_index4(_mm256_extractf128_ps(a, 1)));
    __m256 s = _mm256_i32gather_ps(g_sin_LUT, idx, 4);
    s = _mm256_xor_ps(s, _mm256_and_ps(_mm256_cmp_ps(a, fzero, _CMP_LE_OQ), sign));
    const __m256 y = _mm256_add_ps(_mm256_add_ps(xw, _mm256_mul_ps(amp, s)), ofs);
    const __m256i wx = _mm256_cvttps_epi32(y);
    __m128i lo, hi;
    if (kD0I32 && kUnitSys) {
      __m256i z = _mm256_add_epi32(wx, b_i);
      const __m256i below = _mm256_cmpgt_epi32(izero, z);
      const __m256i above = _mm256_cmpgt_epi32(z, range_i);
      z = _mm256_sub_epi32(z, _mm256_and_si256(above, range_i));
      z = _mm256_add_epi32(z, _mm256_and_si256(below, range_i));
      z = _mm256_and_si256(z, _mm256_set1_epi32(0xFFFF));
      lo = _mm256_castsi256_si128(z);
      hi = _mm256_extracti128_si256(z, 1);
    } else {
      lo = sys_wrap4(_mm256_castsi256_si128(wx), kd, bd, range);
      hi = sys_wrap4(_mm256_extracti128_si256(wx, 1), kd, bd, range);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(io + i), _mm_packus_epi32(lo, hi));
  }
  return i;
}

uint32_t phase_to_calib_fast(uint16_t *io, uint32_t n, const CalibConsts &c) {
  if (!avx2_fits(c)) return 0;
  const bool d0 = d0_fits_i32(c);
  if (c.ztab != nullptr) {
    return d0 ? phase_to_calib_avx2<true, false, true>(io, n, c)
              : phase_to_calib_avx2<false, false, true>(io, n, c);
  }
  if (d0 && unit_sys_fits_i32(c)) return phase_to_calib_avx2<true, true, false>(io, n, c);
  if (d0) return phase_to_calib_avx2<true, false, false>(io, n, c);
  return phase_to_calib_avx2<false, false, false>(io, n, c);
}

// Four-sample layout (code 4, binned 0x204): phases go to `dist` first, then become distances.
template <bool kFast>
void calib_4dcs(const CalibConsts &c, const uint16_t *src, uint32_t n, bool shift4,
                uint16_t *dist, uint32_t *amp2) {
  const EpcSimd simd = kFast ? epc_simd_best() : EpcSimd::kScalar;
  epc_4dcs_phase_amp(src, n, n, shift4, nullptr, dist, amp2, simd);
  uint32_t done = 0;
  if (simd >= EpcSimd::kAvx2) done = phase_to_calib_fast(dist, n, c);
  phase_to_calib_scalar<kFast>(dist, done, n, c);
}

// Two-sample layout (code 2, sport mode): the phase of planes 1 and 2 whatever the frequency,
// the amplitude from all four planes (samples taken as their 12 bits).
template <bool kFast>
void calib_2dcs(const CalibConsts &c, const uint16_t *src, uint32_t n, uint16_t *dist,
                uint32_t *amp2) {
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t d0 = src[i] & 0xFFF, d1 = src[n + i] & 0xFFF,
                  d2 = src[2 * size_t(n) + i] & 0xFFF, d3 = src[3 * size_t(n) + i] & 0xFFF;
    const uint32_t phase = epc_phase(2048 - d1, 2048 - d2, 24576);
    const bool valid = in_range(d0) && in_range(d1) && in_range(d2) && in_range(d3);
    amp2[i] = valid ? static_cast<uint32_t>(epc_amp2(d2 - d0, d3 - d1)) : 0u;
    dist[i] = pixel<kFast>(c, phase, i);
  }
}

// Row pairs (0x101 one plane, 0x102 two planes): output rows r, r + 1 from the current and the
// next row pair; the last two rows repeat the two before.
template <bool kFast>
void calib_rowpair(const CalibConsts &c, bool two_planes, const uint16_t *src, uint32_t w,
                   uint32_t h, uint16_t *dist, uint32_t *amp2) {
  const size_t n = size_t(w) * h;
  epc_for_row_pairs(w, h, [&](size_t cur, size_t nxt, bool even) {
    int32_t i = 0, q = 0;
    if (two_planes) {
      const int32_t a0 = src[cur] & 0xFFF, a1 = src[n + cur] & 0xFFF;
      const int32_t b0 = src[nxt] & 0xFFF, b1 = src[n + nxt] & 0xFFF;
      if (in_range(a0) && in_range(a1) && in_range(b0) && in_range(b1)) {
        const int32_t cv = a1 - a0, nv = b1 - b0;
        i = even ? cv : nv;
        q = even ? nv : cv;
      }
    } else {
      const int32_t a = src[cur], b = src[nxt];
      if (in_range(a) && in_range(b)) {
        i = 2048 - (even ? a : b);
        q = 2048 - (even ? b : a);
      }
    }
    amp2[cur] = static_cast<uint32_t>(epc_amp2(i, q));
    dist[cur] = pixel<kFast>(c, epc_phase(i, q, 16384), cur);
  });
  epc_repeat_last_row_pair(dist, w, h);
  epc_repeat_last_row_pair(amp2, w, h);
}

}  // namespace

bool epc_calc_dist_calib_path(epc_priv_t *priv, uint32_t code, const uint16_t *src,
                              uint32_t src_samples, uint32_t width, uint32_t height,
                              uint16_t *dist, uint32_t *amp2, int path) {
  if (priv == nullptr || src == nullptr || dist == nullptr || amp2 == nullptr) return false;
  std::lock_guard<std::mutex> lock(priv->calib_lock);
  epc_calib_t *cal = priv->calib;
  if (!epc_calib_mounted(priv) || cal->lut_width != width || cal->lut_height != height) {
    return false;
  }
  const uint64_t n = uint64_t(width) * height;
  // The binned sensor's two-sample code holds one plane of row pairs, as 0x101 does.
  const uint32_t base = code == 0x202 ? 0x101 : code & ~0x200u;
  uint64_t planes = 0;
  switch (base) {
    case 4:
    case 2:
      planes = 4;
      break;
    case 0x102:
      planes = 2;
      break;
    case 0x101:
      planes = 1;
      break;
    default:
      return false;
  }
  if (n == 0 || planes * n > src_samples) return false;
  if (base == 0x102 && (width % 4 != 0 || height < 4 || height % 2 != 0)) {
    if (width % 4 != 0) {
      VV_LOG_ERR("[%s] width %d not support\n", "_calc_dist_calib_drnu_lut_4dcs_mbr", int(width));
    } else {
      VV_LOG_ERR("[%s] image size %dx%d not support\n", "_calc_dist_calib_drnu_lut_4dcs_mbr",
                 int(width), int(height));
    }
    return false;
  }
  if (base == 0x101 && (width % 4 != 0 || height < 4 || height % 2 != 0)) {
    VV_LOG_ERR("[%s] image size %dx%d not support\n", "_calc_dist_calib_drnu_lut_2dcs_mbr",
               int(width), int(height));
    return false;
  }

  CalibConsts c;
  c.tp = epc_temp_drift(priv->temps.temp_cb - cal->cal_cb, priv->temps.temp_ib - cal->cal_ib,
                        priv->cb_coef_ph, priv->ib_coef_ph);
  c.off = priv->offset_en ? static_cast<float>(priv->offset_mm) : 0.0f;
  c.amp = cal->amp;
  c.omega = cal->omega;
  c.pha = cal->pha;
  c.ofs = cal->ofs;
  c.sys = epc_sys_calib(priv);
  c.range = priv->range_mm;
  c.scale = cal->lut;
  c.offset = cal->lut + n;

  const uint32_t count = static_cast<uint32_t>(n);
  const bool shift4 = (code & 0x200u) != 0;
  if (path != 0) {
    ensure_ztab(cal, &c, count);
    if (base == 4) {
      calib_4dcs<true>(c, src, count, shift4, dist, amp2);
    } else if (base == 2) {
      calib_2dcs<true>(c, src, count, dist, amp2);
    } else {
      calib_rowpair<true>(c, base == 0x102, src, width, height, dist, amp2);
    }
  } else {
    if (base == 4) {
      calib_4dcs<false>(c, src, count, shift4, dist, amp2);
    } else if (base == 2) {
      calib_2dcs<false>(c, src, count, dist, amp2);
    } else {
      calib_rowpair<false>(c, base == 0x102, src, width, height, dist, amp2);
    }
  }
  return true;
}

bool epc_calc_dist_calib(epc_priv_t *priv, uint32_t code, const uint16_t *src,
                         uint32_t src_samples, uint32_t width, uint32_t height, uint16_t *dist,
                         uint32_t *amp2) {
  return epc_calc_dist_calib_path(priv, code, src, src_samples, width, height, dist, amp2, 1);
}

}  // namespace veriviri
