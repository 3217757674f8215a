// The device's parameter read inside the library.
#include "drv/param_read.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/log_internal.h"
#include "drv/drv_internal.h"
#include "veriviri/device.h"
#include "veriviri/ll.h"

namespace veriviri {

// Allocates at least one element, so a zero count still yields a non-null array. The trailing ()
// zero-initializes every item, and nothrow turns an allocation failure into a null result instead
// of an exception.
std::unique_ptr<tovix_ll_param_item_t[]> ll_param_items(uint32_t count) {
  return std::unique_ptr<tovix_ll_param_item_t[]>(new (std::nothrow)
                                                      tovix_ll_param_item_t[count ? count : 1]());
}

bool _tovix_param_batch_get(tovix_dev_t *dev, tovix_param_item_t *items, uint32_t count) {
  if (dev == nullptr || dev->ctx == nullptr || (items == nullptr && count != 0)) return false;
  DevCallGuard guard(dev);
  tovix_dev_ctx_t *ctx = dev->ctx;
  // The caller's items are only read up to this point, so a transport failure below leaves them
  // exactly as they were.
  auto ll = ll_param_items(count);
  if (!ll) return false;
  for (uint32_t i = 0; i < count; ++i) {
    ll[i].id = uint8_t(items[i].item_id);
    ll[i].len = items[i].val_len;
  }
  VV_LOG_TRC("[%s] get %d param\n", "_tovix_param_batch_get", int(count));
  if (!tovix_ll_param_get(&ctx->info, ll.get(), count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    tovix_param_item_t &item = items[i];
    item.val_len = ll[i].len;
    std::memcpy(item.val, ll[i].val, sizeof(item.val));
    // PARAM_LENS is answered by the chip driver for the current width and height. It overwrites
    // the transport's value with four floats, cx, cy, fx and fy, which take 16 bytes.
    if (item.item_id == PARAM_LENS && drv_has(ctx->drv, &tovix_drv_ops_t::lens_param_get)) {
      tovix_lens_param_t lens{};
      drv_lens_param_get(ctx->drv, &lens, dev_load(ctx->cur_w), dev_load(ctx->cur_h));
      const float f[4] = {float(lens.cx), float(lens.cy), float(lens.fx), float(lens.fy)};
      std::memcpy(item.val, f, sizeof(f));
      item.val_len = uint8_t(sizeof(f));  // whatever length the transport reported
    }
  }
  return true;
}

}  // namespace veriviri
