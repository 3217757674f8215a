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
// the capture start, the recording's samples per pixel, the size of its frame buffer, and
// whether the next frame is read ahead of its pull (and staged: fed to the capture engine but
// for its end). False for other devices.
struct FileLlState {
  uint32_t frames_out = 0;
  uint32_t dcs_cnt = 0;
  size_t frame_bytes = 0;
  bool read_ahead = false;
  bool staged = false;
};
bool file_ll_state(tovix_dev_info_t *dev, FileLlState *out);

// Waits up to `timeout_ms` until the next frame is read ahead of its pull (with `staged`, also
// staged); false on timeout and for other devices.
bool file_ll_wait_read_ahead(tovix_dev_info_t *dev, bool staged, uint32_t timeout_ms);

}  // namespace veriviri
