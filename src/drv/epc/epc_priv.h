// Private state of one open EPC device (the `priv` of its own driver row), shared by the frame
// decoder and the calibration module. Every open device has its own record, so two cameras of
// the family decode side by side without touching each other's state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "drv/frame_info.h"
#include "veriviri/algo.h"
#include "veriviri/capture.h"
#include "veriviri/drv.h"
#include "veriviri/filters.h"

namespace veriviri {

// The calibration record; defined by the calibration module (drv/epc/epc_calib.h).
struct epc_calib_t;

// Sensor mode of the binned sensor (160 x 60 image).
constexpr uint32_t kEpcSensorModeBinned = 4;
// Sensor mode after the first region-of-interest update.
constexpr uint32_t kEpcSensorModeRoi = 2;
// Size of the region-of-interest parameter value.
constexpr uint32_t kEpcRoiBytes = 13;
// Capacity of the parameter file name: the platform's path limit.
constexpr uint32_t kEpcParamNameLen = 4096;
// IR buffer sizes in bytes (full and binned sensor).
constexpr uint32_t kEpcIrBytesFull = 153600;
constexpr uint32_t kEpcIrBytesBinned = 19200;

// Per-frame terms of the uncalibrated distance; the distance of a pixel depends only on its
// phase given these, so a frame's distances come from a table of all 32768 phases.
struct EpcUncalFrame {
  bool four_sample = false;  // floating-point rule; else the integer rule
  int32_t scale = 1000;      // cal_scale
  int64_t off = 0;           // cal_offset - T (+ offset_mm), mm
  float m = 0;               // four-sample mm per phase unit
  float amp = 0, omega = 0, pha = 0, ofs = 0;  // wiggling A, B, C, D
  int32_t k = 32768, b = 0;  // system calibration
  uint32_t range = 0;        // range_mm
  bool operator==(const EpcUncalFrame &o) const {
    return four_sample == o.four_sample && scale == o.scale && off == o.off && m == o.m &&
           amp == o.amp && omega == o.omega && pha == o.pha && ofs == o.ofs && k == o.k &&
           b == o.b && range == o.range;
  }
};
struct epc_priv_t {
  // Held by every frame decode, by the feature switches and by the frequency and
  // region-of-interest updates (never by the notifications a decode or a switch can cause:
  // integration time and frame format). A decode reads and writes
  // state that carries from one frame to the next (the min-amplitude hysteresis, the bilateral
  // state, the frame hash with the amplitudes the gray decode reuses, the distance tables, the
  // auto-integration clock) besides its scratch images, so decodes of one device run one at a
  // time. Lock order: decode_lock, then filter_lock or calib_lock.
  std::mutex decode_lock;

  // Undistortion map of the lens record; first, as in every family.
  qz_calib_len_map_t lens_map{};
  uint32_t sensor_mode = 0;  // kEpcSensorModeBinned, kEpcSensorModeRoi or another (full sensor)

  // Feature switches (0 or 1), by filter id.
  uint8_t pix_calib = 0;     // 1: calibrated distance (set when calibration is mounted)
  uint8_t undistort = 0;     // 0
  uint8_t min_amp_en = 1;    // 4
  uint8_t auto_intg_en = 0;  // 5
  uint8_t frame_check_en = 0;  // 6
  uint8_t temp_monitor = 1;  // 7
  uint8_t hdr = 0;           // 8; also follows the second integration time
  uint8_t median_en = 0;     // 2
  uint8_t bilateral_en = 0;  // 2
  uint8_t offset_en = 1;     // 9
  uint8_t flypix_en = 0;     // 2
  uint8_t bfps_en = 0;       // chip code "E3"
  uint8_t sport_mode = 0;    // 10
  uint8_t sys_calib_en = 1;  // 11
  uint8_t ir_en = 1;         // 12

  uint32_t flypix_threshold = 90000;
  uint16_t hysteresis = 10;   // amplitude hysteresis of the min-amplitude mask
  uint16_t min_amp = 30;      // amplitude threshold
  uint16_t sat_ratio = 0;     // auto integration threshold, per mille
  uint16_t frame_check_value = 0;  // written to parameter 17 by a failed frame check
  int32_t offset_mm = 0;      // added to distances while offset_en is set
  uint8_t median_size = 5;    // median kernel; 0 = none
  float sys_gain = 1.0f;      // system calibration k
  float sys_offset = 0.0f;    // system calibration b, mm
  uint16_t ir_div = 200;
  uint8_t bfps_factor = 4;

  // The information of the last frame seen by frame_raw_proc.
  tovix_frame_info_t last_info{};
  // bfps cache: two frames (slot 0 the base, slot 1 the newest), `bfps_cap` bytes.
  std::unique_ptr<uint8_t[]> bfps_cache;
  uint32_t bfps_cap = 0;
  uint32_t bfps_filled = 0;
  uint32_t bfps_roll = 0;
  uint8_t sport_id = 0;  // 0, 1 or 2

  // Guards the bilateral state and its rebuilds.
  std::mutex filter_lock;
  qz_bpf2d_iir_t bpf{};
  bool bpf_ready = false;  // bpf holds buffers
  // Configured bilateral parameters (zero until the depth filter sets them).
  float bpf_sigma_spatial = 0.0f;
  float bpf_sigma_range = 0.0f;
  uint16_t bpf_range_min = 0;
  uint16_t bpf_range_max = 0;

  // Min-amplitude hysteresis: one byte per pixel.
  std::unique_ptr<uint8_t[]> minamp_mask;
  uint32_t minamp_len = 0;

  // Last CB and IB temperatures (0.1 degC), written by frame_get_info.
  DrvFrameTemps temps;
  float cb_coef = 13.78f;  // mm per degC
  float ib_coef = 1.183f;  // mm per degC
  uint32_t range_mm = 0;   // unambiguous range of mod_freq
  float cb_coef_ph = 0.0f;  // cb_coef * 32768 / range_mm
  float ib_coef_ph = 0.0f;  // 32768 * ib_coef / range_mm

  uint8_t param_file_found = 0;
  uint8_t roi[kEpcRoiBytes] = {};
  uint32_t width = 320;
  uint32_t height = 240;

  // Guards the calibration data (mount, unmount, calibrated decode) and the IR buffer.
  std::mutex calib_lock;
  char param_name[kEpcParamNameLen] = {};
  uint32_t mod_freq = 0;  // Hz

  // Fletcher checksum of the information of the last distance decode; kEpcNoHash while none.
  uint32_t frame_hash = 0xFFFFFFFFu;
  // amp^2 of the last decode in image order, `amp_len` bytes.
  std::unique_ptr<uint32_t[]> amp_buf;
  uint32_t amp_len = 0;
  uint32_t amp_cap = 0;  // pixels allocated at amp_buf
  // IR buffer, `ir_len` bytes; format-11 frames fill it with zeros.
  std::unique_ptr<int16_t[]> ir_buf;
  uint32_t ir_len = 0;

  epc_calib_t *calib = nullptr;  // created by init, freed by uninit
  tovix_drv_t *drv = nullptr;    // the row; drv->dev is the device for parameter access

  // Clocks of the auto integration and the frame check: per device, so one camera's
  // adjustments do not hold back another's.
  uint64_t auto_intg_last_us = 0;
  bool auto_intg_ran = false;
  int64_t frame_check_last_sec = 0;
  bool frame_check_wrote = false;

  // Decode scratch (sized on demand): two working images and an amplitude image.
  std::unique_ptr<uint16_t[]> work0;
  std::unique_ptr<uint16_t[]> work1;
  uint32_t work_len = 0;  // pixels of each working image
  std::unique_ptr<uint32_t[]> amp_work;
  uint32_t amp_work_len = 0;  // pixels
  // Distance tables of the uncalibrated routine for the last few sets of per-frame terms
  // (temperatures step back and forth between neighbouring values): by phase, then by octant
  // and index, 2 x 32768 entries each.
  static constexpr int kDistTables = 4;
  std::unique_ptr<uint16_t[]> dist_lut[kDistTables];
  EpcUncalFrame dist_lut_key[kDistTables];
  bool dist_lut_valid[kDistTables] = {};
  int dist_lut_next = 0;  // the table replaced next
};

constexpr uint32_t kEpcNoHash = 0xFFFFFFFFu;

// Layout codes: the low byte is the number of DCS samples per pixel, bit 8 marks samples in row
// pairs within a plane, bit 9 the binned sensor.
constexpr uint32_t kEpcCode2Dcs = 0x002;
constexpr uint32_t kEpcCode4Dcs = 0x004;
constexpr uint32_t kEpcCodeRowPair1 = 0x101;
constexpr uint32_t kEpcCodeRowPair2 = 0x102;
constexpr uint32_t kEpcCodeBinned = 0x200;

// ---- Decoder entry points (epc_decode*.cpp) ---------------------------------------------------

int32_t epc_frame_decode(tovix_drv_t *drv, void *dst, uint32_t dst_bytes, uint32_t mode,
                         const uint8_t *src, uint32_t src_bytes, const tovix_frame_info_t *info);

// Uncalibrated distance of one frame: `dist` (mm) and `amp2` in SENSOR row order, for layout
// `code` (including kEpcCodeBinned). `src_samples` uint16 samples are readable at `src`. False
// (nothing written) for an unknown code, a size the layout cannot hold or too few samples.
bool epc_calc_dist_uncal(epc_priv_t *priv, uint32_t code, const uint16_t *src,
                         uint32_t src_samples, uint32_t width, uint32_t height, uint16_t *dist,
                         uint32_t *amp2);

// ---- Four-sample fast path (epc_decode_simd.cpp) ----------------------------------------------
// Every fast path gives exactly the results of the plain per-pixel rules (epc_pixel.h).

// Each path also runs the narrower ones' code for what its own loop leaves over.
enum class EpcSimd : uint8_t { kScalar = 0, kAvx2 = 1, kAvx512 = 2 };
// The best path this CPU runs (decided once).
EpcSimd epc_simd_best();

// A value per phase for the four-sample kernel: `by_phase` (kEpcPhaseMapLen entries, indexed by
// phase) and the same values indexed by octant and table index, as epc_phase_map_index fills
// them.
constexpr uint32_t kEpcPhaseMapLen = 32768;
struct EpcPhaseMap {
  const uint16_t *by_phase = nullptr;
  const uint16_t *by_index = nullptr;
};
// by_index[o * 4096 + k] := by_phase[(o * 4096 + g_atan2_LUT[k] + 16384) & 0x7FFF]; the phase
// itself when by_phase is NULL.
void epc_phase_map_index(const uint16_t *by_phase, uint16_t *by_index);

// Phase (offset 16384 included) and amp^2 of `n` four-sample pixels. Plane k of the frame starts
// at src + k * plane; samples are masked to 12 bits, or shifted right by 4 when `shift4` (binned
// sensor). A pixel with a sample outside 2 ... 4093 gets I = Q = 0. With `map` the value the map
// holds for the phase is written instead of the phase.
void epc_4dcs_phase_amp(const uint16_t *src, uint32_t plane, uint32_t n, bool shift4,
                        const EpcPhaseMap *map, uint16_t *out, uint32_t *amp2, EpcSimd simd);
// The same writing phases.
inline void epc_4dcs_phase_amp(const uint16_t *src, uint32_t plane, uint32_t n, bool shift4,
                               uint16_t *phase, uint32_t *amp2, EpcSimd simd) {
  epc_4dcs_phase_amp(src, plane, n, shift4, nullptr, phase, amp2, simd);
}
// Gray value of amp^2: its square root approximated through the float bits,
// ((bits(float(amp2)) - 0x800000) >> 1) + 0x20000000, truncated. amp2 is below 2^31.
uint16_t epc_gray_of_amp2(uint32_t amp2);
void epc_gray_from_amp2(const uint32_t *amp2, uint16_t *gray, uint32_t n, EpcSimd simd);

EpcUncalFrame epc_uncal_frame(epc_priv_t *priv, bool four_sample);
// The plain rule: distance of one phase.
uint16_t epc_uncal_dist(uint32_t phase, const EpcUncalFrame &f);


// ---- Device access and features (epc_drv.cpp, epc_decode_features.cpp) -------------------------

// One parameter read or write on the device of `priv` (through its transport). False when the
// device refuses or the value is shorter than `min_len`.
bool epc_param_get(epc_priv_t *priv, uint32_t id, tovix_param_item_t *item, uint32_t min_len);
bool epc_param_set(epc_priv_t *priv, const tovix_param_item_t *items, uint32_t count);

// Auto integration: may adjust the first integration time from the samples of this frame.
void epc_feature_auto_intg(epc_priv_t *priv, const uint8_t *src, uint32_t src_bytes,
                           const tovix_frame_info_t *info);
// Frame check over the first width x height samples of planes 0 ... 3 (`samples` readable).
// False: the frame fails.
bool epc_feature_frame_check(epc_priv_t *priv, const uint16_t *src, uint32_t samples,
                             uint32_t width, uint32_t height);
// Min-amplitude hysteresis over `n` pixels: rejected pixels of `dist` become 65300.
void epc_feature_minamp(epc_priv_t *priv, uint16_t *dist, const uint32_t *amp2, uint32_t n);
// Its rule on the per-pixel state `mask` (1 kept, 0 rejected): amp^2 within [m^2, (2048 - m)^2]
// keeps a pixel, amp^2 more than h^2 outside that band rejects it, in between the pixel keeps
// its state. `simd` above kScalar takes eight pixels at a time where the bounds fit 32 bits;
// every path gives the same result.
void epc_minamp_apply(uint16_t *dist, const uint32_t *amp2, uint8_t *mask, uint32_t n,
                      uint16_t min_amp, uint16_t hysteresis, EpcSimd simd);
// Range stage: distances above the range (less 100 mm) or at most 100 mm become 65300; codes
// above 60000 stay. Every `simd` path gives the same result.
void epc_range_stage(uint16_t *dist, uint32_t n, uint32_t range_mm, EpcSimd simd);

// Amplitude-guided HDR merge over groups of four rows (two row pairs, one per integration
// time): each position keeps the value of the pair with the better amp^2 (`metric`) and copies
// it over the other. `metric` NULL: the values are their own metric.
void epc_hdr_merge(uint16_t *val, uint32_t *metric, uint32_t w, uint32_t h);

// Fletcher checksum of a frame information record (16 little-endian words).
uint32_t epc_frame_hash(const tovix_frame_info_t *info);

// The image row that sensor row `s` of an image of `h` rows shows (the sensor reads out from
// the middle). `h` must be even.
inline uint32_t epc_image_row(uint32_t s, uint32_t h) {
  return (s % 2 == 0) ? h / 2 - 1 - s / 2 : h / 2 + (s - 1) / 2;
}

inline epc_priv_t *epc_priv(tovix_drv_t *drv) { return static_cast<epc_priv_t *>(drv->priv); }

// range_mm of a modulation frequency: 1.4989622e11 / f in float, truncated; 0 for f = 0 and
// clamped to the uint32 range for absurdly low frequencies.
inline uint32_t epc_range_mm(uint32_t freq) {
  if (freq == 0) return 0;
  const float r = 1.4989622e11f / static_cast<float>(freq);
  if (!(r < 4294967040.0f)) return 0xFFFFFF00u;
  return static_cast<uint32_t>(r);
}

// Sets range_mm and the temperature coefficients per phase unit for the current modulation
// frequency (after every frequency change).
inline void epc_update_range(epc_priv_t *p) {
  p->range_mm = epc_range_mm(p->mod_freq);
  if (p->range_mm == 0) {
    p->cb_coef_ph = 0.0f;
    p->ib_coef_ph = 0.0f;
    return;
  }
  p->cb_coef_ph = p->cb_coef * 32768.0f / static_cast<float>(p->range_mm);
  p->ib_coef_ph = 32768.0f * p->ib_coef / static_cast<float>(p->range_mm);
}

}  // namespace veriviri
