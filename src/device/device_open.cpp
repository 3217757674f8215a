// Device discovery and handle lifecycle: list, open (by handle, URI or descriptor), URI, reset
// and close, with the call admission that keeps a closing device's state alive for the calls
// still inside it.
#include "core/device.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "capture/capture.h"
#include "core/lifecycle.h"
#include "core/log_internal.h"
#include "core/scope_exit.h"
#include "device/params.h"
#include "drv/param_read.h"
#include "drv/drv_internal.h"
#include "ll/file/file_ll.h"
#include "ll/uri.h"
#include "platform/platform.h"
#include "rec/oni.h"
#include "veriviri/calib.h"
#include "veriviri/capture.h"
#include "veriviri/device.h"
#include "veriviri/ll.h"
#include "veriviri/stream.h"

namespace veriviri {

namespace {

// Frames the ring of a newly opened device holds.
constexpr uint32_t kDefaultFrameBuffer = 10;
// Parameter items of the identity read, in the order they are requested.
constexpr uint32_t kIdentityIds[] = {PARAM_INFO_VENDOR, PARAM_INFO_PRODUCT, PARAM_INFO_SERIAL,
                                     PARAM_INFO_VERSION, PARAM_INFO_SENSOR, PARAM_INFO_FRAME};
constexpr uint32_t kIdentityCount = sizeof(kIdentityIds) / sizeof(kIdentityIds[0]);

uint8_t busy_count(tovix_dev_t *dev) {
  platform::ReadLock lock(dev_api_lock(dev));
  return dev->busy;
}

// A value text of up to 18 characters, zero-filled to the 32 bytes of the handle's field.
void copy_text(char (&dst)[32], const uint8_t (&val)[18]) {
  std::memset(dst, 0, sizeof(dst));
  size_t n = 0;
  while (n < sizeof(val) && val[n] != 0) ++n;
  std::memcpy(dst, val, n);
}

// Reads vendor, product, serial, version, sensor and frame size into the handle and state.
bool read_identity(tovix_dev_t *dev, tovix_dev_ctx_t *ctx) {
  tovix_param_item_t items[kIdentityCount] = {};
  for (uint32_t i = 0; i < kIdentityCount; ++i) items[i].item_id = kIdentityIds[i];
  if (!_tovix_param_batch_get(dev, items, kIdentityCount)) return false;

  copy_text(dev->vendor, items[0].val);
  copy_text(dev->product, items[1].val);
  const uint8_t *ser = items[2].val;
  const uint32_t s0 = wire::load_le32(ser), s1 = wire::load_le32(ser + 4), s2 = wire::load_le32(ser + 8);
  std::snprintf(dev->serial, sizeof(dev->serial), "%08X%08X%08X", s0, s1, s2);
  const size_t ver_len = items[3].val_len < sizeof(dev->version) ? items[3].val_len
                                                                 : sizeof(dev->version);
  std::memcpy(dev->version, items[3].val, ver_len);

  const uint8_t *sen = items[4].val;
  const uint32_t p = wire::load_le16(sen), cid = wire::load_le16(sen + 2), w = wire::load_le16(sen + 4);
  // Unsigned throughout: the product id's top bit must not spread into the high word.
  const uint32_t hwid = p << 24 | w << 16 | cid;
  dev->dev_id = uint64_t(s0 ^ s1 ^ s2) << 32 | hwid;
  ctx->param_id = s0 ^ (cid | w << 16);
  VV_LOG_DBG("[%s] SENSOR: p/w/cid=%d/%d/%d. HWID=0x%016llX\n", "_tovix_get_info", int(p), int(w),
             int(cid), static_cast<unsigned long long>(dev->dev_id));

  const uint8_t *frm = items[5].val;
  ctx->frame_w = ctx->cur_w = wire::load_le16(frm);
  ctx->frame_h = ctx->cur_h = wire::load_le16(frm + 2);
  return true;
}

// Frees a handle the library allocated, with its recording path. Only a path the library
// allocated is freed: an application's handle may point at memory the library must not release.
void release_owned_handle(tovix_dev_t *dev) {
  if (!dev->owned) return;
  if (dev->type == TOVIX_LL_TYPE_FILE) {
    std::free(dev->addr.file.path);
    dev->addr.file.path = nullptr;
  }
  std::free(dev);
}

// Undoes a failed open: the state, the lock, a library-owned path and handle.
void open_cleanup(tovix_dev_t *dev, tovix_dev_ctx_t *ctx) {
  if (ctx != nullptr) {
    ctx->opened = 0;
    dev_ctx_delete(ctx);
  }
  dev->ctx = nullptr;
  dev_api_lock_destroy(dev);
  release_owned_handle(dev);
}

// The handle an open works on: `dev`, or the default device (null when that is still open).
tovix_dev_t *handle_to_open(tovix_dev_t *dev) {
  if (dev != nullptr) return dev;
  tovix_dev_t &def = default_device();
  if (def.ctx != nullptr) {
    VV_LOG_ERR("[%s] default device may not close properly!\n", "tovix_dev_open");
    return nullptr;
  }
  def = tovix_dev_t{};
  def.type = TOVIX_LL_TYPE_ANY;
  return &def;
}

// A fresh state bound to the handle, null when memory runs out. A handle still open is closed
// first, and the fresh state keeps the transport it was bound to.
tovix_dev_ctx_t *fresh_state(tovix_dev_t *dev) {
  const tovix_ll_ops_t *rebind = nullptr;
  if (dev->ctx != nullptr && dev_load(dev->ctx->opened) == 1) {
    VV_LOG_WRN("[%s] device not close correctly. close it..\n", "tovix_dev_open");
    rebind = dev->ctx->info.ops;
    const uint8_t owned = dev->owned;
    dev->owned = 0;  // the handle must survive this close
    tovix_dev_close(dev);
    dev->owned = owned;
  }
  tovix_dev_ctx_t *ctx = dev->ctx;
  if (ctx == nullptr) {
    ctx = dev_ctx_new();
    if (ctx == nullptr) return nullptr;
    ctx->info.type = dev->type;
    ctx->info.addr = dev->addr;
    ctx->info.token = dev->token;
    ctx->info.id = dev->id;
    ctx->info.located = dev->valid != 0 ? 1 : 0;
    ctx->info.ops = rebind;
    dev->ctx = ctx;
  }
  ctx->info.handle = dev;
  return ctx;
}

// After the transport opened: the handle takes the address of the device actually opened, the
// state its hooks and a lens recorded with a replayed capture (the chip driver takes it up at
// init in place of the lens file).
void adopt_transport(tovix_dev_t *dev, tovix_dev_ctx_t *ctx) {
  dev->type = ctx->info.type;
  dev->addr = ctx->info.addr;
  dev->token = ctx->info.token;
  dev->id = ctx->info.id;
  dev->valid = ctx->info.located;
  dev->path_prefix = g_lib.path_prefix;
  dev_store(ctx->opened, 1);
  ctx->apply_setting = &dev_apply_setting;
  // Only a camera can upload its calibration package; a recording carries its file itself.
  if (ctx->info.type != TOVIX_LL_TYPE_FILE) ctx->calib_download = tovix_param_load_from_dev;
  ctx->lens_recorded = file_ll_recorded_lens(&ctx->info, &ctx->lens);
}

// The chip driver for the identity read from the device, and the stream assembler; false when
// either cannot be had (what exists is left for the caller's unwinding).
bool attach_driver(tovix_dev_t *dev, tovix_dev_ctx_t *ctx) {
  if (!read_identity(dev, ctx)) {
    VV_LOG_WRN("[%s]  cannot get info of device\n", "tovix_dev_open");
    return false;
  }
  const tovix_drv_t *row = tovix_drv_find(dev);
  if (row == nullptr) {
    VV_LOG_ERR("[%s] cannot find driver for device: product=%s\n", "tovix_dev_open",
               dev->product);
    return false;
  }
  ctx->drv = drv_instance_create(row, dev);
  if (ctx->drv == nullptr) {
    VV_LOG_ERR("[%s] malloc failed\n", "tovix_dev_open");
    return false;
  }
  // The state's mutex and condition variable exist with the state itself.
  ctx->cfg.frame_buffer = kDefaultFrameBuffer;
  const qz_stream_cfg_t scfg{kDefaultFrameBuffer};
  ctx->stream = qz_stream_create(&scfg);
  if (ctx->stream == nullptr) {
    VV_LOG_ERR("[%s] qz_stream_create failed\n", "tovix_dev_open");
    std::exit(-1);
  }
  return true;
}

}  // namespace

}  // namespace veriviri

using namespace veriviri;

extern "C" {

int tovix_dev_list(tovix_dev_t *list, int max) {
  if (list == nullptr || max <= 0) {
    VV_LOG_ERR("[%s]   wrong params: dev_list=%p, dev_list_num=%d \n", "tovix_dev_list",
               static_cast<void *>(list), max);
    return 0;
  }
  std::memset(list, 0, sizeof(*list) * size_t(max));
  std::unique_ptr<tovix_dev_info_t[]> entries(new (std::nothrow) tovix_dev_info_t[max]());
  if (!entries) return 0;
  const int n = tovix_ll_dev_list(entries.get(), max);
  for (int i = 0; i < n; ++i) {
    list[i].type = entries[i].type;
    list[i].addr = entries[i].addr;
    list[i].token = entries[i].token;
    list[i].id = entries[i].id;
    list[i].valid = entries[i].located;
  }
  return n;
}

tovix_dev_t *tovix_dev_open(tovix_dev_t *dev) {
  dev = handle_to_open(dev);
  if (dev == nullptr) return nullptr;
  tovix_dev_ctx_t *ctx = fresh_state(dev);
  if (ctx == nullptr) {
    open_cleanup(dev, nullptr);
    return nullptr;
  }

  // Whatever step fails undoes the steps before it: the driver instance, the assembler, the
  // transport, then the state and the handle.
  bool ll_open = false;
  ScopeExit undo([&] {
    if (ctx->drv != nullptr) drv_instance_destroy(ctx->drv);
    ctx->drv = nullptr;
    if (ctx->stream != nullptr) qz_stream_destroy(ctx->stream);
    ctx->stream = nullptr;
    if (ll_open) tovix_ll_dev_close(&ctx->info);
    open_cleanup(dev, ctx);
  });

  if (!dev_api_lock_init(dev)) {
    VV_LOG_ERR("[%s] open device failed!\n", "tovix_dev_open");
    return nullptr;
  }
  VV_LOG_DBG("[%s] open tovix device @ %p\n", "tovix_dev_open", static_cast<void *>(dev));
  if (tovix_ll_dev_open(&ctx->info) == nullptr) {
    VV_LOG_ERR("[%s] open device failed!\n", "tovix_dev_open");
    return nullptr;
  }
  ll_open = true;
  adopt_transport(dev, ctx);
  if (!attach_driver(dev, ctx)) return nullptr;

  {
    platform::WriteLock lock(dev_api_lock(dev));
    dev->busy = 0;
  }
  // Undetermined: the camera may still stream from earlier use, so the first start and the
  // close send a stop first.
  dev_store(ctx->capturing, 255);
  dev_store(ctx->stop_req, 1);
  if (!drv_instance_init(ctx->drv, dev)) {
    VV_LOG_ERR("[%s] Driver init failed\n", "tovix_dev_open");
    return nullptr;
  }
  undo.release();
  if (drv_calib_save(ctx->drv, 0, 0, 2) < 0) {
    VV_LOG_ERR("[%s] Load calibration data failed\n", "tovix_dev_open");
  }
  return dev;
}

int tovix_dev_get_lens_source(tovix_dev_t *dev) {
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = call.ctx();
  return ctx != nullptr ? int(ctx->lens_source) : -1;
}

int tovix_dev_get_lens(tovix_dev_t *dev, tovix_lens_param_t *lens, int32_t width,
                       int32_t height) {
  if (lens == nullptr) return -1;
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = call.ctx();
  if (ctx == nullptr) return -1;
  tovix_lens_param_t got{};
  if (!drv_lens_param_get(ctx->drv, &got, width, height)) return 0;
  *lens = got;
  return 1;
}

int tovix_dev_get_calib_freq(tovix_dev_t *dev, uint32_t freq[2]) {
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = call.ctx();
  if (ctx == nullptr) return -1;
  uint32_t found[2] = {0, 0};
  const int n = veriviri::drv_calib_freqs(ctx->drv, found);
  if (freq != nullptr) {
    freq[0] = found[0];
    freq[1] = found[1];
  }
  return n;
}

tovix_dev_t *tovix_dev_open_by_uri(const char *uri) {
  UriTarget target;
  if (!uri_parse(uri, &target)) {
    VV_LOG_DBG("[%s] wrong URI: %s\n", "tovix_dev_open_by_uri", uri != nullptr ? uri : "(null)");
    return nullptr;
  }
  auto *dev = static_cast<tovix_dev_t *>(std::calloc(1, sizeof(tovix_dev_t)));
  if (dev == nullptr) {
    exit_out_of_memory("tovix_dev_open_by_uri");
  }
  dev->valid = 1;
  dev->owned = 1;
  dev->type = target.type;
  dev->addr = target.addr;
  dev->token = target.token;
  dev->id = target.id;
  if (target.type == TOVIX_LL_TYPE_FILE) {
    char *path = static_cast<char *>(std::malloc(kUriPathMax + 1));
    if (path == nullptr) {
      exit_out_of_memory("tovix_dev_open_by_uri");
    }
    std::memcpy(path, target.path, kUriPathMax + 1);
    dev->addr = tovix_ll_addr_t{};
    dev->addr.file.path = path;
  }
  VV_LOG_DBG("[%s] open URI = %s\n", "tovix_dev_open_by_uri", uri);
  return tovix_dev_open(dev);
}

tovix_dev_t *tovix_dev_open_by_fd(int fd) {
  (void)fd;
  VV_LOG_ERR("[%s] tovix_dev_open_by_fd currently only support in android!\n",
             "tovix_dev_open_by_fd");
  return nullptr;
}

char *tovix_dev_get_uri(const tovix_dev_t *dev, char *buf, uint32_t size) {
  if (dev == nullptr || dev->valid == 0) {
    VV_LOG_ERR("[%s] get uri failed : device not inited\n", "tovix_dev_get_uri");
    return nullptr;
  }
  if (dev->type > TOVIX_LL_TYPE_FILE) {
    VV_LOG_ERR("[%s] unknown device type: %u\n", "tovix_dev_get_uri", dev->type);
    return nullptr;
  }
  return uri_format(dev->type, dev->addr, dev->token, dev->id, buf, size);
}

bool tovix_dev_reset(tovix_dev_t *dev, uint32_t target) {
  VV_LOG_DBG("[%s] rest device (target=%d)\n", "tovix_dev_reset", int(target));
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = dev_enter_checked(call, "tovix_dev_reset");
  if (ctx == nullptr) return false;
  if (target > 8) {
    VV_LOG_ERR("[%s] wrong reset target: %d\n", "tovix_dev_reset", int(target));
    return false;
  }
  return tovix_ll_dev_reset(&ctx->info, uint8_t(target));
}

void tovix_dev_close(tovix_dev_t *dev) {
  VV_LOG_DBG("[%s] close tovix device @ %p\n", "tovix_dev_close", static_cast<void *>(dev));
  if (dev == nullptr || dev->ctx == nullptr) return;
  if (cap_in_callback(dev)) {
    VV_LOG_ERR("[%s] cannot close the device inside its own capture callback\n",
               "tovix_dev_close");
    return;
  }
  tovix_dev_ctx_t *ctx = dev->ctx;

  if (dev_load(ctx->capturing) != 0 && !tovix_cap_stop(dev)) {
    VV_LOG_ERR("[%s] stop capture failed!\n", "tovix_dev_close");
  }
  {
    // New calls are refused from here on; calls already admitted finish first.
    platform::WriteLock lock(dev_api_lock(dev));
    dev_store(ctx->opened, 0);
  }

  // The state cannot be freed while a call still uses it (a firmware transfer may wait far
  // longer than the warning time), so after the warning the close keeps waiting.
  const DevCloseWait wait = dev_close_wait();
  uint32_t slept = 0;
  bool warned = false;
  while (busy_count(dev) != 0) {
    if (!warned && slept >= wait.steps) {
      VV_LOG_WRN("[%s]  api wait timeout\n", "tovix_dev_close");
      warned = true;
    }
    platform::sleep_ms(wait.step_ms);
    ++slept;
  }

  tovix_ll_dev_close(&ctx->info);
  drv_instance_destroy(ctx->drv);
  ctx->drv = nullptr;
  qz_stream_destroy(ctx->stream);
  ctx->stream = nullptr;

  std::free(const_cast<char *>(ctx->cfg.replay_file));
  ctx->cfg = tovix_cap_cfg_t{};

  {
    std::lock_guard<std::mutex> lock(ctx->rec_lock);
    ctx->rec_raw = ctx->rec_depth = ctx->rec_ir = nullptr;
    if (ctx->rec != nullptr) oni_rec_close(static_cast<oni_rec_t *>(ctx->rec));
    ctx->rec = nullptr;
  }

  {
    platform::WriteLock lock(dev_api_lock(dev));
    dev->ctx = nullptr;
  }
  dev_ctx_delete(ctx);
  dev_api_lock_destroy(dev);
  release_owned_handle(dev);
}

}  // extern "C"
