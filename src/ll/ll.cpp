// Transport dispatch: the exported tovix_ll_* functions over the driver list.
#include <algorithm>

#include "core/log_internal.h"
#include "ll/ll_dispatch.h"
#include "veriviri/ll.h"

namespace veriviri {

namespace {

// Fixed order: it decides which driver takes a record of type "any" and how device lists are
// grouped (USB devices first).
const tovix_ll_ops_t *const kDrivers[TOVIX_LL_DRIVER_COUNT] = {&usb_ll_ops, &eth_ll_ops,
                                                               &file_ll_ops};

// Tries each driver's open slot in list order until one accepts the record.
template <typename Open>
tovix_dev_info_t *open_first(const LlDriverList &list, Open open) {
  // Drivers are tried in list order and a null slot is skipped; the first non-null device a
  // driver's open returns wins, so a later driver never sees a record an earlier one accepted, and
  // an empty list or no taker gives null.
  for (size_t i = 0; i < list.count; ++i) {
    if (list.drivers[i] == nullptr) continue;
    if (tovix_dev_info_t *r = open(*list.drivers[i])) return r;
  }
  return nullptr;
}

// A null of the device-pointer type, passed to ll_call as its fallback result where a plain
// nullptr would have a different type.
constexpr tovix_dev_info_t *kNoDevice = nullptr;

}  // namespace

// Every exported function below builds this view of the fixed table afresh, so they all walk the
// same three drivers in the same order.
LlDriverList ll_drivers() { return {kDrivers, TOVIX_LL_DRIVER_COUNT}; }

// Stops at the first driver whose init returns false; the drivers before it were initialised and
// are not uninitialised here. A driver without an init slot counts as initialised.
bool ll_init(const LlDriverList &list) {
  for (size_t i = 0; i < list.count; ++i) {
    const tovix_ll_ops_t *ops = list.drivers[i];
    if (ops == nullptr || ops->init == nullptr) continue;
    if (!ops->init()) {
      VV_LOG_ERR("[%s] ll_init failed: ll[%d]\n", "tovix_ll_init", static_cast<int>(i));
      return false;
    }
  }
  return true;
}

// Calls every driver's uninit whatever its init returned, skipping only empty slots.
void ll_uninit(const LlDriverList &list) {
  for (size_t i = 0; i < list.count; ++i) {
    const tovix_ll_ops_t *ops = list.drivers[i];
    if (ops != nullptr && ops->uninit != nullptr) ops->uninit();
  }
}

void ll_set_debug(const LlDriverList &list, uint32_t level) {
  for (size_t i = 0; i < list.count; ++i) {
    const tovix_ll_ops_t *ops = list.drivers[i];
    if (ops != nullptr && ops->set_debug != nullptr) ops->set_debug(level);
  }
}

// A null array or a max of 0 or less gives 0 without asking any driver. Each driver fills the free
// tail: with max 8, a first driver reporting 3 leaves entries+3 and room 5 to the next; if that
// one claims 7 it counts as 5, and a negative result counts as 0.
int ll_dev_list(const LlDriverList &list, tovix_dev_info_t *entries, int max) {
  if (entries == nullptr) return 0;
  int n = 0;
  for (size_t i = 0; i < list.count && n < max; ++i) {
    const tovix_ll_ops_t *ops = list.drivers[i];
    if (ops == nullptr || ops->dev_list == nullptr) continue;
    // A driver never gets to claim more entries than it was given, nor to take any back.
    const int got = ops->dev_list(entries + n, max - n);
    // The clamp keeps n within 0..max, so the next driver's offset and room stay inside the
    // caller's array.
    n += std::clamp(got, 0, max - n);
  }
  return n;
}

// A record that already names its driver (ops set) is opened by that driver alone, with no
// fallback to the others; a bare record goes to the first driver that accepts it.
tovix_dev_info_t *ll_dev_open(const LlDriverList &list, tovix_dev_info_t *dev) {
  if (dev == nullptr) return nullptr;
  if (dev->ops != nullptr) return ll_call(dev, &tovix_ll_ops_t::dev_open, kNoDevice);
  return open_first(list, [dev](const tovix_ll_ops_t &ops) {
    return ops.dev_open != nullptr ? ops.dev_open(dev) : nullptr;
  });
}

// Same choice as ll_dev_open, passing the descriptor through to whichever driver's dev_open_by_fd
// is tried.
tovix_dev_info_t *ll_dev_open_by_fd(const LlDriverList &list, tovix_dev_info_t *dev, int fd) {
  if (dev == nullptr) return nullptr;
  if (dev->ops != nullptr) {
    return ll_call(dev, &tovix_ll_ops_t::dev_open_by_fd, kNoDevice, fd);
  }
  return open_first(list, [dev, fd](const tovix_ll_ops_t &ops) {
    return ops.dev_open_by_fd != nullptr ? ops.dev_open_by_fd(dev, fd) : nullptr;
  });
}

}  // namespace veriviri

using veriviri::ll_call;
using veriviri::ll_call_void;

extern "C" {

// The exported C entry points: the list-wide ones go through the driver table, the per-device ones
// below dispatch through the device's own ops via ll_call.
bool tovix_ll_init(void) { return veriviri::ll_init(veriviri::ll_drivers()); }

void tovix_ll_uninit(void) { veriviri::ll_uninit(veriviri::ll_drivers()); }

void tovix_ll_set_debug(uint32_t level) { veriviri::ll_set_debug(veriviri::ll_drivers(), level); }

int tovix_ll_dev_list(tovix_dev_info_t *entries, int max) {
  return veriviri::ll_dev_list(veriviri::ll_drivers(), entries, max);
}

tovix_dev_info_t *tovix_ll_dev_open(tovix_dev_info_t *dev) {
  return veriviri::ll_dev_open(veriviri::ll_drivers(), dev);
}

tovix_dev_info_t *tovix_ll_dev_open_by_fd(tovix_dev_info_t *dev, int fd) {
  return veriviri::ll_dev_open_by_fd(veriviri::ll_drivers(), dev, fd);
}

void tovix_ll_dev_close(tovix_dev_info_t *dev) { ll_call_void(dev, &tovix_ll_ops_t::dev_close); }

bool tovix_ll_dev_reset(tovix_dev_info_t *dev, uint8_t target) {
  return ll_call(dev, &tovix_ll_ops_t::dev_reset, false, target);
}

int tovix_ll_exe_cmd(tovix_dev_info_t *dev, uint8_t dir, uint8_t type, uint16_t value,
                     uint8_t *data, uint32_t len, uint32_t timeout_ms) {
  return ll_call(dev, &tovix_ll_ops_t::exe_cmd, 0, dir, type, value, data, len, timeout_ms);
}

int tovix_ll_tx_data(tovix_dev_info_t *dev, const uint8_t *data, uint32_t len) {
  return ll_call(dev, &tovix_ll_ops_t::tx_data, 0, data, len);
}

void tovix_ll_cap_abort(tovix_dev_info_t *dev) { ll_call_void(dev, &tovix_ll_ops_t::cap_abort); }

bool tovix_ll_cap_start(tovix_dev_info_t *dev, uint32_t arg, tovix_ll_cap_cb_t callback,
                        void *cb_arg) {
  return ll_call(dev, &tovix_ll_ops_t::cap_start, false, arg, callback, cb_arg);
}

bool tovix_ll_cap_stop(tovix_dev_info_t *dev) {
  return ll_call(dev, &tovix_ll_ops_t::cap_stop, false);
}

// Unlike the other int-returning calls, seek falls back to -1 rather than 0.
int tovix_ll_cap_seek(tovix_dev_info_t *dev, int32_t pos, int32_t whence) {
  return ll_call(dev, &tovix_ll_ops_t::cap_seek, -1, pos, whence);
}

void tovix_ll_cap_wait(tovix_dev_info_t *dev) { ll_call_void(dev, &tovix_ll_ops_t::cap_wait); }

int tovix_ll_cap_pull(tovix_dev_info_t *dev, uint8_t *buf, uint32_t size, uint8_t *frame_hdr) {
  return ll_call(dev, &tovix_ll_ops_t::cap_pull, 0, buf, size, frame_hdr);
}

bool tovix_ll_reg_write(tovix_dev_info_t *dev, uint8_t target, uint32_t reg_base,
                        const uint32_t *values, uint16_t count) {
  return ll_call(dev, &tovix_ll_ops_t::reg_write, false, target, reg_base, values, count);
}

bool tovix_ll_reg_read(tovix_dev_info_t *dev, uint8_t target, uint32_t reg_base,
                       uint32_t *values, uint16_t count) {
  return ll_call(dev, &tovix_ll_ops_t::reg_read, false, target, reg_base, values, count);
}

bool tovix_ll_param_set(tovix_dev_info_t *dev, tovix_ll_param_item_t *items, uint32_t count) {
  return ll_call(dev, &tovix_ll_ops_t::param_set, false, items, count);
}

bool tovix_ll_param_get(tovix_dev_info_t *dev, tovix_ll_param_item_t *items, uint32_t count) {
  return ll_call(dev, &tovix_ll_ops_t::param_get, false, items, count);
}

}  // extern "C"
