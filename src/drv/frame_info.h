// Frame information from the 20-byte raw header, shared by the EPC and IMX families: the
// temperature plausibility checks, the temperature monitor, the image size and the capture
// time of one frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/wire.h"
#include "veriviri/capture.h"

namespace veriviri {

// Chip families with a module-wide lens record and temperature-monitor clock.
enum class DrvFamily : uint8_t { kEpc = 0, kImx = 1 };

// Size of the raw header that precedes every frame's information in the stream.
using wire::kRawHeaderSize;

// Temperatures of the last frame, in 0.1 degC, kept in the family's private state (the decode
// uses them). IB is the plausibility-corrected illumination-board temperature.
struct DrvFrameTemps {
  int16_t temp_cb = 0;
  int16_t temp_ib = 0;
};

// What the family tells the shared reader about itself and its current settings.
struct DrvFrameInfoCfg {
  DrvFamily family = DrvFamily::kEpc;
  const char *func = "";     // name logged, e.g. "epc_frame_get_info"
  uint32_t default_w = 320;  // image size used when the header carries 0
  uint32_t default_h = 240;
  bool temp_monitor = false;  // TOVIX_FILTER_TEMP_MONITOR is on
  uint32_t fps = 0;           // frame rate (printed by the IMX temperature monitor)
};

// frame_get_info of the EPC and IMX families. Reads the header at `hdr` (kRawHeaderSize
// bytes), corrects and stores the temperatures in `temps`, and fills `info`. False (info
// cleared) when the frame size is not a whole number of width x height images.
bool drv_frame_get_info(const DrvFrameInfoCfg &cfg, DrvFrameTemps *temps,
                        tovix_frame_info_t *info, const uint8_t *hdr);

// Capture time of a frame from the header's time-of-day word (offset 16): today's UTC date
// from the host clock `now_sec` with the header's hour, minute and second, and the sub-second
// count in 64 us units carried into the seconds.
void drv_frame_timestamp(uint32_t time_word, int64_t now_sec, uint32_t *ts_sec,
                         uint32_t *ts_usec);

// Forgets when the temperature monitor last reported (tests).
void drv_temp_monitor_reset();

}  // namespace veriviri
