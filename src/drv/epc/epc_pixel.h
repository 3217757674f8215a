// Per-pixel arithmetic of the EPC distance routines, shared by the uncalibrated and the
// calibrated decoders: the phase angle by table, amp^2, the per-frame temperature and system
// calibration terms, the wiggling correction and the wrap into the unambiguous range.
// Each helper is the plain rule; the fast paths of the decoder are tested against them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "algo/luts.h"
#include "core/numeric.h"
#include "drv/epc/epc_priv.h"

namespace veriviri {

// 32768 phase units are one full turn.
constexpr int32_t kEpcPhaseTurn = 32768;
constexpr int32_t kEpcPhaseMask = 0x7FFF;

// Distance markers: an unusable DCS sample, and a pixel rejected by amplitude, range or filter.
constexpr uint16_t kEpcDistBadSample = 65500;
constexpr uint16_t kEpcDistRejected = 65300;

// float -> int32 toward zero; NaN and values beyond the int32 range give 0x80000000, as the
// x86 conversion instruction does, so outside data never makes the conversion undefined.
inline int32_t epc_trunc_i32(float v) {
  if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// atan2(q, i) in phase units (0 ... 32768). |i| and |q| must stay below 16384 so that
// y * 4096 fits comfortably; the samples of every layout keep them below 8192.
inline uint32_t epc_angle(int32_t i, int32_t q) {
  if (q == 0) return i >= 0 ? 0u : 16384u;
  int32_t x = i;
  int32_t y = q;
  uint32_t base = 0;
  uint32_t quarter = 8192;
  if (y < 0) {
    x = -x;
    y = -y;
    base = 16384;
    quarter = 24576;
  }
  if (x <= 0) {
    const int32_t t = x;
    x = y;
    y = -t;
    base = quarter;
  }
  if (y >= x) {
    const int32_t t = x;
    x = t + y;
    y = y - t;
    base += 4096;
  }
  // Here 0 <= y < x, so the index is 0 ... 4095.
  return base + g_atan2_LUT[(y * 4096) / x];
}

// Phase of (i, q) with the layout's offset `o`: 15 bits.
inline uint32_t epc_phase(int32_t i, int32_t q, uint32_t o) {
  return (epc_angle(i, q) + o) & static_cast<uint32_t>(kEpcPhaseMask);
}

// amp^2 = (i^2 + q^2) >> 2, signed 32-bit.
inline int32_t epc_amp2(int32_t i, int32_t q) { return (i * i + q * q) >> 2; }

// Temperature drift: float(double(float(dcb) * kcb / 10) + double(float(dib) * kib) / 10),
// with dcb, dib the temperature differences to the calibration (0.1 degC) and kcb, kib the
// coefficients (mm per degC for the uncalibrated routine, phase units per degC for the
// calibrated one).
inline float epc_temp_drift(int32_t dcb, int32_t dib, float kcb, float kib) {
  const float cb = static_cast<float>(dcb) * kcb / 10;
  const double ib = static_cast<double>(static_cast<float>(dib) * kib);
  return static_cast<float>(static_cast<double>(cb) + ib / 10);
}

// System calibration of one frame: k = trunc(gain * 32768), b = trunc(offset) while the
// feature is on, else k = 32768, b = 0.
struct EpcSysCalib {
  int32_t k = kEpcPhaseTurn;
  int32_t b = 0;
};

template <typename Priv>
inline EpcSysCalib epc_sys_calib(const Priv *p) {
  EpcSysCalib s;
  if (p->sys_calib_en) {
    s.k = epc_trunc_i32(p->sys_gain * 32768.0f);
    s.b = epc_trunc_i32(p->sys_offset);
  }
  return s;
}

// Index into g_sin_LUT for the wiggling argument a: trunc(|a| / 2pi * 8192 + 0.5) mod 8192
// (computed in double). A non-finite or huge argument gives 0.
inline uint32_t epc_sin_index(float a) {
  const double t = std::fabs(static_cast<double>(a)) / (2.0 * M_PI) * 8192.0 + 0.5;
  if (!(t < 9.0e18)) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(t) % 8192);
}

// Wiggling correction y = x + A * s + D with s = sin(B * x + C) from g_sin_LUT (negated for a
// non-positive argument).
inline float epc_wiggle(float x, float amp, float omega, float pha, float ofs) {
  const float a = x * omega + pha;
  float s = g_sin_LUT[epc_sin_index(a)];
  if (a <= 0) s = -s;
  return x + amp * s + ofs;
}

// Wrap into the unambiguous range: one range added below 0, one taken off above range_mm.
inline float epc_wrap_f(float y, uint32_t range_mm) {
  const float r = static_cast<float>(range_mm);
  if (y < 0) return y + r;
  if (y > r) return y - r;
  return y;
}

inline int64_t epc_wrap_i(int64_t y, uint32_t range_mm) {
  if (y < 0) return y + range_mm;
  if (y > static_cast<int64_t>(range_mm)) return y - range_mm;
  return y;
}

// A float distance truncated to uint16 (low 16 bits of the int32 conversion).
inline uint16_t epc_dist_u16(float y) { return static_cast<uint16_t>(epc_trunc_i32(y)); }

// Integer system calibration: (trunc(y) * k) / 32768 + b, truncating.
inline int64_t epc_sys_apply_i(int64_t ty, const EpcSysCalib &s) {
  return ty * s.k / kEpcPhaseTurn + s.b;
}

// Row-pair layouts: output rows r and r + 1 (r = 0, 2, ..., h - 4) are formed position by
// position from the current row pair and the next one. Calls pos(cur, nxt, even) for every
// position: `cur` its index, `nxt` the same place in the next row pair, `even` true when r is a
// multiple of 4. The last two rows are then filled by epc_repeat_last_row_pair.
template <typename Pos>
inline void epc_for_row_pairs(uint32_t w, uint32_t h, Pos pos) {
  const size_t span = 2 * size_t(w);
  for (uint32_t r = 0; r + 4 <= h; r += 2) {
    const bool even = r % 4 == 0;
    const size_t cur = size_t(r) * w;
    for (size_t j = 0; j < span; ++j) pos(cur + j, cur + span + j, even);
  }
}

// Rows h - 2 and h - 1 of a row-pair image repeat rows h - 4 and h - 3 (h >= 4).
template <typename T>
inline void epc_repeat_last_row_pair(T *img, uint32_t w, uint32_t h) {
  const size_t span = 2 * size_t(w);
  const size_t last = size_t(h - 2) * w;
  std::memcpy(img + last, img + last - span, span * sizeof(T));
}

}  // namespace veriviri
