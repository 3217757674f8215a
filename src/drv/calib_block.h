// Pieces of calibration mounting that every family shares: reading the block of one modulation
// frequency out of the calibration parameter file, the driver header of a block, the bounds of
// usable coefficients and the global fits over the reference images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/log_internal.h"
#include "core/wire.h"
#include "drv/param_file.h"
#include "veriviri/calib.h"
#include "veriviri/device.h"

namespace veriviri {

constexpr size_t kCalibRefImgHdr = 20;  // header before each reference image
constexpr size_t kCalibType3Hdr = 48;   // coefficients before the per-pixel arrays of type 3
constexpr double kCalibHalfLightMmHz = 1.49896224e11;
constexpr uint32_t kCalibFullTurn = 32768;
constexpr uint32_t kCalibDefaultPhaseScale = 30000;
// Below this a block cannot describe a usable range (the range in mm would not fit 32 bits);
// such blocks are skipped like blocks of another type.
constexpr uint32_t kCalibMinBlockFreq = 100000;
// Size of the driver header copy kept in a record: the 37-byte header without its frequency.
constexpr size_t kCalibHdrCopy = 33;

// Fields of the driver header copy (offsets 4 less than in the driver header).
struct CalibDrvHdr {
  float box_len;
  int16_t cal_cb;
  int16_t cal_ib;
  uint8_t num_dist;
  uint32_t width;
  uint32_t height;
  uint32_t phase_scale;
};

inline CalibDrvHdr calib_parse_hdr(const uint8_t *h) {
  CalibDrvHdr d;
  d.box_len = wire::load_le_f32(h + 4);
  d.cal_cb = wire::load_le_i16(h + 12);
  d.cal_ib = wire::load_le_i16(h + 14);
  d.num_dist = h[16];
  d.width = wire::load_le32(h + 21);
  d.height = wire::load_le32(h + 25);
  d.phase_scale = wire::load_le32(h + 29);
  return d;
}

// Checks a header's temperatures and distance count, logged under `fn`: an IB temperature
// outside -200 ... 900 (0.1 degrees) becomes the CB one less 100 (a warning); fewer than two
// distances refuse the block (false; an error with `strict`, else a warning).
bool calib_check_hdr(CalibDrvHdr *h, const char *fn, bool strict);

// DRNU table of the cw x ch region at (col0, row0) of per-pixel scales `ps` and offsets `po`
// of a calibration w pixels wide: each entry is the mean over its bx x by block, the scales
// first, then the offsets (2 * cw * ch floats, owned by the caller; exits when memory runs out).
float *calib_drnu_table(const float *ps, const float *po, uint32_t w, uint32_t col0,
                        uint32_t row0, uint32_t cw, uint32_t ch, uint32_t bx, uint32_t by,
                        const char *fn);

// The per-pixel scales and offsets of a type-3 payload (npix of each after its coefficients)
// into ps, po; a pixel outside the bounds takes the global line gs, go. Returns how many did.
// Exits when memory runs out.
uint32_t calib_type3_pixels(const uint8_t *payload, size_t npix, float gs, float go,
                            std::vector<float> *ps, std::vector<float> *po, const char *fn);

// Bounds of usable coefficients. Real calibrations stay far inside; values beyond them (from a
// damaged or hostile file, or a fit on degenerate data) would overflow the per-pixel integer
// arithmetic, so a per-pixel fit falls back to the global line and a stored block is refused.
bool calib_coef_ok(float s, float o);
bool calib_wiggle_ok(float amp, float omega, float pha, float ofs);
// Brings o within one range of zero by whole ranges. False when o is not finite or lies
// absurdly far away.
bool calib_wrap_offset(float *o, float range);

// Span [lo, hi] of x = d0 * scale[i] + offset[i] + off over the n pixels' lines for d0 in
// [d_lo, d_hi] (before truncation; the calibrated routines tabulate what follows x over it).
struct CalibXSpan {
  double lo = 0, hi = 0;
};
CalibXSpan calib_x_span(const float *scale, const float *offset, size_t n, double d_lo,
                        double d_hi, float off);

// Result of the global fits over the reference images.
struct CalibGlobalFit {
  float s = 0, o = 0, o_wrapped = 0;           // line: reference = s * measured + o
  float amp = 0, omega = 0, pha = 0, ofs = 0;  // wiggling
  std::vector<float> ref;                      // reference distance of each image, mm
};

// Measured distance of each image (mean phase over rows 2 ... h - 3 and columns 2 ... w - 3,
// times range / 32768), the multiple linear fit of the target positions, the reference
// distances, the line fit and the wiggling fit, with their log lines under `fn`. `img` holds
// `num` images of w x h phases (32768 per turn); ns, nf, nc the steps of each image. False
// (logged) when the line fit is unusable. w and h are at least 5.
bool calib_global_fit(const char *fn, const uint16_t *img, uint32_t w, uint32_t h, uint32_t num,
                      const uint8_t *ns, const uint8_t *nf, const uint8_t *nc, float box_len,
                      double range_d, CalibGlobalFit *out);

// Downloads the device's calibration parameter file and checks that `name` then opens; logs
// the outcome under `fn`. False when the library has no download or it fails.
bool calib_download_from_dev(tovix_dev_t *dev, const char *name, const char *fn);

// Copies the absolute name of the device's calibration parameter file into name[cap] and
// returns its length. A name that does not fit is refused rather than cut short (it would name
// another file): 0, logged under `fn`, for no device, no name or one of cap - 1 or more bytes.
size_t calib_param_name(tovix_dev_t *dev, char *name, size_t cap, const char *fn);

// Makes that name the family record's `param_name` (under its `calib_lock`); false when there
// is no usable name, and the record's name is then left as it was.
template <typename Priv>
bool calib_take_param_name(Priv *p, tovix_dev_t *dev, const char *fn) {
  char name[sizeof(p->param_name) + 1] = {};
  const size_t len = calib_param_name(dev, name, sizeof(name), fn);
  if (len == 0) return false;
  {
    std::lock_guard<std::mutex> lock(p->calib_lock);
    std::memcpy(p->param_name, name, len + 1);
  }
  VV_LOG_DBG("[%s] param_name:%s\n", fn, p->param_name);
  return true;
}

// What the device says of the calibration it stores (PARAM_INFO_CALIB).
enum class CalibDevInfo {
  kUnread,   // the read failed (logged under `fn`)
  kNone,     // no valid calibration on the device (logged): the local file is used as it is
  kStamped,  // a calibration stamped *dev_ts
};
CalibDevInfo calib_dev_info(tovix_dev_t *dev, uint32_t *dev_ts, const char *fn);

// How a family weighs its local calibration file against the device's calibration: `stale`
// tells from the device's and the file's stamps that the file is out of date; `quiet` logs that
// and the download at debug level (else as a warning and an information).
struct CalibFileRule {
  bool (*stale)(uint32_t dev_ts, uint32_t local_ts);
  bool quiet;
};

// Makes the calibration parameter file `name` usable for the device, logged under `fn`: the
// local file as it is, unless it is missing, the device cannot be asked, or the rule finds it
// stale; then the download from the device. `on_open` sees each opened local file first.
// True when a usable file is in place.
template <typename OnOpen>
bool calib_find_file(tovix_dev_t *dev, const char *name, const char *fn, const CalibFileRule &rule,
                     OnOpen on_open) {
  tovix_param_handle_t handle;
  bool found = tovix_param_open_file(&handle, name);
  if (found) {
    on_open(handle);
    uint32_t dev_ts = 0;
    const CalibDevInfo info = calib_dev_info(dev, &dev_ts, fn);
    if (info == CalibDevInfo::kUnread) {
      found = false;
    } else if (info == CalibDevInfo::kStamped && rule.stale(dev_ts, handle.header.timestamp)) {
      if (rule.quiet) {
        VV_LOG_DBG("[%s] local param (ts=%u) is not up-to-date (dev ts=%u)\n", fn,
                   handle.header.timestamp, dev_ts);
      } else {
        VV_LOG_WRN("[%s] local param (ts=%u) is not up-to-date (dev ts=%u)\n", fn,
                   handle.header.timestamp, dev_ts);
      }
      found = false;
    }
    tovix_param_close(&handle);
  }
  if (found) return true;
  if (rule.quiet) {
    VV_LOG_DBG("[%s] Try to load calib data from device\n", fn);
  } else {
    VV_LOG_INF("[%s] Try to load calib data from device\n", fn);
  }
  return calib_download_from_dev(dev, name, fn);
}

struct CalibFileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using CalibFilePtr = std::unique_ptr<FILE, CalibFileCloser>;

// Payload storage: outside sizes are bounded by the file's size before anything is allocated.
uint8_t *calib_alloc_or_exit(size_t bytes, const char *fn);

template <typename Rec>
void calib_free_payload(Rec *c) {
  delete[] c->payload;
  c->payload = nullptr;
  c->payload_len = 0;
}

// Reads the block for `want_freq` (the first usable block when it is 0) of the parameter file
// `name` into the record `c`: header copy, frequency, type and payload ("_cal_load_calib_data").
// The record carries payload, payload_len, freq, hdr[kCalibHdrCopy], noneed_calc_coeff,
// blk_type, file_ver and file_ts.
template <typename Rec>
bool calib_load_block(Rec *c, const char *name, uint32_t want_freq) {
  static const char *const fn = "_cal_load_calib_data";
  if (c->payload != nullptr && c->freq != 0 && c->freq == want_freq) {
    VV_LOG_TRC("[%s] Calib data already loaded: freq=%u\n", fn, c->freq);
    return true;
  }
  calib_free_payload(c);
  c->freq = 0;
  std::memset(c->hdr, 0, sizeof(c->hdr));

  CalibFilePtr f(std::fopen(name, "rb"));
  if (!f) {
    VV_LOG_ERR("[%s] open calib bin failed: %s\n", fn, name);
    return false;
  }
  if (fseeko(f.get(), 0, SEEK_END) != 0) {
    VV_LOG_ERR("[%s] read par_qz_hdr failed: %s\n", fn, name);
    return false;
  }
  const off_t fsize = ftello(f.get());
  if (fsize < 0 || fseeko(f.get(), 0, SEEK_SET) != 0) {
    VV_LOG_ERR("[%s] read par_qz_hdr failed: %s\n", fn, name);
    return false;
  }
  uint8_t qz[kParamHeaderSize];
  if (std::fread(qz, 1, sizeof(qz), f.get()) != sizeof(qz)) {
    VV_LOG_ERR("[%s] read par_qz_hdr failed: %s\n", fn, name);
    return false;
  }
  const uint8_t ver = qz[0];
  const uint32_t ts = wire::load_le32(qz + 1);
  uint32_t blk_cnt = wire::load_le32(qz + 1192);
  if (blk_cnt > TOVIX_PARAM_MAX_BLKS) blk_cnt = TOVIX_PARAM_MAX_BLKS;
  uint64_t pos = kParamHeaderSize;

  for (uint32_t i = 0; i < blk_cnt; ++i) {
    uint8_t type = 1;
    uint8_t drv[kParamDrvHdrSize];
    uint64_t len = 0;
    if (ver >= TOVIX_PARAM_VER_BLK) {
      uint8_t bh[kParamBlkHdrSize];
      if (std::fread(bh, 1, sizeof(bh), f.get()) != sizeof(bh)) {
        VV_LOG_ERR("[%s] read par_dev_hdr failed: %s\n", fn, name);
        return false;
      }
      if (std::fread(drv, 1, sizeof(drv), f.get()) != sizeof(drv)) {
        VV_LOG_ERR("[%s] read par_drv_hdr failed: %s\n", fn, name);
        return false;
      }
      type = bh[0];
      const uint32_t size = wire::load_le32(bh + 1);
      if (size <= kParamDrvHdrSize - 1) {
        VV_LOG_ERR("[%s] parse calib file failed: %s\n", fn, name);
        return false;
      }
      len = size - kParamDrvHdrSize;
      pos += kParamBlkHdrSize + kParamDrvHdrSize;
    } else {
      uint8_t uh[kParamUnitHdrSize];
      if (std::fread(uh, 1, sizeof(uh), f.get()) != sizeof(uh)) {
        VV_LOG_ERR("[%s] read old_hdr failed: %s\n", fn, name);
        return false;
      }
      if (uh[0] != 1) {
        VV_LOG_ERR("[%s] wrong blk param type: %d for (ver%d)\n", fn, int(uh[0]), int(ver));
        return false;
      }
      std::memcpy(drv, uh + 1, sizeof(drv));
      len = wire::load_le32(uh + kParamUnitLenOffset);
      pos += kParamUnitHdrSize;
    }
    // A block may not claim more bytes than the file holds.
    if (len > static_cast<uint64_t>(fsize) || pos + len > static_cast<uint64_t>(fsize)) {
      VV_LOG_ERR("[%s] parse calib file failed: %s\n", fn, name);
      return false;
    }
    const uint32_t freq = wire::load_le32(drv);
    const bool usable = (type == 1 || type == 3) && freq >= kCalibMinBlockFreq &&
                        (want_freq == 0 || freq == want_freq);
    if (!usable) {
      if (fseeko(f.get(), static_cast<off_t>(len), SEEK_CUR) != 0) {
        VV_LOG_ERR("[%s] parse calib file failed: %s\n", fn, name);
        return false;
      }
      pos += len;
      continue;
    }
    c->freq = freq;
    std::memcpy(c->hdr, drv + 4, sizeof(c->hdr));
    c->noneed_calc_coeff = type == 3 ? 1 : 0;
    c->blk_type = type;
    c->file_ver = ver;
    c->file_ts = ts;
    c->payload = calib_alloc_or_exit(static_cast<size_t>(len), fn);
    c->payload_len = static_cast<uint32_t>(len);
    if (std::fread(c->payload, 1, static_cast<size_t>(len), f.get()) != len) {
      VV_LOG_ERR("[%s] read drnu.payload failed: %s\n", fn, name);
      calib_free_payload(c);
      c->freq = 0;
      std::memset(c->hdr, 0, sizeof(c->hdr));
      return false;
    }
    VV_LOG_INF("[%s] Calib data: freq=%u, ver=%d, ts=%d, noneed_calc_coeff:%d\n", fn, freq,
               int(ver), int(ts), int(c->noneed_calc_coeff));
    return true;
  }
  return false;
}

}  // namespace veriviri
