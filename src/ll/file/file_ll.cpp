// The replay transport: a recording file played back as a camera. The device identity, the
// image geometry, the frame format and the embedded calibration file come from the recorded
// properties (file_ll_props.cpp); during capture an event thread (file_ll_events.cpp) reads the
// raw frames of the "QZ_REPLAY" node, puts a stream header in front of each and hands both to
// the capture callback as a camera's transport hands over received bytes. Frames go out at a
// fixed rate (parameter 12) or, in pull mode (rate 0), one for each frame a retrieval asks for:
// read on the retrieving thread straight into its buffer when it has room for the frame.
// This file holds the operations of the driver table.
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


namespace veriviri {

namespace {

using namespace file_ll;
using wire::load_le16;
using wire::load_le32;
using wire::store_le16;
using wire::store_le32;

// ---- Operations -------------------------------------------------------------------------------

bool file_ll_init() { return true; }

// Sets `signaled` under sig_mutex, then deletes the private state and clears `dev->priv`; callers
// stop the event thread and close the reader first.
void file_ll_free_priv(tovix_dev_info_t *dev) {
  Priv *p = priv_of(dev);
  {
    std::lock_guard<std::mutex> g(p->sig_mutex);
    p->signaled = true;
  }
  delete p;
  dev->priv = nullptr;
}

// Undoes a failed open: the reader, the private state.
tovix_dev_info_t *open_fail(tovix_dev_info_t *dev, oni_play_t *reader) {
  // The reader is closed before the private state is freed. Passing null skips the close, for
  // failures that come before a reader exists.
  if (reader != nullptr) oni_play_close(reader);
  file_ll_free_priv(dev);
  VV_LOG_DBG("[%s] device no need to closed!\n", "file_ll_dev_close");
  return nullptr;
}

// Opening builds or reuses the private state and sets defaults. It then opens the recording with a
// property callback bound to `dev`, finds the replay node, sizes the frame buffer and starts the
// event thread. Each failure after the private state exists goes through open_fail, which frees
// that state. An allocation failure ends the process with status -2.
tovix_dev_info_t *file_ll_dev_open(tovix_dev_info_t *dev) {
  if (dev == nullptr || dev->type != TOVIX_LL_TYPE_FILE) return nullptr;
  const char *path = dev->addr.file.path;
  if (path == nullptr || path[0] == '\0') {
    VV_LOG_ERR("[%s] no recording path\n", "file_ll_dev_open");
    return nullptr;
  }
  if (dev->priv == nullptr) {
    Priv *np = new (std::nothrow) Priv();
    if (np == nullptr) {
      VV_LOG_ERR("[%s] malloc failed\n", "_file_ll_dev_priv_alloc");
      std::exit(-2);
    }
    dev->priv = np;
  }
  Priv *p = priv_of(dev);
  p->dev = dev;
  // These defaults (320x240, format 2, 4 samples per pixel) apply only where the recorded
  // properties, read during oni_play_open, leave them unset.
  p->frame_info.frame_format = 2;
  p->frame_info.width = 320;
  p->frame_info.height = 240;
  p->frame_info.temp_cb = 250;
  p->frame_info.temp_ib = 250;
  p->width16 = 320;
  p->height16 = 240;
  p->dcs_cnt = 4;
  // No capture runs until cap_start, so the event thread starts out idling.
  p->cap_stopped.store(1);
  p->rewind = 0;

  oni_play_t *reader = oni_play_open(path, _fill_ll_on_get_property, dev);
  // The embedded calibration file is finished either way. The flag tells calib_finish whether the
  // open failed.
  if (p->calib_file != nullptr) calib_finish(p, reader == nullptr);
  if (reader == nullptr) {
    VV_LOG_ERR("[%s] open replay file failed: %s\n", "_file_ll_dev_open", path);
    return open_fail(dev, nullptr);
  }
  // A replay node that carries no property of its own is found by its name.
  if (p->rep_node == nullptr) p->rep_node = oni_play_node_by_name(reader, "QZ_REPLAY");
  if (p->rep_node == nullptr) {
    VV_LOG_ERR("[%s] No replay stream found in %s\n", "_file_ll_dev_open", path);
    return open_fail(dev, reader);
  }
  // The recorded frame size wins; otherwise width x height x 2 bytes x samples. With the defaults
  // that is 320 * 240 * 2 * 4 = 614400 bytes, which must be non-zero and at most kFileLlMaxFrame.
  const uint64_t size = p->frame_info.frame_size != 0
                            ? uint64_t(p->frame_info.frame_size)
                            : uint64_t(p->frame_info.width) * p->frame_info.height * 2 * p->dcs_cnt;
  if (size == 0 || size > kFileLlMaxFrame) {
    VV_LOG_ERR("[%s] wrong frame size in %s: %" PRIu64 "\n", "_file_ll_dev_open", path, size);
    return open_fail(dev, reader);
  }
  try {
    // assign zero-fills the buffer. The event thread reads frames into it, and read_next may grow
    // it for a larger frame.
    p->frame_buf.assign(size_t(size), 0);
  } catch (const std::bad_alloc &) {
    VV_LOG_ERR("[%s] malloc failed\n", "_file_ll_dev_open");
    return open_fail(dev, reader);
  }
  // Reading the properties moved through the file; the thread must start from the first frame.
  oni_play_rewind(reader);
  p->reader = reader;
  VV_LOG_INF("[%s] open file dev: prod = %s, WxHxN = %dx%dx%d, modfreq=%u\n", "_file_ll_dev_open",
             p->product, int(p->frame_info.width), int(p->frame_info.height), int(p->dcs_cnt),
             p->mod_freq);
  dev->type = TOVIX_LL_TYPE_FILE;
  // Both flags are cleared before the thread exists. The thread itself sets evt_running once it
  // runs.
  p->evt_stop.store(0);
  p->evt_running.store(0);
  try {
    p->evt_thread = std::thread(_file_ll_evt_thread, dev);
  } catch (const std::system_error &) {
    VV_LOG_ERR("[%s]  create evt thread failed\n", "_file_ll_dev_open");
    // The reader is cleared here because open_fail closes it below.
    p->reader = nullptr;
    return open_fail(dev, reader);
  }
  // The ops table is set only on success, so a failed device keeps whatever table it had.
  dev->ops = &file_ll_ops;
  return dev;
}

// A replay has no file descriptor form, so opening by descriptor always fails.
tovix_dev_info_t *file_ll_dev_open_by_fd(tovix_dev_info_t *, int) { return nullptr; }

// Closing follows a fixed order. First the stop flag is set, then waiters are woken, and the
// thread is joined. Only after that are the reader and node released, the calibration finished and
// the state freed. Releasing earlier would let the thread read through a closed reader.
void file_ll_dev_close(tovix_dev_info_t *dev) {
  if (dev == nullptr || dev->type != TOVIX_LL_TYPE_FILE) return;
  Priv *p = priv_of(dev);
  if (p == nullptr) {
    VV_LOG_DBG("[%s] device no need to closed!\n", "file_ll_dev_close");
    return;
  }
  {
    // The flag is set under the lock, the join happens outside it: the thread may be waiting
    // for the lock to read its next frame.
    std::lock_guard<std::mutex> g(p->lock);
    if (p->evt_stop.load() == 0) {
      VV_LOG_DBG("[%s] stop evt thread...\n", "file_ll_dev_close");
      p->evt_stop.store(1);
    }
  }
  {
    std::lock_guard<std::mutex> g(p->sig_mutex);
    // The notify happens under sig_mutex, so a thread between its flag check and its wait in
    // wait_turn cannot miss it.
    p->sig_cond.notify_all();
  }
  if (p->evt_thread.joinable()) p->evt_thread.join();
  {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->reader != nullptr) oni_play_close(p->reader);
    p->reader = nullptr;
    p->rep_node = nullptr;
  }
  if (p->calib_file != nullptr) calib_finish(p, false);
  file_ll_free_priv(dev);
}

// A replay is never discovered by listing; it is opened by path.
int file_ll_dev_list(tovix_dev_info_t *, int) { return 0; }

int file_ll_exe_cmd(tovix_dev_info_t *, uint8_t, uint8_t, uint16_t, uint8_t *, uint32_t,
                    uint32_t) {
  // Commands are not supported and always return 1 without any effect.
  return 1;
}

int file_ll_tx_data(tovix_dev_info_t *, const uint8_t *, uint32_t) { return 0; }

// Abort only raises `cap_stopped`. Unlike cap_stop, it neither wakes the thread nor waits for a
// running callback.
void file_ll_cap_abort(tovix_dev_info_t *dev) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p != nullptr) p->cap_stopped.store(1);
}

// Only pull mode (rate 0) reacts. It gives the event thread one turn: `signaled` wakes it, and
// `evt_busy` makes file_ll_cap_pull defer to the callback until end_turn clears it.
void file_ll_cap_wait(tovix_dev_info_t *dev) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr || p->fps.load() != 0) return;
  std::lock_guard<std::mutex> g(p->sig_mutex);
  VV_LOG_TRC("[%s] signal evt_loop\n", "file_ll_cap_wait");
  p->signaled = true;
  p->evt_busy = true;
  p->sig_cond.notify_all();
  // The event thread delivers the frame, normally within tens of microseconds: worth a poll.
  if (p->cap_stopped.load() == 0 && p->pull_cb != nullptr) {
    p->pull_cb(dev, TOVIX_LL_CAP_PENDING, nullptr, 0, p->pull_cb_arg);
  }
}

// Start works under `lock`. It rewinds and settles, zeroes the delivered count, and turns looping
// on only for arg 1. It then bumps `cap_gen`, so that still_current drops any frame read for an
// earlier capture. It fails after close has begun.
bool file_ll_cap_start(tovix_dev_info_t *dev, uint32_t arg, tovix_ll_cap_cb_t callback,
                       void *cb_arg) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr) return false;
  {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->reader == nullptr || p->evt_stop.load() != 0) return false;
    p->on_cap = callback;
    p->on_cap_arg = cb_arg;
    oni_play_rewind(p->reader);
    settle(p, dev);
    p->frames_out.store(0);
    p->rewind = arg == 1 ? 1 : 0;
    p->cap_gen.fetch_add(1);
    p->cap_stopped.store(0);
  }
  // A callback of the previous capture still running has finished once this is taken.
  { std::lock_guard<std::mutex> cg(p->cb_lock); }
  // A signal left from before the start would deliver a frame nobody asked for; a turn the
  // event thread has not taken would keep pulls waiting for it.
  std::lock_guard<std::mutex> g(p->sig_mutex);
  p->pull_cb = callback;
  p->pull_cb_arg = cb_arg;
  p->signaled = false;
  p->evt_busy = false;
  p->sig_cond.notify_all();
  return true;
}

// Stop fails once close has set evt_stop. Otherwise it marks the capture stopped and wakes a
// thread waiting for its turn.
bool file_ll_cap_stop(tovix_dev_info_t *dev) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr) return false;
  {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->evt_stop.load() != 0) return false;
    p->cap_stopped.store(1);
  }
  // Returns only when no callback of this capture runs any more.
  { std::lock_guard<std::mutex> cg(p->cb_lock); }
  std::lock_guard<std::mutex> g(p->sig_mutex);
  p->sig_cond.notify_all();
  return true;
}

// The node's result is passed on, clamped to INT32_MAX. Settle runs only after a successful seek,
// and 0 is returned when no reader or node is left.
int file_ll_cap_seek(tovix_dev_info_t *dev, int32_t pos, int32_t whence) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr) return 0;
  std::lock_guard<std::mutex> g(p->lock);
  if (p->reader == nullptr || p->rep_node == nullptr || p->evt_stop.load() != 0) return 0;
  const int64_t r = oni_play_node_seek(p->rep_node, pos, whence);
  if (r >= 0) settle(p, dev);
  return r > INT32_MAX ? INT32_MAX : int(r);
}

// The reset kind is ignored. A rewind that succeeds resettles the replay, and the result is true
// even without a device state.
bool file_ll_dev_reset(tovix_dev_info_t *dev, uint8_t) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr) return true;
  std::lock_guard<std::mutex> g(p->lock);
  if (p->reader != nullptr && oni_play_rewind(p->reader) == 0) settle(p, dev);
  return true;
}

// Register access is a no-op that reports success; reg_read leaves the output untouched.
bool file_ll_reg_write(tovix_dev_info_t *, uint8_t, uint32_t, const uint32_t *, uint16_t) {
  return true;
}

bool file_ll_reg_read(tovix_dev_info_t *, uint8_t, uint32_t, uint32_t *, uint16_t) {
  return true;
}

// Only the frame rate takes effect. Rate 0 selects pull mode, and any other rate is frames per
// second. The modulation frequency is only logged, and unknown ids are skipped.
bool file_ll_param_set(tovix_dev_info_t *dev, tovix_ll_param_item_t *items, uint32_t count) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr || (items == nullptr && count > 0)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const tovix_ll_param_item_t &it = items[i];
    if (it.id == PARAM_FRAME_RATE) {
      const uint32_t fps = load_le32(it.val);
      p->fps.store(fps);
      VV_LOG_DBG("[%s] REP_SET: file replay set fps to %d\n", "file_ll_param_set", int(fps));
      // A thread waiting in the other mode picks the new rate up at once.
      std::lock_guard<std::mutex> g(p->sig_mutex);
      // The notify runs under sig_mutex, so a waiter in wait_turn cannot miss the mode change.
      p->sig_cond.notify_all();
    } else if (it.id == PARAM_MOD_FREQ) {
      VV_LOG_DBG("[%s] REP_SET: mod freq to %u\n", "file_ll_param_set", load_le32(it.val));
    }
  }
  return true;
}

// Each item's value is zeroed first. Known ids get their length and value, while unknown ids keep
// their length with an all-zero value. Everything is read under param_lock, the lock the event
// thread takes to copy the frame info.
bool file_ll_param_get(tovix_dev_info_t *dev, tovix_ll_param_item_t *items, uint32_t count) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr || (items == nullptr && count > 0)) return false;
  std::lock_guard<std::mutex> g(p->param_lock);
  for (uint32_t i = 0; i < count; ++i) {
    tovix_ll_param_item_t &it = items[i];
    std::memset(it.val, 0, sizeof(it.val));
    switch (it.id) {
      case PARAM_MOD_FREQ:
        it.len = 4;
        store_le32(it.val, p->mod_freq);
        break;
      case PARAM_INFO_VENDOR:
      case PARAM_INFO_PRODUCT: {
        const char *text = it.id == PARAM_INFO_VENDOR ? p->vendor : p->product;
        size_t n = 0;
        while (n < sizeof(it.val) && text[n] != '\0') ++n;
        std::memcpy(it.val, text, n);
        it.len = uint8_t(n);
        break;
      }
      case PARAM_INFO_FRAME:
        // Width and height come from the recording. The three following words are fixed values.
        it.len = 10;
        store_le16(it.val, p->width16);
        store_le16(it.val + 2, p->height16);
        store_le16(it.val + 4, 2);
        store_le16(it.val + 6, 60);
        store_le16(it.val + 8, 1500);
        break;
      case PARAM_INFO_SERIAL:
        // The length is 12, but only the first four bytes carry a value; the rest stay zero from
        // the memset.
        it.len = 12;
        store_le32(it.val, p->dev_id_hi);
        break;
      case PARAM_INFO_VERSION:
        it.len = 8;
        std::memcpy(it.val, p->dev_ver, 8);
        break;
      case PARAM_INFO_SENSOR:
        it.len = 6;
        store_le16(it.val, p->product_id);
        store_le16(it.val + 2, p->chip_id);
        store_le16(it.val + 4, p->wafer_id);
        break;
      case PARAM_ROI:
        it.len = 13;
        std::memcpy(it.val, p->roi, 13);
        break;
      case PARAM_FRAME_FORMAT:
        it.len = 4;
        store_le32(it.val, p->frame_info.frame_format);
        break;
      case PARAM_FRAME_RATE:
        it.len = 4;
        store_le32(it.val, p->fps.load());
        break;
      case PARAM_INTG_TIME:
        it.len = 4;
        // Only the low 16 bits of the time are stored, so 70000 us reads back as 4464. The upper
        // two bytes of the 4-byte length stay zero.
        store_le16(it.val, uint16_t(p->intg1_us));
        break;
      case PARAM_HDR_INTG_TIME:
        it.len = 4;
        store_le16(it.val, uint16_t(p->intg2_us));
        break;
      case PARAM_DUAL_MOD_FREQ:
        // Two 32-bit values: the length says so.
        it.len = 8;
        store_le32(it.val, p->mod_freq0);
        store_le32(it.val + 4, p->mod_freq1);
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

// A whole frame is a single chunk 0 whose length is the frame size.
void file_ll_make_stream_hdr(const tovix_frame_info_t &info, uint32_t frame_no, uint32_t size,
                             uint8_t hdr[QZ_STREAM_HDR_LEN]) {
  file_ll_make_chunk_hdr(info, frame_no, 0, size, size, hdr);
}

void file_ll_make_chunk_hdr(const tovix_frame_info_t &info, uint32_t frame_no, uint32_t chunk,
                            uint32_t len, uint32_t size, uint8_t hdr[QZ_STREAM_HDR_LEN]) {
  wire::StreamHeader h;
  // The sequence index wraps at 16 bits: frame 65535, chunk 1 gives 0. Only chunk 0 carries the
  // frame-boundary flag.
  h.sidx = static_cast<uint16_t>(frame_no + chunk);
  h.len = len;
  file_ll_make_frame_hdr(info, frame_no, size, h.frame_hdr);
  h.flags = chunk == 0 ? wire::kFlagFrameBound : 0;
  wire::encode_stream_header(h, hdr);
}

void file_ll_make_frame_hdr(const tovix_frame_info_t &info, uint32_t frame_no, uint32_t size,
                            uint8_t *frame_hdr) {
  const auto index = static_cast<uint16_t>(frame_no);
  const auto format = static_cast<uint16_t>(info.frame_format);
  // Formats below the pass-through value get the raw header with temperatures and a time of day.
  // The time word is filled only when the timestamp converts to UTC. Other formats get the wide
  // header with a four-byte tail.
  if (format < wire::kFormatPassThrough) {
    wire::RawHeader raw;
    raw.size = size;
    raw.index = index;
    raw.format = format;
    raw.width = static_cast<uint16_t>(info.width);
    raw.height = static_cast<uint16_t>(info.height);
    raw.temp_cb = info.temp_cb;
    raw.temp_ib = info.temp_ib;
    std::tm utc{};
    if (platform::utc_from_epoch(int64_t(info.ts_sec), &utc)) {
      raw.time_word = wire::make_time_word(uint32_t(utc.tm_hour), uint32_t(utc.tm_min),
                                           uint32_t(utc.tm_sec), info.ts_usec);
    }
    wire::encode_raw_header(raw, frame_hdr);
  } else {
    uint8_t tail[4];
    tail[0] = info.pixel_bytes;
    tail[1] = info.reserved_b;
    wire::store_le16(tail + 2, info.reserved_w);
    wire::encode_raw_header_wide(size, index, format, info.width, info.height, tail, frame_hdr);
  }
}

bool file_ll_recorded_lens(const tovix_dev_info_t *dev, tovix_lens_param_t *lens) {
  // Comparing the ops table confirms the device is a replay before its private state is cast.
  if (dev == nullptr || dev->ops != &file_ll_ops || dev->priv == nullptr || lens == nullptr) {
    return false;
  }
  Priv *p = static_cast<Priv *>(dev->priv);
  std::lock_guard<std::mutex> g(p->param_lock);
  if (!p->has_lens) return false;
  *lens = p->lens;
  return true;
}

// Entry order must follow the driver table. Uninit and set_debug are left empty.
const tovix_ll_ops_t file_ll_ops = {
    /* init */ file_ll_init,
    /* uninit */ nullptr,
    /* set_debug */ nullptr,
    /* dev_open */ file_ll_dev_open,
    /* dev_open_by_fd */ file_ll_dev_open_by_fd,
    /* dev_close */ file_ll_dev_close,
    /* dev_list */ file_ll_dev_list,
    /* exe_cmd */ file_ll_exe_cmd,
    /* tx_data */ file_ll_tx_data,
    /* cap_abort */ file_ll_cap_abort,
    /* cap_wait */ file_ll_cap_wait,
    /* cap_start */ file_ll_cap_start,
    /* cap_stop */ file_ll_cap_stop,
    /* cap_seek */ file_ll_cap_seek,
    /* dev_reset */ file_ll_dev_reset,
    /* reg_write */ file_ll_reg_write,
    /* reg_read */ file_ll_reg_read,
    /* param_set */ file_ll_param_set,
    /* param_get */ file_ll_param_get,
    /* cap_pull */ file_ll_cap_pull,
};

bool file_ll_state(tovix_dev_info_t *dev, FileLlState *out) {
  if (dev == nullptr || dev->ops != &file_ll_ops || dev->priv == nullptr || out == nullptr) {
    return false;
  }
  Priv *p = priv_of(dev);
  // `lock` is taken before param_lock, the same order read_for_capture uses, so the two paths
  // cannot deadlock.
  std::lock_guard<std::mutex> g(p->lock);
  out->frames_out = p->frames_out.load();
  {
    std::lock_guard<std::mutex> pg(p->param_lock);
    out->dcs_cnt = p->dcs_cnt;
  }
  out->frame_bytes = p->frame_buf.size();
  return true;
}

}  // namespace veriviri
