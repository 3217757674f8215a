// Internal device records: the state of an open device, the default device, the call guard and
// the "open" check that device functions put around their work.
#pragma once

#include <pthread.h>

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
struct tovix_frame_req;  // frame request of the retrieval in progress
namespace veriviri::products {
struct RayTable;  // ray factors of a point cloud's lens and image size
}

// Internal state of an open device, created by tovix_dev_open and freed by tovix_dev_close. It
// begins with the transport record, so the transport functions receive a pointer to it.
// Capture fields are shared between the application's thread and the transport's event thread:
// the wake-ups go through `mutex` and `cond`; the plain words are read without a lock (a stale
// read only delays a reaction until the next event).
struct tovix_dev_ctx {
  tovix_dev_info_t info{};       // transport record
  tovix_drv *drv = nullptr;      // chip driver row
  uint32_t param_id = 0;         // id of the device's calibration and lens files
  uint8_t opened = 0;            // 1 while open
  uint8_t capturing = 0;         // 0 no, 1 yes, 255 undetermined (right after open)
  tovix_cap_cfg_t cfg{};         // capture configuration; replay_file is an owned copy
  void *rec = nullptr;           // recording open while saving a capture
  void *rec_raw = nullptr;       // its raw stream node
  void *rec_depth = nullptr;     // its depth image node
  void *rec_ir = nullptr;        // its gray image node
  qz_stream_t *stream = nullptr; // stream assembler
  qz_stream_state_t stream_state{};  // assembler statistics at the last capture event
  tovix_frame_info_t frame_info{};   // information of the frame most recently handed out
  uint32_t stop_req = 0;         // non-zero: capture must stop / is stopped
  uint32_t timeout_count = 0;    // transport timeouts during this capture
  uint32_t stall_count = 0;      // transport stalls since the last data
  uint32_t discard_total = 0;    // frames discarded by the assembler, as last reported
  int32_t err_code = 0;          // pending capture error, 0 = none
  uint8_t force_stop = 0;        // the error callback asked to stop
  int32_t err_arg = 0;           // argument of the pending error
  uint32_t fps = 0;              // frame rate
  uint32_t mod_freq = 0;         // modulation frequency of single-frequency formats
  uint32_t mod_freq0 = 0;        // first frequency of dual-frequency formats
  uint32_t mod_freq1 = 0;        // second frequency of dual-frequency formats
  uint32_t intg1 = 0;            // first integration time in us
  uint32_t intg2 = 0;            // second integration time in us, 0 = single exposure
  uint16_t cur_w = 0;            // size of the frame most recently handed out
  uint16_t cur_h = 0;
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
  std::mutex rec_lock;           // guards rec and its nodes between retrieval and stop
  tovix_frame_req *req = nullptr;  // request of the retrieval in progress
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

}  // namespace veriviri
