// Open-device calls: the guard that admits a call only while the handle is open, the shared
// words of the device state, and the close's wait for calls in progress.
#pragma once

#include <cstdint>

#include "core/device.h"

namespace veriviri {

// The capture words of the device state are written by the transport's event thread and read
// by application threads without a lock; these accessors make each access atomic, so a reader
// sees either the old or the new value and never a torn one.
template <typename T>
inline T dev_load(const T &word) {
  return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}
template <typename T, typename V>
inline void dev_store(T &word, V value) {
  __atomic_store_n(&word, static_cast<T>(value), __ATOMIC_RELEASE);
}

// Admits one device call on an open handle and counts it for its lifetime. The handle's state
// and its `opened` flag are read under api_lock together with the count, so a close (which
// clears `opened` under the same lock before it waits for the count to drop) can never free
// the state under an admitted call. Nesting is allowed.
class OpenDevCall {
 public:
  explicit OpenDevCall(tovix_dev_t *dev);
  ~OpenDevCall();
  OpenDevCall(const OpenDevCall &) = delete;
  OpenDevCall &operator=(const OpenDevCall &) = delete;

  // The state of the open device, or null when the call was refused.
  tovix_dev_ctx_t *ctx() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  tovix_dev_t *dev_ = nullptr;
  tovix_dev_ctx_t *ctx_ = nullptr;
};

// OpenDevCall that also logs "[func]  Device handler Is NULL!\r\n" when the call is refused.
tovix_dev_ctx_t *dev_enter_checked(OpenDevCall &call, const char *func);

// How long tovix_dev_close waits for calls in progress before it warns: `steps` sleeps of
// `step_ms` (200 x 100 ms). After the warning it keeps waiting, since the calls still use the
// state. Tests shorten it.
struct DevCloseWait {
  uint32_t step_ms;
  uint32_t steps;
};
DevCloseWait dev_close_wait();
void dev_close_wait_set(DevCloseWait wait);

}  // namespace veriviri
