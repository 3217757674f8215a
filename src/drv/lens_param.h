// Lens records of the chip families: the module-wide record of each family with its defaults,
// its scaling to a frame size, and the optional lens parameter text file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drv/frame_info.h"
#include "veriviri/algo.h"
#include "veriviri/device.h"

namespace veriviri {

// Number of values in a complete lens parameter file: cx, cy, fx, fy, five distortion
// coefficients, width, height.
constexpr int kLensFileValues = 11;

// The family's defaults.
tovix_lens_param_t drv_lens_defaults(DrvFamily family);

// The family's module-wide record, shared by all its devices for the life of the process.
// Written only while a device is being opened (lens file, IMX calibration), read by decodes.
tovix_lens_param_t &drv_lens_record(DrvFamily family);

// Puts the family's record back to its defaults (tests).
void drv_lens_record_reset(DrvFamily family);

// lens_param_get of the EPC and IMX families: `rec` scaled to width x height. False when a
// side is below 1, the record's size is not a whole multiple of the request (warning logged
// under `func`) or the record itself has no valid size.
bool drv_lens_scale(const tovix_lens_param_t &rec, tovix_lens_param_t *out, int32_t width,
                    int32_t height, const char *func);

// Result of reading a lens parameter file.
struct LensFileResult {
  bool opened = false;  // the file could be opened
  int tokens = 0;       // whitespace-separated tokens read
  bool all_valid = true;  // every one of the first 11 tokens held a usable number
  // A complete file: all 11 values present and usable (later tokens are ignored).
  bool complete() const { return opened && tokens >= kLensFileValues && all_valid; }
};

// Reads the lens parameter text file `path` into `rec`: token i (from 0) is cx, cy, fx, fy,
// dcoeff[0..4], img_w, img_h in that order; tokens after the eleventh are ignored. Numbers are
// read independently of the locale. `rec` takes the values only when the file is complete:
// a short file, a token that is not a finite number (for the sizes an integer in 1 ... 4096)
// or a focal length that is not positive refuses the whole file and leaves `rec` as it was.
// Logs every value, the load warning when fewer than 11 tokens were found and the refusal.
LensFileResult drv_lens_file_read(const char *path, tovix_lens_param_t *rec);

// The lens step of EPC and IMX init. A device replaying a recording that carries its lens
// keeps that lens: `map` is built from it and true returned. Otherwise: reads the family's lens
// file for `dev` (EPC: "<prefix>lens_param.txt"; IMX: "<prefix>lens_param_<id>.txt") into the
// family record, then builds `map` from the record whether or not the file was there, and
// returns true when the file was complete. Either way the device's lens and its source are
// kept in its state and logged (info).
bool drv_update_len_param(DrvFamily family, const tovix_dev_t *dev, qz_calib_len_map_t *map);

// The lens recorded with a replayed capture that `dev` uses, or null (see drv_update_len_param).
const tovix_lens_param_t *drv_recorded_lens(const tovix_dev_t *dev);

}  // namespace veriviri
