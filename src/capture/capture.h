// Capture engine inside the library: the frame request of a retrieval, the capture event
// handler the transports call, the frame dispatch run by the retrieval functions, and the
// recording of changed settings into the raw stream node.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "veriviri/capture.h"
#include "veriviri/ll.h"

namespace veriviri {

// Frame request of the retrieval in progress, published in the state's `req` while it runs.
struct tovix_frame_req {
  uint32_t total = 0;                  // frames asked for
  uint32_t remaining = 0;              // frames still missing
  uint8_t *buf = nullptr;              // where the next frame goes; null = count only
  uint32_t size = 0;                   // bytes left at buf
  tovix_frame_info_t *info = nullptr;  // receives the first frame's information
};
using tovix_frame_req_t = tovix_frame_req;

// Ring capacity in frames per byte of tovix_cap_set_frame_buffer's size (one 320 x 240 frame of
// 4-byte pixels).
constexpr uint32_t kFrameBufferUnit = 307200;

// The capture callback given to the transport, on the transport's thread; `arg` is the handle.
int on_capture_event(tovix_dev_info_t *info, int32_t status, const uint8_t *data, uint32_t len,
                     void *arg);

// The frame dispatch: reports a pending error to the error callback (unless `report_error` is
// false: the retrieval then reports it as its result), then hands out up to `max` frames (every
// ready frame with `force_all`) to the request and the frame-ready callback. Application thread,
// inside a retrieval.
void _cap_handle_rdy_data(tovix_dev_t *dev, uint32_t max, bool force_all,
                          bool report_error = true);

// A transport that makes frames on demand (a replay in pull mode) may make the next frame on
// the retrieving thread straight into the buffer of its request `req`: no copy through the ring
// and no other thread to wake. Then the frame is handed over as the dispatch hands over a frame
// from the ring, and the result is 1. 0: the transport made nothing, wait for the frame as usual;
// TOVIX_LL_PULL_VIA_CALLBACK: it comes through the ring. Application thread, inside a
// retrieval, with no ready frame in the ring.
int _cap_pull_frame(tovix_dev_t *dev, tovix_frame_req_t *req);

// The stop sequence shared by tovix_cap_start and tovix_cap_stop; the transport's result.
bool _tovix_cap_stop(tovix_dev_t *dev);

// True while the calling thread runs a capture callback of `dev`. A close from there would
// wait for the very call that runs the callback.
bool cap_in_callback(const tovix_dev_t *dev);

// The state's record_setting hook while a recording is open: writes the setting as a property
// of the raw stream node. Under rec_lock.
void cap_record_setting(tovix_dev_ctx_t *ctx, SettingKind kind, const char *name,
                        const void *value, uint32_t len);

}  // namespace veriviri
