// The EPC chip driver: its operation table, init and uninit, the update notifications, the raw
// frame hook (IR frames and the bfps frame multiplier) and the feature switches.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log_internal.h"
#include "drv/drv_internal.h"
#include "drv/epc/epc_calib.h"
#include "drv/epc/epc_features.h"
#include "drv/epc/epc_priv.h"
#include "drv/frame_info.h"
#include "drv/lens_param.h"
#include "platform/platform.h"
#include "veriviri/device.h"

namespace veriviri {

namespace {

// Register target of the sensor registers.
constexpr uint8_t kRegTarget = 1;
// Frame format of IR frames.
constexpr uint32_t kFmtIr = 11;
// Frame rate above which bfps interleaves sub-frames.
constexpr uint32_t kBfpsMinFps = 19;
// Largest frame the bfps cache takes (four 320 x 240 planes of uint16 are 614400 bytes).
constexpr uint32_t kBfpsMaxFrame = 64u << 20;
// Bilateral defaults of init.
constexpr float kBpfSigmaSpatial = 0.02f;
constexpr float kBpfSigmaRange = 0.1f;
constexpr uint16_t kBpfRangeMax = 4096;
// Frame formats written by the sport mode, by sport id.
constexpr uint32_t kSportFormats[3] = {1, 4, 2};

// Reads two bytes as a little-endian 16-bit value; for example, bytes 0x34 then 0x12 give 0x1234.
uint16_t u16le(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// Copies four bytes into a float with memcpy, so the bytes are taken in the host's order and an
// unaligned pointer needs no cast.
float f32le(const uint8_t *p) {
  float f;
  std::memcpy(&f, p, sizeof(f));
  return f;
}

// Writes one 32-bit value to register target 1 through the batch call with a count of one. It logs
// on failure and returns false, and the caller decides whether to stop.
bool reg_write(tovix_dev_t *dev, uint32_t reg, uint32_t value) {
  if (tovix_reg_batch_write(dev, kRegTarget, reg, &value, 1)) return true;
  VV_LOG_ERR("[%s] reg write fail!\n", "_epc_reg_rw");
  return false;
}

// Reads one register through the batch call with a count of one. On failure it logs and returns
// false, and `*value` is left as the batch call set it.
bool reg_read(tovix_dev_t *dev, uint32_t reg, uint32_t *value) {
  if (tovix_reg_batch_read(dev, kRegTarget, reg, value, 1)) return true;
  VV_LOG_ERR("[%s] reg write fail!\n", "_epc_reg_rw");
  return false;
}

// Register set-up of init: 0x8B := 2; 0x71 ... 0x73 := 0; 0xAE := 4; bits 0x30 set in 0x22,
// 0x25, 0x28 and 0x2B.
bool init_registers(tovix_dev_t *dev) {
  // The steps run in order and stop at the first failure. Writes that already went through stay on
  // the sensor, and epc_init then returns false before any private state exists.
  if (!reg_write(dev, 0x8B, 2)) return false;
  const uint32_t zeros[3] = {0, 0, 0};
  // One batch call writes all three consecutive registers, 0x71, 0x72 and 0x73.
  if (!tovix_reg_batch_write(dev, kRegTarget, 0x71, zeros, 3)) {
    VV_LOG_ERR("[%s] reg write fail!\n", "_epc_reg_rw");
    return false;
  }
  if (!reg_write(dev, 0xAE, 4)) return false;
  // A read-modify-write, so each register keeps its other bits. Both the read and the write must
  // succeed, or the loop stops.
  for (uint32_t reg : {0x22u, 0x25u, 0x28u, 0x2Bu}) {
    uint32_t v = 0;
    if (!reg_read(dev, reg, &v) || !reg_write(dev, reg, v | 0x30u)) return false;
  }
  return true;
}

// Takes gain and offset from parameter 18 when its valid byte is set. False when the read
// fails or the value is not valid.
bool read_sys_calib(epc_priv_t *p) {
  // The item is zero-initialised, and a minimum length of 0 is passed. The value holds the offset
  // at bytes 4 to 7, the gain at bytes 8 to 11 and the valid flag at byte 16.
  tovix_param_item_t item{};
  if (!epc_param_get(p, PARAM_SYS_CALIB, &item, 0) || item.val[16] == 0) return false;
  // The fields are written only once the read and the flag check pass. A failed or invalid read
  // leaves the previous offset and gain in place.
  p->sys_offset = f32le(item.val + 4);
  p->sys_gain = f32le(item.val + 8);
  return true;
}

// Rebuilds the bilateral state from the configured parameters; the caller holds the filter
// lock.
void bpf_rebuild(epc_priv_t *p) {
  // `bpf_ready` records whether `bpf` holds live state. After a failed init it stays false, so the
  // next rebuild skips the uninit.
  if (p->bpf_ready) qz_bpf2d_iir_uninit(&p->bpf);
  p->bpf_ready = qz_bpf2d_iir_init(&p->bpf, p->width, p->height, p->bpf_sigma_spatial,
                                   p->bpf_sigma_range, p->bpf_range_min, p->bpf_range_max);
  if (!p->bpf_ready) VV_LOG_ERR("[%s] qz_bpf2d_iir_init failed\n", "_epc_bpf_reload");
}

void remount(epc_priv_t *p) {
  // Unmount and mount run under one hold of `calib_lock`, so no other holder of the lock sees the
  // table between the two steps.
  std::lock_guard<std::mutex> lock(p->calib_lock);
  epc_calc_unmount_clib(p);
  epc_calc_mount_calib(p);
}

// Gives the IR buffer at least `bytes` bytes; the caller holds the calibration lock.
bool ir_buffer_reserve(epc_priv_t *p, uint32_t bytes, const char *func, bool log_size) {
  // The buffer only grows. A request no larger than `ir_len` keeps the current buffer and its
  // contents.
  if (p->ir_buf && p->ir_len >= bytes) return true;
  if (log_size) VV_LOG_DBG("[%s] change gray size to %d\n", func, int(bytes));
  // The byte count is rounded up to whole int16 elements, so 7 bytes allocate 4 elements. `()`
  // zero-fills them, and `reset` releases the old buffer even when the allocation fails.
  p->ir_buf.reset(new (std::nothrow) int16_t[(bytes + 1) / 2]());
  // On failure the buffer is null and `ir_len` is set to 0, so the next call tries to allocate
  // again.
  if (!p->ir_buf) {
    p->ir_len = 0;
    VV_LOG_ERR("[%s] malloc failed\n", func);
    return false;
  }
  p->ir_len = bytes;
  return true;
}

bool epc_init(tovix_drv_t *drv, tovix_dev_t *dev) {
  // `dev` is stored before the register set-up. If the set-up fails, init returns before `priv` is
  // allocated or assigned.
  drv->dev = dev;
  if (!init_registers(dev)) return false;
  auto *p = new (std::nothrow) epc_priv_t();
  if (p == nullptr) {
    exit_out_of_memory("epc_init");
  }
  p->drv = drv;
  // `priv` is published before the lens parameters are read into its `lens_map`.
  drv->priv = p;
  drv_update_len_param(DrvFamily::kEpc, dev, &p->lens_map);

  uint32_t mode = 0;
  // Writes 250 to 0x11, then reads the mode from 0x12. If either step fails, the mode is 0.
  if (!reg_write(dev, 0x11, 250) || !reg_read(dev, 0x12, &mode)) mode = 0;
  p->sensor_mode = mode;
  // Only the binned mode changes the size at init, to 160 x 60. Any other mode keeps the size the
  // new `epc_priv_t` started with.
  if (mode == kEpcSensorModeBinned) {
    p->width = 160;
    p->height = 60;
  }

  char fields[3][17] = {};
  // The copy is one byte longer than the product field and zero-filled, so `sscanf` always finds a
  // terminator. Each field takes at most 16 characters plus its NUL.
  char product[sizeof(dev->product) + 1] = {};
  std::memcpy(product, dev->product, sizeof(dev->product));
  // The product is split at '-'. For example, "AB-E3-X" gives "AB", "E3" and "X", and bfps is
  // enabled because the second field is "E3". A single field fails the `>= 2` test.
  if (std::sscanf(product, "%16[^-]-%16[^-]-%16[^-]", fields[0], fields[1], fields[2]) >= 2 &&
      std::strcmp(fields[1], "E3") == 0) {
    p->bfps_en = 1;
    VV_LOG_INF("[%s] bfps enabled for model: %s-%s\n", "epc_init", fields[0], fields[1]);
  }

  p->calib = epc_calib_create();
  if (p->calib == nullptr) {
    exit_out_of_memory("epc_init");
  }
  // The IR buffer starts at the size for the detected mode. If it cannot be allocated, the process
  // exits with -3.
  if (!ir_buffer_reserve(p, mode == kEpcSensorModeBinned ? kEpcIrBytesBinned : kEpcIrBytesFull,
                         "epc_init", false)) {
    std::exit(-3);
  }
  {
    // The bilateral state is built with the init defaults under `filter_lock`. A failure is only
    // logged, and `bpf_ready` stays false.
    std::lock_guard<std::mutex> lock(p->filter_lock);
    p->bpf_ready = qz_bpf2d_iir_init(&p->bpf, p->width, p->height, kBpfSigmaSpatial,
                                     kBpfSigmaRange, 0, kBpfRangeMax);
    if (!p->bpf_ready) VV_LOG_ERR("[%s] qz_bpf2d_iir_init failed\n", "epc_init");
  }

  const platform::TimeOfDay now = platform::time_of_day();
  tovix_param_item_t t{};
  t.item_id = PARAM_DEV_TIME;
  t.val_len = 8;
  const uint32_t sec = uint32_t(now.sec);
  // The device time is sent as two native 32-bit values, seconds then microseconds plus 100,
  // filling the 8-byte value. Its result is not checked, and init still returns true.
  const uint32_t usec = uint32_t(now.usec) + 100;
  std::memcpy(t.val, &sec, 4);
  std::memcpy(t.val + 4, &usec, 4);
  epc_param_set(p, &t, 1);
  return true;
}

void epc_uninit(tovix_drv_t *drv) {
  // A driver whose init never created private state has nothing to release.
  epc_priv_t *p = epc_priv(drv);
  if (p == nullptr) return;
  {
    // Each piece of state is torn down under the lock that guards it elsewhere in this file: the
    // bilateral state under `filter_lock`, and the IR buffer and calibration under `calib_lock`.
    std::lock_guard<std::mutex> lock(p->filter_lock);
    if (p->bpf_ready) qz_bpf2d_iir_uninit(&p->bpf);
    p->bpf_ready = false;
  }
  p->bfps_cache.reset();
  p->amp_buf.reset();
  qz_calib_len_uninit_map(&p->lens_map);
  {
    std::lock_guard<std::mutex> lock(p->calib_lock);
    p->ir_buf.reset();
    p->ir_len = 0;
    p->ir_en = 0;
    // The calibration is unmounted before the object that holds it is destroyed.
    if (p->calib != nullptr) {
      epc_calc_unmount_clib(p);
      epc_calib_destroy(p->calib);
      p->calib = nullptr;
    }
  }
  delete p;
  drv->priv = nullptr;
}

bool epc_frame_get_info(tovix_drv_t *drv, tovix_frame_info_t *info, const uint8_t *hdr) {
  epc_priv_t *p = epc_priv(drv);
  DrvFrameInfoCfg cfg;
  cfg.family = DrvFamily::kEpc;
  cfg.func = "epc_frame_get_info";
  // Binned mode overrides the default frame size handed to the shared frame-info parser.
  if (p->sensor_mode == kEpcSensorModeBinned) {
    cfg.default_w = 160;
    cfg.default_h = 60;
  }
  cfg.temp_monitor = p->temp_monitor != 0;
  return drv_frame_get_info(cfg, &p->temps, info, hdr);
}

bool epc_lens_param_get(tovix_drv_t *, tovix_lens_param_t *lens, int32_t width, int32_t height) {
  // The lens parameters come from the EPC family record, scaled to the requested size. The driver
  // state is not used.
  return drv_lens_scale(drv_lens_record(DrvFamily::kEpc), lens, width, height,
                        "epc_lens_param_get");
}

// Constant stubs for the table's reserved slots.
int32_t epc_return_zero(tovix_drv_t *, int32_t, int32_t, int32_t) { return 0; }
int32_t epc_return_one(tovix_drv_t *, int32_t, int32_t, int32_t) { return 1; }

// ---- Update notifications --------------------------------------------------------------------

void epc_on_update_intg_time(tovix_drv_t *drv, uint32_t intg_us, uint32_t index) {
  epc_priv_t *p = epc_priv(drv);
  // Only index 1, the second integration time, switches HDR: a nonzero time turns it on and zero
  // turns it off. The log numbers the times from 1.
  if (index == 1) p->hdr = intg_us != 0 ? 1 : 0;
  VV_LOG_DBG("[%s] intg%d: %d, hdr_en=%d\n", "epc_on_update_intg_time", int(index + 1),
             int(intg_us), int(p->hdr));
}

void epc_on_update_frame_fmt(tovix_drv_t *drv, uint32_t format) {
  epc_priv_t *p = epc_priv(drv);
  // Maps the frame format back to sport state. Format 1 gives sport id 0, format 4 gives id 1, and
  // any other format clears sport mode.
  if (format == 4) {
    p->sport_mode = 1;
    p->sport_id = 1;
  } else if (format == 1) {
    p->sport_mode = 1;
    p->sport_id = 0;
  } else {
    p->sport_mode = 0;
    p->sport_id = 0;
  }
  // The system calibration is re-read on every format change. Its result is ignored, so an invalid
  // read keeps the earlier values.
  read_sys_calib(p);
}

void epc_on_update_ir_div(tovix_drv_t *drv, uint16_t divisor) {
  // A zero divisor is stored as 1.
  epc_priv(drv)->ir_div = divisor == 0 ? 1 : divisor;
}

void epc_event_freq_change(tovix_drv_t *drv, uint32_t freq0, uint32_t freq1, uint32_t) {
  epc_priv_t *p = epc_priv(drv);
  // The range and the calibration table change together, between decodes.
  std::lock_guard<std::mutex> decode_guard(p->decode_lock);
  // Only a single-frequency update acts, that is, `freq0` set and `freq1` zero.
  if (freq1 == 0 && freq0 != 0) {
    // The remount runs only when the frequency really changes, but the range is recomputed on
    // every single-frequency update.
    if (freq0 != p->mod_freq) {
      VV_LOG_INF("[%s] MOD_FREQ change: %d -> %d HZ\n", "epc_event_freq_change",
                 int(p->mod_freq), int(freq0));
      p->mod_freq = freq0;
      remount(p);
    }
    epc_update_range(p);
  }
  read_sys_calib(p);
}

void epc_on_update_roi(tovix_drv_t *drv, const uint8_t *roi) {
  epc_priv_t *p = epc_priv(drv);
  // No decode may run while the image size, the bilateral state and the calibration table
  // change together.
  std::lock_guard<std::mutex> decode_guard(p->decode_lock);
  // The old size lets an update that keeps the size skip the rebuild and the remount.
  // `sensor_mode` and the ROI bytes are still stored either way.
  const uint32_t old_w = p->width, old_h = p->height;
  p->sensor_mode = kEpcSensorModeRoi;
  std::memcpy(p->roi, roi, kEpcRoiBytes);
  // The ROI holds the first row at bytes 0 and 1, the first column at bytes 4 and 5, and the
  // binning at byte 8.
  const uint32_t first_row = u16le(roi);
  const uint32_t first_col = u16le(roi + 4);
  const uint32_t binning = roi[8];
  // Binning 0 to 3 halve both sides once per step, so binning 2 gives 80 x 60. Binning 4 halves
  // the width once and the height twice, giving 160 x 60.
  static const uint8_t kShiftX[5] = {0, 1, 2, 3, 1};
  static const uint8_t kShiftY[5] = {0, 1, 2, 3, 2};
  uint32_t w = old_w, h = old_h;
  if (binning <= 4) {
    w = 320u >> kShiftX[binning];
    h = 240u >> kShiftY[binning];
  } else {
    // An unknown binning keeps the old size, so the early return below skips the rebuild.
    VV_LOG_ERR("[%s]  roi wrong mode: %u\n", "epc_on_update_roi", binning);
  }
  VV_LOG_DBG("[%s]  roi updated: %ux%u @ (%u, %u), binning=%u\n", "epc_on_update_roi", w, h,
             first_col, first_row, binning);
  // The calibration table and the bilateral state follow the decoded image size.
  if (w == old_w && h == old_h) return;
  p->width = w;
  p->height = h;
  {
    // Lock order is `decode_lock` then `filter_lock`. The filter lock is released before `remount`
    // takes `calib_lock`.
    std::lock_guard<std::mutex> lock(p->filter_lock);
    bpf_rebuild(p);
  }
  remount(p);
}

// ---- Raw frames: IR frames and bfps ------------------------------------------------------------

void _feature_bfps_fill_data(epc_priv_t *p, uint8_t *out) {
  // The cache holds the base frame at offset 0 and the newest frame at offset `len`. The output is
  // the first `from_new` bytes of the newest frame followed by the rest of the base.
  const uint32_t len = p->last_info.frame_size;
  const uint32_t quarter = len / 4;
  const uint8_t *s0 = p->bfps_cache.get();
  uint8_t *s1 = p->bfps_cache.get() + len;
  VV_LOG_TRC("[%s] bfps: frbuf=%p, frbuf_len=%d, fs=%d, roll=%d\n", "_feature_bfps_fill_data",
             static_cast<const void *>(s0), int(p->bfps_filled), int(len), int(p->bfps_roll));
  uint32_t from_new;  // leading bytes taken from the newest frame
  bool rotate = false;
  // Each call advances the roll by a quarter. With `len` 614400, successive calls take 0, 153600,
  // 307200 and 460800 bytes from the newest frame.
  if (p->bfps_roll == 0) {
    from_new = 0;
    p->bfps_roll = quarter;
  } else if (p->bfps_roll == quarter) {
    from_new = quarter;
    p->bfps_roll = 2 * quarter;
  } else if (p->bfps_roll == len / 2) {
    from_new = len / 2;
    p->bfps_roll = 3 * quarter;
  } else {
    from_new = 3 * len / 4;
    rotate = true;
  }
  std::memcpy(out, s1, from_new);
  std::memcpy(out + from_new, s0 + from_new, len - from_new);
  if (rotate) {
    // The newest frame becomes the base of the next round.
    std::memcpy(p->bfps_cache.get(), s1, len);
    // After the rotation the cache holds one frame, so the next cached frame lands at offset
    // `len`.
    p->bfps_roll = 0;
    p->bfps_filled = len;
  }
}

void bfps_cache_frame(epc_priv_t *p, uint8_t *buf, const tovix_frame_info_t *info) {
  const uint32_t len = info->frame_size;
  // Frames under 4 bytes or over 64 MiB are not cached and `buf` is left unchanged.
  if (len < 4 || len > kBfpsMaxFrame) return;
  // The cache is dropped when the frame size changes. It is also dropped when it still holds two
  // frames, meaning no rotation happened since the last raw frame, and bfps then restarts from an
  // empty cache.
  if (p->bfps_cache &&
      (len != p->last_info.frame_size || p->bfps_filled > p->last_info.frame_size)) {
    VV_LOG_DBG("[%s] realloc bfps buffer since frame size changed : %d -> %d (blen=%d, fsz=%d)\n",
               "_feature_bfps_cache_frame", int(p->last_info.frame_size), int(len),
               int(p->bfps_filled), int(len));
    p->bfps_cache.reset();
    p->bfps_cap = 0;
  }
  if (!p->bfps_cache) {
    VV_LOG_DBG("[%s] alloc bfps buffer: frbuf_idx=%d, fsize=%d, fidx=%d\n",
               "_feature_bfps_cache_frame", 0, int(len), int(info->frame_idx));
    // The cache is zero-filled, and `bfps_cap` records its size for the check in
    // `_feature_bfps_need_data`.
    p->bfps_cache.reset(new (std::nothrow) uint8_t[4 * size_t(len)]());
    if (!p->bfps_cache) {
      exit_out_of_memory("_feature_bfps_cache_frame");
    }
    p->bfps_cap = 4 * len;
    p->bfps_filled = 0;
    p->bfps_roll = 0;
  }
  VV_LOG_TRC("[%s] bfps cache frame: buflen=%d, fridx=%d, frsz=%d\n", "_feature_bfps_cache_frame",
             int(p->bfps_filled), int(info->frame_idx), int(len));
  // `last_info` must be updated first, because `_feature_bfps_fill_data` takes the frame size from
  // it.
  p->last_info = *info;
  std::memcpy(p->bfps_cache.get() + p->bfps_filled, buf, len);
  p->bfps_filled += len;
  // On a fresh cache the roll is 0, so `buf` comes back as the frame just cached, and the roll
  // moves to a quarter.
  _feature_bfps_fill_data(p, buf);
}

int32_t epc_frame_raw_proc(tovix_drv_t *drv, uint8_t *buf, uint32_t count,
                           tovix_frame_info_t *info) {
  // Only single-buffer calls with both pointers set are handled.
  if (count != 1 || buf == nullptr || info == nullptr) return 0;
  epc_priv_t *p = epc_priv(drv);
  // An IR frame is consumed even when the buffer cannot be grown. In that case nothing is zeroed.
  if (info->frame_format == kFmtIr) {
    std::lock_guard<std::mutex> lock(p->calib_lock);
    if (ir_buffer_reserve(p, info->frame_size, "epc_frame_raw_proc", true)) {
      std::memset(p->ir_buf.get(), 0, size_t(info->frame_size / 2) * sizeof(int16_t));
    }
    return TOVIX_DRV_FRAME_CONSUMED;
  }
  // With bfps off or sport mode on, raw frames pass through untouched.
  if (!p->bfps_en || p->sport_mode) return 0;
  // Above 19 fps, only frames of format 2 go through the bfps cache. At or below that rate, the
  // frame info is recorded and 1 is returned.
  if (qz_priv_get_fps(drv->dev) > kBfpsMinFps) {
    if (info->frame_format == 2) bfps_cache_frame(p, buf, info);
    return 0;
  }
  p->last_info = *info;
  return 1;
}

int32_t _feature_bfps_need_data(tovix_drv_t *drv, uint8_t *dst, uint32_t count,
                                tovix_frame_info_t *info) {
  epc_priv_t *p = epc_priv(drv);
  // The same gates as the raw hook apply, plus the checks below on the cached state.
  if (dst == nullptr || info == nullptr || count != 1 || !p->bfps_en || p->sport_mode) return 0;
  const uint32_t fps = qz_priv_get_fps(drv->dev);
  const uint32_t len = p->last_info.frame_size;
  // The cache must hold enough bytes for the current roll, `filled >= len + roll`. The sums are
  // done in 64 bits so that large sizes do not wrap.
  if (p->last_info.frame_format != 2 || p->bfps_factor != 4 || fps <= kBfpsMinFps ||
      !p->bfps_cache || len == 0 || uint64_t(p->bfps_filled) < uint64_t(len) + p->bfps_roll ||
      4 * uint64_t(len) > p->bfps_cap) {
    return 0;
  }
  _feature_bfps_fill_data(p, dst);
  // The sub-frame step is in milliseconds, with 1 taken off when above 1. At 30 fps, 1000 / 120 =
  // 8 gives 7 ms. At 300 fps the quotient is 0 and the timestamp stays.
  uint32_t d = 1000 / (4 * fps);
  if (d > 1) d -= 1;
  // Microseconds carry into seconds. For example, 995000 plus 7000 gives one more second and 2000.
  uint64_t usec = uint64_t(p->last_info.ts_usec) + uint64_t(d) * 1000;
  p->last_info.ts_sec += uint32_t(usec / 1000000);
  p->last_info.ts_usec = uint32_t(usec % 1000000);
  *info = p->last_info;
  return 1;
}

// ---- Feature switches ------------------------------------------------------------------------

bool write_frame_format(epc_priv_t *p, uint32_t format) {
  // The format goes out as a 4-byte native value in the frame-format parameter.
  tovix_param_item_t item{};
  item.item_id = PARAM_FRAME_FORMAT;
  item.val_len = 4;
  std::memcpy(item.val, &format, 4);
  return epc_param_set(p, &item, 1);
}

bool enable_depth(epc_priv_t *p, uint8_t mode, uint8_t level) {
  // The three depth filters are turned on in every mode. Only the level mode goes on to tune them.
  p->median_en = 1;
  p->bilateral_en = 1;
  p->flypix_en = 1;
  if (mode != TOVIX_FILTER_DEPTH_MODE_LEVEL) return true;
  const float sigma_range = 0.05f;
  const float sigma_spatial = static_cast<float>(level) / 100.0f;
  // Level 0 uses a threshold of 1800000 and no median. Otherwise, level 50 gives 90000 - 15000 =
  // 75000 with median 3, level 10 or below gives no median, and above 66 gives 5.
  if (level == 0) {
    p->flypix_threshold = 1800000;
    p->median_size = 0;
  } else {
    p->flypix_threshold = 90000 - 300 * uint32_t(level);
    p->median_size = level <= 10 ? 0 : (level <= 66 ? 3 : 5);
  }
  // The bilateral state is rebuilt only when one of its four parameters differs from the new ones.
  if (sigma_range != p->bpf_sigma_range || sigma_spatial != p->bpf_sigma_spatial ||
      p->bpf_range_min != 0 || p->bpf_range_max != kBpfRangeMax) {
    std::lock_guard<std::mutex> lock(p->filter_lock);
    p->bpf_sigma_range = sigma_range;
    p->bpf_sigma_spatial = sigma_spatial;
    p->bpf_range_min = 0;
    p->bpf_range_max = kBpfRangeMax;
    VV_LOG_DBG("[%s] bpf2d_iir reload: %f/%f/%u/%u\n", "epc_filter_enable",
               double(sigma_spatial), double(sigma_range), 0u, unsigned(kBpfRangeMax));
    bpf_rebuild(p);
  }
  return true;
}

bool enable_sport_mode(epc_priv_t *p, uint8_t id) {
  const char *fn = "epc_filter_enable";
  VV_LOG_INF("[%s] Enable sport mode: %d\n", fn, int(id));
  // Ids above 2 are rejected before any parameter write.
  if (id > 2) {
    VV_LOG_ERR("[%s] wrong SPORT MODE: %d\n", fn, int(id));
    return false;
  }
  if (!write_frame_format(p, kSportFormats[id])) {
    if (id == 0) {
      VV_LOG_ERR("[%s] enable SPORT MODE 0 failed\n", fn);
    } else {
      VV_LOG_ERR("[%s] enable SPORT MODE 1 failed\n", fn);
    }
    return false;
  }
  // Sport state changes only after the format write succeeded.
  p->sport_mode = 1;
  p->sport_id = id;
  return true;
}

bool epc_filter_enable(tovix_drv_t *drv, uint32_t id, const tovix_filter_param_t *param) {
  epc_priv_t *p = epc_priv(drv);
  // Switches change what a decode reads (and may free the hysteresis mask): not mid-decode.
  // The parameter writes below notify only the integration time and frame format, which take
  // no decode lock.
  std::lock_guard<std::mutex> decode_guard(p->decode_lock);
  const char *fn = "epc_filter_enable";
  switch (id) {
    case TOVIX_FILTER_UNDISTORT:
      p->undistort = 1;
      return true;
    case TOVIX_FILTER_PIXEL_CALIB:
      // Pixel calibration needs a mounted table, and is refused in sport mode with an id other
      // than 0.
      if (!epc_calib_mounted(p) || (p->sport_mode && p->sport_id != 0)) return false;
      p->pix_calib = 1;
      VV_LOG_INF("[%s] pix calib enabled\n", fn);
      return true;
    case TOVIX_FILTER_DEPTH:
      return param != nullptr && enable_depth(p, param->depth.mode, param->depth.level);
    case TOVIX_FILTER_MIN_AMP:
      if (param == nullptr) return false;
      // The mask is kept across changes of the threshold, so the hysteresis carries on. Only
      // disabling frees it.
      p->min_amp = param->min_amp;
      p->min_amp_en = 1;
      return true;
    case TOVIX_FILTER_AUTO_INTG:
      if (param == nullptr) return false;
      p->sat_ratio = param->auto_intg;
      p->auto_intg_en = 1;
      return true;
    case TOVIX_FILTER_FRAME_CHECK:
      if (param == nullptr) return false;
      p->frame_check_value = param->frame_check;
      p->frame_check_en = 1;
      return true;
    case TOVIX_FILTER_TEMP_MONITOR:
      p->temp_monitor = 1;
      return true;
    case TOVIX_FILTER_HDR:
      return features::enable_hdr(p, param, fn);
    case TOVIX_FILTER_OFFSET:
      return features::enable_offset(p, param, fn);
    case TOVIX_FILTER_SPORT_MODE:
      return param != nullptr && enable_sport_mode(p, param->sport_mode);
    case TOVIX_FILTER_SYS_CALIB:
      VV_LOG_INF("[%s] Enable sys calib\n", fn);
      if (!read_sys_calib(p)) {
        VV_LOG_ERR("[%s] Sys calib param not valid\n", fn);
        return false;
      }
      p->sys_calib_en = 1;
      return true;
    case TOVIX_FILTER_IR: {
      if (param == nullptr) return false;
      p->ir_div = param->ir_div == 0 ? 1 : param->ir_div;
      std::lock_guard<std::mutex> lock(p->calib_lock);
      // Lock order is `decode_lock` then `calib_lock`. The buffer is sized for the full mode, and
      // IR stays off if it cannot be allocated.
      if (!ir_buffer_reserve(p, kEpcIrBytesFull, fn, false)) return false;
      p->ir_en = 1;
      return true;
    }
    default:
      return false;
  }
}

bool epc_filter_disable(tovix_drv_t *drv, uint32_t id) {
  epc_priv_t *p = epc_priv(drv);
  std::lock_guard<std::mutex> decode_guard(p->decode_lock);
  const char *fn = "epc_filter_disable";
  switch (id) {
    case TOVIX_FILTER_UNDISTORT:
      p->undistort = 0;
      return true;
    case TOVIX_FILTER_PIXEL_CALIB:
      p->pix_calib = 0;
      VV_LOG_INF("[%s] pix calib disabled\n", fn);
      return true;
    case TOVIX_FILTER_DEPTH:
      p->median_en = 0;
      p->bilateral_en = 0;
      p->flypix_en = 0;
      return true;
    case TOVIX_FILTER_MIN_AMP:
      p->min_amp_en = 0;
      // With the mask null and its length 0, `epc_feature_minamp` allocates a fresh zeroed mask.
      // Every pixel then starts rejected until its amplitude enters the band.
      p->minamp_mask.reset();
      p->minamp_len = 0;
      return true;
    case TOVIX_FILTER_AUTO_INTG:
      p->auto_intg_en = 0;
      p->sat_ratio = 0;
      return true;
    case TOVIX_FILTER_FRAME_CHECK:
      p->frame_check_en = 0;
      return true;
    case TOVIX_FILTER_TEMP_MONITOR:
      p->temp_monitor = 0;
      return true;
    case TOVIX_FILTER_HDR:
      return features::disable_hdr(p, fn);
    case TOVIX_FILTER_OFFSET:
      p->offset_en = 0;
      return true;
    case TOVIX_FILTER_SPORT_MODE:
      // The default format is written first, and sport state is cleared only if the write
      // succeeds.
      if (!write_frame_format(p, 2)) {
        VV_LOG_ERR("[%s] disable sport mode failed\n", fn);
        return false;
      }
      VV_LOG_INF("[%s] Disable sport mode\n", fn);
      p->sport_mode = 0;
      p->sport_id = 0;
      return true;
    case TOVIX_FILTER_SYS_CALIB:
      p->sys_calib_en = 0;
      return true;
    case TOVIX_FILTER_IR:
      // The IR buffer stays allocated, so enabling IR again reuses it.
      p->ir_en = 0;
      return true;
    default:
      return false;
  }
}

}  // namespace

bool epc_param_get(epc_priv_t *p, uint32_t id, tovix_param_item_t *item, uint32_t min_len) {
  // Both parameter calls forward to the helpers shared with the IMX family.
  return features::param_get(p, id, item, min_len);
}

bool epc_param_set(epc_priv_t *p, const tovix_param_item_t *items, uint32_t count) {
  return features::param_set(p, items, count);
}

// The operation table is positional, so each function must stay in the slot of its field.
const tovix_drv_ops_t g_epc_drv_ops = {
    /* init */ epc_init,
    /* uninit */ epc_uninit,
    /* frame_get_info */ epc_frame_get_info,
    /* frame_decode */ epc_frame_decode,
    /* frame_need_data */ _feature_bfps_need_data,
    /* frame_raw_proc */ epc_frame_raw_proc,
    /* lens_param_get */ epc_lens_param_get,
    /* reserved1 */ epc_return_zero,
    /* on_update_intg_time */ epc_on_update_intg_time,
    /* on_update_frame_fmt */ epc_on_update_frame_fmt,
    /* on_update_mod_freq */ epc_event_freq_change,
    /* on_update_ir_div */ epc_on_update_ir_div,
    /* on_update_roi */ epc_on_update_roi,
    /* reserved2 */ epc_return_zero,
    /* calib_save */ epc_calib_save,
    /* reserved3 */ epc_return_one,
    /* filter_enable */ epc_filter_enable,
    /* filter_disable */ epc_filter_disable,
};

}  // namespace veriviri
