// The IMX chip driver: its operation table, init and uninit, the update notifications with the
// tuning by modulation frequency, the raw frame hook, the feature switches and the telemetry
// registration of the twelve tuning values.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log_internal.h"
#include "core/wire.h"
#include "drv/drv_internal.h"
#include "drv/epc/epc_features.h"
#include "drv/imx/imx_priv.h"
#include "drv/lens_param.h"
#include "platform/platform.h"
#include "tele/telemetry.h"
#include "veriviri/device.h"

namespace veriviri {

namespace {

// Frame format of IR frames; imx_frame_raw_proc handles only frames of this format and returns 0
// for every other format.
constexpr uint32_t kFmtIr = 11;

// Tuning by modulation frequency: the first row whose lower bound (whole MHz) the frequency
// reaches gives the flying-pixel threshold and the bilateral sigmas.
struct FreqTuning {
  // Lower bound in whole MHz that freq0 / 1000000 must reach for this row to apply.
  uint32_t mhz;
  uint32_t threshold;
  float sigma_range, sigma_spatial;
};
// Rows run from the highest bound down, so the first row reached is the tightest one: 60 MHz stops
// at the 50 row (threshold 40000, sigma_spatial 0.04). Below 12 MHz no row matches.
constexpr FreqTuning kFreqTuning[] = {
    {100, 40000, 0.05f, 0.01f}, {80, 40000, 0.05f, 0.02f},  {50, 40000, 0.05f, 0.04f},
    {30, 147456, 0.05f, 0.06f}, {24, 230400, 0.05f, 0.08f}, {20, 451584, 0.05f, 0.1f},
    {12, 1800000, 0.05f, 0.2f},
};
// Threshold for frequencies under 12 MHz in tune_by_freq and for level 0 in enable_depth.
constexpr uint32_t kLowFreqThreshold = 1800000;

// Registers the tuning values; the table lives in the private state's lifetime.
struct TeleTable {
  // Registered by address with qztele_register, so it must stay valid while registered; the count
  // 12 passed there must match this size.
  qztele_param_t params[12];
};

void tele_register(imx_priv_t *p, TeleTable *t) {
  // Each entry binds a telemetry name and type to the address of a live field of p. The stack
  // array is copied into t->params because the registration keeps the pointer to t's storage.
  const qztele_param_t params[12] = {
      {"f_en_hysteresis", QZTELE_TYPE_FLAG8, &p->hysteresis_en},
      {"f_param_hysteresis", QZTELE_TYPE_INT16, &p->hysteresis},
      {"f_en_flyfilter", QZTELE_TYPE_FLAG8, &p->flypix_en},
      {"f_param_flyfilter_th", QZTELE_TYPE_UINT32, &p->flypix_threshold},
      {"f_en_fill_hole", QZTELE_TYPE_FLAG8, &p->fill_hole_en},
      {"f_en_bpf2d_iir", QZTELE_TYPE_FLAG8, &p->bilateral_en},
      {"f_param_bpf_sigma_spatial", QZTELE_TYPE_FLOAT, &p->bpf_sigma_spatial},
      {"f_param_bpf_sigma_range", QZTELE_TYPE_FLOAT, &p->bpf_sigma_range},
      {"f_param_bpf_range_min", QZTELE_TYPE_INT16, &p->bpf_range_min},
      {"f_param_bpf_range_max", QZTELE_TYPE_INT16, &p->bpf_range_max},
      {"f_en_gaus_iir", QZTELE_TYPE_FLAG8, &p->gauss_en},
      {"f_param_gaus_iir_sigma", QZTELE_TYPE_FLOAT, &p->gauss_sigma},
  };
  std::memcpy(t->params, params, sizeof(params));
  // The handle is later used by qztele_sync after every switch or tuning change, and by
  // qztele_unregister in imx_uninit.
  p->tele = qztele_register(t->params, 12);
}

// The private state with its telemetry table.
struct ImxState {
  // Must stay the first member: state_of turns an imx_priv_t pointer back into its ImxState, which
  // only works while priv sits at offset 0.
  imx_priv_t priv;
  TeleTable tele;
};

ImxState *state_of(imx_priv_t *p) { return reinterpret_cast<ImxState *>(p); }

// Takes gain and offset from parameter 18 when its valid byte is set.
void read_sys_calib(imx_priv_t *p) {
  tovix_param_item_t item{};
  // A failed read or a zero valid byte at val[16] leaves sys_offset and sys_gain as they were
  // (initially 0 and 1). Otherwise offset and gain are little-endian floats at bytes 4 and 8.
  if (!features::param_get(p, PARAM_SYS_CALIB, &item, 0) || item.val[16] == 0) return;
  p->sys_offset = wire::load_le_f32(item.val + 4);
  p->sys_gain = wire::load_le_f32(item.val + 8);
}

// Links drv, dev and the new state both ways, then builds the lens map, calibration record, IR
// buffer and bilateral filter, sends the device time, and registers telemetry last. A bilateral
// init failure is only logged, and the function still returns true.
bool imx_init(tovix_drv_t *drv, tovix_dev_t *dev) {
  static const char *const fn = "imx_init";
  drv->dev = dev;
  // Value-initialized, so every priv field starts from its default member initializer (640x480,
  // the default sigmas and the flypix threshold of 90000).
  auto *st = new (std::nothrow) ImxState();
  if (st == nullptr) {
    exit_out_of_memory(fn);
  }
  imx_priv_t *p = &st->priv;
  p->drv = drv;
  drv->priv = p;
  p->lens_file_complete = drv_update_len_param(DrvFamily::kImx, dev, &p->lens_map);
  p->calib = imx_calib_create();
  // kImxIrBytes / 2 = 307200 zeroed int16 values, one per pixel of 640x480. ir_len keeps the size
  // in bytes for the memset in imx_frame_raw_proc.
  p->ir_buf.reset(new (std::nothrow) int16_t[kImxIrBytes / 2]());
  if (p->calib == nullptr || !p->ir_buf) {
    exit_out_of_memory(fn);
  }
  p->ir_len = kImxIrBytes;
  {
    std::lock_guard<std::mutex> lock(p->filter_lock);
    // Built for the default size and sigmas. bpf_ready stays false on failure, so imx_uninit then
    // skips qz_bpf2d_iir_uninit.
    p->bpf_ready = qz_bpf2d_iir_init(&p->bpf, p->width, p->height, p->bpf_sigma_spatial,
                                     p->bpf_sigma_range, p->bpf_range_min, p->bpf_range_max);
    if (!p->bpf_ready) VV_LOG_ERR("[%s] qz_bpf2d_iir_init failed\n", fn);
  }
  const platform::TimeOfDay now = platform::time_of_day();
  tovix_param_item_t t{};
  t.item_id = PARAM_DEV_TIME;
  t.val_len = 8;
  // PARAM_DEV_TIME item of 8 bytes: little-endian seconds, then microseconds plus 100.
  wire::store_le32(t.val, uint32_t(now.sec));
  wire::store_le32(t.val + 4, uint32_t(now.usec) + 100);
  features::param_set(p, &t, 1);
  tele_register(p, &st->tele);
  return true;
}

// Unregisters telemetry first, because its table points into the state that is deleted at the end.
// A driver without priv is left alone.
void imx_uninit(tovix_drv_t *drv) {
  imx_priv_t *p = imx_priv(drv);
  if (p == nullptr) return;
  qztele_unregister(p->tele);
  p->tele = nullptr;
  {
    std::lock_guard<std::mutex> lock(p->filter_lock);
    if (p->bpf_ready) qz_bpf2d_iir_uninit(&p->bpf);
    p->bpf_ready = false;
  }
  p->amp_buf.reset();
  p->minamp_mask.reset();
  qz_calib_len_uninit_map(&p->lens_map);
  {
    std::lock_guard<std::mutex> lock(p->calib_lock);
    p->ir_buf.reset();
    imx_calib_destroy(p->calib);
    p->calib = nullptr;
  }
  // Frees the whole ImxState, including the telemetry table. Clearing drv->priv makes a second
  // uninit return early.
  delete state_of(p);
  drv->priv = nullptr;
}

bool imx_frame_get_info(tovix_drv_t *drv, tovix_frame_info_t *info, const uint8_t *hdr) {
  imx_priv_t *p = imx_priv(drv);
  DrvFrameInfoCfg cfg;
  cfg.family = DrvFamily::kImx;
  cfg.func = "imx_frame_get_info";
  cfg.default_w = kImxWidth;
  cfg.default_h = kImxHeight;
  // The device fps is only queried when temperature monitoring is on.
  cfg.temp_monitor = p->temp_monitor != 0;
  if (cfg.temp_monitor) cfg.fps = qz_priv_get_fps(drv->dev);
  return drv_frame_get_info(cfg, &p->temps, info, hdr);
}

// The family's lens record is scaled to the requested width and height; the driver argument is
// unused.
bool imx_lens_param_get(tovix_drv_t *, tovix_lens_param_t *lens, int32_t width, int32_t height) {
  return drv_lens_scale(drv_lens_record(DrvFamily::kImx), lens, width, height,
                        "imx_lens_param_get");
}

// Constant stubs for the reserved slots of the ops table: reserved1 and reserved2 get 0, reserved3
// gets 1.
int32_t imx_return_zero(tovix_drv_t *, int32_t, int32_t, int32_t) { return 0; }
int32_t imx_return_one(tovix_drv_t *, int32_t, int32_t, int32_t) { return 1; }

void imx_on_update_intg_time(tovix_drv_t *drv, uint32_t intg_us, uint32_t index) {
  imx_priv_t *p = imx_priv(drv);
  // Only index 1 (the second integration time) switches HDR: nonzero turns it on, 0 turns it off.
  // Other indexes are only logged.
  if (index == 1) p->hdr = intg_us != 0 ? 1 : 0;
  VV_LOG_DBG("[%s] intg%d: %d, hdr_en=%d\n", "imx_on_update_intg_time", int(index), int(intg_us),
             int(p->hdr));
}

void imx_on_update_frame_fmt(tovix_drv_t *drv, uint32_t format) {
  imx_priv_t *p = imx_priv(drv);
  // Formats 4 and 1 set sport_mode. Every format change also rereads the system calibration
  // parameter.
  p->sport_mode = (format == 4 || format == 1) ? 1 : 0;
  read_sys_calib(p);
}

void imx_on_update_ir_div(tovix_drv_t *drv, uint16_t divisor) {
  // A divisor of 0 is stored as 1, so ir_div is never 0.
  imx_priv(drv)->ir_div = divisor == 0 ? 1 : divisor;
}

// Flying-pixel threshold and bilateral sigmas for freq0, unless the depth filter runs in the
// fixed mode.
void tune_by_freq(imx_priv_t *p) {
  static const char *const fn = "imx_on_update_mod_freq";
  // Mode 240 keeps the values that enable_depth derived from the level.
  if (p->depth_mode == kImxDepthModeFixed) return;
  // Truncated to whole MHz: 79999999 Hz gives 79, which falls to the 50 row.
  const uint32_t mhz = p->freq0 / 1000000;
  // Default for frequencies under 12 MHz, where the loop matches no row and the sigmas keep their
  // previous values.
  p->flypix_threshold = kLowFreqThreshold;
  for (const FreqTuning &t : kFreqTuning) {
    if (mhz >= t.mhz) {
      p->flypix_threshold = t.threshold;
      p->bpf_sigma_range = t.sigma_range;
      p->bpf_sigma_spatial = t.sigma_spatial;
      break;
    }
  }
  VV_LOG_DBG("[%s] FLYF  : threshold=%u\n", fn, p->flypix_threshold);
  VV_LOG_DBG("[%s] BPF   : sigma range=%f, sigma spatial=%f\n", fn, double(p->bpf_sigma_range),
             double(p->bpf_sigma_spatial));
  qztele_sync(p->tele, true);
}

// Runs under decode_lock so no decode sees a half-applied change. freq0 of 0 triggers neither
// event, and the third argument is unused. tune_by_freq reads p->freq0, not the freq0 argument.
void imx_on_update_mod_freq(tovix_drv_t *drv, uint32_t freq0, uint32_t freq1, uint32_t) {
  imx_priv_t *p = imx_priv(drv);
  std::lock_guard<std::mutex> decode_guard(p->decode_lock);
  if (freq0 != 0 && freq1 == 0) {
    imx_event_freq_change(p, freq0);
  } else if (freq0 != 0 && freq1 != 0) {
    imx_event_dual_freq_change(p, freq0, freq1);
  }
  tune_by_freq(p);
  read_sys_calib(p);
}

void imx_on_update_roi(tovix_drv_t *drv, const uint8_t *roi) {
  static const char *const fn = "imx_on_update_roi";
  imx_priv_t *p = imx_priv(drv);
  std::lock_guard<std::mutex> decode_guard(p->decode_lock);
  // Region bytes: first row, last row, first column, last column as little-endian 16-bit values,
  // then the binning byte at offset 8.
  const uint32_t row0 = wire::load_le16(roi), row1 = wire::load_le16(roi + 2);
  const uint32_t col0 = wire::load_le16(roi + 4), col1 = wire::load_le16(roi + 6);
  const uint32_t binning = roi[8];
  p->roi_row = row0;
  p->roi_col = col0;
  uint32_t w, h;
  // Binning 0 to 3 halves both sides per step, ignoring the bounds: binning 2 gives 160x120.
  if (binning <= 3) {
    w = kImxWidth >> binning;
    h = kImxHeight >> binning;
    VV_LOG_DBG("[%s]  roi updated: %ux%u @ (%u, %u), binning=%u\n", fn, w, h, col0, row0, binning);
  } else {
    VV_LOG_DBG("[%s]  roi wrong mode: binning=%u\n", fn, binning);
    // Inclusive bounds: columns 100 to 419 give a width of 320. Reversed bounds give 0 and are
    // rejected below.
    w = col1 >= col0 ? col1 - col0 + 1 : 0;
    h = row1 >= row0 ? row1 - row0 + 1 : 0;
    if (w == 0 || h == 0 || w > kImxWidth || h > kImxHeight) return;  // not a usable region
  }
  // An unchanged size skips both the bilateral rebuild and the calibration remount.
  if (w == p->width && h == p->height) return;
  p->width = w;
  p->height = h;
  {
    std::lock_guard<std::mutex> lock(p->filter_lock);
    // Makes the next decode rebuild the bilateral state for the new size. filter_lock is released
    // before calib_lock is taken, keeping the lock order.
    p->bpf_force = true;
  }
  std::lock_guard<std::mutex> lock(p->calib_lock);
  // The calibration is remounted for the new size in the mode that matches dual_freq.
  if (p->dual_freq) {
    imx_calc_unmount_clib_ex(p);
    imx_calc_mount_calib_ex(p, true);
  } else {
    imx_calc_unmount_clib(p);
    imx_calc_mount_calib(p);
  }
  // Pixel calibration stays on only if the remount left a calibration mounted.
  p->pix_calib = p->pix_calib && p->calib_mounted;
}

int32_t imx_frame_raw_proc(tovix_drv_t *drv, uint8_t *buf, uint32_t count,
                           tovix_frame_info_t *info) {
  // Only single-buffer calls with both pointers are handled; 0 leaves the frame unconsumed.
  if (count != 1 || buf == nullptr || info == nullptr) return 0;
  if (info->frame_format != kFmtIr) return 0;
  imx_priv_t *p = imx_priv(drv);
  std::lock_guard<std::mutex> lock(p->calib_lock);
  // The IR flag is never set by this family: the buffer holds zeros.
  if (p->ir_buf) std::memset(p->ir_buf.get(), 0, p->ir_len);
  // Every IR frame that reaches this point is consumed.
  return TOVIX_DRV_FRAME_CONSUMED;
}

// Need-data slot; always 0.
int32_t _feature_bfps_need_data(tovix_drv_t *, uint8_t *, uint32_t, tovix_frame_info_t *) {
  return 0;
}

// Depth filter: flying pixel, hole filling and bilateral on; mode 240 sets the parameters from
// the level.
bool enable_depth(imx_priv_t *p, uint8_t mode, uint8_t level) {
  // Always returns true. Every mode turns on flying pixel, hole filling and bilateral.
  p->depth_mode = mode;
  p->depth_level = level;
  p->flypix_en = 1;
  p->fill_hole_en = 1;
  p->bilateral_en = 1;
  // Other modes keep the frequency tuning, which tune_by_freq recomputes at the next frequency
  // update.
  if (mode != kImxDepthModeFixed) return true;
  p->bpf_sigma_range = 0.1f;
  p->bpf_range_min = 0;
  p->bpf_range_max = 512;
  p->bpf_sigma_spatial = float(level) / 100.0f;
  // Level 50 gives 80000 - 35000 = 45000. Any level of 100 or more gives 10000. Level 0 gives
  // 1800000.
  p->flypix_threshold =
      level == 0 ? kLowFreqThreshold : 80000 - 700 * std::min<uint32_t>(level, 100);
  // filter_lock only guards bpf_force here; the fields above are covered by the caller's
  // decode_lock.
  std::lock_guard<std::mutex> lock(p->filter_lock);
  p->bpf_force = true;  // rebuilt at the next decode
  return true;
}

bool imx_filter_enable(tovix_drv_t *drv, uint32_t id, const tovix_filter_param_t *param) {
  static const char *const fn = "imx_filter_enable";
  imx_priv_t *p = imx_priv(drv);
  std::lock_guard<std::mutex> decode_guard(p->decode_lock);
  bool ok = true;
  switch (id) {
    case TOVIX_FILTER_UNDISTORT:
      p->undistort = 1;
      break;
    case TOVIX_FILTER_PIXEL_CALIB: {
      std::lock_guard<std::mutex> lock(p->calib_lock);
      // Refused while no calibration is mounted. Both outcomes return before the telemetry push.
      if (!imx_calib_mounted(p)) return false;
      p->pix_calib = 1;
      VV_LOG_INF("[%s] pix calib enabled\n", fn);
      return true;  // no push after a pixel calibration switch
    }
    case TOVIX_FILTER_DEPTH:
      // A null param yields false but still reaches the telemetry push.
      ok = param != nullptr && enable_depth(p, param->depth.mode, param->depth.level);
      break;
    case TOVIX_FILTER_MIN_AMP:
      // A null param returns false before the push.
      if (param == nullptr) return false;
      p->min_amp = param->min_amp;
      p->min_amp_en = 1;
      break;
    case TOVIX_FILTER_AUTO_INTG:
      if (param == nullptr) return false;
      p->sat_ratio = param->auto_intg;
      p->auto_intg_en = 1;
      break;
    case TOVIX_FILTER_FRAME_CHECK:
      if (param == nullptr) return false;
      p->frame_check_value = param->frame_check;
      p->frame_check_en = 1;
      break;
    case TOVIX_FILTER_TEMP_MONITOR:
      p->temp_monitor = 1;
      break;
    case TOVIX_FILTER_HDR:
      if (!features::enable_hdr(p, param, fn)) return false;  // no push after a failed change
      break;
    case TOVIX_FILTER_OFFSET:
      if (!features::enable_offset(p, param, fn)) return false;
      break;
    default:  // sport mode, system calibration, IR and unknown ids
      return false;
  }
  // Pushes the changed switches and parameters to telemetry.
  qztele_sync(p->tele, true);
  return ok;
}

// Returns true for every listed id except a failed HDR disable. SYS_CALIB and IR are accepted here
// even though enabling them is refused.
bool imx_filter_disable(tovix_drv_t *drv, uint32_t id) {
  static const char *const fn = "imx_filter_disable";
  imx_priv_t *p = imx_priv(drv);
  std::lock_guard<std::mutex> decode_guard(p->decode_lock);
  switch (id) {
    case TOVIX_FILTER_UNDISTORT:
      p->undistort = 0;
      break;
    case TOVIX_FILTER_PIXEL_CALIB:
      p->pix_calib = 0;
      VV_LOG_INF("[%s] pix calib disabled\n", fn);
      break;
    case TOVIX_FILTER_DEPTH:
      p->flypix_en = 0;
      p->fill_hole_en = 0;
      p->bilateral_en = 0;
      break;
    case TOVIX_FILTER_MIN_AMP:
      p->min_amp_en = 0;
      // The mask is freed and its length zeroed together.
      p->minamp_mask.reset();
      p->minamp_len = 0;
      break;
    case TOVIX_FILTER_AUTO_INTG:
      p->auto_intg_en = 0;
      p->sat_ratio = 0;
      break;
    case TOVIX_FILTER_FRAME_CHECK:
      p->frame_check_en = 0;
      break;
    case TOVIX_FILTER_TEMP_MONITOR:
      p->temp_monitor = 0;
      break;
    case TOVIX_FILTER_HDR:
      if (!features::disable_hdr(p, fn)) return false;
      break;
    case TOVIX_FILTER_OFFSET:
      p->offset_en = 0;
      break;
    case TOVIX_FILTER_SYS_CALIB:
      p->sys_calib_en = 0;
      break;
    case TOVIX_FILTER_IR:
      break;  // the IR flag is never set
    default:  // sport mode and unknown ids
      return false;
  }
  qztele_sync(p->tele, true);
  return true;
}

}  // namespace

// Slot order must follow the fields of tovix_drv_ops_t; the inline names mark each slot.
const tovix_drv_ops_t g_imx_drv_ops = {
    /* init */ imx_init,
    /* uninit */ imx_uninit,
    /* frame_get_info */ imx_frame_get_info,
    /* frame_decode */ imx_frame_decode,
    /* frame_need_data */ _feature_bfps_need_data,
    /* frame_raw_proc */ imx_frame_raw_proc,
    /* lens_param_get */ imx_lens_param_get,
    /* reserved1 */ imx_return_zero,
    /* on_update_intg_time */ imx_on_update_intg_time,
    /* on_update_frame_fmt */ imx_on_update_frame_fmt,
    /* on_update_mod_freq */ imx_on_update_mod_freq,
    /* on_update_ir_div */ imx_on_update_ir_div,
    /* on_update_roi */ imx_on_update_roi,
    /* reserved2 */ imx_return_zero,
    /* calib_save */ imx_calib_save,
    /* reserved3 */ imx_return_one,
    /* filter_enable */ imx_filter_enable,
    /* filter_disable */ imx_filter_disable,
};

}  // namespace veriviri
