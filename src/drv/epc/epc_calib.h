// EPC calibration: the calibration record, mounting the EPC block of the calibration parameter
// file as a per-pixel DRNU table for the current modulation frequency and image region, and
// the calibrated distance routines used by frame_decode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "veriviri/drv.h"

namespace veriviri {

struct epc_priv_t;

// Size of the chip driver header copy kept in the record: the 37-byte driver header without
// its leading frequency.
constexpr size_t kEpcCalibHdrCopy = 33;

// Calibration record of one device; created by init, owned by the private state.
struct epc_calib_t {
  uint8_t reserved = 0;
  uint8_t noneed_calc_coeff = 0;  // 1 when the mounted block carries coefficients (type 3)
  float box_len = 0.0f;           // calibration box length, cm
  int32_t num_dist = 0;           // reference images used
  int32_t scale_um = 1000;        // global scale in thousandths
  int32_t offset_mm = 0;          // global offset, mm
  float amp = 0.0f;               // wiggling: y := x + amp * sin(omega * x + pha) + ofs
  float omega = 0.0f;
  float pha = 0.0f;
  float ofs = 0.0f;
  float *lut = nullptr;           // DRNU table: lut_pixels scales, then lut_pixels offsets
  uint16_t coef_cnt = 0;          // 2 after a per-pixel fit
  int16_t cal_cb = 0;             // CB temperature during calibration, 0.1 degC
  int16_t cal_ib = 0;             // IB temperature during calibration, 0.1 degC
  uint32_t freq = 0;              // frequency of the mounted data, Hz; 0 = nothing mounted
  uint8_t hdr[kEpcCalibHdrCopy] = {};  // driver header after its frequency
  uint8_t *payload = nullptr;     // block payload, only while mounting

  // Private to the calibration code.
  uint32_t payload_len = 0;       // bytes at payload
  uint8_t blk_type = 0;           // 1 or 3
  uint8_t file_ver = 0;           // version of the file the payload came from
  uint32_t file_ts = 0;           // timestamp of that file
  uint32_t lut_width = 0;         // image size the table was built for
  uint32_t lut_height = 0;
  // Distance of every integer x in [ztab_min, ztab_min + ztab_len) after wiggling, system
  // calibration and wrap, for the settings in ztab_key; rebuilt when they change.
  uint16_t *ztab = nullptr;
  int32_t ztab_min = 0;
  uint32_t ztab_len = 0;
  uint32_t ztab_key[8] = {};
};

epc_calib_t *epc_calib_create();           // NULL when memory runs out
void epc_calib_destroy(epc_calib_t *calib);  // frees table, payload and record; NULL allowed

// Mounts the calibration data of the current frequency for the current image size. The caller
// holds the calibration lock. 1 when mounted, -1 when not (scale 1000 and offset 0 then apply).
int epc_calc_mount_calib(epc_priv_t *priv);
// Frees the table and the payload and clears freq and the header copy. Caller holds the lock.
void epc_calc_unmount_clib(epc_priv_t *priv);
// True when a table exists and was mounted for the current modulation frequency.
bool epc_calib_mounted(const epc_priv_t *priv);

// The calib_save slot: finds and validates the parameter file (downloading it when needed),
// mounts it and sets the modulation frequency. 0, or -1 when the file name cannot be formed.
int32_t epc_calib_save(tovix_drv_t *drv, int32_t a, int32_t b, int32_t c);

// Calibrated distance of one frame. `dist` (uint16, mm) and `amp2` (uint32) are written in
// SENSOR row order (the caller reorders rows afterwards). `code` is the layout code including
// 0x200 for the binned sensor; `src_samples` the number of uint16 samples at `src`. Takes the
// calibration lock; false means nothing was written (not mounted for the current frequency,
// an unsupported layout or size, or too few samples).
bool epc_calc_dist_calib(epc_priv_t *priv, uint32_t code, const uint16_t *src,
                         uint32_t src_samples, uint32_t width, uint32_t height, uint16_t *dist,
                         uint32_t *amp2);

// The same with the per-pixel path chosen by the caller (0 plain rules, 1 AVX2 where the CPU
// has it); tests compare the two.
bool epc_calc_dist_calib_path(epc_priv_t *priv, uint32_t code, const uint16_t *src,
                              uint32_t src_samples, uint32_t width, uint32_t height,
                              uint16_t *dist, uint32_t *amp2, int path);

}  // namespace veriviri
