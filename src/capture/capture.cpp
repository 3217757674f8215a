// Capture control: configuration, start and stop with the optional recording, the capture event
// handler on the transport's thread, and the frame dispatch on the application's thread.
#include "capture/capture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/device.h"
#include "core/lifecycle.h"
#include "core/log_internal.h"
#include "core/wire.h"
#include "drv/param_read.h"
#include "drv/drv_internal.h"
#include "ll/ll_dispatch.h"
#include "platform/platform.h"
#include "rec/oni.h"
#include "veriviri/core.h"
#include "veriviri/device.h"

namespace veriviri {

namespace {

// Transport events tolerated in one capture before it stops.
constexpr uint32_t kMaxTimeouts = 32;
constexpr uint32_t kMaxStalls = 16;
// Seconds between two frame buffer reports of the event handler.
constexpr int64_t kReportIntervalSec = 9;
// Piece size of the calibration file copied into a recording.
constexpr size_t kCalibPiece = 524288;

// Time of day (seconds) of the last frame buffer report, one clock for the process; 0 = never.
std::atomic<int64_t> g_last_report_sec{0};

// The capture callbacks the calling thread is running, innermost first (a callback may run a
// retrieval of another device, whose callbacks then nest inside).
class CallbackScope {
 public:
  explicit CallbackScope(const tovix_dev_t *dev) : dev_(dev), outer_(innermost) {
    innermost = this;
  }
  ~CallbackScope() { innermost = outer_; }
  CallbackScope(const CallbackScope &) = delete;
  CallbackScope &operator=(const CallbackScope &) = delete;

  static bool running(const tovix_dev_t *dev) {
    for (const CallbackScope *s = innermost; s != nullptr; s = s->outer_) {
      if (s->dev_ == dev) return true;
    }
    return false;
  }

 private:
  static thread_local const CallbackScope *innermost;
  const tovix_dev_t *dev_;
  const CallbackScope *outer_;
};

thread_local const CallbackScope *CallbackScope::innermost = nullptr;

char *copy_text(const char *text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text) + 1;
  char *copy = static_cast<char *>(std::malloc(n));
  if (copy == nullptr) {
    exit_out_of_memory("tovix_cap_config_set");
  }
  std::memcpy(copy, text, n);
  return copy;
}

uint32_t ring_capacity(tovix_dev_ctx_t *ctx) {
  qz_stream_cfg_t cfg{};
  qz_stream_get_cfg(ctx->stream, &cfg);
  return cfg.max_ready;
}

void set_ring_capacity(tovix_dev_ctx_t *ctx, uint32_t frames) {
  const qz_stream_cfg_t cfg{frames};
  qz_stream_set_cfg(ctx->stream, &cfg);
}

void prop_int(oni_rec_node_t *node, const char *name, int64_t value) {
  if (node != nullptr) oni_rec_prop_write(node, ONI_PROP_INT, name, &value, sizeof(value));
}

// The device node of a new recording: identity and the calibration file, then finished.
void write_device_node(tovix_dev_t *dev, oni_rec_t *rec) {
  oni_node_desc_t desc{};
  desc.node_type = ONI_NODE_DEVICE;
  oni_rec_node_t *node = oni_rec_node_add(rec, &desc);
  if (node == nullptr) {
    VV_LOG_WRN("[%s] open replay stream failed\n", "_tovix_cap_replay_start");
    return;
  }
  const double rep_ver = 1.0;
  oni_rec_prop_write(node, ONI_PROP_REAL, "QZ_REP_VER", &rep_ver, sizeof(rep_ver));
  oni_rec_prop_write(node, ONI_PROP_STRING, "QZ_VENDOR", dev->vendor, 0);
  oni_rec_prop_write(node, ONI_PROP_STRING, "QZ_PRODUCT", dev->product, 0);
  oni_rec_prop_write(node, ONI_PROP_STRING, "QZ_SERIAL", dev->serial, 0);
  prop_int(node, "QZ_DEV_ID", int64_t(dev->dev_id));
  oni_rec_prop_write(node, ONI_PROP_GENERAL, "QZ_DEV_VER", dev->version, sizeof(dev->version));
  // The lens the device took at open, so that a replay gives the same point clouds anywhere.
  const tovix_dev_ctx_t *ctx = dev->ctx;
  if (ctx != nullptr && ctx->lens_source != TOVIX_LENS_SOURCE_NONE) {
    uint8_t lens[wire::kLensRecordSize];
    wire::encode_lens_record(ctx->lens, lens);
    oni_rec_prop_write(node, ONI_PROP_GENERAL, wire::kLensPropKey, lens, sizeof(lens));
  }

  char name[4096];
  tovix_get_param_absolute_name(dev, name, sizeof(name));
  FILE *fp = std::fopen(name, "rb");
  if (fp == nullptr) {
    VV_LOG_DBG("[%s] No calib data in replay file\n", "_tovix_cap_replay_start");
  } else {
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kCalibPiece]);
    if (!piece) {
      exit_out_of_memory("_tovix_cap_replay_start");
    }
    oni_rec_prop_write(node, ONI_PROP_STRING, "QZ_FILENAME_CALIB", name, 0);
    for (;;) {
      const size_t n = std::fread(piece.get(), 1, kCalibPiece, fp);
      if (n > 0) {
        oni_rec_prop_write(node, ONI_PROP_GENERAL, "QZ_FILEDATA_CALIB", piece.get(),
                           uint32_t(n));
      }
      if (n < kCalibPiece) {
        if (std::ferror(fp)) {
          VV_LOG_WRN("[%s] save calib data into replay failed\n", "_tovix_cap_replay_start");
        }
        break;
      }
    }
    std::fclose(fp);
  }
  oni_rec_node_remove(node);
}

// Opens the recording of a capture when a save flag is set; the capture runs without one when
// the file cannot be created.
void replay_start(tovix_dev_t *dev, tovix_dev_ctx_t *ctx) {
  const tovix_cap_cfg_t &cfg = ctx->cfg;
  if (!cfg.save_replay && !cfg.save_dist && !cfg.save_gray) return;
  VV_LOG_DBG("[%s] enable replay file: %s\n", "_tovix_cap_replay_start",
             cfg.replay_file != nullptr ? cfg.replay_file : "(null)");
  oni_rec_t *rec = cfg.replay_file != nullptr ? oni_rec_create(cfg.replay_file) : nullptr;
  if (rec == nullptr) {
    VV_LOG_WRN("[%s] open replay file %s failed\n", "_tovix_cap_replay_start",
               cfg.replay_file != nullptr ? cfg.replay_file : "(null)");
    return;
  }
  std::lock_guard<std::mutex> lock(ctx->rec_lock);
  ctx->rec = rec;
  if (cfg.save_replay) write_device_node(dev, rec);
}

// Finishes the nodes and closes the recording, if any.
void close_recording(tovix_dev_ctx_t *ctx) {
  std::lock_guard<std::mutex> lock(ctx->rec_lock);
  ctx->record_setting = nullptr;
  for (void **node : {&ctx->rec_raw, &ctx->rec_depth, &ctx->rec_ir}) {
    if (*node != nullptr) oni_rec_node_remove(static_cast<oni_rec_node_t *>(*node));
    *node = nullptr;
  }
  if (ctx->rec != nullptr) oni_rec_close(static_cast<oni_rec_t *>(ctx->rec));
  ctx->rec = nullptr;
}

// Reads frame rate, frequencies, format and integration times back from the camera and tells
// the chip driver what changed.
void read_back_settings(tovix_dev_t *dev, tovix_dev_ctx_t *ctx) {
  tovix_param_item_t items[6] = {};
  const uint32_t ids[6] = {PARAM_FRAME_RATE,    PARAM_MOD_FREQ, PARAM_FRAME_FORMAT,
                           PARAM_DUAL_MOD_FREQ, PARAM_INTG_TIME, PARAM_HDR_INTG_TIME};
  for (int i = 0; i < 6; ++i) items[i].item_id = ids[i];
  if (!_tovix_param_batch_get(dev, items, 6)) return;
  dev_store(ctx->fps, wire::load_le32(items[0].val));
  const uint32_t intg1 = wire::load_le16(items[4].val);
  const uint32_t intg2 = wire::load_le16(items[5].val);
  dev_store(ctx->intg1, intg1);
  dev_store(ctx->intg2, intg2);
  drv_on_update_intg_time(ctx->drv, intg1, intg2 != 0 ? 1 : 0);
  const uint32_t fmt = wire::load_le32(items[2].val);
  if (wire::is_dual_frequency(fmt)) {
    const uint32_t f0 = wire::load_le32(items[3].val);
    const uint32_t f1 = wire::load_le32(items[3].val + 4);
    if (f0 != dev_load(ctx->mod_freq0) || f1 != dev_load(ctx->mod_freq1)) {
      dev_store(ctx->mod_freq0, f0);
      dev_store(ctx->mod_freq1, f1);
      drv_on_update_mod_freq(ctx->drv, f0, f1, 0);
    }
  } else {
    // The single frequency is also the first one, as when it is set: a recording then carries
    // it in both of its frequency entries instead of a 0 in the second.
    const uint32_t f = wire::load_le32(items[1].val);
    dev_store(ctx->mod_freq0, f);
    if (f != dev_load(ctx->mod_freq)) {
      dev_store(ctx->mod_freq, f);
      drv_on_update_mod_freq(ctx->drv, f, 0, 0);
    }
  }
}

// Hands one frame to the frame-ready callback, timing the call.
void call_frame_ready(tovix_dev_t *dev, tovix_cap_frdy_cb_t cb, const tovix_frame_info_t &info,
                      uint8_t *data) {
  tovix_frame_t frame{};
  frame.frame_info = info;
  frame.frame_data = data;
  VV_LOG_TRC("[%s] frdy cb invoke: %u,%u\n", "_cap_handle_rdy_data", unsigned(info.frame_idx),
             unsigned(info.frame_idx));
  const auto t0 = std::chrono::steady_clock::now();
  {
    CallbackScope scope(dev);
    cb(dev, &frame);
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  VV_LOG_DBG("[%s] frdy cb (%u,%u) spends: %d.%03u ms\n", "_cap_handle_rdy_data",
             unsigned(info.frame_idx), unsigned(info.frame_idx), int(us / 1000),
             unsigned(us % 1000));
}

}  // namespace

bool cap_in_callback(const tovix_dev_t *dev) {
  return dev != nullptr && CallbackScope::running(dev);
}

void cap_record_setting(tovix_dev_ctx_t *ctx, SettingKind kind, const char *name,
                        const void *value, uint32_t len) {
  auto *node = static_cast<oni_rec_node_t *>(ctx->rec_raw);
  if (node == nullptr) return;
  if (kind == SettingKind::kInt) {
    int64_t v = 0;
    std::memcpy(&v, value, len < sizeof(v) ? len : sizeof(v));
    prop_int(node, name, v);
  } else {
    oni_rec_prop_write(node, ONI_PROP_GENERAL, name, value, len);
  }
}

bool _tovix_cap_stop(tovix_dev_t *dev) {
  tovix_dev_ctx_t *ctx = dev->ctx;
  VV_LOG_TRC("[%s] Enter\n", "_tovix_cap_stop");
  // Set before the transport is asked to stop, so an event that still arrives finds the
  // capture stopping. A retrieval that sees the stop request also sees the capture ended (the
  // release order of the two stores), whether it was woken or had not slept yet.
  dev_store(ctx->capturing, 0);
  dev_store(ctx->stop_req, 1);
  const bool r = tovix_ll_cap_stop(&ctx->info);
  if (!r) dev_store(ctx->capturing, 1);
  {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->cond.notify_all();
  }
  VV_LOG_DBG("[%s] disable replay saving\n", "_tovix_cap_replay_stop");
  close_recording(ctx);
  VV_LOG_TRC("[%s] Exit\n", "_tovix_cap_stop");
  return r;
}

int on_capture_event(tovix_dev_info_t *info, int32_t status, const uint8_t *data, uint32_t len,
                     void *arg) {
  (void)arg;
  if (info == nullptr) return 0;
  tovix_dev_ctx_t *ctx = ctx_of(info);
  switch (status) {
    case TOVIX_LL_CAP_DATA:
      dev_store(ctx->stall_count, 0);
      if (qz_stream_feed_input(ctx->stream, data, int32_t(len))) {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        ctx->cond.notify_one();
      }
      break;
    case TOVIX_LL_CAP_PENDING:
      dev_store(ctx->pull_pending, true);
      return 0;
    case TOVIX_LL_CAP_SETTING: {
      if (data == nullptr || len != sizeof(tovix_ll_param_item_t) || ctx->apply_setting == nullptr) {
        return 0;
      }
      tovix_ll_param_item_t item;
      std::memcpy(&item, data, sizeof(item));
      return ctx->apply_setting(info->handle, &item);
    }
    case TOVIX_ERR_CAP_CANCEL:
      dev_store(ctx->stop_req, 1);
      tovix_ll_cap_abort(info);
      break;
    case TOVIX_ERR_CAP_TIMEOUT: {
      const uint32_t n = ctx->timeout_count.fetch_add(1, std::memory_order_acq_rel) + 1;
      if (dev_load(ctx->stop_req) == 0 && n > kMaxTimeouts) {
        VV_LOG_WRN("[%s] trans timeout -> stop\n", "on_capture_event");
        dev_store(ctx->stop_req, 1);
        dev_store(ctx->err_arg, 0);
        dev_store(ctx->err_code, TOVIX_ERR_CAP_TIMEOUT);
        tovix_ll_cap_abort(info);
      }
      break;
    }
    case TOVIX_ERR_CAP_STALL: {
      const uint32_t n = ctx->stall_count.fetch_add(1, std::memory_order_acq_rel) + 1;
      if (dev_load(ctx->stop_req) == 0 && n > kMaxStalls) {
        VV_LOG_WRN("[%s] trans stall -> stop\n", "on_capture_event");
        dev_store(ctx->stop_req, 1);
        dev_store(ctx->err_arg, 0);
        dev_store(ctx->err_code, TOVIX_ERR_CAP_STALL);
        tovix_ll_cap_abort(info);
      }
      break;
    }
    default:
      dev_store(ctx->err_arg, 0);
      dev_store(ctx->err_code, status);
      if (dev_load(ctx->stop_req) == 0) {
        dev_store(ctx->stop_req, 1);
        tovix_ll_cap_abort(info);
      }
      {
        // Nothing more will come: a waiting retrieval hands out what the ring holds and reports
        // the error now rather than at its deadline.
        std::lock_guard<std::mutex> lock(ctx->mutex);
        ctx->cond.notify_all();
      }
      return 0;
  }

  qz_stream_state_t st{};
  qz_stream_get_state(ctx->stream, &st);
  if (st.discarded > ctx->stream_state.discarded) {
    VV_LOG_DBG("[%s] trans discard %d frames\n", "on_capture_event",
               int(st.discarded - ctx->stream_state.discarded));
    dev_store(ctx->discard_total, st.discarded);
    dev_store(ctx->err_arg, int32_t(st.discarded));
    dev_store(ctx->err_code, TOVIX_ERR_CAP_FRAME_DISCARD);
  }
  const int64_t now = platform::time_of_day().sec;
  int64_t last = g_last_report_sec.load(std::memory_order_relaxed);
  if (now - last > kReportIntervalSec &&
      g_last_report_sec.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    VV_LOG_DBG("[%s] FB state: Idx:%d, Total:%d, rdyInBuf=%d, rdyMaxWL=%d\n", "on_capture_event",
               int(st.frames_done), int(st.frames_moved), int(st.ready), int(st.ready_hwm));
  }
  // Counted on from the last state seen, never copied: the assembler's own count starts again
  // at every capture start, and a waiter must never see a count move without a new frame.
  const uint32_t moved_before = ctx->stream_state.frames_moved;
  const uint32_t moved = st.frames_moved >= moved_before ? st.frames_moved - moved_before
                                                         : st.frames_moved;
  if (moved != 0) ctx->frames_done.fetch_add(moved, std::memory_order_acq_rel);
  ctx->stream_state = st;
  if (status != 0) {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->cond.notify_one();
  }
  return 0;
}

namespace {

// Hands over one frame of `fsize` bytes at `dst` with its frame header `hdr`: its information
// from the driver, then to the request `req` (`requested`; `into_req`: it has a buffer; `fits`:
// `dst` is the frame's place in it) and to the frame-ready callback. False when the driver consumed
// the frame of a request for several (it is not counted).
bool hand_over(tovix_dev_t *dev, tovix_frame_req_t *req, const uint8_t *hdr, uint8_t *dst,
               uint32_t fsize, bool requested, bool into_req, bool fits,
               tovix_cap_frdy_cb_t on_frdy) {
  tovix_dev_ctx_t *ctx = dev->ctx;
  if (!drv_frame_get_info(ctx->drv, &ctx->frame_info, hdr)) {
    VV_LOG_ERR("[%s]  driver frame_get_info failed!\n", "_cap_handle_rdy_data");
    ctx->frame_info = tovix_frame_info_t{};
  }
  if (requested) {
    if (req->total != 1 && dst != nullptr &&
        drv_frame_raw_proc(ctx->drv, dst, 1, &ctx->frame_info) == TOVIX_DRV_FRAME_CONSUMED) {
      return false;
    }
    if (req->remaining == req->total && req->info != nullptr) *req->info = ctx->frame_info;
    if (fits) {
      req->buf += fsize;
      req->size -= fsize;
    } else if (into_req && req->size > 0) {
      // Cut short: what fits, and the next frame overwrites it.
      std::memcpy(req->buf, dst, req->size);
    }
    --req->remaining;
  }
  if (on_frdy != nullptr) call_frame_ready(dev, on_frdy, ctx->frame_info, dst);
  return true;
}

}  // namespace

int _cap_pull_frame(tovix_dev_t *dev, tovix_frame_req_t *req) {
  tovix_dev_ctx_t *ctx = dev->ctx;
  if (req == nullptr || req->buf == nullptr || req->remaining == 0 ||
      dev_load(ctx->force_stop) != 0) {
    return 0;
  }
  uint8_t hdr[QZ_STREAM_FRAME_HDR_LEN];
  const int n = tovix_ll_cap_pull(&ctx->info, req->buf, req->size, hdr);
  if (n <= 0) return n;
  // The transport wrote the frame and its header; the header's size is the one handed over.
  const uint32_t fsize = wire::load_le32(hdr);
  if (fsize != uint32_t(n) || fsize > req->size) {
    VV_LOG_ERR("[%s] pulled frame of %d bytes with a header of %u\n", "_cap_pull_frame", n,
               unsigned(fsize));
    return 0;
  }
  hand_over(dev, req, hdr, req->buf, fsize, true, true, true, dev_load(ctx->on_frdy));
  return 1;
}

void _cap_handle_rdy_data(tovix_dev_t *dev, uint32_t max, bool force_all, bool report_error) {
  tovix_dev_ctx_t *ctx = dev->ctx;
  tovix_cap_err_cb_t on_err = dev_load(ctx->on_err);
  const int32_t code = dev_load(ctx->err_code);
  if (report_error && on_err != nullptr && code != 0) {
    VV_LOG_TRC("[%s] error cb invoke: %s\n", "_cap_handle_rdy_data", tovix_error_name(code));
    bool go_on;
    {
      CallbackScope scope(dev);
      go_on = on_err(dev, code, dev_load(ctx->err_arg));
    }
    if (!go_on) {
      VV_LOG_DBG("[%s] error cb return false to stop capture\n", "_cap_handle_rdy_data");
      dev_store(ctx->stop_req, 1);
      dev_store(ctx->force_stop, 1);
      dev_store(ctx->err_code, 0);
      VV_LOG_TRC("[%s] error callback force cap to stop\n", "_cap_handle_rdy_data");
      return;
    }
    dev_store(ctx->err_code, 0);
  }
  if (dev_load(ctx->force_stop)) {
    VV_LOG_TRC("[%s] error callback force cap to stop\n", "_cap_handle_rdy_data");
    return;
  }
  if (max == 0 || qz_stream_fetch_frames(ctx->stream, nullptr, 0, 1, nullptr, true) == 0) return;

  // Frames that have no room of their own go through this buffer: those handed to the
  // frame-ready callback outside a request, and those a request's buffer cannot hold whole (the
  // driver and the callback always see a whole frame; the request gets what fits). It grows to
  // the largest frame of the call.
  std::vector<uint8_t> temp;
  tovix_frame_req_t *req = ctx->req;
  uint32_t handled = 0;
  while (force_all || handled < max) {
    tovix_cap_frdy_cb_t on_frdy = dev_load(ctx->on_frdy);
    uint8_t hdr[QZ_STREAM_FRAME_HDR_LEN];
    uint8_t probe = 0;
    if (qz_stream_fetch_frames(ctx->stream, &probe, 0, 1, hdr, true) == 0) break;
    const uint32_t fsize = wire::load_le32(hdr);
    const bool requested = req != nullptr && req->remaining > 0;
    const bool into_req = requested && req->buf != nullptr;
    const bool fits = into_req && req->size >= fsize;
    uint8_t *dst = nullptr;
    uint32_t dst_size = 0;
    if (fits) {
      dst = req->buf;
      dst_size = req->size;
    } else if (into_req || on_frdy != nullptr) {
      if (temp.size() < fsize) {
        try {
          temp.resize(fsize);
        } catch (const std::bad_alloc &) {
          VV_LOG_ERR("[%s] malloc failed\n", "_cap_handle_rdy_data");
          return;
        }
      }
      dst = temp.data();
      dst_size = uint32_t(temp.size());
    }

    if (qz_stream_fetch_frames(ctx->stream, dst, dst_size, 1, hdr, false) == 0) break;
    if (hand_over(dev, req, hdr, dst, fsize, requested, into_req, fits, on_frdy)) ++handled;
  }
  VV_LOG_TRC("[%s] handle %u ready frames (reqmax: %d, rem: %d)\n", "_cap_handle_rdy_data",
             handled, int(max), int(req != nullptr ? req->remaining : max));
}

}  // namespace veriviri

using namespace veriviri;

extern "C" {

bool tovix_cap_config_set(tovix_dev_t *dev, const tovix_cap_cfg_t *cfg) {
  if (dev == nullptr || cfg == nullptr) return false;
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = call.ctx();
  if (ctx == nullptr || dev_load(ctx->capturing) == 1) {
    VV_LOG_WRN("[%s] Cannot set capture config when device is closed or capturing\n",
               "tovix_cap_config_set");
    return true;
  }
  char *file = copy_text(cfg->replay_file);
  std::free(const_cast<char *>(ctx->cfg.replay_file));
  ctx->cfg.frame_buffer = cfg->frame_buffer;
  dev_store(ctx->on_frdy, cfg->on_cap_frdy);
  dev_store(ctx->on_err, cfg->on_cap_err);
  ctx->cfg.save_replay = cfg->save_replay;
  ctx->cfg.save_dist = cfg->save_dist;
  ctx->cfg.save_gray = cfg->save_gray;
  ctx->cfg.replay_file = file;
  ctx->cfg.replay_loop = cfg->replay_loop;
  VV_LOG_DBG("[%s] set callback : on_cap_frdy->%p, on_cap_err->%p\n", "tovix_cap_config_set",
             reinterpret_cast<void *>(cfg->on_cap_frdy), reinterpret_cast<void *>(cfg->on_cap_err));
  set_ring_capacity(ctx, cfg->frame_buffer);
  VV_LOG_DBG("[%s] set frame buffer: %d frames\n", "tovix_cap_config_set", int(cfg->frame_buffer));
  return true;
}

void tovix_cap_config_get(tovix_dev_t *dev, tovix_cap_cfg_t *cfg_out) {
  if (cfg_out == nullptr) return;
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = call.ctx();
  if (ctx == nullptr) return;
  *cfg_out = ctx->cfg;
  cfg_out->on_cap_frdy = dev_load(ctx->on_frdy);
  cfg_out->on_cap_err = dev_load(ctx->on_err);
}

bool tovix_cap_set_frame_buffer(tovix_dev_t *dev, void *buf, uint32_t size) {
  (void)buf;
  if (dev == nullptr) return false;
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = call.ctx();
  if (ctx == nullptr || dev_load(ctx->capturing) == 1) {
    VV_LOG_ERR("[%s]  Set frame buffer is not allowed when device is not open or is capturing\n",
               "tovix_cap_set_frame_buffer");
    return false;
  }
  const uint32_t frames = size / kFrameBufferUnit;
  set_ring_capacity(ctx, frames);
  VV_LOG_DBG("[%s] frame buffer: %d frames\n", "tovix_cap_set_frame_buffer", int(frames));
  return true;
}

void tovix_cap_set_callback_on_frame_ready(tovix_dev_t *dev, tovix_cap_frdy_cb_t cb) {
  VV_LOG_DBG("[%s] set on_cap_frdy to %p\n", "tovix_cap_set_callback_on_frame_ready",
             reinterpret_cast<void *>(cb));
  OpenDevCall call(dev);
  if (call) dev_store(call.ctx()->on_frdy, cb);
}

void tovix_cap_set_callback_on_error(tovix_dev_t *dev, tovix_cap_err_cb_t cb) {
  VV_LOG_DBG("[%s] set on_cap_err to %p\n", "tovix_cap_set_callback_on_error",
             reinterpret_cast<void *>(cb));
  OpenDevCall call(dev);
  if (call) dev_store(call.ctx()->on_err, cb);
}

bool tovix_cap_is_ongoing(tovix_dev_t *dev) {
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = call.ctx();
  return ctx != nullptr && dev_load(ctx->capturing) == 1 && dev_load(ctx->stop_req) == 0;
}

bool tovix_cap_start(tovix_dev_t *dev) {
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = call.ctx();
  if (ctx == nullptr || ctx->info.priv == nullptr) {
    VV_LOG_ERR("[%s]  Device handler Is NULL!\r\n", "tovix_cap_start");
    return false;
  }
  if (dev_load(ctx->capturing) != 0 && _tovix_cap_stop(dev)) dev_store(ctx->capturing, 0);
  read_back_settings(dev, ctx);

  if (ring_capacity(ctx) < 2) {
    VV_LOG_ERR("[%s]  capture buffer not set or size is not correct \n", "_tovix_cap_start");
    return false;
  }
  VV_LOG_TRC("[%s] Enter ... \n", "_tovix_cap_start");
  dev_store(ctx->force_stop, 0);
  dev_store(ctx->err_code, 0);
  dev_store(ctx->err_arg, 0);
  dev_store(ctx->stop_req, 0);
  dev_store(ctx->timeout_count, 0);
  dev_store(ctx->stall_count, 0);
  dev_store(ctx->discard_total, 0);
  qz_stream_reset(ctx->stream);
  // The assembler's statistics start again from zero, and so does the copy the event handler
  // compares them with: otherwise discards of the new capture stay unreported until they
  // exceed the previous capture's count.
  ctx->stream_state = qz_stream_state_t{};
  close_recording(ctx);
  replay_start(dev, ctx);

  VV_LOG_DBG("[%s] issue start cmd\n", "_tovix_cap_start");
  const uint32_t loop = ctx->info.type == TOVIX_LL_TYPE_FILE && ctx->cfg.replay_loop ? 1 : 0;
  if (!tovix_ll_cap_start(&ctx->info, loop, on_capture_event, dev)) {
    // Nothing will be delivered: retrievals must not wait for it.
    dev_store(ctx->stop_req, 1);
    return false;
  }
  dev_store(ctx->capturing, 1);
  return true;
}

bool tovix_cap_stop(tovix_dev_t *dev) {
  VV_LOG_DBG("[%s] Enter\n", "tovix_cap_stop");
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = dev_enter_checked(call, "tovix_cap_stop");
  if (ctx == nullptr) return false;
  if (dev_load(ctx->capturing) != 0 && _tovix_cap_stop(dev)) dev_store(ctx->capturing, 0);
  return true;
}

}  // extern "C"
