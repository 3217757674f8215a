// Decode-time features of the EPC driver: automatic integration time, the frame check and the
// min-amplitude mask with hysteresis.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log_internal.h"
#include "drv/epc/epc_priv.h"
#include "platform/platform.h"
#include "veriviri/device.h"

namespace veriviri {

namespace {

// Integration time limits of the automatic adjustment, us.
constexpr int32_t kIntgMin = 50;
constexpr int32_t kIntgMax = 1500;
// The adjustment runs again once more than this has passed since the last run.
constexpr uint64_t kAutoIntgIntervalUs = 1000;
// D0 + D2 and D1 + D3 of a sound frame lie in this window (twice the mid level 2048 +- 79).
constexpr int32_t kCheckSumLo = 4017;
constexpr int32_t kCheckSumHi = 4175;

uint64_t now_us() {
  const platform::TimeOfDay t = platform::time_of_day();
  return uint64_t(t.sec) * 1000000u + uint64_t(t.usec);
}

int32_t _feature_auto_intg_calc_step(const uint8_t *src, uint32_t samples, uint16_t sat_ratio) {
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

}  // namespace

void epc_feature_auto_intg(epc_priv_t *p, const uint8_t *src, uint32_t src_bytes,
                           const tovix_frame_info_t *info) {
  if (!p->auto_intg_en || p->sat_ratio == 0 || p->hdr) return;
  const uint64_t now = now_us();
  if (p->auto_intg_ran && now - p->auto_intg_last_us <= kAutoIntgIntervalUs) return;
  const uint32_t samples = std::min(src_bytes, info->frame_size) / 2;
  const int32_t step = _feature_auto_intg_calc_step(src, samples, p->sat_ratio);

  tovix_param_item_t item{};
  if (!epc_param_get(p, PARAM_INTG_TIME, &item, 2)) {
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
    if (!epc_param_set(p, &set, 1)) {
      VV_LOG_ERR("[%s] adjust intg from %d to %d failed\n", "_feature_auto_intg", int(intg),
                 int(next));
    }
  }
  p->auto_intg_last_us = now;
  p->auto_intg_ran = true;
}

bool epc_feature_frame_check(epc_priv_t *p, const uint16_t *src, uint32_t samples, uint32_t w,
                             uint32_t h) {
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
  epc_param_set(p, &item, 1);
  p->frame_check_last_sec = now;
  p->frame_check_wrote = true;
  return false;
}

void epc_feature_minamp(epc_priv_t *p, uint16_t *dist, const uint32_t *amp2, uint32_t n) {
  if (p->minamp_len < n || !p->minamp_mask) {
    p->minamp_mask.reset(new (std::nothrow) uint8_t[n]());
    if (!p->minamp_mask) {
      exit_out_of_memory("_feature_minamp_filter");
    }
    p->minamp_len = n;
  }
  const int64_t m = p->min_amp;
  const int64_t lo = m * m;
  const int64_t hi = (2048 - m) * (2048 - m);
  const int64_t h2 = int64_t(p->hysteresis) * p->hysteresis;
  uint8_t *mask = p->minamp_mask.get();
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t a = int32_t(amp2[i]);
    if (lo <= a && a <= hi) {
      mask[i] = 1;
    } else if (a + h2 < lo || a > hi + h2) {
      mask[i] = 0;
    }
    if (mask[i] == 0) dist[i] = 65300;
  }
}

}  // namespace veriviri
