// Internal side of the transport dispatch: the driver list, the list-driven steps over any list
// of tables (so they can be exercised with tables of their own), and the slot wrappers that
// apply the "empty slot" result in one place.
#pragma once

#include <cstddef>

#include "veriviri/ll.h"

namespace veriviri {

// The driver tables, one per transport; each lives with its driver.
extern const tovix_ll_ops_t usb_ll_ops;
extern const tovix_ll_ops_t eth_ll_ops;
extern const tovix_ll_ops_t file_ll_ops;

// A list of drivers in the order they are tried.
struct LlDriverList {
  const tovix_ll_ops_t *const *drivers;
  size_t count;
};

// The library's list: USB, Ethernet, replay file.
LlDriverList ll_drivers();

// The list-driven steps behind tovix_ll_init, _uninit, _set_debug, _dev_list, _dev_open and
// _dev_open_by_fd. A null table in the list is skipped like an empty slot.
bool ll_init(const LlDriverList &list);
void ll_uninit(const LlDriverList &list);
void ll_set_debug(const LlDriverList &list, uint32_t level);
int ll_dev_list(const LlDriverList &list, tovix_dev_info_t *entries, int max);
tovix_dev_info_t *ll_dev_open(const LlDriverList &list, tovix_dev_info_t *dev);
tovix_dev_info_t *ll_dev_open_by_fd(const LlDriverList &list, tovix_dev_info_t *dev, int fd);

// Calls `slot` of the record's driver, or returns `empty` when the record, its table or the
// slot is missing.
template <typename Fn, typename R, typename... Args>
inline R ll_call(tovix_dev_info_t *dev, Fn tovix_ll_ops_t::*slot, R empty, Args... args) {
  if (dev == nullptr || dev->ops == nullptr) return empty;
  const Fn fn = dev->ops->*slot;
  return fn != nullptr ? fn(dev, args...) : empty;
}

// The same for slots without a result.
template <typename Fn, typename... Args>
inline void ll_call_void(tovix_dev_info_t *dev, Fn tovix_ll_ops_t::*slot, Args... args) {
  if (dev == nullptr || dev->ops == nullptr) return;
  const Fn fn = dev->ops->*slot;
  if (fn != nullptr) fn(dev, args...);
}

}  // namespace veriviri
