// The replay transport's event thread: reads the recorded frames and hands them to the capture
// callback at the configured rate, or in pull mode one for each wait of a retrieval, reading the
// next frame ahead and staging all but its end so that a pull only hands over the rest.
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
// After staging a frame, the event thread looks every kTakenLook whether a pull took it (and
// reads the next one ahead), for kTakenWindow; then it sleeps until a pull wakes it. A pull
// that had to wake it would pay for that itself: on a virtual machine waking a halted
// processor costs the waker some 25 us, while the thread's own timed wake-ups cost the
// application nothing. The window covers an application that decodes each frame before it
// pulls the next, at 640 x 480 too.
constexpr auto kTakenLook = std::chrono::microseconds(100);
constexpr auto kTakenWindow = std::chrono::milliseconds(5);
// How long a stopped capture sleeps before it looks at its flags again (start and close wake
// it at once).
constexpr auto kIdleSlice = std::chrono::milliseconds(200);

using wire::load_le16;
using wire::load_le32;
using wire::store_le16;
using wire::store_le32;

}  // namespace

// ---- Event thread -----------------------------------------------------------------------------

// Reads the next frame into `frame_buf`, which grows for a frame larger than the ones before;
// at the end of a looping recording, the first frame again. A frame larger than the replay
// delivers is passed over with an error, counted in `frames_dropped`. Result as
// oni_play_node_read_frame. Under `lock`.
int read_next(Priv *p, tovix_dev_info_t *dev, uint64_t *ts_ms, uint32_t *frame_no) {
  bool rewound = false;
  for (;;) {
    const int n = oni_play_node_read_frame_grow(p->rep_node, &p->frame_buf,
                                                uint32_t(kFileLlMaxFrame), ts_ms, frame_no);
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

// Feeds bytes [0, end) of a frame of `n` bytes to the capture callback, each chunk behind its
// stream header. A frame up to kFileLlMaxChunk bytes is one chunk; a larger one is cut into
// chunks of equal size but for the last (each far longer than kStageTail, so the tail a staged
// frame keeps back lies in its last chunk).
void feed_frame(tovix_dev_info_t *dev, tovix_ll_cap_cb_t cb, void *cb_arg,
                const tovix_frame_info_t &info, uint32_t frame_no, const uint8_t *buf, uint32_t n,
                uint32_t end) {
  const uint32_t chunks = uint32_t((uint64_t(n) + kFileLlMaxChunk - 1) / kFileLlMaxChunk);
  const uint32_t step = chunks > 1 ? uint32_t((uint64_t(n) + chunks - 1) / chunks) : n;
  uint32_t at = 0;
  for (uint32_t k = 0; at < end; ++k, at += step) {
    const uint32_t len = std::min(step, n - at);
    uint8_t hdr[QZ_STREAM_HDR_LEN];
    file_ll_make_chunk_hdr(info, frame_no, k, len, n, hdr);
    cb(dev, 0, hdr, QZ_STREAM_HDR_LEN, cb_arg);
    cb(dev, 0, buf + at, std::min(len, end - at), cb_arg);
  }
}

// Pull mode: reads the next frame (or meets the end of the recording) before its pull comes, so
// that a pull finds it ready and only the delivery remains. Nothing is delivered: properties met
// on the way wait for the frame, and the end of the recording is reported when a pull asks for
// the frame that is not there.
void read_ahead(Priv *p, tovix_dev_info_t *dev) {
  std::lock_guard<std::mutex> g(p->lock);
  file_ll_ahead_t &a = p->ahead;
  if (a.held || p->cap_stopped.load() != 0 || p->evt_stop.load() != 0 || p->fps.load() != 0) {
    return;
  }
  a.pos = p->rep_node->frames_read;
  a.gen = p->cap_gen.load();
  a.staged = false;
  a.ts_ms = 0;
  a.frame_no = 0;
  a.defer_props = true;
  a.n = read_next(p, dev, &a.ts_ms, &a.frame_no);
  a.defer_props = false;
  a.held = true;
  p->ahead_cond.notify_all();
}

// The frame information the settings deferred with the frame read ahead will give: what that
// frame's stream header carries. Under `lock`.
tovix_frame_info_t info_after_deferred(Priv *p) {
  tovix_frame_info_t info;
  {
    std::lock_guard<std::mutex> pg(p->param_lock);
    info = p->frame_info;
  }
  for (const file_ll_deferred_prop_t &prop : p->ahead.props) {
    update_frame_info(&info, prop.type, prop.name.c_str(), prop.value.data(),
                      uint32_t(prop.value.size()));
  }
  return info;
}

// Bytes of a staged frame kept back for its pull: any non-empty end keeps it incomplete.
constexpr uint32_t kStageTail = 64;

// Withdraws an incomplete frame the capture engine holds from us. Event thread, under cb_lock.
void withdraw_partial(Priv *p, tovix_dev_info_t *dev, tovix_ll_cap_cb_t cb, void *cb_arg) {
  if (!p->partial_fed) return;
  if (cb != nullptr) cb(dev, TOVIX_LL_CAP_WITHDRAW, nullptr, 0, cb_arg);
  p->partial_fed = false;
}

// Pull mode: feeds the frame read ahead to the capture engine but for its last bytes, so that
// the engine copies it into its ring while the application still works on the last frame and
// a pull only has to hand over the end. Incomplete, the frame is not delivered before its pull;
// its header already carries the frame information its deferred settings will give.
void stage_ahead(Priv *p, tovix_dev_info_t *dev) {
  uint32_t gen, frame_no, n;
  tovix_ll_cap_cb_t cb;
  void *cb_arg;
  tovix_frame_info_t info;
  {
    std::lock_guard<std::mutex> g(p->lock);
    const file_ll_ahead_t &a = p->ahead;
    if (!a.held || a.staged || a.n <= int(kStageTail) || p->on_cap == nullptr ||
        p->fps.load() != 0 || p->cap_stopped.load() != 0 || p->evt_stop.load() != 0 ||
        a.gen != p->cap_gen.load()) {
      return;
    }
    gen = a.gen;
    frame_no = a.frame_no;
    n = uint32_t(a.n);
    cb = p->on_cap;
    cb_arg = p->on_cap_arg;
    info = info_after_deferred(p);
  }
  std::lock_guard<std::mutex> cg(p->cb_lock);
  if (p->cap_stopped.load() != 0 || p->cap_gen.load() != gen) return;
  withdraw_partial(p, dev, cb, cb_arg);
  // Only this thread reads frames into the buffer, so it stays as it is while fed.
  feed_frame(dev, cb, cb_arg, info, frame_no, p->frame_buf.data(), n, n - kStageTail);
  p->partial_fed = true;
  // A seek or reset may have dropped the frame meanwhile: then the next delivery withdraws it.
  std::lock_guard<std::mutex> g(p->lock);
  if (p->ahead.held && p->ahead.gen == gen) {
    p->ahead.staged = true;
    p->ahead_cond.notify_all();
  }
}

// Delivers the staged frame by handing over its end; false when there is none. A pull calls it
// on its own thread: the frame is complete at once, without waking the event thread and waiting
// for it (tens of microseconds on a virtual machine whose idle processors are halted); the
// event thread calls it when signalled. The feeding still happens one thread at a time
// (cb_lock); when the event thread holds it (still staging), the pull signals it instead. The end
// is copied out under `lock`, before which the event thread cannot read the next frame into the
// buffer.
bool take_staged(Priv *p, tovix_dev_info_t *dev) {
  std::unique_lock<std::mutex> cg(p->cb_lock, std::try_to_lock);
  if (!cg.owns_lock() || !p->partial_fed) return false;
  uint8_t tail[kStageTail];
  tovix_ll_cap_cb_t cb;
  void *cb_arg;
  {
    std::lock_guard<std::mutex> g(p->lock);
    file_ll_ahead_t &a = p->ahead;
    if (!a.held || !a.staged || a.gen != p->cap_gen.load() || p->cap_stopped.load() != 0 ||
        p->evt_stop.load() != 0) {
      return false;
    }
    std::memcpy(tail, p->frame_buf.data() + (a.n - kStageTail), kStageTail);
    VV_LOG_TRC("[%s] Get frame # %u @ %u ( %d bytes )\n", "_ll_event_loop", a.frame_no,
               unsigned(a.ts_ms / 1000), a.n);
    apply_deferred(p, dev);
    a.held = false;
    a.staged = false;
    cb = p->on_cap;
    cb_arg = p->on_cap_arg;
  }
  p->frames_out.fetch_add(1);
  if (cb != nullptr) cb(dev, 0, tail, kStageTail, cb_arg);
  p->partial_fed = false;
  return true;
}

// Waits for the next frame's turn. False when the frame must not be read (capture stopped,
// thread ending, mode changed) or, in pull mode, when the pulling thread took the staged frame
// itself (the next one is then read ahead).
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
  // Pull mode: one frame per signal. For a while the thread looks on its own whether a pull
  // took its staged frame, so that the pulling thread need not wake it.
  const auto start = std::chrono::steady_clock::now();
  while (!p->signaled) {
    if (p->evt_stop.load() != 0 || p->cap_stopped.load() != 0 || p->fps.load() != 0) break;
    if (p->staged_taken) {
      p->staged_taken = false;
      break;
    }
    const bool looking = std::chrono::steady_clock::now() - start < kTakenWindow;
    p->evt_asleep = !looking;
    p->sig_cond.wait_for(lk, looking ? kTakenLook : kPullSlice);
  }
  p->evt_asleep = false;
  if (!p->signaled) return false;
  VV_LOG_TRC("[%s] evt_loop get signal\n", "_ll_event_loop");
  p->signaled = false;
  return p->evt_stop.load() == 0;
}

void _ll_event_loop(tovix_dev_info_t *dev) {
  Priv *p = priv_of(dev);
  VV_LOG_DBG("[%s] Enter ll event loop...\n", "_ll_event_loop");
  while (p->evt_stop.load() == 0) {
    if (p->cap_stopped.load() != 0) {
      std::unique_lock<std::mutex> lk(p->sig_mutex);
      if (p->cap_stopped.load() != 0 && p->evt_stop.load() == 0) {
        p->sig_cond.wait_for(lk, kIdleSlice);
      }
      continue;
    }
    if (p->fps.load() == 0) {
      read_ahead(p, dev);
      stage_ahead(p, dev);
    }
    if (!wait_turn(p) || take_staged(p, dev)) continue;

    int n;
    uint64_t ts_ms = 0;
    uint32_t frame_no = 0;
    tovix_ll_cap_cb_t cb;
    void *cb_arg;
    uint32_t gen;
    tovix_frame_info_t info;
    {
      std::lock_guard<std::mutex> g(p->lock);
      if (p->cap_stopped.load() != 0 || p->evt_stop.load() != 0) continue;
      gen = p->cap_gen.load();
      file_ll_ahead_t &a = p->ahead;
      if (a.held && a.gen == gen) {
        // The frame read ahead: its settings take effect now, before it goes out. After a
        // switch to rate mode it is still the next frame of the recording.
        n = a.n;
        ts_ms = a.ts_ms;
        frame_no = a.frame_no;
        apply_deferred(p, dev);
      } else {
        a.props.clear();
        n = read_next(p, dev, &ts_ms, &frame_no);
      }
      a.held = false;
      a.staged = false;
      cb = p->on_cap;
      cb_arg = p->on_cap_arg;
      std::lock_guard<std::mutex> pg(p->param_lock);
      info = p->frame_info;
    }
    // Delivery happens under cb_lock and only while the capture that read the frame is still
    // running: after a stop or a new start has passed cb_lock, nothing of the old capture comes.
    std::unique_lock<std::mutex> cg(p->cb_lock);
    if (p->cap_stopped.load() != 0 || p->cap_gen.load() != gen) continue;
    // A frame staged and then dropped (the read position moved) is withdrawn first.
    withdraw_partial(p, dev, cb, cb_arg);
    if (n <= 0) {
      const int32_t status = n < 0 ? TOVIX_ERR_CAP_ERROR : TOVIX_ERR_CAP_EOF;
      if (n < 0) {
        VV_LOG_ERR("[%s] stop capture: file read error\n", "_ll_event_loop");
      } else {
        VV_LOG_DBG("[%s] stop capture: file EOF met\n", "_ll_event_loop");
      }
      if (cb != nullptr) cb(dev, status, p->frame_buf.data(), 0, cb_arg);
      cg.unlock();
      std::lock_guard<std::mutex> g(p->lock);
      if (p->cap_gen.load() == gen) p->cap_stopped.store(1);
      continue;
    }
    if (uint32_t(n) < p->frame_buf.size()) {
      VV_LOG_DBG("[%s] load frame with diff size: last size:%d cur_size=%d\n", "_ll_event_loop",
                 int(p->frame_buf.size()), n);
    }
    VV_LOG_TRC("[%s] Get frame # %u @ %u ( %d bytes )\n", "_ll_event_loop", frame_no,
               unsigned(ts_ms / 1000), n);
    if (cb != nullptr) {
      // Counted first: whoever the frame wakes sees it counted.
      p->frames_out.fetch_add(1);
      feed_frame(dev, cb, cb_arg, info, frame_no, p->frame_buf.data(), uint32_t(n), uint32_t(n));
    }
  }
  VV_LOG_DBG("[%s] Exit ll event loop...\n", "_ll_event_loop");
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
