// The replay transport's frame delivery. An event thread reads the recorded frames and hands
// them to the capture callback at the configured rate, or in pull mode one for each wait of a
// retrieval; in pull mode a retrieval with room for the frame reads it itself, on its own thread,
// straight into its buffer (file_ll_cap_pull).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/lifecycle.h"
#include "core/log_internal.h"
#include "core/wire.h"
#include "ll/file/file_ll.h"
#include "ll/file/file_ll_priv.h"
#include "ll/ll_dispatch.h"
#include "platform/platform.h"
#include "veriviri/core.h"
#include "veriviri/device.h"
#include "veriviri/drv.h"


namespace veriviri::file_ll {

namespace {

// Slice of the pull-mode wait, after which the thread looks at its stop flags again.
constexpr auto kPullSlice = std::chrono::milliseconds(500);
// How long a stopped capture sleeps before it looks at its flags again (start and close wake
// it at once).
constexpr auto kIdleSlice = std::chrono::milliseconds(200);

using wire::load_le16;
using wire::load_le32;
using wire::store_le16;
using wire::store_le32;

}  // namespace

namespace {

// ---- Reading and delivery --------------------------------------------------------------------

// Reads the next frame into `dst` (`size` bytes) or, when it is larger, into `frame_buf`, which
// grows for it (*spilled then set); at the end of a looping recording, the first frame again. A
// frame larger than the replay delivers is passed over with an error, counted in
// `frames_dropped`. Result as oni_play_node_read_frame. Under `lock`.
int read_next(Priv *p, tovix_dev_info_t *dev, uint8_t *dst, uint32_t size, uint64_t *ts_ms,
              uint32_t *frame_no, bool *spilled) {
  bool rewound = false;
  for (;;) {
    const int n = oni_play_node_read_frame_into(p->rep_node, dst, size, &p->frame_buf,
                                                uint32_t(kFileLlMaxFrame), ts_ms, frame_no,
                                                spilled);
    if (n == 0 && p->rewind && !rewound) {
      // Looping: the first frame again, delivered for this same turn (a pull must not be used
      // up by the rewind). A recording with no deliverable frame at all ends instead.
      rewound = true;
      if (oni_play_node_seek(p->rep_node, 0, 0) >= 0) {
        VV_LOG_DBG("[%s] rewind capture: file EOF met\n", "_ll_event_loop");
        settle(p, dev);
        continue;
      }
    }
    if (n != -2) return n;
    p->frames_dropped.fetch_add(1);
    VV_LOG_ERR("[%s] frame # %u dropped: larger than %u bytes\n", "_ll_event_loop", *frame_no,
               unsigned(kFileLlMaxFrame));
  }
}

// Feeds a frame of `n` bytes to the capture callback, each chunk behind its stream header. A
// frame up to kFileLlMaxChunk bytes is one chunk; a larger one is cut into chunks of equal size
// but for the last.
void feed_frame(tovix_dev_info_t *dev, tovix_ll_cap_cb_t cb, void *cb_arg,
                const tovix_frame_info_t &info, uint32_t frame_no, const uint8_t *buf,
                uint32_t n) {
  const uint32_t chunks = uint32_t((uint64_t(n) + kFileLlMaxChunk - 1) / kFileLlMaxChunk);
  const uint32_t step = chunks > 1 ? uint32_t((uint64_t(n) + chunks - 1) / chunks) : n;
  uint32_t at = 0;
  for (uint32_t k = 0; at < n; ++k, at += step) {
    const uint32_t len = std::min(step, n - at);
    uint8_t hdr[QZ_STREAM_HDR_LEN];
    file_ll_make_chunk_hdr(info, frame_no, k, len, n, hdr);
    cb(dev, 0, hdr, QZ_STREAM_HDR_LEN, cb_arg);
    cb(dev, 0, buf + at, len, cb_arg);
  }
}

// One frame read for delivery, with what its delivery needs.
struct ReadOut {
  int n = 0;  // as read_next
  uint64_t ts_ms = 0;
  uint32_t frame_no = 0;
  bool spilled = false;
  uint32_t gen = 0;  // the capture it was read for
  tovix_ll_cap_cb_t cb = nullptr;
  void *cb_arg = nullptr;
  tovix_frame_info_t info{};
};

// Reads the next frame for the running capture into `dst` or `frame_buf` (as read_next); false
// when no capture runs. Under `lock`.
bool read_for_capture(Priv *p, tovix_dev_info_t *dev, uint8_t *dst, uint32_t size,
                      ReadOut *out) {
  if (p->cap_stopped.load() != 0 || p->evt_stop.load() != 0) return false;
  out->gen = p->cap_gen.load();
  out->n = read_next(p, dev, dst, size, &out->ts_ms, &out->frame_no, &out->spilled);
  out->cb = p->on_cap;
  out->cb_arg = p->on_cap_arg;
  std::lock_guard<std::mutex> pg(p->param_lock);
  out->info = p->frame_info;
  return true;
}

// The capture a frame was read for still runs: nothing of a stopped capture, or of one before
// the current start, goes out.
bool still_current(const Priv *p, const ReadOut &r) {
  return p->cap_stopped.load() == 0 && p->cap_gen.load() == r.gen;
}

// Delivers a frame read for the capture `r.gen` through the capture callback (its bytes at
// `data`), or the end of the recording or a read error met instead, which ends the capture.
// Under cb_lock; nothing goes out once that capture was stopped or another started.
void deliver(Priv *p, tovix_dev_info_t *dev, const ReadOut &r, const uint8_t *data) {
  if (!still_current(p, r)) return;
  if (r.n <= 0) {
    const int32_t status = r.n < 0 ? TOVIX_ERR_CAP_ERROR : TOVIX_ERR_CAP_EOF;
    if (r.n < 0) {
      VV_LOG_ERR("[%s] stop capture: file read error\n", "_ll_event_loop");
    } else {
      VV_LOG_DBG("[%s] stop capture: file EOF met\n", "_ll_event_loop");
    }
    if (r.cb != nullptr) r.cb(dev, status, data, 0, r.cb_arg);
    std::lock_guard<std::mutex> g(p->lock);
    if (p->cap_gen.load() == r.gen) p->cap_stopped.store(1);
    return;
  }
  VV_LOG_TRC("[%s] Get frame # %u @ %u ( %d bytes )\n", "_ll_event_loop", r.frame_no,
             unsigned(r.ts_ms / 1000), r.n);
  if (r.cb != nullptr) {
    // Counted first: whoever the frame wakes sees it counted.
    p->frames_out.fetch_add(1);
    feed_frame(dev, r.cb, r.cb_arg, r.info, r.frame_no, data, uint32_t(r.n));
  }
}

// ---- Event thread -----------------------------------------------------------------------------

// Waits for the next frame's turn. False when the frame must not be read (capture stopped,
// thread ending, mode changed).
bool wait_turn(Priv *p) {
  const uint32_t fps = p->fps.load();
  std::unique_lock<std::mutex> lk(p->sig_mutex);
  if (fps > 0) {
    // Rate mode: a plain pause between frames; a close or stop cuts it short.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000 / fps);
    while (p->evt_stop.load() == 0 && p->cap_stopped.load() == 0) {
      if (p->sig_cond.wait_until(lk, until) == std::cv_status::timeout) break;
    }
    return p->evt_stop.load() == 0 && p->cap_stopped.load() == 0;
  }
  // Pull mode: one frame per signal.
  while (!p->signaled) {
    if (p->evt_stop.load() != 0 || p->cap_stopped.load() != 0 || p->fps.load() != 0) break;
    p->sig_cond.wait_for(lk, kPullSlice);
  }
  if (!p->signaled) return false;
  VV_LOG_TRC("[%s] evt_loop get signal\n", "_ll_event_loop");
  p->signaled = false;
  return p->evt_stop.load() == 0;
}

// The signalled frame has gone out (or will not): a pull may read the next one itself.
void end_turn(Priv *p) {
  std::lock_guard<std::mutex> g(p->sig_mutex);
  p->evt_busy = false;
}

void _ll_event_loop(tovix_dev_info_t *dev) {
  Priv *p = priv_of(dev);
  VV_LOG_DBG("[%s] Enter ll event loop...\n", "_ll_event_loop");
  while (p->evt_stop.load() == 0) {
    if (p->cap_stopped.load() != 0) {
      std::unique_lock<std::mutex> lk(p->sig_mutex);
      p->evt_busy = false;
      if (p->cap_stopped.load() != 0 && p->evt_stop.load() == 0) {
        p->sig_cond.wait_for(lk, kIdleSlice);
      }
      continue;
    }
    if (!wait_turn(p)) continue;
    ReadOut r;
    bool read;
    {
      std::lock_guard<std::mutex> g(p->lock);
      read = read_for_capture(p, dev, p->frame_buf.data(), uint32_t(p->frame_buf.size()), &r);
    }
    if (read) {
      if (r.n > 0 && uint32_t(r.n) < p->frame_buf.size()) {
        VV_LOG_DBG("[%s] load frame with diff size: last size:%d cur_size=%d\n", "_ll_event_loop",
                   int(p->frame_buf.size()), r.n);
      }
      // Delivery happens under cb_lock and only while the capture that read the frame is still
      // running: after a stop or a new start has passed cb_lock, nothing of the old capture
      // comes. Only this thread and a pull holding cb_lock read into the buffer.
      std::lock_guard<std::mutex> cg(p->cb_lock);
      deliver(p, dev, r, p->frame_buf.data());
    }
    end_turn(p);
  }
  VV_LOG_DBG("[%s] Exit ll event loop...\n", "_ll_event_loop");
}

}  // namespace

// A pull with room for the frame reads it on its own thread straight into its buffer: one copy
// (from the page cache), no frame ring, and no other thread to wake, so several replays pulled
// on their own threads share nothing. A frame larger than the buffer, the end of the recording
// and a read error go through the capture callback as the event thread would send them.
int file_ll_cap_pull(tovix_dev_info_t *dev, uint8_t *buf, uint32_t size, uint8_t *frame_hdr) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr || buf == nullptr || frame_hdr == nullptr || p->fps.load() != 0) return 0;
  std::lock_guard<std::mutex> cg(p->cb_lock);
  {
    // A frame the event thread was signalled for goes out first, in its turn.
    std::lock_guard<std::mutex> sg(p->sig_mutex);
    if (p->signaled || p->evt_busy) return TOVIX_LL_PULL_VIA_CALLBACK;
  }
  ReadOut r;
  {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->fps.load() != 0 || p->rep_node == nullptr ||
        std::memcmp(p->rep_node->codec, "16zT", 4) == 0 ||
        !read_for_capture(p, dev, buf, size, &r)) {
      return 0;
    }
  }
  if (r.n <= 0 || r.spilled) {
    deliver(p, dev, r, p->frame_buf.data());
    return TOVIX_LL_PULL_VIA_CALLBACK;
  }
  if (!still_current(p, r)) return TOVIX_LL_PULL_VIA_CALLBACK;
  VV_LOG_TRC("[%s] Get frame # %u @ %u ( %d bytes )\n", "file_ll_cap_pull", r.frame_no,
             unsigned(r.ts_ms / 1000), r.n);
  p->frames_out.fetch_add(1);
  file_ll_make_frame_hdr(r.info, r.frame_no, uint32_t(r.n), frame_hdr);
  return r.n;
}

void _file_ll_evt_thread(tovix_dev_info_t *dev) {
  Priv *p = priv_of(dev);
  VV_LOG_DBG("[%s] enter\n", "_file_ll_evt_thread");
  p->evt_running.store(1);
  _ll_event_loop(dev);
  p->evt_running.store(0);
  VV_LOG_DBG("[%s] exit\n", "_file_ll_evt_thread");
}

}  // namespace veriviri::file_ll
