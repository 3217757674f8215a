// Frame retrieval: the frame request, the wait for frames with its deadline, the chip driver's
// two hooks, and the recording of the frames taken.
#include "capture/retrieval.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "capture/capture.h"
#include "core/device.h"
#include "core/log_internal.h"
#include "drv/param_read.h"
#include "drv/drv_internal.h"
#include "platform/platform.h"
#include "rec/oni.h"
#include "veriviri/core.h"
#include "veriviri/device.h"

namespace veriviri {

namespace {

// Frame rate assumed when the device never reported one.
constexpr uint32_t kDefaultFps = 20;

// How long a retrieval from a replay in pull mode polls for the frame it asked for before it
// sleeps on the condition variable. A pull normally reads the frame itself; when the replay's
// thread makes it instead (the retrieval has no room for it), that thread delivers it within
// tens of microseconds (about 100 us when it had gone to sleep and must wake first), and waking
// a sleeping retrieval would add about 40 us more on a virtual machine whose idle processors are
// halted.
constexpr auto kPullPoll = std::chrono::microseconds(300);
// Polls between two looks at the clock while polling.
constexpr uint32_t kPollsPerClock = 8;

void prop_int(oni_rec_node_t *node, const char *name, int64_t value) {
  if (node != nullptr) oni_rec_prop_write(node, ONI_PROP_INT, name, &value, sizeof(value));
}

// Adds an image node ("QZ_DEPTH" or "QZ_IR") with its size properties; null when there is no
// recording or no free node.
oni_rec_node_t *add_image_node(tovix_dev_ctx_t *ctx, uint32_t type, const char *name,
                               uint32_t pixel_format, uint32_t max_depth,
                               const tovix_frame_info_t &info, uint32_t fps) {
  if (ctx->rec == nullptr) return nullptr;
  const oni_node_desc_t desc{type, name, pixel_format, max_depth, info.width, info.height, 2, fps};
  oni_rec_node_t *node = oni_rec_node_add(static_cast<oni_rec_t *>(ctx->rec), &desc);
  if (node == nullptr) return nullptr;
  prop_int(node, "QZ_FRAME_IMGW", ctx->frame_w);
  prop_int(node, "QZ_FRAME_IMGH", ctx->frame_h);
  prop_int(node, "QZ_FRAME_FPS", int64_t(int32_t(fps)));
  return node;
}

// Records the frames a retrieval took: opens the depth, gray and raw nodes the configuration
// asks for, then appends the raw frames that lie whole inside `buf`.
void record_frames(tovix_dev_t *dev, tovix_dev_ctx_t *ctx, const uint8_t *buf, uint32_t size,
                   const tovix_frame_info_t &info, uint32_t got) {
  std::lock_guard<std::mutex> lock(ctx->rec_lock);
  tovix_cap_cfg_t &cfg = ctx->cfg;
  const uint32_t fps = dev_load(ctx->fps);
  if (cfg.save_dist && ctx->rec_depth == nullptr) {
    ctx->rec_depth = add_image_node(ctx, ONI_NODE_DEPTH, "QZ_DEPTH", 100, 4096, info, fps);
    if (ctx->rec_depth == nullptr) {
      VV_LOG_WRN("[%s] cannot open gray u16 stream\n", "_tovix_cap_get_frames");
      cfg.save_dist = 0;
    }
  }
  if (cfg.save_gray && ctx->rec_ir == nullptr) {
    ctx->rec_ir = add_image_node(ctx, ONI_NODE_IR, "QZ_IR", 203, 16384, info, fps);
    if (ctx->rec_ir == nullptr) {
      VV_LOG_WRN("[%s] cannot open gray u16 stream\n", "_tovix_cap_get_frames");
      cfg.save_gray = 0;
    }
  }
  if (ctx->rec_raw == nullptr && cfg.save_replay) {
    // A frame without a width (its header could not be read) gives a node of height 0 rather
    // than a division by zero.
    const uint32_t height = info.width != 0 ? info.frame_size / info.width / 2 : 0;
    const oni_node_desc_t desc{ONI_NODE_DEPTH, "QZ_REPLAY", 101, 4096, info.width, height, 2, fps};
    oni_rec_node_t *node =
        ctx->rec != nullptr ? oni_rec_node_add(static_cast<oni_rec_t *>(ctx->rec), &desc) : nullptr;
    if (node == nullptr) {
      // The flag stays set: the next retrieval tries again.
      VV_LOG_WRN("[%s] cannot open replay stream\n", "_tovix_cap_get_frames");
    } else {
      ctx->rec_raw = node;
      ctx->record_setting = &cap_record_setting;
      prop_int(node, "QZ_FRAME_IMGW", ctx->frame_w);
      prop_int(node, "QZ_FRAME_IMGH", ctx->frame_h);
      prop_int(node, "QZ_FRAME_FMT", info.frame_format);
      prop_int(node, "QZ_FRAME_FPS", int64_t(int32_t(fps)));
      prop_int(node, "QZ_FRAME_MOD_FREQ", dev_load(ctx->mod_freq));
      prop_int(node, "QZ_FRAME_MOD_FREQ", dev_load(ctx->mod_freq0));
      prop_int(node, "QZ_FRAME_MOD_FREQ1", dev_load(ctx->mod_freq1));
      prop_int(node, "QZ_CONF_INTG1_US", dev_load(ctx->intg1));
      prop_int(node, "QZ_CONF_INTG2_US", dev_load(ctx->intg2));
      tovix_param_item_t roi{};
      roi.item_id = PARAM_ROI;
      if (_tovix_param_batch_get(dev, &roi, 1)) {
        oni_rec_prop_write(node, ONI_PROP_GENERAL, "QZ_FRAME_ROI_INFO", roi.val, 13);
      } else {
        VV_LOG_WRN("[%s] roi info save failed\n", "_tovix_cap_get_frames");
      }
    }
  }
  auto *raw = static_cast<oni_rec_node_t *>(ctx->rec_raw);
  if (raw == nullptr) return;
  oni_rec_prop_write(raw, ONI_PROP_GENERAL, "QZ_FRAME_INFO", &info, sizeof(info));
  if (buf == nullptr || info.frame_size == 0) return;
  const uint64_t fs = info.frame_size;
  for (uint64_t i = 0; i < got && (i + 1) * fs <= size; ++i) {
    oni_rec_frame_write(raw, buf + i * fs, uint32_t(fs), 0);
  }
}

// Polls for the next completed frame (the count moving on from `done`), a stop of the capture,
// the deadline or the end of the polling window; true for a frame or a stop. The count is a
// plain atomic: polling the ring itself would take its lock over and over, in the way of the
// transport's thread that puts the frame in.
bool poll_for_frame(tovix_dev_ctx_t *ctx, uint32_t done,
                    std::chrono::steady_clock::time_point deadline) {
  const auto until = std::min(deadline, std::chrono::steady_clock::now() + kPullPoll);
  for (uint32_t i = 1;; ++i) {
    if (dev_load(ctx->stop_req) != 0 || dev_load(ctx->frames_done) != done) return true;
    if (i % kPollsPerClock == 0 && std::chrono::steady_clock::now() >= until) return false;
    platform::cpu_relax();
  }
}

}  // namespace

uint32_t cap_get_frames_timeout_ms(uint32_t frame_num, uint32_t fps) {
  if (fps == 0) fps = kDefaultFps;
  const uint64_t ms = 100ull * frame_num + uint64_t(frame_num) * (1000 / fps) + 2000;
  return ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms);
}

int32_t _tovix_cap_get_frames(tovix_dev_t *dev, uint32_t frame_num, void *buf_arg, uint32_t size,
                              tovix_frame_info_t *info, uint32_t timeout_msec, bool force_all) {
  auto *buf = static_cast<uint8_t *>(buf_arg);
  for (;;) {
    tovix_dev_ctx_t *ctx = dev != nullptr ? dev->ctx : nullptr;
    if (ctx == nullptr || dev_load(ctx->opened) != 1 || frame_num == 0) {
      VV_LOG_DBG("[%s] Wrong params\n", "_tovix_cap_get_frames");
      return -1;
    }
    tovix_frame_info_t rinfo{};
    int32_t provisional = 0;
    if (drv_has(ctx->drv, &tovix_drv_ops_t::frame_need_data)) {
      const int32_t r = drv_frame_need_data(ctx->drv, buf, frame_num, &rinfo);
      if (r > 0) {
        if (info != nullptr) *info = rinfo;
        VV_LOG_TRC("[%s] get %d frames (drv)\n", "_tovix_cap_get_frames", int(r));
        return r;
      }
      provisional = r;
    }
    const auto deadline = platform::deadline_after_ms(timeout_msec);
    VV_LOG_TRC("[%s] frame_num = %d, timeout_msec=%d\n", "_tovix_cap_get_frames", int(frame_num),
               int(timeout_msec));

    // A capture error noted now (a transport error, the end of a recording) stopped the capture
    // before this retrieval began. The frames the ring still holds go out first, in order, over
    // as many retrievals as they need; the error is the result of the first retrieval that
    // finds the ring empty, and does not go to the error callback.
    const int32_t pending = dev_load(ctx->err_code);
    const bool report = pending >= 0;
    tovix_frame_req_t req;
    req.total = req.remaining = frame_num;
    req.buf = buf;
    req.size = size;
    req.info = &rinfo;
    ctx->req = &req;

    if (dev_load(ctx->stop_req) == 0 && timeout_msec != 0) {
      do {
        std::unique_lock<std::mutex> lock(ctx->mutex);
        qz_stream_state_t st{};
        qz_stream_get_state(ctx->stream, &st);
        if (dev_load(ctx->stop_req) != 0) break;
        if (st.ready == 0) {
          const uint32_t done = dev_load(ctx->frames_done);
          dev_store(ctx->pull_pending, false);
          // Without the mutex: a transport that produces frames on demand may make the frame
          // right here, on this thread, into the request's buffer or through the capture
          // callback, which takes the mutex.
          lock.unlock();
          const int pulled = _cap_pull_frame(dev, &req);
          if (pulled > 0) continue;
          if (pulled == 0) tovix_ll_cap_wait(&ctx->info);
          bool woken = dev_load(ctx->frames_done) != done;
          // A frame on its way (the transport reported it pending) follows within tens of
          // microseconds: poll for it before sleeping.
          if (!woken && ctx->pull_pending.exchange(false)) {
            woken = poll_for_frame(ctx, done, deadline);
          }
          lock.lock();
          // What came while the mutex was free is looked at under it, so no signal of the
          // event handler goes unseen.
          if (!woken) {
            qz_stream_get_state(ctx->stream, &st);
            woken = st.ready != 0 || dev_load(ctx->stop_req) != 0;
          }
          if (!woken && ctx->cond.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            VV_LOG_INF("[%s]  timeout ... (%s)\n", "_tovix_cap_get_frames",
                       std::strerror(ETIMEDOUT));
            break;
          }
        }
        lock.unlock();
        _cap_handle_rdy_data(dev, req.remaining, false, report);
      } while (req.remaining > 0 && dev_load(ctx->stop_req) == 0);
    }
    const bool capturing = dev_load(ctx->capturing) == 1;
    if (!capturing) VV_LOG_TRC("[%s] device is not capturing\n", "_tovix_cap_get_frames");
    // Read before the last dispatch: the frames delivered ahead of the error are in the ring by
    // the time it is seen, so a dispatch that then finds none has emptied the ring.
    const int32_t stop_error = dev_load(ctx->err_code);
    // A running capture replaces what the ring holds, so a draining retrieval may drop what it
    // does not take; once the capture has stopped nothing replaces them and they stay.
    const bool drain = force_all && stop_error >= 0 && dev_load(ctx->stop_req) == 0;
    _cap_handle_rdy_data(dev, req.remaining, drain, report);
    ctx->req = nullptr;
    dev_store(ctx->cur_w, uint16_t(rinfo.width));
    dev_store(ctx->cur_h, uint16_t(rinfo.height));
    const uint32_t got = req.total - req.remaining;
    int32_t result = 0;
    int32_t expected = stop_error;
    if (got == 0 && stop_error < 0 &&
        ctx->err_code.compare_exchange_strong(expected, 0, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
      // Cleared here unless the error callback took it meanwhile.
      result = stop_error;
    } else if (!capturing) {
      result = TOVIX_ERR_CAP_WRONG_STATE;
    } else if (provisional != 0) {
      result = provisional;
    } else {
      result = int32_t(got);
      if (got > 0) record_frames(dev, ctx, buf, size, rinfo, got);
    }

    const uint64_t fsize = rinfo.frame_size;
    if (got > 0) {
      if (info != nullptr) *info = rinfo;
      if (buf != nullptr && uint64_t(size) >= fsize * got &&
          drv_frame_raw_proc(ctx->drv, buf, got, &rinfo) == TOVIX_DRV_FRAME_CONSUMED) {
        // The driver consumed what it was given: the retrieval starts again.
        continue;
      }
    }
    if (got > 0 && buf != nullptr && size < fsize) {
      VV_LOG_WRN("[%s] Buffer size %u too small to keep frame (size=%u)\n",
                 "_tovix_cap_get_frames", size, unsigned(fsize));
    }
    VV_LOG_TRC("[%s] get %d frames\n", "_tovix_cap_get_frames", int(result));
    return result;
  }
}

}  // namespace veriviri

using namespace veriviri;

extern "C" {

int32_t tovix_cap_get_frames(tovix_dev_t *dev, uint32_t frame_num, void *buf, uint32_t size,
                             tovix_frame_info_t *info) {
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = call.ctx();
  if (ctx == nullptr) return -1;
  if (dev_load(ctx->fps) == 0) dev_store(ctx->fps, kDefaultFps);
  const uint32_t timeout = cap_get_frames_timeout_ms(frame_num, dev_load(ctx->fps));
  tovix_frame_info_t own{};
  const int32_t r = _tovix_cap_get_frames(dev, frame_num, buf, size, &own, timeout, true);
  if (info != nullptr) *info = own;
  return r;
}

int32_t tovix_cap_get_frame(tovix_dev_t *dev, void *buf, uint32_t size,
                            tovix_frame_info_t *info) {
  OpenDevCall call(dev);
  if (!call) return -1;
  return _tovix_cap_get_frames(dev, 1, buf, size, info, 0, false);
}

bool tovix_cap_snapshot(tovix_dev_t *dev, void *buf, uint32_t size, tovix_frame_info_t *info) {
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = call.ctx();
  if (ctx == nullptr) {
    VV_LOG_ERR("[%s] wrong parameters\n", "tovix_cap_snapshot");
    return false;
  }
  const bool started = dev_load(ctx->capturing) != 1 && tovix_cap_start(dev);
  uint32_t timeout = 2150;  // no frame rate known: 1000 / 20 + 2100
  const uint32_t fps = dev_load(ctx->fps);
  if (fps != 0) {
    timeout = 1000 / fps + 2100;
  } else {
    dev_store(ctx->fps, kDefaultFps);
  }
  tovix_frame_info_t own{};
  const int32_t r = _tovix_cap_get_frames(dev, 1, buf, size, &own, timeout, true);
  if (info != nullptr) *info = own;
  if (started) tovix_cap_stop(dev);
  return r > 0;
}

int32_t tovix_cap_seek_frame(tovix_dev_t *dev, int32_t pos, int32_t whence) {
  if (dev == nullptr || dev->type != TOVIX_LL_TYPE_FILE) return -1;
  OpenDevCall call(dev);
  tovix_dev_ctx_t *ctx = call.ctx();
  if (ctx == nullptr) return -1;
  return tovix_ll_cap_seek(&ctx->info, pos, whence);
}

}  // extern "C"
