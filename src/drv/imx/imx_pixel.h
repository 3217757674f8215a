// Per-pixel pieces of the IMX routines: the sample pairs of every layout, phases and amp^2.
#pragma once

#include <cstdint>

#include "drv/epc/epc_pixel.h"
#include "drv/epc/epc_priv.h"
#include "drv/imx/imx_priv.h"

namespace veriviri {

// The (I, Q) pairs of one pixel: pair 0 is the only pair, the first exposure (HDR) or the high
// frequency (dual); pair 1 the second exposure or the low frequency.
struct ImxPairs {
  int32_t i0 = 0, q0 = 0, i1 = 0, q1 = 0;
};

// The two pairs of the dual-frequency layouts: planes of `plane` bytes read by `get`; with
// `high_first` the high-frequency pair is in planes 0-1, else in planes 2-3. Within a pair the
// first plane is Q and the second I.
template <typename Get, typename F>
inline void imx_for_dual(const uint8_t *src, uint32_t n, size_t plane, bool high_first, Get get,
                         F f) {
  const uint8_t *hi = high_first ? src : src + 2 * plane;
  const uint8_t *lo = high_first ? src + 2 * plane : src;
  ImxPairs v;
  for (uint32_t k = 0; k < n; ++k) {
    v.q0 = get(hi, k);
    v.i0 = get(hi + plane, k);
    v.q1 = get(lo, k);
    v.i1 = get(lo + plane, k);
    f(k, v);
  }
}

// The one pair of the two-plane layouts: planes of `plane` bytes read by `get`, I first.
template <typename Get, typename F>
inline void imx_for_single(const uint8_t *src, uint32_t n, size_t plane, Get get, F f) {
  ImxPairs v;
  for (uint32_t k = 0; k < n; ++k) {
    v.i0 = get(src, k);
    v.q0 = get(src + plane, k);
    f(k, v);
  }
}

// The (I, Q) pair of pixel k from four sample planes of `plane` bytes at `src`:
// I = s1 - s0, Q = s3 - s2.
inline void imx_pair4(const uint8_t *src, size_t plane, uint32_t k, int32_t *i, int32_t *q) {
  *i = imx_sample(src + plane, k) - imx_sample(src, k);
  *q = imx_sample(src + 3 * plane, k) - imx_sample(src + 2 * plane, k);
}

// Calls f(index, pairs) for the n pixels of a frame of layout `code` at `src` (big enough, as
// checked by the caller).
template <typename F>
inline void imx_for_pixels(uint32_t code, const uint8_t *src, uint32_t n, F f) {
  const size_t plane = size_t(n) * 2;       // bytes of a 16-bit plane
  const size_t packed = size_t(n) * 3 / 2;  // bytes of a packed plane
  ImxPairs v;
  switch (code) {
    case kImxCode4:
      for (uint32_t k = 0; k < n; ++k) {
        imx_pair4(src, plane, k, &v.i0, &v.q0);
        f(k, v);
      }
      return;
    case kImxCodeHdr:
      for (uint32_t k = 0; k < n; ++k) {
        imx_pair4(src, plane, k, &v.i0, &v.q0);
        imx_pair4(src + 4 * plane, plane, k, &v.i1, &v.q1);
        f(k, v);
      }
      return;
    case kImxCode2:
      imx_for_single(src, n, plane, imx_word, f);
      return;
    case kImxCodePacked2:
      imx_for_single(src, n, packed, imx_unpack12, f);
      return;
    case kImxCodeDualA:
    case kImxCodeDualB:
      imx_for_dual(src, n, plane, code == kImxCodeDualA, imx_word, f);
      return;
    case kImxCodePackedA:
    case kImxCodePackedB:
      imx_for_dual(src, n, packed, code == kImxCodePackedA, imx_unpack12, f);
      return;
    default:
      return;
  }
}

inline bool imx_is_dual(uint32_t code) {
  return code == kImxCodeDualA || code == kImxCodeDualB || code == kImxCodePackedA ||
         code == kImxCodePackedB;
}

// amp^2 = (I^2 + Q^2) >> 2; I and Q may use the full 16 bits.
inline uint32_t imx_amp2(int32_t i, int32_t q) {
  return uint32_t((int64_t(i) * i + int64_t(q) * q) >> 2);
}

// angle + 16384 without reduction (0 ... 49152): Q = 0 gives 16384 for I >= 0, else 32768.
inline uint32_t imx_phase_full(int32_t i, int32_t q) { return epc_angle(i, q) + 16384; }
// (angle + 16384) AND 0x7FFF: Q = 0 gives 16384 for I >= 0, else 0.
inline uint32_t imx_phase_red(int32_t i, int32_t q) { return epc_phase(i, q, 16384); }

// Phases of 0x004, 0x202 (calibrated) and 0x008 stay unreduced: 0 ... 49152 (the last angle
// table entry is a full eighth turn, so an angle can reach 32768).
constexpr uint32_t kImxPhaseFullLen = 49153;

// by_index[o * 4096 + k] := by_full[o * 4096 + g_atan2_LUT[k] + 16384]: the value of every
// octant-and-index pair of the fast path (by_full has kImxPhaseFullLen entries).
void imx_phase_map_index(const uint16_t *by_full, uint16_t *by_index);
// Four-sample frame (0x004) to by_full[unreduced phase] and amp^2 for n pixels by the vector path
// `simd` (which the CPU must run; by_index from imx_phase_map_index), or by the plain rules for
// EpcSimd::kScalar or without by_index.
void imx_4dcs_map(const uint8_t *src, uint32_t n, const uint16_t *by_full, const uint16_t *by_index,
                  uint16_t *out, uint32_t *amp2, EpcSimd simd);
// The same with the widest vector path the CPU runs (`fast`), or the plain rules.
inline void imx_4dcs_map(const uint8_t *src, uint32_t n, const uint16_t *by_full,
                         const uint16_t *by_index, uint16_t *out, uint32_t *amp2, bool fast) {
  imx_4dcs_map(src, n, by_full, by_index, out, amp2, fast ? epc_simd_best() : EpcSimd::kScalar);
}

// The dual-frequency tables of one frame: distances by reduced phase (32768 each) and the high
// range, for the plain rule; by octant and index (imx_dual_map_index) for the vector paths.
struct ImxDualMap {
  const int32_t *hi = nullptr, *lo = nullptr;
  uint32_t range = 0;
  const int32_t *hi_by_index = nullptr;
  const ImxUnwrapStep *lo_by_index = nullptr;
};

// The plain dual-frequency rule of one pixel.
inline uint16_t imx_dual_dist(const ImxPairs &v, const ImxDualMap &m) {
  const int64_t dh = m.hi[imx_phase_red(v.i0, v.q0)];
  const int64_t dl = m.lo[imx_phase_red(v.i1, v.q1)];
  return static_cast<uint16_t>(imx_unwrap_uncal(dh, dl, m.range));
}

// hi_by_index and lo_by_index (kEpcPhaseMapLen entries each) of the tables in `m`.
void imx_dual_map_index(const ImxDualMap &m, int32_t *hi_by_index, ImxUnwrapStep *lo_by_index);
// Dual-frequency frame of layout `code` to distances and the high pair's amp^2 for n pixels, by
// the vector path `simd` (which the CPU must run) or by the plain rule for EpcSimd::kScalar or
// without the index tables.
void imx_dual_map(uint32_t code, const uint8_t *src, uint32_t n, const ImxDualMap &m,
                  uint16_t *dist, uint32_t *amp2, EpcSimd simd);

// Integer division toward zero of a product (the rules' "÷").
inline int64_t imx_mul_div(int64_t a, int64_t b, int64_t d) { return a * b / d; }

}  // namespace veriviri
