// What the replay transport offers beyond the driver table: the lens recorded with the capture,
// which the device layer takes up at open, and a view of its progress for tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "veriviri/algo.h"
#include "veriviri/ll.h"

namespace veriviri {

// The lens recorded with the capture ("QZ_LENS_PARAM" of the device node) of an open replay
// device; false for other devices and for recordings without one.
bool file_ll_recorded_lens(const tovix_dev_info_t *dev, tovix_lens_param_t *lens);

// What the replay of an open device is doing, for tests and diagnostics: frames delivered since
// the capture start, the recording's samples per pixel and the size of its frame buffer. False
// for other devices.
struct FileLlState {
  uint32_t frames_out = 0;
  uint32_t dcs_cnt = 0;
  size_t frame_bytes = 0;
};
bool file_ll_state(tovix_dev_info_t *dev, FileLlState *out);

}  // namespace veriviri
