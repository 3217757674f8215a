// The TI OPT8241 stub family. Its operations are reachable through g_ti_drv_ops
// (drv/drv_internal.h); the decode is exposed for the families that reuse it.
#pragma once

#include <cstdint>

#include "veriviri/drv.h"

namespace veriviri {

// Unambiguous range of a 48 MHz modulation in metres (c / (2 * 48 MHz)), the full scale of
// the stub's 12-bit phase.
constexpr double kTiRangeM = 3.122838020324707;

// frame_decode of the stub, in the format every family's decode hands the frame products: one
// uint16 per pixel, and the number of bytes written. The source is two little-endian uint16
// words per pixel. Mode 1: distance in millimetres, the low 12 bits of the second word as a
// fraction of the 48 MHz range, rounded to the nearest millimetre (0 ... 3122); mode 2: gray,
// the low 12 bits of the first word; other modes write nothing and return 0. Writes the pixels
// whose whole source lies in `src_bytes`, that fit in `dst_bytes` and that belong to the
// width x height image of `info`. -1 without `info`, `dst` or `src`.
int32_t ti_frame_decode(tovix_drv_t *drv, void *dst, uint32_t dst_bytes, uint32_t mode,
                        const uint8_t *src, uint32_t src_bytes, const tovix_frame_info_t *info);

// calib_save and reserved2 of the stub: return their third argument (`b`).
int32_t ti_return_third(tovix_drv_t *drv, int32_t a, int32_t b, int32_t c);

}  // namespace veriviri
