// Decode-time features the EPC and IMX families share: the automatic integration time and the
// frame check. Both work on a family's private state, which carries the fields named below and
// `drv` (the row, whose device takes the parameter reads and writes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/log_internal.h"
#include "drv/epc/epc_priv.h"
#include "platform/platform.h"
#include "veriviri/capture.h"
#include "veriviri/device.h"
#include "veriviri/drv.h"
#include "veriviri/filters.h"

namespace veriviri {
namespace features {

// Gray image of a frame whose distance decode stored its amp^2 (`amp_buf`, `amp_len` in bytes
// and `frame_hash`): the gray values come from those amplitudes. False, nothing written, when
// the stored amplitudes belong to another frame or size.
template <typename Priv>
bool gray_from_stored_amp(const Priv *p, uint16_t *gray, uint32_t n,
                          const tovix_frame_info_t *info, const char *fn) {
  if (!p->amp_buf || p->amp_len != 4 * n || epc_frame_hash(info) != p->frame_hash) return false;
  epc_gray_from_amp2(p->amp_buf.get(), gray, n, epc_simd_best());
  VV_LOG_TRC("[%s] use confid hash to calc gray ...\n", fn);
  return true;
}

// One parameter read or write on the device of `p`. False when the device refuses or the value
// is shorter than `min_len`.
template <typename Priv>
bool param_get(Priv *p, uint32_t id, tovix_param_item_t *item, uint32_t min_len) {
  if (p == nullptr || p->drv == nullptr || p->drv->dev == nullptr) return false;
  std::memset(item, 0, sizeof(*item));
  item->item_id = id;
  if (!tovix_param_batch_get(p->drv->dev, item, 1)) return false;
  return item->val_len >= min_len;
}

template <typename Priv>
bool param_set(Priv *p, const tovix_param_item_t *items, uint32_t count) {
  if (p == nullptr || p->drv == nullptr || p->drv->dev == nullptr) return false;
  return tovix_param_batch_set(p->drv->dev, items, count);
}

// Integration time limits of the automatic adjustment, us.
inline constexpr int32_t kIntgMin = 50;
inline constexpr int32_t kIntgMax = 1500;
// The adjustment runs again once more than this has passed since the last run.
inline constexpr uint64_t kAutoIntgIntervalUs = 1000;
// D0 + D2 and D1 + D3 of a sound frame lie in this window (twice the mid level 2048 +- 79).
inline constexpr int32_t kCheckSumLo = 4017;
inline constexpr int32_t kCheckSumHi = 4175;

inline uint64_t now_us() {
  const platform::TimeOfDay t = platform::time_of_day();
  return uint64_t(t.sec) * 1000000u + uint64_t(t.usec);
}

inline int32_t _feature_auto_intg_calc_step(const uint8_t *src, uint32_t samples,
                                            uint16_t sat_ratio) {
  uint32_t low = 0, high = 0, bad = 0;
  for (uint32_t i = 0; i < samples; ++i) {
    const uint32_t v = uint32_t(src[2 * i]) | uint32_t(src[2 * i + 1]) << 8;
    if (v < 2 || v >= 4095) {
      ++bad;
    } else if (v <= 511) {
      ++low;
    } else if (v >= 3585) {
      ++high;
    }
  }
  if (samples == 0) return 50;
  const uint32_t bad_pct = uint32_t(uint64_t(bad) * 1000 / samples);
  VV_LOG_TRC("[%s] bad_pct:%d, bad_cnt:%d, cnt_high/low:%d,%d sat_ratio: %d,\n",
             "_feature_auto_intg_calc_step", int(bad_pct), int(bad), int(high), int(low),
             int(sat_ratio));
  if (bad_pct >= sat_ratio && bad_pct > 9) return -10 * int32_t(bad_pct / 10);
  if (bad_pct >= sat_ratio && bad_pct > 0 && high > 512) return -10;
  return (high > 10 || low > 512) ? 0 : 50;
}

template <typename Priv>
void feature_auto_intg(Priv *p, const uint8_t *src, uint32_t src_bytes,
                       const tovix_frame_info_t *info) {
  if (!p->auto_intg_en || p->sat_ratio == 0 || p->hdr) return;
  const uint64_t now = now_us();
  if (p->auto_intg_ran && now - p->auto_intg_last_us <= kAutoIntgIntervalUs) return;
  const uint32_t samples = std::min(src_bytes, info->frame_size) / 2;
  const int32_t step = _feature_auto_intg_calc_step(src, samples, p->sat_ratio);

  tovix_param_item_t item{};
  if (!param_get(p, PARAM_INTG_TIME, &item, 2)) {
    VV_LOG_ERR("[%s] get intg failed\n", "_feature_auto_intg");
    return;
  }
  const int32_t intg = int32_t(item.val[0] | item.val[1] << 8);
  const int32_t next = std::max(std::min(intg + step, kIntgMax), kIntgMin);
  if (next != intg) {
    VV_LOG_INF("[%s] AUTO_INTG: %d->%d\n", "_feature_auto_intg", int(intg), int(next));
    tovix_param_item_t set{};
    set.item_id = PARAM_INTG_TIME;
    set.val_len = 2;
    set.val[0] = uint8_t(next);
    set.val[1] = uint8_t(next >> 8);
    if (!param_set(p, &set, 1)) {
      VV_LOG_ERR("[%s] adjust intg from %d to %d failed\n", "_feature_auto_intg", int(intg),
                 int(next));
    }
  }
  p->auto_intg_last_us = now;
  p->auto_intg_ran = true;
}

template <typename Priv>
bool feature_frame_check(Priv *p, const uint16_t *src, uint32_t samples, uint32_t w, uint32_t h) {
  const uint64_t n = uint64_t(w) * h;
  if (n == 0) return false;
  // Planes that the frame does not hold count as failing pixels.
  auto plane = [&](uint32_t k) -> const uint16_t * {
    return uint64_t(k + 1) * n <= samples ? src + k * n : nullptr;
  };
  const uint16_t *d0 = plane(0), *d1 = plane(1), *d2 = plane(2), *d3 = plane(3);
  uint64_t c0 = 0, c1 = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (d0 != nullptr && d2 != nullptr) {
      const int32_t s = (d0[i] & 0xFFF) + (d2[i] & 0xFFF);
      c0 += s >= kCheckSumLo && s <= kCheckSumHi;
    }
    if (d1 != nullptr && d3 != nullptr) {
      const int32_t s = (d1[i] & 0xFFF) + (d3[i] & 0xFFF);
      c1 += s >= kCheckSumLo && s <= kCheckSumHi;
    }
  }
  if (c0 * 100 / n > 60 && c1 * 100 / n > 60) return true;
  const int64_t now = platform::time_of_day().sec;
  if (p->frame_check_wrote && now - p->frame_check_last_sec < 1) return true;
  tovix_param_item_t item{};
  item.item_id = PARAM_FRAME_CHECK;
  item.val_len = 3;
  item.val[0] = p->frame_check_value == 0 ? 1 : 0;
  item.val[1] = uint8_t(p->frame_check_value);
  item.val[2] = uint8_t(p->frame_check_value >> 8);
  param_set(p, &item, 1);
  p->frame_check_last_sec = now;
  p->frame_check_wrote = true;
  return false;
}

// Filter HDR on: both integration times in one batch; p->hdr follows the result.
template <typename Priv>
bool enable_hdr(Priv *p, const tovix_filter_param_t *param, const char *fn) {
  if (param == nullptr) return false;
  tovix_param_item_t items[2] = {};
  items[0].item_id = PARAM_INTG_TIME;
  items[0].val_len = 2;
  items[0].val[0] = uint8_t(param->hdr.intg1);
  items[0].val[1] = uint8_t(param->hdr.intg1 >> 8);
  items[1].item_id = PARAM_HDR_INTG_TIME;
  items[1].val_len = 2;
  items[1].val[0] = uint8_t(param->hdr.intg2);
  items[1].val[1] = uint8_t(param->hdr.intg2 >> 8);
  if (!param_set(p, items, 2)) {
    VV_LOG_ERR("[%s] enable HDR failed\n", fn);
    return false;
  }
  p->hdr = 1;
  return true;
}

// Filter HDR off: the second integration time := 0.
template <typename Priv>
bool disable_hdr(Priv *p, const char *fn) {
  tovix_param_item_t item{};
  item.item_id = PARAM_HDR_INTG_TIME;
  item.val_len = 2;
  if (!param_set(p, &item, 1)) {
    VV_LOG_ERR("[%s] disable HDR failed\n", fn);
    return false;
  }
  p->hdr = 0;
  return true;
}

// Filter offset on with its value (logged when it changes).
template <typename Priv>
bool enable_offset(Priv *p, const tovix_filter_param_t *param, const char *fn) {
  if (param == nullptr) return false;
  if (param->offset_mm != p->offset_mm) {
    VV_LOG_INF("[%s] offset_mm: %d -> %d\n", fn, int(p->offset_mm), int(param->offset_mm));
  }
  p->offset_mm = param->offset_mm;
  p->offset_en = 1;
  return true;
}

}  // namespace features
}  // namespace veriviri
