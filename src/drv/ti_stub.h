// The TI OPT8241 stub family. Its operations are reachable through g_ti_drv_ops
// (drv/drv_internal.h); the decode is exposed for the families that reuse it.
#pragma once

#include <cstdint>

#include "veriviri/drv.h"

namespace veriviri {

// Unambiguous range of a 48 MHz modulation in metres (c / (2 * 48 MHz)), the full scale of
// the stub's 12-bit phase.
constexpr double kTiRangeM = 3.122838020324707;

// frame_decode of the stub: one float per 4-byte source pixel (two uint16 words). Mode 1:
// distance in metres from the low 12 bits of the second word; mode 2: gray from the low 12
// bits of the first; other modes write nothing. Returns width x height of `info` (0 without
// `info`).
int32_t ti_frame_decode(tovix_drv_t *drv, void *dst, uint32_t dst_bytes, uint32_t mode,
                        const uint8_t *src, uint32_t src_bytes, const tovix_frame_info_t *info);

// calib_save and reserved2 of the stub: return their third argument (`b`).
int32_t ti_return_third(tovix_drv_t *drv, int32_t a, int32_t b, int32_t c);

}  // namespace veriviri
