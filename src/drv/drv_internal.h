// Chip driver rows inside the library: the chip table, the per-device copies of its rows, and
// the wrappers through which the rest of the library calls a row's operations. Callers never
// call a raw slot: the wrappers apply each optional slot's "not supported" result here, once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drv/lens_param.h"
#include "veriviri/drv.h"

namespace veriviri {

// Operation tables of the three families (the TI stub is complete; the EPC and IMX tables are
// filled by their families).
extern const tovix_drv_ops_t g_ti_drv_ops;
extern const tovix_drv_ops_t g_epc_drv_ops;
extern const tovix_drv_ops_t g_imx_drv_ops;

// The chip table: eight constant rows in lookup order (index 0 "T0" ... 7 "E5").
constexpr size_t kDrvTableRows = 8;
const tovix_drv_t *drv_table_row(size_t index);  // NULL past the end

// The row for a product string "a-CODE-b" (no logging), or NULL. tovix_drv_find uses it.
const tovix_drv_t *drv_find_by_product(const char *product);

// A device's own copy of `row`, with `dev` set and `priv` empty; NULL when `row` is NULL or
// memory runs out. The copy belongs to the device state (tovix_dev_ctx_t::drv) from open to
// close.
tovix_drv_t *drv_instance_create(const tovix_drv_t *row, tovix_dev_t *dev);

// Runs the copy's init(drv, dev) and remembers whether it succeeded. Call once per copy.
bool drv_instance_init(tovix_drv_t *drv, tovix_dev_t *dev);

// Runs uninit when init succeeded, then frees the copy. NULL is allowed. Called by device
// close after capture has stopped; no other call on the copy may be in progress.
void drv_instance_destroy(tovix_drv_t *drv);

// True when the row's table fills `slot`, e.g. drv_has(drv, &tovix_drv_ops_t::frame_need_data).
template <typename Slot>
inline bool drv_has(const tovix_drv_t *drv, Slot tovix_drv_ops_t::*slot) {
  return drv != nullptr && drv->ops != nullptr && drv->ops->*slot != nullptr;
}

// ---- Wrappers: one per slot, with the result of an empty slot -------------------------------

// Empty: false (the frame counts as malformed).
inline bool drv_frame_get_info(tovix_drv_t *drv, tovix_frame_info_t *info, const uint8_t *hdr) {
  if (!drv_has(drv, &tovix_drv_ops_t::frame_get_info) || info == nullptr || hdr == nullptr) {
    return false;
  }
  return drv->ops->frame_get_info(drv, info, hdr);
}

// Empty: -1 (decode failed).
inline int32_t drv_frame_decode(tovix_drv_t *drv, void *dst, uint32_t dst_bytes, uint32_t mode,
                                const uint8_t *src, uint32_t src_bytes,
                                const tovix_frame_info_t *info) {
  if (!drv_has(drv, &tovix_drv_ops_t::frame_decode)) return -1;
  return drv->ops->frame_decode(drv, dst, dst_bytes, mode, src, src_bytes, info);
}

// Empty: 0 (no frame produced). Use drv_has to tell an empty slot from a 0 result.
inline int32_t drv_frame_need_data(tovix_drv_t *drv, uint8_t *dst, uint32_t count,
                                   tovix_frame_info_t *info) {
  if (!drv_has(drv, &tovix_drv_ops_t::frame_need_data)) return 0;
  return drv->ops->frame_need_data(drv, dst, count, info);
}

// Empty: 0 (the frames pass unchanged).
inline int32_t drv_frame_raw_proc(tovix_drv_t *drv, uint8_t *buf, uint32_t count,
                                  tovix_frame_info_t *info) {
  if (!drv_has(drv, &tovix_drv_ops_t::frame_raw_proc)) return 0;
  return drv->ops->frame_raw_proc(drv, buf, count, info);
}

// Empty: false (no lens data; point clouds are refused).
inline bool drv_lens_param_get(tovix_drv_t *drv, tovix_lens_param_t *lens, int32_t width,
                               int32_t height) {
  if (!drv_has(drv, &tovix_drv_ops_t::lens_param_get) || lens == nullptr) return false;
  // A replayed recording's own lens comes before the family's.
  if (const tovix_lens_param_t *own = drv_recorded_lens(drv->dev)) {
    return drv_lens_scale(*own, lens, width, height, "drv_lens_param_get");
  }
  return drv->ops->lens_param_get(drv, lens, width, height);
}

// Notifications: an empty slot skips them.
inline void drv_on_update_intg_time(tovix_drv_t *drv, uint32_t intg_us, uint32_t index) {
  if (drv_has(drv, &tovix_drv_ops_t::on_update_intg_time)) {
    drv->ops->on_update_intg_time(drv, intg_us, index);
  }
}

inline void drv_on_update_frame_fmt(tovix_drv_t *drv, uint32_t format) {
  if (drv_has(drv, &tovix_drv_ops_t::on_update_frame_fmt)) {
    drv->ops->on_update_frame_fmt(drv, format);
  }
}

inline void drv_on_update_mod_freq(tovix_drv_t *drv, uint32_t freq0, uint32_t freq1,
                                   uint32_t flags) {
  if (drv_has(drv, &tovix_drv_ops_t::on_update_mod_freq)) {
    drv->ops->on_update_mod_freq(drv, freq0, freq1, flags);
  }
}

inline void drv_on_update_ir_div(tovix_drv_t *drv, uint16_t divisor) {
  if (drv_has(drv, &tovix_drv_ops_t::on_update_ir_div)) {
    drv->ops->on_update_ir_div(drv, divisor);
  }
}

inline void drv_on_update_roi(tovix_drv_t *drv, const uint8_t *roi) {
  if (drv_has(drv, &tovix_drv_ops_t::on_update_roi) && roi != nullptr) {
    drv->ops->on_update_roi(drv, roi);
  }
}

// Device open calls it as drv_calib_save(drv, 0, 0, 2). Empty: -1 (no calibration).
inline int32_t drv_calib_save(tovix_drv_t *drv, int32_t a, int32_t b, int32_t c) {
  if (!drv_has(drv, &tovix_drv_ops_t::calib_save)) return -1;
  return drv->ops->calib_save(drv, a, b, c);
}

// The modulation frequencies whose calibration the family has mounted for the device (at most
// two, in `freq`); 0 when none is, or for a family without calibration data. Each family takes
// its calibration lock.
int epc_calib_freqs(tovix_drv_t *drv, uint32_t freq[2]);
int imx_calib_freqs(tovix_drv_t *drv, uint32_t freq[2]);
inline int drv_calib_freqs(tovix_drv_t *drv, uint32_t freq[2]) {
  if (drv == nullptr || drv->priv == nullptr) return 0;
  if (drv->ops == &g_epc_drv_ops) return epc_calib_freqs(drv, freq);
  if (drv->ops == &g_imx_drv_ops) return imx_calib_freqs(drv, freq);
  return 0;
}

// Empty: false (refused). tovix_filter_enable / tovix_filter_disable add the id and parameter
// checks; these only dispatch.
inline bool drv_filter_enable(tovix_drv_t *drv, uint32_t filter_id,
                              const tovix_filter_param_t *param) {
  if (!drv_has(drv, &tovix_drv_ops_t::filter_enable)) return false;
  return drv->ops->filter_enable(drv, filter_id, param);
}

inline bool drv_filter_disable(tovix_drv_t *drv, uint32_t filter_id) {
  if (!drv_has(drv, &tovix_drv_ops_t::filter_disable)) return false;
  return drv->ops->filter_disable(drv, filter_id);
}

}  // namespace veriviri
