// An in-process camera behind a transport table of the tests' own: it answers identity and
// parameter requests, keeps registers, and while capturing sends a real raw byte stream (36-byte
// chunk headers made with qz_ostream) from its own thread, as a transport's event thread does.
// Tests queue frames and transport events and wait until the camera has sent them, so every
// step is deterministic. Also: a test log file, and a recording chip driver table.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/device.h"
#include "core/wire.h"
#include "drv/drv_internal.h"
#include "veriviri/capture.h"
#include "veriviri/core.h"
#include "veriviri/device.h"
#include "veriviri/ll.h"
#include "veriviri/log.h"
#include "veriviri/stream.h"

namespace fake {

// The library writes its messages to a file of the test's own; tests search it.
class TestLog {
 public:
  // The file name carries the process id: ctest runs the tests of one program in parallel
  // processes.
  explicit TestLog(const std::string &name)
      : path_(::testing::TempDir() + name + "_" + std::to_string(getpid()) + ".log") {
    std::remove(path_.c_str());
    tovix_init(path_.c_str());
    tovix_log_cfg(5, 0, 0);  // console silent, every level to the file
  }
  ~TestLog() {
    tovix_uninit();
    std::remove(path_.c_str());
  }
  std::string text() const {
    std::fflush(qz_log_default()->fp);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(const std::string &needle) const { return text().find(needle) != std::string::npos; }
  size_t count(const std::string &needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
};

// Bytes of frame `idx` as the camera sends them; tests compare what they received with it.
inline uint8_t frame_byte(uint32_t idx, uint32_t pos) { return uint8_t(idx * 31u + pos * 7u); }

inline bool frame_matches(const uint8_t *data, uint32_t idx, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    if (data[i] != frame_byte(idx, i)) return false;
  }
  return true;
}

using veriviri::wire::load_le32;
using veriviri::wire::store_le16;
using veriviri::wire::store_le32;

class Camera;

// The transport slots; every record's priv is its Camera.
struct Slots {
  static Camera *cam(tovix_dev_info_t *info) { return static_cast<Camera *>(info->priv); }
  static tovix_dev_info_t *dev_open(tovix_dev_info_t *info);
  static void dev_close(tovix_dev_info_t *info);
  static void cap_abort(tovix_dev_info_t *info);
  static void cap_wait(tovix_dev_info_t *info);
  static bool cap_start(tovix_dev_info_t *info, uint32_t arg, tovix_ll_cap_cb_t cb, void *cb_arg);
  static bool cap_stop(tovix_dev_info_t *info);
  static int cap_seek(tovix_dev_info_t *info, int32_t pos, int32_t whence);
  static bool dev_reset(tovix_dev_info_t *info, uint8_t target);
  static bool reg_write(tovix_dev_info_t *info, uint8_t target, uint32_t base,
                        const uint32_t *values, uint16_t count);
  static bool reg_read(tovix_dev_info_t *info, uint8_t target, uint32_t base, uint32_t *values,
                       uint16_t count);
  static bool param_set(tovix_dev_info_t *info, tovix_ll_param_item_t *items, uint32_t count);
  static bool param_get(tovix_dev_info_t *info, tovix_ll_param_item_t *items, uint32_t count);
};

inline const tovix_ll_ops_t kOps = {
    /* init */ nullptr,
    /* uninit */ nullptr,
    /* set_debug */ nullptr,
    /* dev_open */ Slots::dev_open,
    /* dev_open_by_fd */ nullptr,
    /* dev_close */ Slots::dev_close,
    /* dev_list */ nullptr,
    /* exe_cmd */ nullptr,
    /* tx_data */ nullptr,
    /* cap_abort */ Slots::cap_abort,
    /* cap_wait */ Slots::cap_wait,
    /* cap_start */ Slots::cap_start,
    /* cap_stop */ Slots::cap_stop,
    /* cap_seek */ Slots::cap_seek,
    /* dev_reset */ Slots::dev_reset,
    /* reg_write */ Slots::reg_write,
    /* reg_read */ Slots::reg_read,
    /* param_set */ Slots::param_set,
    /* param_get */ Slots::param_get,
    /* cap_pull */ nullptr,
};

// Cameras are found by the bus number of the handle's USB address.
inline std::mutex g_registry_lock;
inline std::map<uint8_t, Camera *> g_registry;

class Camera {
 public:
  // What a test can set before opening (identity) or at any time under lock() (the rest).
  std::string vendor = "QZ";
  std::string product = "QZ-T0-X";
  uint32_t serial[3] = {1, 43981, 4294967295u};
  uint16_t version[4] = {3, 5, 7, 9};
  uint8_t version_len = 8;
  uint16_t sensor[3] = {0x81, 3, 2};  // product id p, chip id cid, wafer id w
  uint16_t width = 320, height = 240;
  uint32_t frame_bytes = 320 * 240 * 4;
  uint32_t chunk_bytes = 100000;  // payload bytes per stream chunk
  bool fail_param_get = false;
  bool fail_param_set = false;
  bool fail_cap_start = false;
  bool cap_stop_result = true;

  explicit Camera(uint8_t bus) : bus_(bus) {
    std::lock_guard<std::mutex> g(g_registry_lock);
    g_registry[bus] = this;
    // Values the camera reports until a test writes others.
    set_u32(PARAM_FRAME_RATE, 30);
    set_u32(PARAM_MOD_FREQ, 12000000);
    set_u32(PARAM_FRAME_FORMAT, 2);
    set_u32x2(PARAM_DUAL_MOD_FREQ, 12000000, 24000000);
    set_u16(PARAM_INTG_TIME, 500);
    set_u16(PARAM_HDR_INTG_TIME, 0);
    std::array<uint8_t, 18> roi{};
    for (int i = 0; i < 13; ++i) roi[size_t(i)] = uint8_t(i + 1);
    params_[PARAM_ROI] = {13, roi};
  }
  ~Camera() {
    stop_thread();
    qz_ostream_destroy(os_);
    std::lock_guard<std::mutex> g(g_registry_lock);
    g_registry.erase(bus_);
  }
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  static Camera *find(uint8_t bus) {
    std::lock_guard<std::mutex> g(g_registry_lock);
    auto it = g_registry.find(bus);
    return it != g_registry.end() ? it->second : nullptr;
  }

  // A handle that names this camera (closed; open it with tovix_dev_open after bind()).
  tovix_dev_t handle() const {
    tovix_dev_t dev{};
    dev.type = TOVIX_LL_TYPE_USB;
    dev.addr.usb.bus = bus_;
    dev.addr.usb.port = 1;
    dev.addr.usb.addr = 2;
    dev.valid = 1;
    return dev;
  }

  // Binds a closed handle to this camera's transport table, as a transport list entry is bound
  // to its driver, so that tovix_dev_open goes to the camera.
  static void bind(tovix_dev_t *dev) {
    tovix_dev_ctx_t *ctx = veriviri::dev_ctx_new();
    ctx->info.type = dev->type;
    ctx->info.addr = dev->addr;
    ctx->info.located = 1;
    ctx->info.ops = &kOps;
    dev->ctx = ctx;
  }

  // ---- Stream control (any test thread) ----
  // Queues `n` frames, `interval_ms` apart, with consecutive indices.
  void send_frames(uint32_t n, uint32_t interval_ms = 0) { push({Item::kFrames, 0, n, interval_ms}); }
  // Queues a frame whose payload is damaged after its checksum was made (the assembler
  // discards it).
  void send_corrupt_frame() { push({Item::kCorrupt, 0, 1, 0}); }
  // Queues a transport event (negative capture status).
  void send_event(int32_t status, uint32_t n = 1) { push({Item::kEvent, status, n, 0}); }
  // Waits until everything queued has been sent (or the camera stopped); false after 10 s.
  bool wait_sent() {
    std::unique_lock<std::mutex> lk(mu_);
    return idle_cv_.wait_for(lk, std::chrono::seconds(10),
                             [&] { return (queue_.empty() && !sending_) || !running_; });
  }
  uint32_t frames_sent() {
    std::lock_guard<std::mutex> g(mu_);
    return next_idx_;
  }

  // ---- Observations ----
  std::mutex &lock() { return mu_; }
  int start_calls = 0, stop_calls = 0, abort_calls = 0, wait_calls = 0, close_calls = 0;
  uint32_t last_start_arg = 0;
  int last_reset = -1;
  uint16_t last_reg_count = 0;
  std::vector<std::vector<tovix_ll_param_item_t>> set_batches;
  std::vector<std::vector<tovix_ll_param_item_t>> get_batches;
  std::map<std::pair<uint8_t, uint32_t>, uint32_t> regs;
  bool capturing() {
    std::lock_guard<std::mutex> g(mu_);
    return running_;
  }

  // Makes the next parameter reads stop inside the transport until release_param_get().
  void hold_param_get() {
    std::lock_guard<std::mutex> g(mu_);
    hold_get_ = true;
  }
  bool wait_param_get_held() {
    std::unique_lock<std::mutex> lk(mu_);
    return gate_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return held_ > 0; });
  }
  void release_param_get() {
    std::lock_guard<std::mutex> g(mu_);
    hold_get_ = false;
    gate_cv_.notify_all();
  }

  void set_u32(uint8_t id, uint32_t v) {
    std::array<uint8_t, 18> val{};
    store_le32(val.data(), v);
    params_[id] = {4, val};
  }
  void set_u16(uint8_t id, uint32_t v) {
    std::array<uint8_t, 18> val{};
    store_le16(val.data(), v);
    params_[id] = {2, val};
  }
  void set_u32x2(uint8_t id, uint32_t a, uint32_t b) {
    std::array<uint8_t, 18> val{};
    store_le32(val.data(), a);
    store_le32(val.data() + 4, b);
    params_[id] = {8, val};
  }

 private:
  friend struct Slots;
  struct Item {
    enum Kind { kFrames, kCorrupt, kEvent } kind;
    int32_t status;
    uint32_t count;
    uint32_t interval_ms;
  };
  struct Value {
    uint8_t len;
    std::array<uint8_t, 18> val;
  };

  void push(Item item) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(item);
    work_cv_.notify_all();
  }

  // Answers one parameter read; the caller holds mu_.
  void answer(tovix_ll_param_item_t &it) {
    std::memset(it.val, 0, sizeof(it.val));
    switch (it.id) {
      case PARAM_INFO_VENDOR:
      case PARAM_INFO_PRODUCT: {
        const std::string &s = it.id == PARAM_INFO_VENDOR ? vendor : product;
        std::memcpy(it.val, s.data(), std::min(s.size(), sizeof(it.val)));
        it.len = uint8_t(std::min<size_t>(s.size() + 1, sizeof(it.val)));
        return;
      }
      case PARAM_INFO_SERIAL:
        for (int i = 0; i < 3; ++i) store_le32(it.val + 4 * i, serial[i]);
        it.len = 12;
        return;
      case PARAM_INFO_VERSION:
        for (int i = 0; i < 4; ++i) store_le16(it.val + 2 * i, version[i]);
        it.len = version_len;
        return;
      case PARAM_INFO_SENSOR:
        for (int i = 0; i < 3; ++i) store_le16(it.val + 2 * i, sensor[i]);
        it.len = 6;
        return;
      case PARAM_INFO_FRAME:
        store_le16(it.val, width);
        store_le16(it.val + 2, height);
        store_le16(it.val + 4, 2);
        store_le16(it.val + 6, 60);
        store_le16(it.val + 8, 1500);
        it.len = 10;
        return;
      default: {
        auto p = params_.find(it.id);
        if (p == params_.end()) {
          it.len = 0;
          return;
        }
        it.len = p->second.len;
        std::memcpy(it.val, p->second.val.data(), sizeof(it.val));
      }
    }
  }

  void deliver(tovix_ll_cap_cb_t cb, void *cb_arg, tovix_dev_info_t *info, const Item &item) {
    if (item.kind == Item::kEvent) {
      for (uint32_t i = 0; i < item.count; ++i) {
        if (aborted()) return;
        cb(info, item.status, nullptr, 0, cb_arg);
      }
      return;
    }
    std::vector<uint8_t> payload(frame_bytes);
    for (uint32_t f = 0; f < item.count; ++f) {
      if (f > 0 && item.interval_ms > 0) {
        std::unique_lock<std::mutex> lk(mu_);
        work_cv_.wait_for(lk, std::chrono::milliseconds(item.interval_ms),
                          [&] { return stop_; });
        if (stop_) return;
      }
      if (aborted()) return;
      uint32_t idx;
      {
        std::lock_guard<std::mutex> g(mu_);
        idx = next_idx_++;
      }
      for (uint32_t i = 0; i < frame_bytes; ++i) payload[i] = frame_byte(idx, i);
      uint8_t fhdr[QZ_STREAM_FRAME_HDR_LEN] = {};
      store_le32(fhdr, frame_bytes);
      store_le16(fhdr + 4, idx);
      store_le16(fhdr + 6, 2);
      store_le16(fhdr + 8, width);
      store_le16(fhdr + 10, height);
      for (uint32_t ofs = 0; ofs < frame_bytes; ofs += chunk_bytes) {
        const uint32_t n = std::min(chunk_bytes, frame_bytes - ofs);
        uint8_t hdr[QZ_STREAM_HDR_LEN];
        qz_ostream_mkhdr(os_, hdr, fhdr, payload.data() + ofs, int32_t(n));
        std::vector<uint8_t> piece(hdr, hdr + sizeof(hdr));
        piece.insert(piece.end(), payload.begin() + ofs, payload.begin() + ofs + n);
        if (item.kind == Item::kCorrupt) piece.back() ^= 0xFF;
        // Two deliveries per chunk, split inside the header: the assembler must join them.
        cb(info, 0, piece.data(), 20, cb_arg);
        cb(info, 0, piece.data() + 20, uint32_t(piece.size() - 20), cb_arg);
      }
    }
  }

  bool aborted() {
    std::lock_guard<std::mutex> g(mu_);
    return aborted_;
  }

  void run(tovix_ll_cap_cb_t cb, void *cb_arg, tovix_dev_info_t *info) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      work_cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      const Item item = queue_.front();
      queue_.pop_front();
      sending_ = true;
      lk.unlock();
      deliver(cb, cb_arg, info, item);
      lk.lock();
      sending_ = false;
      idle_cv_.notify_all();
    }
    running_ = false;
    idle_cv_.notify_all();
  }

  void stop_thread() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      work_cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  uint8_t bus_;
  std::mutex mu_;
  std::condition_variable work_cv_, idle_cv_, gate_cv_;
  std::deque<Item> queue_;
  bool stop_ = false, running_ = false, sending_ = false, aborted_ = false;
  bool hold_get_ = false;
  int held_ = 0;
  uint32_t next_idx_ = 0;
  qz_ostream_t *os_ = nullptr;
  std::thread thread_;
  std::map<uint8_t, Value> params_;
};

inline tovix_dev_info_t *Slots::dev_open(tovix_dev_info_t *info) {
  Camera *c = Camera::find(info->addr.usb.bus);
  if (c == nullptr) return nullptr;
  info->priv = c;
  info->ops = &kOps;
  info->located = 1;
  return info;
}

inline void Slots::dev_close(tovix_dev_info_t *info) {
  Camera *c = cam(info);
  if (c == nullptr) return;
  c->stop_thread();
  std::lock_guard<std::mutex> g(c->mu_);
  ++c->close_calls;
  info->priv = nullptr;
}

inline void Slots::cap_abort(tovix_dev_info_t *info) {
  Camera *c = cam(info);
  std::lock_guard<std::mutex> g(c->mu_);
  ++c->abort_calls;
  c->aborted_ = true;
}

inline void Slots::cap_wait(tovix_dev_info_t *info) {
  Camera *c = cam(info);
  std::lock_guard<std::mutex> g(c->mu_);
  ++c->wait_calls;
}

inline bool Slots::cap_start(tovix_dev_info_t *info, uint32_t arg, tovix_ll_cap_cb_t cb,
                             void *cb_arg) {
  Camera *c = cam(info);
  c->stop_thread();
  std::lock_guard<std::mutex> g(c->mu_);
  ++c->start_calls;
  c->last_start_arg = arg;
  if (c->fail_cap_start) return false;
  if (c->os_ == nullptr) c->os_ = qz_ostream_create();
  qz_ostream_reset(c->os_);
  const qz_ostream_cfg_t ocfg{1};  // checksums on, so a damaged payload is detected
  qz_ostream_set_cfg(c->os_, &ocfg);
  c->stop_ = false;
  c->aborted_ = false;
  c->running_ = true;
  c->thread_ = std::thread([c, cb, cb_arg, info] { c->run(cb, cb_arg, info); });
  return true;
}

inline bool Slots::cap_stop(tovix_dev_info_t *info) {
  Camera *c = cam(info);
  c->stop_thread();
  std::lock_guard<std::mutex> g(c->mu_);
  ++c->stop_calls;
  c->running_ = false;
  return c->cap_stop_result;
}

inline int Slots::cap_seek(tovix_dev_info_t *info, int32_t pos, int32_t whence) {
  (void)info;
  return whence == 0 ? pos : -1;
}

inline bool Slots::dev_reset(tovix_dev_info_t *info, uint8_t target) {
  Camera *c = cam(info);
  std::lock_guard<std::mutex> g(c->mu_);
  c->last_reset = target;
  return true;
}

inline bool Slots::reg_write(tovix_dev_info_t *info, uint8_t target, uint32_t base,
                             const uint32_t *values, uint16_t count) {
  Camera *c = cam(info);
  std::lock_guard<std::mutex> g(c->mu_);
  c->last_reg_count = count;
  for (uint32_t i = 0; i < count; ++i) c->regs[{target, base + i}] = values[i];
  return true;
}

inline bool Slots::reg_read(tovix_dev_info_t *info, uint8_t target, uint32_t base,
                            uint32_t *values, uint16_t count) {
  Camera *c = cam(info);
  std::lock_guard<std::mutex> g(c->mu_);
  c->last_reg_count = count;
  for (uint32_t i = 0; i < count; ++i) {
    auto it = c->regs.find({target, base + i});
    values[i] = it != c->regs.end() ? it->second : 0xDEAD0000u + i;
  }
  return true;
}

inline bool Slots::param_set(tovix_dev_info_t *info, tovix_ll_param_item_t *items,
                             uint32_t count) {
  Camera *c = cam(info);
  std::lock_guard<std::mutex> g(c->mu_);
  c->set_batches.emplace_back(items, items + count);
  if (c->fail_param_set) return false;
  for (uint32_t i = 0; i < count; ++i) {
    Camera::Value v{items[i].len, {}};
    std::memcpy(v.val.data(), items[i].val, sizeof(items[i].val));
    c->params_[items[i].id] = v;
  }
  return true;
}

inline bool Slots::param_get(tovix_dev_info_t *info, tovix_ll_param_item_t *items,
                             uint32_t count) {
  Camera *c = cam(info);
  std::unique_lock<std::mutex> lk(c->mu_);
  if (c->hold_get_) {
    ++c->held_;
    c->gate_cv_.notify_all();
    c->gate_cv_.wait(lk, [&] { return !c->hold_get_; });
    --c->held_;
  }
  c->get_batches.emplace_back(items, items + count);
  if (c->fail_param_get) return false;
  for (uint32_t i = 0; i < count; ++i) c->answer(items[i]);
  return true;
}

// Opens a handle of `cam` through the camera's transport table.
inline tovix_dev_t *open_camera(Camera &cam, tovix_dev_t *dev) {
  *dev = cam.handle();
  Camera::bind(dev);
  return tovix_dev_open(dev);
}

// A chip driver table of the tests' own: the TI stub's operations plus notifications and hooks
// that record what the library tells the driver.
struct DriverLog {
  std::mutex mu;
  std::vector<std::string> calls;
  int32_t raw_proc_result = 0;   // frame_raw_proc answers this
  int32_t need_data_result = 0;  // frame_need_data answers this
  int raw_proc_consume = 0;      // that many frame_raw_proc calls answer "consumed" first
  std::vector<uint32_t> raw_proc_counts;
  tovix_lens_param_t lens{157.262, 122.083, 210.783, 204.817, {0, 0, 0, 0, 0}, 320, 240};

  void add(const std::string &s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(s);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

inline DriverLog g_drv_log;

inline tovix_drv_ops_t recording_driver_ops() {
  tovix_drv_ops_t ops = veriviri::g_ti_drv_ops;
  ops.on_update_intg_time = [](tovix_drv_t *, uint32_t us, uint32_t index) {
    g_drv_log.add("intg " + std::to_string(us) + " " + std::to_string(index));
  };
  ops.on_update_frame_fmt = [](tovix_drv_t *, uint32_t fmt) {
    g_drv_log.add("fmt " + std::to_string(fmt));
  };
  ops.on_update_mod_freq = [](tovix_drv_t *, uint32_t f0, uint32_t f1, uint32_t flags) {
    g_drv_log.add("freq " + std::to_string(f0) + " " + std::to_string(f1) + " " +
                  std::to_string(flags));
  };
  ops.on_update_ir_div = [](tovix_drv_t *, uint16_t d) {
    g_drv_log.add("irdiv " + std::to_string(d));
  };
  ops.on_update_roi = [](tovix_drv_t *, const uint8_t *roi) {
    g_drv_log.add("roi " + std::to_string(roi[0]) + " " + std::to_string(roi[12]));
  };
  ops.lens_param_get = [](tovix_drv_t *, tovix_lens_param_t *lens, int32_t w, int32_t h) {
    g_drv_log.add("lens " + std::to_string(w) + "x" + std::to_string(h));
    *lens = g_drv_log.lens;
    return true;
  };
  ops.frame_raw_proc = [](tovix_drv_t *, uint8_t *, uint32_t count, tovix_frame_info_t *) {
    std::lock_guard<std::mutex> g(g_drv_log.mu);
    g_drv_log.raw_proc_counts.push_back(count);
    if (g_drv_log.raw_proc_consume > 0) {
      --g_drv_log.raw_proc_consume;
      return int32_t(TOVIX_DRV_FRAME_CONSUMED);
    }
    return g_drv_log.raw_proc_result;
  };
  return ops;
}

// The same table without the modulation frequency notification.
inline tovix_drv_ops_t driver_ops_without_freq() {
  tovix_drv_ops_t ops = recording_driver_ops();
  ops.on_update_mod_freq = nullptr;
  return ops;
}

// Frames now waiting in the device's frame ring.
inline uint32_t ring_ready(tovix_dev_t *dev) {
  qz_stream_state_t st{};
  qz_stream_get_state(dev->ctx->stream, &st);
  return st.ready;
}

// A test with one open camera on its own bus whose chip driver records what it is told.
class OpenCameraTest : public ::testing::Test {
 protected:
  OpenCameraTest(const std::string &log_name, uint8_t bus) : log_(log_name), cam_(bus) {}

  void SetUp() override {
    ASSERT_NE(open_camera(cam_, &dev_), nullptr);
    ops_ = recording_driver_ops();
    dev_.ctx->drv->ops = &ops_;
    g_drv_log.take();
  }
  void TearDown() override { tovix_dev_close(&dev_); }

  TestLog log_;
  Camera cam_;
  tovix_dev_t dev_{};
  tovix_drv_ops_t ops_{};
};

}  // namespace fake
