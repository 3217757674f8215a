// EPC calibration: the calibration record, calib_save at device open, and mounting the EPC
// block of the calibration parameter file (reference images or precomputed coefficients) as a
// per-pixel DRNU table for the current modulation frequency and image region.
#include "drv/epc/epc_calib.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/log_internal.h"
#include "drv/param_read.h"
#include "core/wire.h"
#include "drv/calib_block.h"
#include "drv/drv_internal.h"
#include "drv/epc/epc_priv.h"
#include "drv/param_file.h"
#include "platform/platform.h"
#include "veriviri/calib.h"
#include "veriviri/device.h"


namespace veriviri {
namespace {

constexpr uint32_t kEpcDefaultFreq = 12000000;
constexpr size_t kRefImgHdr = kCalibRefImgHdr;
constexpr size_t kType3Hdr = kCalibType3Hdr;
constexpr double kHalfLightMmHz = kCalibHalfLightMmHz;
constexpr uint32_t kFullTurn = kCalibFullTurn;
constexpr uint32_t kDefaultPhaseScale = kCalibDefaultPhaseScale;

using wire::load_le_f32;
using wire::load_le_i32;

using DrvHdr = CalibDrvHdr;
inline DrvHdr parse_hdr(const uint8_t *h) { return calib_parse_hdr(h); }
inline bool coef_ok(float s, float o) { return calib_coef_ok(s, o); }
inline bool wiggle_ok(float amp, float omega, float pha, float ofs) {
  return calib_wiggle_ok(amp, omega, pha, ofs);
}

void free_payload(epc_calib_t *c) { calib_free_payload(c); }

// Pixels whose own coefficients were unusable and took the global line instead.
void log_bad_pixels(const char *fn, uint32_t bad, float s, float o) {
  VV_LOG_INF("[%s]  bad pixel blks: cnt = %u, fixed to use global (s, o) = %f, %f\n", fn, bad,
             double(s), double(o));
}

// Reads the block for the current frequency (the first usable block when it is 0).
bool cal_load_calib_data(epc_priv_t *priv) {
  return calib_load_block(priv->calib, priv->param_name, priv->mod_freq);
}

// Reference image preparation, the global fits and the per-pixel fit (block type 1). Fills
// per-pixel scale and offset arrays of the reference size.
bool calc_type1(epc_priv_t *priv, const char *fn, const DrvHdr &h, uint32_t w, uint32_t hgt,
                uint32_t scale, std::vector<float> *ps, std::vector<float> *po) {
  epc_calib_t *c = priv->calib;
  const size_t npix = size_t(w) * hgt;
  const size_t stride = kRefImgHdr + npix * 2;
  uint32_t num = h.num_dist;
  std::vector<uint16_t> img;
  std::vector<uint8_t> ns(num), nf(num), nc(num);
  try {
    img.resize(npix * num);
  } catch (const std::bad_alloc &) {
    exit_out_of_memory(fn);
  }
  for (uint32_t j = 0; j < num; ++j) {
    const uint8_t *src = c->payload + stride * j;
    ns[j] = src[13];
    nf[j] = src[14];
    nc[j] = src[15];
    std::memcpy(img.data() + npix * j, src + kRefImgHdr, npix * 2);
  }

  // Phases in 32768 units per turn.
  if (scale != kFullTurn) {
    VV_LOG_INF("[%s] scale %d -> %d\n", fn, int(scale), int(kFullTurn));
    for (auto &v : img) v = static_cast<uint16_t>(uint64_t(v) * kFullTurn / scale);
  }
  // Pixels far from the image mean did not see the target: they get the mean of the others.
  for (uint32_t j = 0; j < num; ++j) {
    uint16_t *p = img.data() + npix * j;
    uint64_t sum = 0;
    for (size_t i = 0; i < npix; ++i) sum += p[i];
    const float m = static_cast<float>(sum) / static_cast<float>(npix);
    uint64_t gsum = 0;
    uint32_t good = 0;
    for (size_t i = 0; i < npix; ++i) {
      if (std::fabs(m - static_cast<float>(p[i])) <= 512.0f) {
        gsum += p[i];
        ++good;
      }
    }
    if (good == 0) {
      VV_LOG_WRN("[%s] Invalid calib image: reduct n_ref from %u to %u \n", fn, num, j);
      num = j;
      break;
    }
    const uint16_t v = static_cast<uint16_t>(
        static_cast<uint32_t>(static_cast<double>(gsum) / (good + 0.001)));
    uint32_t replaced = 0;
    for (size_t i = 0; i < npix; ++i) {
      if (!(std::fabs(m - static_cast<float>(p[i])) <= 512.0f)) {
        p[i] = v;
        ++replaced;
      }
    }
    VV_LOG_TRC("[%s] Correct phase: %u pixles to %u\n", fn, replaced, uint32_t(v));
  }
  if (num < 2) {
    VV_LOG_ERR("[%s] wrong num_dist in calib data: %d\n", fn, int(num));
    return false;
  }

  const double range_d = kHalfLightMmHz / static_cast<double>(c->freq);
  if (c->file_ver < 150) {
    VV_LOG_INF("[%s] Fix 1 pix calib issue of ref images: ver=%u\n", fn, uint32_t(c->file_ver));
    const size_t pair = size_t(w) * 2;
    for (uint32_t j = 0; j < num; ++j) {
      uint16_t *p = img.data() + npix * j;
      for (size_t r = 0; r + pair <= npix; r += pair) {
        std::memmove(p + r + 1, p + r, (pair - 1) * sizeof(uint16_t));
      }
    }
  }
  c->num_dist = static_cast<int32_t>(num);

  // Target positions: without distinct step counts the images are numbered in order.
  bool same = true;
  for (uint32_t j = 1; j < num; ++j) {
    same = same && ns[j] == ns[0] && nf[j] == nf[0] && nc[j] == nc[0];
  }
  if (same) {
    VV_LOG_INF("[%s] No Ns/Nf/Nc in calib data: use default Nc=arange(%d)\n", fn, int(num));
    for (uint32_t j = 0; j < num; ++j) {
      ns[j] = 0;
      nf[j] = 0;
      nc[j] = static_cast<uint8_t>(j);
    }
  }

  const float unit = static_cast<float>(range_d / kFullTurn);  // mm per phase unit
  CalibGlobalFit g;
  if (!calib_global_fit(fn, img.data(), w, hgt, num, ns.data(), nf.data(), nc.data(), h.box_len,
                        range_d, &g)) {
    return false;
  }
  const float s = g.s, o = g.o, o_wrapped = g.o_wrapped;
  const float range_f = static_cast<float>(range_d);
  const std::vector<float> &ref = g.ref;
  c->scale_um = static_cast<int32_t>(s * 1000.0f);
  c->offset_mm = static_cast<int32_t>(o_wrapped);
  c->amp = g.amp;
  c->omega = g.omega;
  c->pha = g.pha;
  c->ofs = g.ofs;

  // Per pixel: its own line through the reference distances, or the global one where the
  // pixel's phases do not follow a line.
  try {
    ps->assign(npix, s);
    po->assign(npix, o);
  } catch (const std::bad_alloc &) {
    exit_out_of_memory(fn);
  }
  std::vector<float> px(num);
  uint32_t bad = 0;
  for (size_t i = 0; i < npix; ++i) {
    for (uint32_t j = 0; j < num; ++j) px[j] = img[npix * j + i] * unit;
    float sp = NAN, op = NAN, rp = NAN;
    qz_math_linear_LSR_f32(px.data(), ref.data(), int(num), &sp, &op, &rp);
    if (!(rp >= 0.98f) || !coef_ok(sp, op) || !calib_wrap_offset(&op, range_f)) {
      sp = s;
      op = o_wrapped;
      ++bad;
    }
    (*ps)[i] = sp;
    (*po)[i] = op;
  }
  c->coef_cnt = 2;
  log_bad_pixels(fn, bad, s, o_wrapped);
  return true;
}

// Coefficients of the mounted block and the DRNU table for the current image region.
bool calc_calib_coeff(epc_priv_t *priv) {
  epc_calib_t *c = priv->calib;
  const bool binned = priv->sensor_mode == kEpcSensorModeBinned;
  const char *fn = binned ? "_epc635_calc_calib_coeff" : "_epc_calc_calib_coeff";
  DrvHdr h = parse_hdr(c->hdr);
  if (!calib_check_hdr(&h, fn, true)) return false;
  // A header without a size means the sensor's full reference: 320 x 240, or 160 x 60 on the
  // binned sensor.
  const uint32_t w = h.width ? h.width : (binned ? 160 : 320);
  const uint32_t hgt = h.height ? h.height : (binned ? 60 : 240);
  const uint32_t scale = h.phase_scale ? h.phase_scale : kDefaultPhaseScale;

  // The payload must hold what the header announces; the sizes are bounded by it before any
  // work array is made.
  const uint64_t npix = uint64_t(w) * hgt;
  const uint64_t need = c->blk_type == 3 ? kType3Hdr + npix * 8
                                         : uint64_t(h.num_dist) * (kRefImgHdr + npix * 2);
  if (npix == 0 || npix > c->payload_len || need > c->payload_len) {
    VV_LOG_ERR("[%s] calib payload too short: %u bytes for %u images of %ux%u\n", fn,
               c->payload_len, uint32_t(h.num_dist), w, hgt);
    return false;
  }
  if (c->blk_type == 1 && (w < 5 || hgt < 5)) {
    VV_LOG_ERR("[%s] reference image too small: %ux%u\n", fn, w, hgt);
    return false;
  }
  const uint32_t cw = priv->width, ch = priv->height;
  const uint32_t row0 = uint32_t(priv->roi[0] | priv->roi[1] << 8);
  const uint32_t col0 = uint32_t(priv->roi[4] | priv->roi[5] << 8);
  const uint32_t bx = cw ? w / cw : 0, by = ch ? hgt / ch : 0;
  if (bx == 0 || by == 0 || uint64_t(col0) + uint64_t(bx) * cw > w ||
      uint64_t(row0) + uint64_t(by) * ch > hgt) {
    VV_LOG_ERR("[%s] image %ux%u @ (%u, %u) outside calib data %ux%u\n", fn, cw, ch, col0, row0,
               w, hgt);
    return false;
  }

  std::vector<float> ps, po;
  c->box_len = h.box_len;
  c->cal_cb = h.cal_cb;
  c->cal_ib = h.cal_ib;
  if (c->blk_type == 3) {
    c->num_dist = h.num_dist;
    const uint8_t *p = c->payload;
    const int32_t sc = load_le_i32(p), of = load_le_i32(p + 4);
    const float amp = load_le_f32(p + 8), omega = load_le_f32(p + 12), pha = load_le_f32(p + 16),
                ofs = load_le_f32(p + 20);
    VV_LOG_INF("[%s] SIN FIT : amp=%f, omega=%f, pha=%f, ofs=%f\n", fn, double(amp),
               double(omega), double(pha), double(ofs));
    if (!wiggle_ok(amp, omega, pha, ofs)) {
      VV_LOG_ERR("[%s] wrong wiggling coefficients in calib data\n", fn);
      return false;
    }
    // The global line is used by the uncalibrated routine and stands in for bad pixels, so it
    // has to pass the same bounds as a pixel's.
    const float gs = static_cast<float>(sc) / 1000.0f, go = static_cast<float>(of);
    if (!coef_ok(gs, go)) {
      VV_LOG_ERR("[%s] wrong global coefficients in calib data: scale_um/offset_mm = %d/%d\n", fn,
                 int(sc), int(of));
      return false;
    }
    log_bad_pixels(fn, calib_type3_pixels(p, npix, gs, go, &ps, &po, fn), gs, go);
    c->scale_um = sc;
    c->offset_mm = of;
    c->amp = amp;
    c->omega = omega;
    c->pha = pha;
    c->ofs = ofs;
  } else if (!calc_type1(priv, fn, h, w, hgt, scale, &ps, &po)) {
    return false;
  }

  // DRNU table: the mean scale and offset over each bx x by block of the region.
  float *lut = calib_drnu_table(ps.data(), po.data(), w, col0, row0, cw, ch, bx, by, fn);
  delete[] c->lut;
  c->lut = lut;
  delete[] c->ztab;  // its domain followed the old table
  c->ztab = nullptr;
  c->ztab_len = 0;
  c->lut_width = cw;
  c->lut_height = ch;
  free_payload(c);
  VV_LOG_INF(
      "[%s] Calib data loaded [freq=%d, %s (coef_cnt=%d)]: box_len: %.1f cm, temp: cb=%d, "
      "ib=%d, scale_um/offset_mm = %d/%d\n",
      fn, int(c->freq), "DRNU_LUT", int(c->coef_cnt), double(c->box_len), int(c->cal_cb),
      int(c->cal_ib), int(c->scale_um), int(c->offset_mm));
  return true;
}

}  // namespace

epc_calib_t *epc_calib_create() { return new (std::nothrow) epc_calib_t(); }

void epc_calib_destroy(epc_calib_t *calib) {
  if (calib == nullptr) return;
  delete[] calib->lut;
  delete[] calib->payload;
  delete[] calib->ztab;
  delete calib;
}

void epc_calc_unmount_clib(epc_priv_t *priv) {
  if (priv == nullptr || priv->calib == nullptr) return;
  epc_calib_t *c = priv->calib;
  VV_LOG_INF("[%s] Calib data unload [freq=%d]\n", "epc_calc_unmount_clib", int(c->freq));
  delete[] c->lut;
  c->lut = nullptr;
  c->lut_width = 0;
  c->lut_height = 0;
  delete[] c->ztab;
  c->ztab = nullptr;
  c->ztab_len = 0;
  free_payload(c);
  c->freq = 0;
  std::memset(c->hdr, 0, sizeof(c->hdr));
}

int epc_calc_mount_calib(epc_priv_t *priv) {
  static const char *const fn = "epc_calc_mount_calib";
  if (priv == nullptr || priv->calib == nullptr) return -1;
  VV_LOG_TRC("[%s] Mount\n", fn);
  epc_calib_t *c = priv->calib;
  if (priv->param_file_found && cal_load_calib_data(priv)) {
    if (priv->mod_freq == 0) priv->mod_freq = c->freq;
    if (calc_calib_coeff(priv)) return 1;
  }
  epc_calc_unmount_clib(priv);
  // Nothing of a refused or missing block may stay behind: its temperatures, line or wiggling
  // would shift every uncalibrated distance. The record becomes that of a device without
  // calibration (unmounting left it without table, cache or payload).
  *c = epc_calib_t{};
  VV_LOG_WRN("[%s] No calib data : freq=%d. Use default scale_um/offset_mm = %d/%d\n", fn,
             int(priv->mod_freq), 1000, 0);
  return -1;
}

bool epc_calib_mounted(const epc_priv_t *priv) {
  return priv != nullptr && priv->calib != nullptr && priv->calib->lut != nullptr &&
         priv->calib->freq == priv->mod_freq;
}

int epc_calib_freqs(tovix_drv_t *drv, uint32_t freq[2]) {
  epc_priv_t *priv = epc_priv(drv);
  std::lock_guard<std::mutex> lock(priv->calib_lock);
  if (!epc_calib_mounted(priv)) return 0;
  freq[0] = priv->mod_freq;
  return 1;
}

namespace {

// Makes `f` the device's frequency: remounts for it when it changed, then derives the range.
void calib_use_freq(epc_priv_t *priv, uint32_t f) {
  if (priv->mod_freq != f) {
    VV_LOG_INF("[%s] MOD_FREQ change: %d -> %d HZ\n", "epc_event_freq_change",
               int(priv->mod_freq), int(f));
    std::lock_guard<std::mutex> lock(priv->calib_lock);
    priv->mod_freq = f;
    epc_calc_unmount_clib(priv);
    epc_calc_mount_calib(priv);
  }
  epc_update_range(priv);
}

}  // namespace

int32_t epc_calib_save(tovix_drv_t *drv, int32_t, int32_t, int32_t) {
  static const char *const fn = "epc_calib_save";
  if (drv == nullptr || drv->priv == nullptr) return -1;
  epc_priv_t *priv = epc_priv(drv);
  tovix_dev_t *dev = drv->dev;

  // Without a usable name the device runs uncalibrated at the default frequency.
  if (!calib_take_param_name(priv, dev, fn)) {
    {
      std::lock_guard<std::mutex> lock(priv->calib_lock);
      priv->param_file_found = 0;
      priv->param_name[0] = '\0';
    }
    calib_use_freq(priv, kEpcDefaultFreq);
    return -1;
  }

  // The local file is stale only when it carries no stamp and the device's is a past one.
  const CalibFileRule rule = {[](uint32_t dev_ts, uint32_t local_ts) {
                                return dev_ts != 0 &&
                                       int64_t(dev_ts) < platform::time_of_day().sec &&
                                       local_ts == 0;
                              },
                              false};
  const bool found =
      calib_find_file(dev, priv->param_name, fn, rule, [](const tovix_param_handle_t &) {});

  uint32_t f = kEpcDefaultFreq;
  {
    std::lock_guard<std::mutex> lock(priv->calib_lock);
    priv->param_file_found = found ? 1 : 0;
  }
  if (found) {
    int mounted;
    {
      std::lock_guard<std::mutex> lock(priv->calib_lock);
      priv->mod_freq = 0;
      mounted = epc_calc_mount_calib(priv);
      f = priv->mod_freq;
    }
    if (f != 0) {
      if (mounted == 1) priv->pix_calib = 1;
    } else {
      f = kEpcDefaultFreq;
    }
    tovix_param_item_t item{};
    item.item_id = PARAM_MOD_FREQ;
    if (dev != nullptr && _tovix_param_batch_get(dev, &item, 1) && wire::load_le32(item.val) != f) {
      tovix_param_item_t set{};
      set.item_id = PARAM_MOD_FREQ;
      set.val_len = 4;
      for (int i = 0; i < 4; ++i) set.val[i] = uint8_t(f >> (8 * i));
      tovix_param_batch_set(dev, &set, 1);
    }
  }
  calib_use_freq(priv, f);
  return 0;
}

}  // namespace veriviri
