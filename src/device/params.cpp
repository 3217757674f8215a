// Device parameters and registers: batches in the transport's item form, the library's copies
// of the values decoding depends on, the chip driver notifications and the recorded properties.
#include "device/params.h"

#include "drv/param_read.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/device.h"
#include "core/log_internal.h"
#include "drv/drv_internal.h"
#include "veriviri/algo.h"
#include "veriviri/drv.h"
#include "veriviri/device.h"
#include "veriviri/ll.h"

namespace veriviri {

namespace {

// The copies, notifications and records that follow a write the transport accepted.
void after_param_set(tovix_dev_ctx_t *ctx, const tovix_param_item_t &item) {
  // The value arrives as little-endian bytes in item.val, and each case reads only the width its
  // parameter uses from the start of it.
  const uint8_t *v = item.val;
  tovix_drv_t *drv = ctx->drv;
  switch (item.item_id) {
    case PARAM_FRAME_RATE: {
      const uint32_t fps = wire::load_le32(v);
      VV_LOG_DBG("[%s] Set FPS:%d\n", "tovix_param_batch_set", int(fps));
      dev_store(ctx->fps, fps);
      // The frame rate is recorded sign-extended, as recordings have always stored it.
      dev_record_int(ctx, "QZ_FRAME_FPS", int64_t(int32_t(fps)));
      break;
    }
    case PARAM_INTG_TIME:
    case PARAM_HDR_INTG_TIME: {
      const uint16_t us = wire::load_le16(v);
      // Both integration-time ids share this path: the flag picks the copy and the record key, and
      // the driver is told index 1 for the HDR time and 0 for the first.
      const bool second = item.item_id == PARAM_HDR_INTG_TIME;
      drv_on_update_intg_time(drv, us, second ? 1 : 0);
      if (second) {
        dev_store(ctx->intg2, us);
        dev_record_int(ctx, "QZ_CONF_INTG2_US", us);
        VV_LOG_TRC("[%s] Set INTG2: %d\n", "tovix_param_batch_set", int(us));
      } else {
        dev_store(ctx->intg1, us);
        dev_record_int(ctx, "QZ_CONF_INTG1_US", us);
        VV_LOG_TRC("[%s] Set INTG1: %d\n", "tovix_param_batch_set", int(us));
      }
      break;
    }
    case PARAM_FRAME_FORMAT: {
      const uint32_t fmt = wire::load_le32(v);
      drv_on_update_frame_fmt(drv, fmt);
      dev_record_int(ctx, "QZ_FRAME_FMT", fmt);
      VV_LOG_DBG("[%s] Set FRM_FMT: %d\n", "tovix_param_batch_set", int(fmt));
      break;
    }
    case PARAM_MOD_FREQ: {
      const uint32_t f = wire::load_le32(v);
      // A single frequency gives the driver 0 for its second and third frequency arguments.
      drv_on_update_mod_freq(drv, f, 0, 0);
      // A single-frequency write sets mod_freq0 and mod_freq to the same value and leaves
      // mod_freq1 as it was.
      dev_store(ctx->mod_freq0, f);
      dev_store(ctx->mod_freq, f);
      dev_record_int(ctx, "QZ_FRAME_MOD_FREQ", f);
      break;
    }
    case PARAM_IR_DIV:
      // The divider only goes to the driver; the library stores and records nothing for it.
      drv_on_update_ir_div(drv, wire::load_le16(v));
      break;
    case PARAM_DUAL_MOD_FREQ: {
      // Without a frequency notification the driver cannot follow the change, so the library
      // keeps its copies as they were.
      if (!drv_has(drv, &tovix_drv_ops_t::on_update_mod_freq)) break;
      // The value packs two frequencies, f0 in bytes 0–3 and f1 in bytes 4–7; unlike the single
      // case, mod_freq is not touched here.
      const uint32_t f0 = wire::load_le32(v);
      const uint32_t f1 = wire::load_le32(v + 4);
      drv_on_update_mod_freq(drv, f0, f1, 0);
      dev_store(ctx->mod_freq0, f0);
      dev_record_int(ctx, "QZ_FRAME_MOD_FREQ", f0);
      dev_store(ctx->mod_freq1, f1);
      dev_record_int(ctx, "QZ_FRAME_MOD_FREQ1", f1);
      break;
    }
    case PARAM_ROI:
      drv_on_update_roi(drv, v);
      // The ROI record keeps exactly the first 13 bytes of the value as they arrived.
      dev_record_bytes(ctx, "QZ_FRAME_ROI_INFO", v, 13);
      break;
    // Any other id, including the calibration alias, needs nothing once the transport has accepted
    // it.
    default:
      break;
  }
}

}  // namespace

int dev_apply_setting(tovix_dev_t *dev, const tovix_ll_param_item_t *item) {
  // The stream carries both HDR times in one item: intg1 in bytes 0–1, intg2 in bytes 2–3. For
  // example, 64 00 C8 00 enables the HDR filter with 100 and 200, and intg2 0 disables it. This
  // path never reaches the transport's parameter write.
  if (item->id == PARAM_HDR_INTG_TIME) {
    if (item->len < 4) return 0;
    const uint16_t intg1 = wire::load_le16(item->val);
    const uint16_t intg2 = wire::load_le16(item->val + 2);
    if (intg2 == 0) return tovix_filter_disable(dev, TOVIX_FILTER_HDR) == 1 ? 1 : 0;
    tovix_filter_param_t fp{};
    fp.hdr.intg1 = intg1;
    fp.hdr.intg2 = intg2;
    return tovix_filter_enable(dev, TOVIX_FILTER_HDR, &fp) == 1 ? 1 : 0;
  }
  tovix_param_item_t set{};
  set.item_id = item->id;
  // The length is clamped to the size of the value buffer.
  set.val_len = item->len <= sizeof(set.val) ? item->len : uint8_t(sizeof(set.val));
  std::memcpy(set.val, item->val, sizeof(set.val));
  // Going through the public batch gives one item the same handle check, id aliasing and follow-up
  // as an API call.
  return tovix_param_batch_set(dev, &set, 1) ? 1 : 0;
}

}  // namespace veriviri

using namespace veriviri;

extern "C" {

bool tovix_param_batch_set(tovix_dev_t *dev, const tovix_param_item_t *items, uint32_t count) {
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = dev_enter_checked(call, "tovix_param_batch_set");
  if (ctx == nullptr) return false;
  // A null array is accepted only with a count of 0, which sends an empty batch.
  if (items == nullptr && count != 0) return false;
  {
    // The transport-form copy lives only in this block, so it is released before the follow-up
    // loop runs.
    auto ll = ll_param_items(count);
    if (!ll) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t id = uint8_t(items[i].item_id);
      // Only the transport sees PARAM_SYS_CALIB. after_param_set still gets the caller's alias id,
      // which falls to its default case.
      if (id == PARAM_SYS_CALIB_ALIAS) id = PARAM_SYS_CALIB;
      ll[i].id = id;
      ll[i].len = items[i].val_len;
      std::memcpy(ll[i].val, items[i].val, sizeof(ll[i].val));
    }
    VV_LOG_TRC("[%s] set %d param\n", "_tovix_param_batch_set", int(count));
    // A rejected batch returns before any follow-up, so the copies, driver notifications and
    // records change only when the whole batch was accepted.
    if (!tovix_ll_param_set(&ctx->info, ll.get(), count)) return false;
  }
  // The follow-ups run in the caller's order, so when an id appears twice, the later item's value
  // is the one left in the copies.
  for (uint32_t i = 0; i < count; ++i) after_param_set(ctx, items[i]);
  return true;
}

bool tovix_param_batch_get(tovix_dev_t *dev, tovix_param_item_t *items, uint32_t count) {
  OpenDevCall call(dev);
  if (dev_enter_checked(call, "tovix_param_batch_get") == nullptr) return false;
  // Only the check happens here. The read itself is the unchecked _tovix_param_batch_get, which
  // calib_dev_info also calls directly.
  return _tovix_param_batch_get(dev, items, count);
}

bool tovix_reg_batch_write(tovix_dev_t *dev, uint8_t target, uint32_t reg_base,
                           const uint32_t *val_buf, uint16_t reg_cnt) {
  VV_LOG_TRC("[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", "tovix_reg_batch_write",
             int(target), int(reg_base), int(reg_cnt), static_cast<const void *>(val_buf));
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = dev_enter_checked(call, "tovix_reg_batch_write");
  if (ctx == nullptr) return false;
  // A null buffer with a count of 0 is passed on to the transport.
  if (val_buf == nullptr && reg_cnt != 0) return false;
  return tovix_ll_reg_write(&ctx->info, target, reg_base, val_buf, reg_cnt);
}

bool tovix_reg_batch_read(tovix_dev_t *dev, uint8_t target, uint32_t reg_base, uint32_t *val_buf,
                          uint16_t reg_cnt) {
  VV_LOG_TRC("[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", "tovix_reg_batch_read",
             int(target), int(reg_base), int(reg_cnt), static_cast<void *>(val_buf));
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = dev_enter_checked(call, "tovix_reg_batch_read");
  if (ctx == nullptr) return false;
  // As with the write, a null buffer is let through only when reg_cnt is 0.
  if (val_buf == nullptr && reg_cnt != 0) return false;
  return tovix_ll_reg_read(&ctx->info, target, reg_base, val_buf, reg_cnt);
}

}  // extern "C"
