// Internal device records: the state of an open device, the default device, and the call
// admission that device functions at every layer put around their work (the open check, the
// count of calls in progress that a close waits for).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "veriviri/algo.h"
#include "veriviri/capture.h"
#include "veriviri/device.h"
#include "veriviri/ll.h"
#include "veriviri/stream.h"

struct tovix_drv;        // chip driver row
namespace veriviri::products {
struct RayTable;  // ray factors of a point cloud's lens and image size
}
namespace veriviri {
struct tovix_frame_req;  // frame request of the retrieval in progress
// How a recorded setting's value is stored: a 64-bit integer, or bytes as they are.
enum class SettingKind : int { kInt, kBytes };
}  // namespace veriviri

// Internal state of an open device, created by tovix_dev_open and freed by tovix_dev_close. It
// begins with the transport record, so the transport functions receive a pointer to it.
//
// Threads: the application's threads call the device functions; the transport's thread runs the
// capture callback. Fields written by one and read by the other are std::atomic (their wake-ups
// go through `mutex` and `cond`; a stale read only delays a reaction until the next event).
// Plain fields are set while the device opens or under the lock named beside them.
struct tovix_dev_ctx {
  tovix_dev_info_t info{};       // transport record
  tovix_drv *drv = nullptr;      // chip driver row; set at open
  uint32_t param_id = 0;         // id of the device's calibration and lens files; set at open
  std::atomic<uint8_t> opened{0};     // 1 while open; cleared under the handle's api_lock
  std::atomic<uint8_t> capturing{0};  // 0 no, 1 yes, 255 undetermined (right after open)
  tovix_cap_cfg_t cfg{};         // capture configuration; replay_file is an owned copy
  // The callbacks of `cfg` as the capture reads them on any thread.
  std::atomic<tovix_cap_frdy_cb_t> on_frdy{nullptr};
  std::atomic<tovix_cap_err_cb_t> on_err{nullptr};
  void *rec = nullptr;           // recording open while saving a capture (rec_lock)
  void *rec_raw = nullptr;       // its raw stream node (rec_lock)
  void *rec_depth = nullptr;     // its depth image node (rec_lock)
  void *rec_ir = nullptr;        // its gray image node (rec_lock)
  // Records a changed device setting into the open recording (rec_lock): registered by the
  // capture while it records, null otherwise. For kInt, `value` points to an int64_t.
  void (*record_setting)(tovix_dev_ctx *ctx, veriviri::SettingKind kind, const char *name,
                         const void *value, uint32_t len) = nullptr;
  // Applies a setting the transport's stream carries (a replayed recording's): set at open by
  // the device layer, called by the capture on the thread that reported it. 1 when applied.
  int (*apply_setting)(tovix_dev_t *dev, const tovix_ll_param_item_t *item) = nullptr;
  // Fetches the calibration package from the camera (a transport that can upload it); null when
  // the library cannot. Set at open by the device layer, called by the chip driver.
  bool (*calib_download)(tovix_dev_t *dev) = nullptr;
  qz_stream_t *stream = nullptr; // stream assembler
  qz_stream_state_t stream_state{};  // assembler statistics at the last capture event
  tovix_frame_info_t frame_info{};   // information of the frame most recently handed out
  std::atomic<uint32_t> stop_req{0};       // non-zero: capture must stop / is stopped
  std::atomic<uint32_t> timeout_count{0};  // transport timeouts during this capture
  std::atomic<uint32_t> stall_count{0};    // transport stalls since the last data
  std::atomic<uint32_t> discard_total{0};  // frames discarded by the assembler, as last reported
  std::atomic<uint32_t> frames_done{0};    // frames the assembler made ready (never goes back)
  std::atomic<bool> pull_pending{false};   // the transport produces the frame a waiter asked for
  std::atomic<int32_t> err_code{0};        // pending capture error, 0 = none
  std::atomic<uint8_t> force_stop{0};      // the error callback asked to stop
  std::atomic<int32_t> err_arg{0};         // argument of the pending error
  std::atomic<uint32_t> fps{0};            // frame rate
  std::atomic<uint32_t> mod_freq{0};       // modulation frequency of single-frequency formats
  std::atomic<uint32_t> mod_freq0{0};      // first frequency of dual-frequency formats
  std::atomic<uint32_t> mod_freq1{0};      // second frequency of dual-frequency formats
  std::atomic<uint32_t> intg1{0};          // first integration time in us
  std::atomic<uint32_t> intg2{0};          // second integration time in us, 0 = single exposure
  std::atomic<uint16_t> cur_w{0};          // size of the frame most recently handed out
  std::atomic<uint16_t> cur_h{0};
  // The device's lens at the driver's full size as found at open, and where it came from
  // (TOVIX_LENS_SOURCE_*). A lens recorded with a replayed capture (lens_recorded) is the
  // device's own and serves its undistortion and point clouds; otherwise the chip family's
  // record does.
  tovix_lens_param_t lens{};
  uint8_t lens_source = 0;
  bool lens_recorded = false;
  uint16_t frame_w = 0;          // frame size reported by the camera at open
  uint16_t frame_h = 0;
  std::condition_variable cond;  // signalled when frames are ready or capture ends
  std::mutex mutex;              // goes with cond
  std::mutex rec_lock;           // guards rec, its nodes and record_setting
  veriviri::tovix_frame_req *req = nullptr;  // request of the retrieval in progress
  std::mutex rays_lock;          // guards rays
  // Ray factors of the latest pinhole point cloud; calls take a reference under rays_lock and
  // compute without it, and a call with another lens or size swaps in a new table.
  std::shared_ptr<const veriviri::products::RayTable> rays;
};
using tovix_dev_ctx_t = tovix_dev_ctx;

namespace veriviri {

// The transport record of a state, and back.
inline tovix_dev_ctx_t *ctx_of(tovix_dev_info_t *info) {
  return reinterpret_cast<tovix_dev_ctx_t *>(info);
}

// A zero-filled state (null when memory runs out) and its release. Ownership of the pieces the
// state points to (stream, recording, replay_file copy) stays with the caller.
tovix_dev_ctx_t *dev_ctx_new();
void dev_ctx_delete(tovix_dev_ctx_t *ctx);

// The process-wide default device, zero at load time; tovix_dev_open(NULL) uses it.
tovix_dev_t &default_device();

// The handle's api_lock. Init returns false when the lock cannot be created.
pthread_rwlock_t *dev_api_lock(tovix_dev_t *dev);
bool dev_api_lock_init(tovix_dev_t *dev);
void dev_api_lock_destroy(tovix_dev_t *dev);

// Records a changed setting through the state's record_setting hook, under rec_lock; nothing
// while no recording is open.
void dev_record_int(tovix_dev_ctx_t *ctx, const char *name, int64_t value);
void dev_record_bytes(tovix_dev_ctx_t *ctx, const char *name, const void *value, uint32_t len);

// "Open": the handle and its state exist and the state's `opened` is 1.
bool dev_is_open(const tovix_dev_t *dev);

// The open check of device functions: false, after the level-4 message
// "[func]  Device handler Is NULL!\r\n", when the handle is not open.
bool dev_check_open(const tovix_dev_t *dev, const char *func);

// Counts one device call in progress for its lifetime: busy is raised and lowered under
// api_lock (held only for the count), so tovix_dev_close can wait for calls to leave. Nesting
// is allowed.
class DevCallGuard {
 public:
  explicit DevCallGuard(tovix_dev_t *dev);
  ~DevCallGuard();
  DevCallGuard(const DevCallGuard &) = delete;
  DevCallGuard &operator=(const DevCallGuard &) = delete;

 private:
  tovix_dev_t *dev_;
};

// Acquire loads and release stores of the state's shared words: a reader that sees a word
// written also sees what the writer wrote before it.
template <typename T>
inline T dev_load(const std::atomic<T> &word) {
  return word.load(std::memory_order_acquire);
}
template <typename T, typename V>
inline void dev_store(std::atomic<T> &word, V value) {
  word.store(static_cast<T>(value), std::memory_order_release);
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
