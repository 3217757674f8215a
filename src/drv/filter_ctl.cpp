// Filter control: routes feature switches to the device's chip driver.
#include <mutex>

#include "core/device.h"
#include "core/log_internal.h"
#include "drv/drv_internal.h"

namespace veriviri {

namespace {

// Id 3 was never a filter.
constexpr uint32_t kFilterIdUnused = 3;

// Serialises giving a driver to a device that has none, so two calls cannot both create one.
std::mutex g_lazy_drv_mutex;

bool filter_id_valid(uint32_t id) { return id < TOVIX_FILTER_COUNT && id != kFilterIdUnused; }

// Ids whose enable reads a parameter. The temperature monitor's is accepted but not used.
bool filter_needs_param(uint32_t id) {
  switch (id) {
    case TOVIX_FILTER_UNDISTORT:
    case TOVIX_FILTER_PIXEL_CALIB:
    case TOVIX_FILTER_TEMP_MONITOR:
    case TOVIX_FILTER_SYS_CALIB:
      return false;
    default:
      return true;
  }
}

// The device's chip driver. An open device normally got one at open; one that has none is
// given its own started copy of the table row here. NULL (logged) when no row serves it.
tovix_drv_t *filter_driver(tovix_dev_t *dev, const char *func) {
  tovix_dev_ctx_t *ctx = dev->ctx;
  std::lock_guard<std::mutex> lock(g_lazy_drv_mutex);
  if (ctx->drv != nullptr) return ctx->drv;
  const tovix_drv_t *row = tovix_drv_find(dev);
  if (row == nullptr) {
    VV_LOG_ERR("[%s] cannot find driver for device: product=%.*s\n", func,
               static_cast<int>(sizeof(dev->product)), dev->product);
    return nullptr;
  }
  tovix_drv_t *drv = drv_instance_create(row, dev);
  if (drv == nullptr || !drv_instance_init(drv, dev)) {
    VV_LOG_ERR("[%s] Driver init failed\n", func);
    drv_instance_destroy(drv);
    return nullptr;
  }
  ctx->drv = drv;
  return drv;
}

int32_t filter_switch(tovix_dev_t *dev, uint32_t filter_id, const tovix_filter_param_t *param,
                      bool enable, const char *func) {
  // Admitted atomically with the open check, so a concurrent close waits for this call.
  OpenDevCall call(dev);
  if (dev_enter_checked(call, func) == nullptr) return -1;
  tovix_drv_t *drv = filter_driver(dev, func);
  if (drv == nullptr) return -1;
  if (!filter_id_valid(filter_id)) return 0;
  if (!enable) return drv_filter_disable(drv, filter_id) ? 1 : 0;
  if (param == nullptr && filter_needs_param(filter_id)) {
    VV_LOG_WRN("[%s] filter %u needs a parameter\n", func, filter_id);
    return 0;
  }
  return drv_filter_enable(drv, filter_id, param) ? 1 : 0;
}

}  // namespace

}  // namespace veriviri

extern "C" {

int32_t tovix_filter_enable(tovix_dev_t *dev, uint32_t filter_id,
                            const tovix_filter_param_t *param) {
  return veriviri::filter_switch(dev, filter_id, param, true, "tovix_filter_enable");
}

int32_t tovix_filter_disable(tovix_dev_t *dev, uint32_t filter_id) {
  return veriviri::filter_switch(dev, filter_id, nullptr, false, "tovix_filter_disable");
}

}  // extern "C"
