// Frame retrieval engine shared by tovix_cap_get_frames, tovix_cap_get_frame and
// tovix_cap_snapshot.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "veriviri/capture.h"

namespace veriviri {

// Takes up to `frame_num` frames into `buf` (`size` bytes), waiting at most `timeout_msec`
// (0: no waiting) for them; `force_all` hands out every ready frame in the final dispatch.
// `info` (may be null) receives the first frame's information when a frame was taken. The
// caller holds a call admission on the open device. Results as tovix_cap_get_frames.
int32_t _tovix_cap_get_frames(tovix_dev_t *dev, uint32_t frame_num, void *buf, uint32_t size,
                              tovix_frame_info_t *info, uint32_t timeout_msec, bool force_all);

// The time limit of tovix_cap_get_frames: 100 ms plus one frame period per frame, plus 2 s.
uint32_t cap_get_frames_timeout_ms(uint32_t frame_num, uint32_t fps);

}  // namespace veriviri
