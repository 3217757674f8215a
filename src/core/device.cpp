// Device records: the default device, the call guard, the open check and the record accessors.
#include "core/device.h"

#include <cstddef>
#include <cstdio>
#include <new>
#include <type_traits>

#include "core/lifecycle.h"
#include "core/log_internal.h"
#include "platform/platform.h"

// The sizes and offsets that recordings, transports and peers depend on.
static_assert(sizeof(tovix_frame_info_t) == 32, "frame info is stored as 32 bytes");
static_assert(offsetof(tovix_frame_info_t, frame_format) == 4, "frame info layout");
static_assert(offsetof(tovix_frame_info_t, width) == 8, "frame info layout");
static_assert(offsetof(tovix_frame_info_t, pixel_bytes) == 16, "frame info layout");
static_assert(offsetof(tovix_frame_info_t, temp_cb) == 20, "frame info layout");
static_assert(offsetof(tovix_frame_info_t, ts_sec) == 24, "frame info layout");
static_assert(offsetof(tovix_frame_info_t, ts_usec) == 28, "frame info layout");
static_assert(sizeof(tovix_param_item_t) == 24, "parameter item is 24 bytes");
static_assert(offsetof(tovix_param_item_t, val) == 5, "parameter item layout");
static_assert(sizeof(tovix_ll_param_item_t) == 20, "transport parameter item is 20 bytes");
static_assert(sizeof(tovix_ll_addr_t) == 32, "transport address is 32 bytes");
// dev_api_lock reinterprets the handle's opaque api_lock bytes as a pthread_rwlock_t, so that
// storage must be at least as large and as aligned as the real lock.
static_assert(sizeof(pthread_rwlock_t) <= sizeof(tovix_rwlock_t) &&
                  alignof(pthread_rwlock_t) <= alignof(tovix_rwlock_t),
              "api_lock storage must hold a pthread_rwlock_t");
// ctx_of casts a transport record pointer straight to its state; that cast is only valid while the
// state is standard-layout and info sits at offset 0.
static_assert(std::is_standard_layout_v<tovix_dev_ctx_t> && offsetof(tovix_dev_ctx_t, info) == 0,
              "the state must begin with its transport record");

namespace veriviri {

namespace {

// Has static storage, so it starts zero-filled: no state, and an api_lock whose bytes are the zero
// state.
tovix_dev_t g_default_dev;

// How long a close waits for calls in progress before it warns (tests shorten it).
std::atomic<uint32_t> g_close_step_ms{100};
// With the defaults a close waits 200 x 100 ms, about 20 seconds, before it warns.
std::atomic<uint32_t> g_close_steps{200};

// Prints "<prefix><stem><param_id><ext>" for the device; empty without internal state.
char *device_file_name(const tovix_dev_t *dev, const char *format, char *buf, uint32_t size) {
  // Without a buffer or room for even the terminator, nothing is written and buf comes back as
  // given.
  if (buf == nullptr || size == 0) return buf;
  if (dev == nullptr || dev->ctx == nullptr) {
    buf[0] = '\0';
    return buf;
  }
  // Every handle's prefix is the library's one buffer; a handle not opened through
  // tovix_dev_open has none yet and gets the same.
  const char *prefix = dev->path_prefix != nullptr ? dev->path_prefix : g_lib.path_prefix;
  // snprintf cuts the name to size - 1 characters and always terminates it; prefix "/data/" with
  // param_id 7 gives "/data/tovix_param_7.bin" for the parameter file.
  std::snprintf(buf, size, format, prefix, dev->ctx->param_id);
  return buf;
}

}  // namespace

// The nothrow form yields null instead of throwing when memory runs out, and the ()
// value-initializes every field to its default member initializer.
tovix_dev_ctx_t *dev_ctx_new() { return new (std::nothrow) tovix_dev_ctx_t(); }

void dev_ctx_delete(tovix_dev_ctx_t *ctx) { delete ctx; }

void dev_record_int(tovix_dev_ctx_t *ctx, const char *name, int64_t value) {
  // rec_lock is held across the hook call, so a hook that records again through these functions
  // would block on the non-recursive mutex.
  std::lock_guard<std::mutex> lock(ctx->rec_lock);
  if (ctx->record_setting != nullptr) {
    ctx->record_setting(ctx, SettingKind::kInt, name, &value, sizeof(value));
  }
}

void dev_record_bytes(tovix_dev_ctx_t *ctx, const char *name, const void *value, uint32_t len) {
  std::lock_guard<std::mutex> lock(ctx->rec_lock);
  if (ctx->record_setting != nullptr) {
    ctx->record_setting(ctx, SettingKind::kBytes, name, value, len);
  }
}

tovix_dev_t &default_device() { return g_default_dev; }

pthread_rwlock_t *dev_api_lock(tovix_dev_t *dev) {
  return reinterpret_cast<pthread_rwlock_t *>(dev->api_lock.bytes);
}

bool dev_api_lock_init(tovix_dev_t *dev) {
  return pthread_rwlock_init(dev_api_lock(dev), nullptr) == 0;
}

void dev_api_lock_destroy(tovix_dev_t *dev) {
  pthread_rwlock_destroy(dev_api_lock(dev));
  // Back to the zero state, which is again a valid unlocked lock.
  dev->api_lock = tovix_rwlock_t{};
}

bool dev_is_open(const tovix_dev_t *dev) {
  // The acquire load pairs with the release store that set opened, so a caller that sees 1 also
  // sees the state written before it.
  return dev != nullptr && dev->ctx != nullptr && dev_load(dev->ctx->opened) == 1;
}

bool dev_check_open(const tovix_dev_t *dev, const char *func) {
  if (dev_is_open(dev)) return true;
  VV_LOG_ERR("[%s]  Device handler Is NULL!\r\n", func);
  return false;
}

DevCallGuard::DevCallGuard(tovix_dev_t *dev) : dev_(dev) {
  if (dev_ == nullptr) return;
  // Only the increment runs under the write lock, so the close, which takes the same lock, reads a
  // busy count that no call is changing.
  platform::WriteLock lock(dev_api_lock(dev_));
  ++dev_->busy;
}

DevCallGuard::~DevCallGuard() {
  if (dev_ == nullptr) return;
  platform::WriteLock lock(dev_api_lock(dev_));
  --dev_->busy;
}

OpenDevCall::OpenDevCall(tovix_dev_t *dev) {
  if (dev == nullptr) return;
  // Reading ctx, checking opened and raising busy under one lock stops a close from clearing
  // opened in between; on refusal dev_ stays null, so the destructor leaves busy alone.
  platform::WriteLock lock(dev_api_lock(dev));
  tovix_dev_ctx_t *ctx = dev->ctx;
  if (ctx == nullptr || dev_load(ctx->opened) != 1) return;
  ++dev->busy;
  dev_ = dev;
  ctx_ = ctx;
}

OpenDevCall::~OpenDevCall() {
  if (dev_ == nullptr) return;
  platform::WriteLock lock(dev_api_lock(dev_));
  --dev_->busy;
}

tovix_dev_ctx_t *dev_enter_checked(OpenDevCall &call, const char *func) {
  // A refused call logs here, and the null that comes back tells the caller to stop.
  if (!call) VV_LOG_ERR("[%s]  Device handler Is NULL!\r\n", func);
  return call.ctx();
}

DevCloseWait dev_close_wait() { return {g_close_step_ms.load(), g_close_steps.load()}; }

void dev_close_wait_set(DevCloseWait wait) {
  g_close_step_ms.store(wait.step_ms);
  g_close_steps.store(wait.steps);
}

}  // namespace veriviri

extern "C" {

char *tovix_get_param_absolute_name(const tovix_dev_t *dev, char *buf, uint32_t size) {
  // The format puts the prefix before the stem and the id after it, for example
  // "<prefix>tovix_param_12.bin".
  return veriviri::device_file_name(dev, "%stovix_param_%u.bin", buf, size);
}

char *tovix_get_lens_param_absolute_name(const tovix_dev_t *dev, char *buf, uint32_t size) {
  return veriviri::device_file_name(dev, "%slens_param_%u.txt", buf, size);
}

uint32_t qz_priv_get_fps(const tovix_dev_t *dev) {
  // A handle without state reports 0 frames per second instead of failing.
  return dev != nullptr && dev->ctx != nullptr ? veriviri::dev_load(dev->ctx->fps) : 0u;
}

uint32_t qz_priv_get_param_id(const tovix_dev_t *dev) {
  return dev != nullptr && dev->ctx != nullptr ? dev->ctx->param_id : 0;
}

}  // extern "C"
