// Private state of one open IMX device (the `priv` of its driver row) and the calibration
// record, shared by the driver, the frame decoder and the calibration module.
//
// Samples: every raw sample of the four-sample and HDR layouts is a 16-bit word sent big-endian
// whose upper 12 bits hold a signed value, (int16)((b0 << 8) | b1) >> 4, range -2048 ... 2047.
// The two-plane layout 0x202 and the dual-frequency layouts 0x404/0x504 carry I and Q directly
// as signed 16-bit words in host order; 0x602 and 0x704/0x804 carry them as packed planes of
// signed 12-bit values (imx_unpack12).
//
// Dual-frequency planes, one arrangement for every routine: with bit 7 of the frame format set
// (layouts 0x404 and 0x704) the high-frequency pair is in planes 0-1 and the low-frequency pair
// in planes 2-3; with bit 7 clear (0x504, 0x804) the pairs swap. Within a pair, I is the second
// plane and Q the first.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "drv/calib_block.h"
#include "drv/frame_info.h"
#include "veriviri/algo.h"
#include "veriviri/capture.h"
#include "veriviri/drv.h"
#include "veriviri/filters.h"

namespace veriviri {

constexpr uint32_t kImxWidth = 640;
constexpr uint32_t kImxHeight = 480;
constexpr uint32_t kImxIrBytes = 614400;
constexpr uint32_t kImxParamNameLen = 4096;
constexpr uint32_t kImxNoHash = 0xFFFFFFFFu;
constexpr uint8_t kImxDepthModeFixed = 240;  // depth filter mode that keeps the tuning fixed

// Layout codes: the low byte is the number of samples (or planes) per pixel.
constexpr uint32_t kImxCode4 = 0x004;        // four samples, one frequency (format 2)
constexpr uint32_t kImxCode301 = 0x301;      // format 10: size-checked, refused
constexpr uint32_t kImxCode2 = 0x202;        // I, Q as int16 planes (format 13)
constexpr uint32_t kImxCodeDualA = 0x404;    // format 14 with bit 7: high pair in planes 0-1
constexpr uint32_t kImxCodeDualB = 0x504;    // format 14 without bit 7: high pair in planes 2-3
constexpr uint32_t kImxCodeHdr = 0x008;      // eight samples, two exposures (format 15)
constexpr uint32_t kImxCodePacked2 = 0x602;  // I, Q as packed 12-bit planes (format 16)
constexpr uint32_t kImxCodePackedA = 0x704;  // format 17 with bit 7
constexpr uint32_t kImxCodePackedB = 0x804;  // format 17 without bit 7

// Calibration record of one device; created by init, owned by the private state.
struct imx_calib_t {
  uint8_t reserved = 0;
  uint8_t noneed_calc_coeff = 0;  // 1 when the loaded block is of type 3
  float box_len = 0.0f;           // cm, from the last loaded block
  int32_t num_dist = 0;
  int32_t scale_um = 1000;  // single-frequency global scale in thousandths
  int32_t offset_mm = 0;    // single-frequency global offset
  float amp = 0.0f, omega = 0.0f, pha = 0.0f, ofs = 0.0f;  // single-frequency wiggling
  int32_t freq_scale_um[2] = {1000, 1000};                 // per slot: 0 = freq0, 1 = freq1
  int32_t freq_offset_mm[2] = {0, 0};
  float freq_amp[2] = {0, 0};
  float freq_omega[2] = {0, 0};
  float freq_pha[2] = {0, 0};
  float freq_ofs[2] = {0, 0};
  float *lut = nullptr;  // single-frequency DRNU table: n scales, then n offsets
  float *freq_lut[2] = {nullptr, nullptr};
  uint16_t coef_cnt = 0;            // 2 after a per-block fit
  int16_t cal_cb = 0, cal_ib = 0;   // 0.1 degC, logged only
  uint32_t freq = 0;                // frequency of the last loaded block; 0 = nothing loaded
  uint8_t hdr[kCalibHdrCopy] = {};  // driver header after its frequency
  uint8_t *payload = nullptr;       // block payload while mounting

  // Private to the calibration code.
  uint32_t payload_len = 0;
  uint8_t blk_type = 0;
  uint8_t file_ver = 0;
  uint32_t file_ts = 0;
  uint32_t lut_pixels = 0;  // pixels of lut (width x height it was built for)
  uint32_t freq_lut_pixels[2] = {0, 0};
  uint32_t tables_gen = 0;  // counts every change of lut and freq_lut

  // The second half of the calibrated rule (wiggling, system calibration, wrap) for every
  // integer x a slot's pixels can reach, kept while its tables and the frame's settings stay:
  // [0] the single or high frequency, [1] the low frequency.
  struct ZTab {
    std::vector<int64_t> z;
    int32_t zmin = 0;
    uint32_t key[12] = {};
  };
  ZTab ztab[2];
  // Four-sample fast path: every unreduced phase maps to itself (kImxPhaseFullLen entries, then
  // the index form of imx_phase_map_index), so the vector fold yields phases.
  std::vector<uint16_t> phase_ident;
};

// Per-frame terms of the uncalibrated single-frequency rule; a frame's distances depend only on
// the phase given these, so they come from a table rebuilt when the terms change.
struct ImxUncalTerms {
  int64_t scale15 = 32768;  // (cal_scale * 32768) / 1000
  int64_t off = 0;          // cal_offset (+ offset_mm), mm
  float amp = 0, omega = 0, pha = 0, ofs = 0;
  bool wiggle = false;
  int32_t k = 32768, b = 0;  // system calibration
  uint32_t range = 0;
  bool operator==(const ImxUncalTerms &o) const {
    return scale15 == o.scale15 && off == o.off && amp == o.amp && omega == o.omega &&
           pha == o.pha && ofs == o.ofs && wiggle == o.wiggle && k == o.k && b == o.b &&
           range == o.range;
  }
};

// Per-frame terms of the uncalibrated dual-frequency rule (slot 0 high, slot 1 low).
struct ImxDualTerms {
  int64_t scale15[2] = {32768, 32768};
  int64_t off[2] = {0, 0};
  uint32_t range[2] = {0, 0};
  int32_t k = 32768, b = 0;
  bool operator==(const ImxDualTerms &o) const {
    return scale15[0] == o.scale15[0] && scale15[1] == o.scale15[1] && off[0] == o.off[0] &&
           off[1] == o.off[1] && range[0] == o.range[0] && range[1] == o.range[1] && k == o.k &&
           b == o.b;
  }
};

// The unwrap of one low-frequency distance dl: a high-frequency distance dh below `below` becomes
// dh + `add`, others stay (imx_unwrap_uncal with dl in advance).
struct ImxUnwrapStep {
  int32_t below = INT32_MIN;
  int32_t add = 0;
};

struct imx_priv_t {
  // Held by every frame decode and by every change of what a decode reads (switches, frequency
  // and region updates). Lock order: decode_lock, then filter_lock or calib_lock.
  std::mutex decode_lock;

  // Undistortion map of the lens record; first, as in every family.
  qz_calib_len_map_t lens_map{};
  bool lens_file_complete = false;

  // Feature switches (0 or 1).
  uint8_t pix_calib = 0;
  uint8_t undistort = 0;
  uint8_t min_amp_en = 0;
  uint8_t auto_intg_en = 0;
  uint8_t frame_check_en = 0;
  uint8_t temp_monitor = 1;
  uint8_t hdr = 0;
  uint8_t offset_en = 0;
  uint8_t flypix_en = 1;      // telemetry "f_en_flyfilter"
  uint8_t hysteresis_en = 0;  // "f_en_hysteresis"
  uint8_t bilateral_en = 0;   // "f_en_bpf2d_iir"
  uint8_t fill_hole_en = 0;   // "f_en_fill_hole"
  uint8_t gauss_en = 0;       // "f_en_gaus_iir"
  uint8_t dual_freq = 0;
  uint8_t calib_mounted = 0;
  uint8_t raw_decode = 0;  // set while decoding mode 0
  uint8_t sport_mode = 0;  // set by the frame format notification; no further effect

  uint32_t flypix_threshold = 90000;  // "f_param_flyfilter_th"
  uint16_t hysteresis = 10;           // "f_param_hysteresis"
  uint16_t min_amp = 0;
  uint16_t sat_ratio = 0;
  uint16_t frame_check_value = 0;
  int32_t offset_mm = 0;

  // Bilateral parameters ("f_param_bpf_*") and the Gaussian sigma ("f_param_gaus_iir_sigma").
  float bpf_sigma_spatial = 0.01f;
  float bpf_sigma_range = 0.02f;
  uint16_t bpf_range_min = 0;
  uint16_t bpf_range_max = 256;
  float gauss_sigma = 0.1f;

  uint8_t depth_mode = 0;  // depth filter mode byte; 240 keeps the frequency tuning off
  uint8_t depth_level = 0;

  float sys_gain = 1.0f;
  float sys_offset = 0.0f;
  uint8_t sys_calib_en = 0;  // never enabled by the IMX driver (filter 11 is refused)
  uint16_t ir_div = 200;

  DrvFrameTemps temps;  // reported only; no temperature correction

  uint32_t freq0 = 0, freq1 = 0;  // Hz; freq1 0 = single frequency
  uint32_t range_mm = 0;          // of freq0
  uint32_t freq_range_mm[2] = {0, 0};

  uint32_t roi_row = 0, roi_col = 0;
  uint32_t width = kImxWidth, height = kImxHeight;

  // Amplitudes (amp^2) of the last distance decode, `amp_len` bytes, and its frame hash.
  std::unique_ptr<uint32_t[]> amp_buf;
  uint32_t amp_len = 0;
  uint32_t amp_cap = 0;
  uint32_t frame_hash = kImxNoHash;
  std::unique_ptr<uint8_t[]> minamp_mask;
  uint32_t minamp_len = 0;
  std::unique_ptr<int16_t[]> ir_buf;  // format-11 frames fill it with zeros
  uint32_t ir_len = 0;

  // Guards the bilateral state and its rebuilds.
  std::mutex filter_lock;
  qz_bpf2d_iir_t bpf{};
  bool bpf_ready = false;
  bool bpf_force = false;  // rebuild at the next decode whatever the parameters

  // Guards the calibration record, the parameter file name and the IR buffer.
  std::mutex calib_lock;
  uint8_t param_file_found = 0;
  char param_name[kImxParamNameLen] = {};
  imx_calib_t *calib = nullptr;

  void *tele = nullptr;        // telemetry registration
  tovix_drv_t *drv = nullptr;  // the row; drv->dev is the device

  // Clocks of the auto integration and the frame check.
  uint64_t auto_intg_last_us = 0;
  bool auto_intg_ran = false;
  int64_t frame_check_last_sec = 0;
  bool frame_check_wrote = false;

  // Distance table of the uncalibrated four-sample rule: by unreduced phase (49152 entries),
  // then by octant and index (32768), for the terms in uncal_key.
  std::unique_ptr<uint16_t[]> uncal_tab;
  ImxUncalTerms uncal_key;
  bool uncal_valid = false;

  // Distances of the dual-frequency rule by reduced phase: high (wrapped), then low, then the
  // high by octant and index, for the terms in dual_key; the low by octant and index as unwrap
  // steps in dual_unwrap.
  std::unique_ptr<int32_t[]> dual_tab;
  std::unique_ptr<ImxUnwrapStep[]> dual_unwrap;
  ImxDualTerms dual_key;
  bool dual_valid = false;

  // Decode scratch: two working images and an amplitude image.
  std::unique_ptr<uint16_t[]> work0, work1;
  uint32_t work_cap = 0;
  std::unique_ptr<uint32_t[]> amp_work;
  uint32_t amp_work_cap = 0;
};

inline imx_priv_t *imx_priv(tovix_drv_t *drv) { return static_cast<imx_priv_t *>(drv->priv); }

// ---- Samples -----------------------------------------------------------------------------------

// A big-endian 12-bit sample at byte offset 2 * i of `p`.
inline int32_t imx_sample(const uint8_t *p, size_t i) {
  return int32_t(int16_t(uint16_t(p[2 * i] << 8 | p[2 * i + 1]))) >> 4;
}
// A host-order int16 word at index i of `p` (no alignment needed).
inline int32_t imx_word(const uint8_t *p, size_t i) {
  int16_t v;
  std::memcpy(&v, p + 2 * i, 2);
  return v;
}
// Value i of a packed plane: every three little-endian 16-bit words carry four values as one
// 48-bit little-endian bit string, value k at bits 12k ... 12k + 11, sign-extended.
inline int32_t imx_unpack12(const uint8_t *plane, size_t i) {
  const uint8_t *g = plane + (i / 4) * 6;
  uint64_t bits = 0;
  for (int b = 5; b >= 0; --b) bits = bits << 8 | g[b];
  const uint32_t v = uint32_t(bits >> (12 * (i % 4))) & 0xFFF;
  return int32_t(v << 20) >> 20;
}

// Bytes of one frame of a layout for n pixels; 0 for an unknown code.
uint64_t imx_layout_bytes(uint32_t code, uint64_t n);
// Layout code of a frame format (bit 7 included), 0 when the decoder knows none.
uint32_t imx_layout_of_format(uint32_t format);

// range_mm of a frequency: trunc(1.4989622e11f / f); 0 for f = 0.
uint32_t imx_range_mm(uint32_t freq);

// ---- Decoder (imx_decode.cpp) ------------------------------------------------------------------

int32_t imx_frame_decode(tovix_drv_t *drv, void *dst, uint32_t dst_bytes, uint32_t mode,
                         const uint8_t *src, uint32_t src_bytes, const tovix_frame_info_t *info);
// Uncalibrated distance (mm) and amp^2 of n = w x h pixels; the caller checked the size. False
// for a layout without a distance routine.
bool imx_calc_dist_uncal(imx_priv_t *p, uint32_t code, const uint8_t *src, uint32_t w, uint32_t h,
                         uint16_t *dist, uint32_t *amp2);
// Raw distance: phase x range / 32768 (+ offset) of the layout's first (high-frequency) pair.
bool imx_calc_dist_raw(imx_priv_t *p, uint32_t code, const uint8_t *src, uint32_t w, uint32_t h,
                       uint16_t *dist, uint32_t *amp2);
// The eight-neighbour min-amplitude mask: rejected pixels of `dist` become 65300.
void imx_feature_minamp(imx_priv_t *p, uint16_t *dist, const uint32_t *amp2, uint32_t w,
                        uint32_t h);
// Dual-frequency unwrapping of the uncalibrated routine.
inline int64_t imx_unwrap_uncal(int64_t d_high, int64_t d_low, uint32_t range_high) {
  if (range_high != 0 && d_high + (int64_t(range_high) - 500) < d_low) {
    d_high += int64_t(range_high) * (d_low / range_high);
  }
  return d_high;
}

// ---- Calibration (imx_calib.cpp) ---------------------------------------------------------------

imx_calib_t *imx_calib_create();
void imx_calib_destroy(imx_calib_t *c);  // frees tables, payload and record; NULL allowed
// Mount and unmount; the caller holds the calibration lock. Mounts return 1 or -1.
int imx_calc_mount_calib(imx_priv_t *p);
int imx_calc_mount_calib_ex(imx_priv_t *p, bool both);
void imx_calc_unmount_clib(imx_priv_t *p);
void imx_calc_unmount_clib_ex(imx_priv_t *p);
bool imx_calib_mounted(const imx_priv_t *p);
// Single-frequency change to f (takes the calibration lock itself).
void imx_event_freq_change(imx_priv_t *p, uint32_t f);
// Dual-frequency change (takes the calibration lock itself).
void imx_event_dual_freq_change(imx_priv_t *p, uint32_t f0, uint32_t f1);
int32_t imx_calib_save(tovix_drv_t *drv, int32_t a, int32_t b, int32_t c);
// Calibrated distance; the caller holds the calibration lock. 1 when handled, 0 for an
// unsupported layout, a table of another size or a pixel count not divisible by 4. `fast`
// looks the second half of the rule up in a table of the frame's settings (the same values);
// false computes every pixel in full.
int imx_calc_dist_calib(imx_priv_t *p, uint16_t *dst, uint32_t *amp2, const uint8_t *src,
                        uint32_t w, uint32_t h, uint32_t code, bool fast = true);
// Gray of four big-endian 12-bit sample planes. 1 / 0 (nothing written).
int imx_calc_gray(imx_priv_t *p, uint16_t *dst, const uint8_t *src, uint32_t w, uint32_t h,
                  uint32_t layout);

}  // namespace veriviri
