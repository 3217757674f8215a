// Decode-time features of the EPC driver: automatic integration time, the frame check (both
// shared with the IMX family, epc_features.h) and the min-amplitude mask with hysteresis.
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
