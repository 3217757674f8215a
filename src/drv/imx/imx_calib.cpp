// IMX calibration: the calibration record, calib_save at device open, single- and
// dual-frequency mount and unmount with the 2 x 2 block fit, the calibrated distance routines
// of every layout and the gray routine.
//
// Per-pixel data of a block is laid out like the raw frames: reference image pixel (row r,
// column c) is the uint16 at image offset 20 + 2 * (r * W + c) and the type-3 arrays are W x H
// floats in the same row-major order (the family has no row reordering).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/log_internal.h"
#include "drv/drv_internal.h"
#include "drv/param_read.h"
#include "core/wire.h"
#include "drv/calib_block.h"
#include "drv/imx/imx_pixel.h"
#include "drv/imx/imx_priv.h"
#include "drv/lens_param.h"
#include "veriviri/calib.h"
#include "veriviri/device.h"

namespace veriviri {
namespace {

constexpr uint32_t kImxDefaultFreq = 20000000;
constexpr float kBlockFitMinR = 0.98f;
constexpr uint32_t kBadBlocksLogged = 8;

// Where the results of one mount go: the single-frequency fields or a frequency slot.
struct MountTarget {
  int32_t *scale_um, *offset_mm;
  float *amp, *omega, *pha, *ofs;
  float **lut;
  uint32_t *lut_pixels;
};

MountTarget target_of(imx_calib_t *c, int slot) {
  if (slot < 0) {
    return {&c->scale_um, &c->offset_mm, &c->amp, &c->omega,
            &c->pha,      &c->ofs,       &c->lut, &c->lut_pixels};
  }
  return {&c->freq_scale_um[slot], &c->freq_offset_mm[slot], &c->freq_amp[slot],
          &c->freq_omega[slot],    &c->freq_pha[slot],       &c->freq_ofs[slot],
          &c->freq_lut[slot],      &c->freq_lut_pixels[slot]};
}

// Per-block fit of a type-1 block into the per-pixel arrays ps, po (W x H).
bool fit_type1(imx_calib_t *c, const char *fn, const CalibDrvHdr &h, uint32_t w, uint32_t hgt,
               uint32_t scale, double range_d, MountTarget t, std::vector<float> *ps,
               std::vector<float> *po) {
  const size_t npix = size_t(w) * hgt;
  const size_t stride = kCalibRefImgHdr + npix * 2;
  const uint32_t num = h.num_dist;
  std::vector<uint16_t> img;
  std::vector<uint8_t> ns(num), nf(num), nc(num);
  try {
    img.resize(npix * num);
  } catch (const std::bad_alloc &) {
    exit_out_of_memory(fn);
  }
  bool all_zero = true;
  for (uint32_t j = 0; j < num; ++j) {
    const uint8_t *src = c->payload + stride * j;
    ns[j] = src[13];
    nf[j] = src[14];
    nc[j] = src[15];
    all_zero = all_zero && ns[j] == 0 && nf[j] == 0 && nc[j] == 0;
    for (size_t i = 0; i < npix; ++i)
      img[npix * j + i] = wire::load_le16(src + kCalibRefImgHdr + 2 * i);
  }
  if (scale != kCalibFullTurn) {
    VV_LOG_DBG("[%s] scale %d -> %d\n", fn, int(scale), int(kCalibFullTurn));
    for (auto &v : img) v = static_cast<uint16_t>(uint64_t(v) * kCalibFullTurn / scale);
  }
  if (all_zero) {
    VV_LOG_DBG("[%s] No Ns/Nf/Nc in calib data: use default Nc=arange(%d)\n", fn, int(num));
    for (uint32_t j = 0; j < num; ++j) nc[j] = static_cast<uint8_t>(j);
  }
  c->num_dist = int32_t(num);
  CalibGlobalFit g;
  if (!calib_global_fit(fn, img.data(), w, hgt, num, ns.data(), nf.data(), nc.data(), h.box_len,
                        range_d, &g)) {
    return false;
  }
  *t.scale_um = static_cast<int32_t>(g.s * 1000.0f);
  *t.offset_mm = static_cast<int32_t>(g.o_wrapped);
  *t.amp = g.amp;
  *t.omega = g.omega;
  *t.pha = g.pha;
  *t.ofs = g.ofs;

  const float range = static_cast<float>(range_d);
  try {
    ps->assign(npix, g.s);
    po->assign(npix, g.o_wrapped);
  } catch (const std::bad_alloc &) {
    exit_out_of_memory(fn);
  }
  std::vector<float> x(num);
  uint32_t bad = 0;
  const float unit = 0.25f * range / 32768.0f;
  for (uint32_t r = 0; r + 1 < hgt; r += 2) {
    for (uint32_t col = 0; col + 1 < w; col += 2) {
      const size_t a = size_t(r) * w + col;
      for (uint32_t j = 0; j < num; ++j) {
        const uint16_t *p = img.data() + npix * j;
        x[j] = float(uint32_t(p[a]) + p[a + 1] + p[a + w] + p[a + w + 1]) * unit;
      }
      float s = NAN, o = NAN, rb = NAN;
      qz_math_linear_LSR_f32(x.data(), g.ref.data(), int(num), &s, &o, &rb);
      if (!(rb >= kBlockFitMinR) || !calib_coef_ok(s, o) || !calib_wrap_offset(&o, range)) {
        if (bad < kBadBlocksLogged) {
          VV_LOG_DBG("[%s]  bad blk[r=%d,c=%d]: r/s/ot: %f, %f, %f\n", fn, int(r), int(col),
                     double(rb), double(s), double(o));
        }
        ++bad;
        s = g.s;
        o = g.o_wrapped;
      }
      for (size_t q : {a, a + 1, a + w, a + w + 1}) {
        (*ps)[q] = s;
        (*po)[q] = o;
      }
    }
  }
  c->coef_cnt = 2;
  if (bad != 0) VV_LOG_DBG("[%s]  bad blk total cnt: %u\n", fn, bad);
  return true;
}

// Steps 1 to 9 of a mount for one frequency into `slot` (-1: the single-frequency fields).
// `freq` is the slot's frequency; 0 takes the first usable block's.
bool mount_one(imx_priv_t *p, uint32_t *freq, int slot, const char *fn) {
  imx_calib_t *c = p->calib;
  if (!p->param_file_found || !calib_load_block(c, p->param_name, *freq)) return false;
  if (*freq == 0) *freq = c->freq;
  CalibDrvHdr h = calib_parse_hdr(c->hdr);
  if (!calib_check_hdr(&h, fn, false)) return false;
  uint32_t w = h.width, hgt = h.height;
  if (slot >= 0) {
    if (w == 0) w = kImxWidth;
    if (hgt == 0) hgt = kImxHeight;
  } else if (w == 0 || hgt == 0) {
    VV_LOG_WRN("[%s] wrong wxh=%ux%u in calib header\n", fn, w, hgt);
    return false;
  }
  const uint32_t scale = h.phase_scale ? h.phase_scale : kCalibDefaultPhaseScale;
  // The payload must hold what the header announces before any work array is made.
  const uint64_t npix = uint64_t(w) * hgt;
  const uint64_t need = c->blk_type == 3 ? kCalibType3Hdr + npix * 8
                                         : uint64_t(h.num_dist) * (kCalibRefImgHdr + npix * 2);
  if (npix > c->payload_len || need > c->payload_len) {
    VV_LOG_ERR("[%s] calib payload too short: %u bytes for %u images of %ux%u\n", fn,
               c->payload_len, uint32_t(h.num_dist), w, hgt);
    return false;
  }
  if (c->blk_type == 1 && (w < 5 || hgt < 5 || w % 2 != 0 || hgt % 2 != 0)) {
    VV_LOG_ERR("[%s] reference image cannot be fitted in 2x2 blocks: %ux%u\n", fn, w, hgt);
    return false;
  }
  const uint32_t cw = p->width, ch = p->height;
  const uint32_t bx = cw ? w / cw : 0, by = ch ? hgt / ch : 0;
  if (bx == 0 || by == 0 || bx > 255 || by > 255 || uint64_t(p->roi_col) + uint64_t(bx) * cw > w ||
      uint64_t(p->roi_row) + uint64_t(by) * ch > hgt) {
    VV_LOG_ERR("[%s] image %ux%u @ (%u, %u) outside calib data %ux%u\n", fn, cw, ch, p->roi_col,
               p->roi_row, w, hgt);
    return false;
  }
  c->box_len = h.box_len;
  c->cal_cb = h.cal_cb;
  c->cal_ib = h.cal_ib;
  c->num_dist = h.num_dist;
  const double range_d = kCalibHalfLightMmHz / double(*freq);
  MountTarget t = target_of(c, slot);
  std::vector<float> ps, po;
  if (c->blk_type == 3) {
    const uint8_t *pl = c->payload;
    const int32_t sc = wire::load_le_i32(pl), of = wire::load_le_i32(pl + 4);
    const float amp = wire::load_le_f32(pl + 8), omega = wire::load_le_f32(pl + 12),
                pha = wire::load_le_f32(pl + 16), ofs = wire::load_le_f32(pl + 20);
    VV_LOG_DBG("[%s] SIN FIT : amp=%f, omega=%f, pha=%f, ofs=%f\n", fn, double(amp), double(omega),
               double(pha), double(ofs));
    const float gs = float(sc) / 1000.0f, go = float(of);
    if (!calib_wiggle_ok(amp, omega, pha, ofs) || !calib_coef_ok(gs, go)) {
      VV_LOG_ERR("[%s] wrong coefficients in calib data\n", fn);
      return false;
    }
    calib_type3_pixels(pl, npix, gs, go, &ps, &po, fn);
    *t.scale_um = sc;
    *t.offset_mm = of;
    *t.amp = amp;
    *t.omega = omega;
    *t.pha = pha;
    *t.ofs = ofs;
  } else if (!fit_type1(c, fn, h, w, hgt, scale, range_d, t, &ps, &po)) {
    return false;
  }

  // DRNU table of the current region: the mean over each bx x by block.
  const size_t n = size_t(cw) * ch;
  float *lut = calib_drnu_table(ps.data(), po.data(), w, p->roi_col, p->roi_row, cw, ch, bx, by,
                                fn);
  delete[] * t.lut;
  *t.lut = lut;
  *t.lut_pixels = uint32_t(n);
  ++c->tables_gen;
  calib_free_payload(c);
  VV_LOG_DBG(
      "[%s] Calib data loaded [freq=%d, %s (coef_cnt=%d)]: box_len: %.1f cm, temp: cb=%d, "
      "ib=%d, scale_um/offset_mm = %d/%d\n",
      fn, int(*freq), "DRNU_LUT", int(c->coef_cnt), double(c->box_len), int(c->cal_cb),
      int(c->cal_ib), int(*t.scale_um), int(*t.offset_mm));
  return true;
}

void mount_failed(imx_priv_t *p, const char *fn) {
  imx_calc_unmount_clib(p);
  imx_calib_t *c = p->calib;
  c->scale_um = 1000;
  c->offset_mm = 0;
  c->amp = c->omega = c->pha = c->ofs = 0.0f;
  for (int s = 0; s < 2; ++s) {
    c->freq_scale_um[s] = 1000;
    c->freq_offset_mm[s] = 0;
    c->freq_amp[s] = c->freq_omega[s] = c->freq_pha[s] = c->freq_ofs[s] = 0.0f;
  }
  VV_LOG_DBG("[%s] No calib data : freq=%d. Use default scale_um/offset_mm = %d/%d\n", fn,
             int(p->freq0), 1000, 0);
}

void free_tables(imx_calib_t *c) {
  ++c->tables_gen;
  delete[] c->lut;
  c->lut = nullptr;
  c->lut_pixels = 0;
  for (int s = 0; s < 2; ++s) {
    delete[] c->freq_lut[s];
    c->freq_lut[s] = nullptr;
    c->freq_lut_pixels[s] = 0;
  }
}

// ---- Calibrated per-pixel rule -------------------------------------------------------------

struct CalSlot {
  const float *lut = nullptr;
  uint32_t range = 0;
  float amp = 0, omega = 0, pha = 0, ofs = 0;
};

// x of one pixel: d0 from the phase (not negative, so the division is a shift), then the
// pixel's line.
inline int32_t calib_x(const CalSlot &s, uint32_t phase, size_t idx, size_t n, float off) {
  const int64_t d0 = int64_t((uint64_t(phase) * s.range) >> 15);
  return epc_trunc_i32(float(d0) * s.lut[idx] + s.lut[n + idx] + off);
}

// The distance of an integer x: wiggling, system calibration and the wrap.
inline int64_t calib_z(const CalSlot &s, int32_t x, const EpcSysCalib &sys) {
  const float a = s.omega * float(x) + s.pha;
  float sn = g_sin_LUT[epc_sin_index(a)];
  if (!(a > 0)) sn = -sn;
  const int32_t y = epc_trunc_i32(sn * s.amp + s.ofs + float(x));
  return epc_wrap_i(epc_sys_apply_i(y, sys), s.range);
}

// A slot's z table as a pixel loop reads it; len 0: none.
struct ZView {
  const int64_t *z = nullptr;
  int32_t zmin = 0;
  uint32_t len = 0;
};

inline int64_t calib_pixel(const CalSlot &s, const ZView &t, uint32_t phase, size_t idx,
                           size_t n, float off, const EpcSysCalib &sys) {
  const int32_t x = calib_x(s, phase, idx, n, off);
  const int64_t k = int64_t(x) - t.zmin;
  return k >= 0 && k < int64_t(t.len) ? t.z[k] : calib_z(s, x, sys);
}

// Largest z table kept (entries), and the size below which any frame may have one.
constexpr uint32_t kMaxZTab = 1u << 18;
constexpr uint32_t kMinZTabCap = 4096;

// The z table of `slot` for the frame's settings, rebuilt when they or the tables changed. Its
// domain covers every x of phases 0 ... 49152 (unreduced); an x outside it is computed as it
// comes, so the table never changes a result. None when the domain is larger than kMaxZTab or
// than four times the pixels (it would cost more to build than it saves; small frames may
// still have kMinZTabCap entries).
ZView ensure_ztab(imx_calib_t *c, int slot, const CalSlot &s, size_t n, float off,
                  const EpcSysCalib &sys) {
  if (n == 0) return ZView{};
  imx_calib_t::ZTab &t = c->ztab[slot];
  uint32_t key[12];
  const uintptr_t lut = reinterpret_cast<uintptr_t>(s.lut);
  std::memcpy(&key[0], &s.amp, 4);
  std::memcpy(&key[1], &s.omega, 4);
  std::memcpy(&key[2], &s.pha, 4);
  std::memcpy(&key[3], &s.ofs, 4);
  std::memcpy(&key[4], &sys.k, 4);
  std::memcpy(&key[5], &sys.b, 4);
  key[6] = s.range;
  std::memcpy(&key[7], &off, 4);
  key[8] = uint32_t(lut);
  key[9] = uint32_t(uint64_t(lut) >> 32);
  key[10] = uint32_t(n);
  key[11] = c->tables_gen;
  if (std::memcmp(key, t.key, sizeof(key)) != 0) {
    std::memcpy(t.key, key, sizeof(key));
    t.z.clear();
    const double d = double((uint64_t(kImxPhaseFullLen - 1) * s.range) >> 15);
    const CalibXSpan span = calib_x_span(s.lut, s.lut + n, n, 0.0, d, off);
    const double lo = span.lo, hi = span.hi;
    const double cap = std::min<double>(kMaxZTab, std::max<double>(kMinZTabCap, 4.0 * n));
    if (lo > -1e9 && hi < 1e9 && hi - lo + 8 < cap) {
      t.zmin = int32_t(std::floor(lo)) - 2;
      const uint32_t len = uint32_t(int64_t(std::ceil(hi)) - t.zmin) + 3;
      try {
        t.z.resize(len);
      } catch (const std::bad_alloc &) {
        t.z.clear();
      }
      for (uint32_t k = 0; k < t.z.size(); ++k) t.z[k] = calib_z(s, t.zmin + int32_t(k), sys);
    }
  }
  return ZView{t.z.data(), t.zmin, uint32_t(t.z.size())};
}

// The identity table of unreduced phases with its index form (c->phase_ident), made on first
// use; NULL when memory runs out.
const uint16_t *phase_identity(imx_calib_t *c) {
  if (c->phase_ident.empty()) {
    try {
      c->phase_ident.resize(kImxPhaseFullLen + kEpcPhaseMapLen);
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
    for (uint32_t ph = 0; ph < kImxPhaseFullLen; ++ph) c->phase_ident[ph] = uint16_t(ph);
    imx_phase_map_index(c->phase_ident.data(), c->phase_ident.data() + kImxPhaseFullLen);
  }
  return c->phase_ident.data();
}

}  // namespace

imx_calib_t *imx_calib_create() { return new (std::nothrow) imx_calib_t(); }

void imx_calib_destroy(imx_calib_t *c) {
  if (c == nullptr) return;
  free_tables(c);
  delete[] c->payload;
  delete c;
}

void imx_calc_unmount_clib(imx_priv_t *p) {
  imx_calib_t *c = p->calib;
  if (c == nullptr) return;
  VV_LOG_DBG("[%s] Calib data unload [freq=%d]\n", "imx_calc_unmount_clib", int(c->freq));
  calib_free_payload(c);
  ++c->tables_gen;
  delete[] c->lut;
  c->lut = nullptr;
  c->lut_pixels = 0;
  c->freq = 0;
  std::memset(c->hdr, 0, sizeof(c->hdr));
  p->calib_mounted = 0;
}

void imx_calc_unmount_clib_ex(imx_priv_t *p) {
  imx_calib_t *c = p->calib;
  if (c == nullptr) return;
  VV_LOG_DBG("[%s] Calib data unload ex [freq=%d, %d]\n", "imx_calc_unmount_clib_ex", int(p->freq0),
             int(p->freq1));
  calib_free_payload(c);
  free_tables(c);
  c->freq = 0;
  std::memset(c->hdr, 0, sizeof(c->hdr));
  p->calib_mounted = 0;
}

int imx_calc_mount_calib(imx_priv_t *p) {
  static const char *const fn = "imx_calc_mount_calib";
  if (p == nullptr || p->calib == nullptr) return -1;
  VV_LOG_TRC("[%s] Mount\n", fn);
  if (mount_one(p, &p->freq0, -1, fn)) {
    p->calib_mounted = 1;
    return 1;
  }
  mount_failed(p, fn);
  return -1;
}

int imx_calc_mount_calib_ex(imx_priv_t *p, bool both) {
  static const char *const fn = "imx_calc_mount_calib_ex";
  if (p == nullptr || p->calib == nullptr) return -1;
  VV_LOG_TRC("[%s] Mount\n", fn);
  bool ok = mount_one(p, &p->freq0, 0, fn);
  if (ok && both) ok = mount_one(p, &p->freq1, 1, fn);
  if (ok) {
    p->calib_mounted = 1;
    return 1;
  }
  mount_failed(p, fn);
  return -1;
}

bool imx_calib_mounted(const imx_priv_t *p) {
  const imx_calib_t *c = p->calib;
  if (c == nullptr || c->freq == 0) return false;
  if (c->lut != nullptr && c->freq == p->freq0) return true;
  return c->freq_lut[0] != nullptr && c->freq_lut[1] != nullptr &&
         (c->freq == p->freq0 || c->freq == p->freq1);
}

int imx_calib_freqs(tovix_drv_t *drv, uint32_t freq[2]) {
  imx_priv_t *p = imx_priv(drv);
  std::lock_guard<std::mutex> lock(p->calib_lock);
  if (!imx_calib_mounted(p)) return 0;
  freq[0] = p->freq0;
  // A single-frequency table, or the two tables of a dual-frequency format.
  if (p->calib->lut != nullptr && p->calib->freq == p->freq0) return 1;
  freq[1] = p->freq1;
  return 2;
}

namespace {

// Logs the change, unmounts the calibration of the current frequencies (one or two) and makes
// f0, f1 current, in the dual-frequency mode or not. The caller holds calib_lock and mounts.
void switch_freqs(imx_priv_t *p, uint32_t f0, uint32_t f1, bool dual) {
  VV_LOG_INF("[%s] MOD_FREQ change: [%d, %d] -> [%d, %d] HZ\n", "imx_event_freq_change",
             int(p->freq0), int(p->freq1), int(f0), int(f1));
  if (p->freq1 != 0) {
    imx_calc_unmount_clib_ex(p);
  } else {
    imx_calc_unmount_clib(p);
  }
  p->freq0 = f0;
  p->freq1 = f1;
  p->dual_freq = dual ? 1 : 0;
}

}  // namespace

void imx_event_freq_change(imx_priv_t *p, uint32_t f) {
  // Frequency 0 asks for the first calibrated one: it mounts even while none is current.
  if (f == p->freq0 && p->freq1 == 0 && (f != 0 || p->calib_mounted)) return;
  std::lock_guard<std::mutex> lock(p->calib_lock);
  switch_freqs(p, f, 0, false);
  imx_calc_mount_calib(p);
  p->range_mm = imx_range_mm(p->freq0);
  p->freq_range_mm[0] = p->range_mm;
  p->freq_range_mm[1] = 0;
  p->pix_calib = p->calib_mounted;
}

void imx_event_dual_freq_change(imx_priv_t *p, uint32_t f0, uint32_t f1) {
  if (f0 == p->freq0 && f1 == p->freq1) return;
  std::lock_guard<std::mutex> lock(p->calib_lock);
  switch_freqs(p, f0, f1, true);
  imx_calc_mount_calib_ex(p, true);
  p->freq_range_mm[0] = imx_range_mm(p->freq0);
  p->freq_range_mm[1] = imx_range_mm(p->freq1);
  p->range_mm = p->freq_range_mm[0];
  p->pix_calib = p->calib_mounted;
}

int32_t imx_calib_save(tovix_drv_t *drv, int32_t, int32_t, int32_t) {
  static const char *const fn = "imx_calib_save";
  if (drv == nullptr || drv->priv == nullptr) return -1;
  imx_priv_t *p = imx_priv(drv);
  tovix_dev_t *dev = drv->dev;

  if (!calib_take_param_name(p, dev, fn)) return -1;

  const CalibFileRule rule = {[](uint32_t dev_ts, uint32_t local_ts) { return dev_ts > local_ts; },
                               true};
  const bool found =
      calib_find_file(dev, p->param_name, fn, rule, [p](const tovix_param_handle_t &handle) {
        tovix_lens_param_t lens;
        std::memcpy(&lens, &handle.header.lens, sizeof(lens));
        if (!p->lens_file_complete && lens.img_w == int32_t(kImxWidth) &&
            lens.img_h == int32_t(kImxHeight)) {
          // From now on lens_param_get reports the calibration's lens; the undistortion map
          // built by init stays as it is.
          drv_lens_record(DrvFamily::kImx) = lens;
        }
      });
  {
    std::lock_guard<std::mutex> lock(p->calib_lock);
    p->param_file_found = found ? 1 : 0;
  }
  if (!found) {
    imx_event_freq_change(p, kImxDefaultFreq);
    return 0;
  }
  tovix_param_item_t dual{};
  dual.item_id = PARAM_DUAL_MOD_FREQ;
  const bool have_dual = _tovix_param_batch_get(dev, &dual, 1);
  if (have_dual) {
    const uint32_t f0 = wire::load_le32(dual.val), f1 = wire::load_le32(dual.val + 4);
    if (f1 != 0) {
      imx_event_dual_freq_change(p, f0, f1);
    } else {
      imx_event_freq_change(p, f0);
    }
    if (p->calib_mounted) return 0;
  } else {
    VV_LOG_ERR("[%s]  get dual mod freq failed\n", fn);
  }
  imx_event_freq_change(p, 0);
  if (p->calib_mounted && p->freq0 != 0) {
    VV_LOG_DBG("[%s] set freq to first calibrated freq: %u\n", fn, p->freq0);
    tovix_param_item_t set = dual;
    set.item_id = PARAM_DUAL_MOD_FREQ;
    set.val_len = 8;
    wire::store_le32(set.val, p->freq0);
    tovix_param_batch_set(dev, &set, 1);
  }
  return 0;
}

int imx_calc_dist_calib(imx_priv_t *p, uint16_t *dst, uint32_t *amp2, const uint8_t *src,
                        uint32_t w, uint32_t h, uint32_t code, bool fast) {
  imx_calib_t *c = p->calib;
  const size_t n = size_t(w) * h;
  if (c == nullptr || n % 4 != 0) return 0;
  const EpcSysCalib sys = epc_sys_calib(p);
  const float off = p->offset_en ? float(p->offset_mm) : 0.0f;
  if (imx_is_dual(code)) {
    if (c->freq_lut[0] == nullptr || c->freq_lut[1] == nullptr || c->freq_lut_pixels[0] != n ||
        c->freq_lut_pixels[1] != n) {
      return 0;
    }
    CalSlot s[2];
    for (int k = 0; k < 2; ++k) {
      s[k].lut = c->freq_lut[k];
      s[k].range = p->freq_range_mm[k];
      s[k].amp = c->freq_amp[k];
      s[k].omega = c->freq_omega[k];
      s[k].pha = c->freq_pha[k];
      s[k].ofs = c->freq_ofs[k];
    }
    ZView t[2];
    for (int k = 0; k < 2 && fast; ++k) t[k] = ensure_ztab(c, k, s[k], n, off, sys);
    imx_for_pixels(code, src, uint32_t(n), [&](uint32_t k, const ImxPairs &v) {
      int64_t dh = calib_pixel(s[0], t[0], imx_phase_red(v.i0, v.q0), k, n, off, sys);
      const int64_t dl = calib_pixel(s[1], t[1], imx_phase_red(v.i1, v.q1), k, n, off, sys);
      if (dh + (int64_t(s[0].range) - 500) < dl) dh += s[0].range;
      dst[k] = static_cast<uint16_t>(dh);
      amp2[k] = imx_amp2(v.i0, v.q0);
    });
    return 1;
  }
  if (c->lut == nullptr || c->lut_pixels != n) return 0;
  CalSlot s;
  s.lut = c->lut;
  s.range = p->range_mm;
  s.amp = c->amp;
  s.omega = c->omega;
  s.pha = c->pha;
  s.ofs = c->ofs;
  const ZView t = fast ? ensure_ztab(c, 0, s, n, off, sys) : ZView{};
  const uint16_t *ident = fast && code == kImxCode4 ? phase_identity(c) : nullptr;
  if (ident != nullptr) {
    // Phases and amp^2 by the vector fold into dst, then each phase to its distance in place.
    imx_4dcs_map(src, uint32_t(n), ident, ident + kImxPhaseFullLen, dst, amp2, true);
    for (size_t k = 0; k < n; ++k) {
      dst[k] = static_cast<uint16_t>(calib_pixel(s, t, dst[k], k, n, off, sys));
    }
    return 1;
  }
  switch (code) {
    case kImxCode4:
    case kImxCode2:
    case kImxCodeHdr:
      imx_for_pixels(code, src, uint32_t(n), [&](uint32_t k, const ImxPairs &v) {
        const uint32_t a0 = imx_amp2(v.i0, v.q0);
        const bool second = code == kImxCodeHdr && !(a0 > imx_amp2(v.i1, v.q1));
        const uint32_t ph = second ? imx_phase_full(v.i1, v.q1) : imx_phase_full(v.i0, v.q0);
        dst[k] = static_cast<uint16_t>(calib_pixel(s, t, ph, k, n, off, sys));
        amp2[k] = a0;
      });
      return 1;
    case kImxCodePacked2:
      imx_for_pixels(code, src, uint32_t(n), [&](uint32_t k, const ImxPairs &v) {
        const uint32_t ph = imx_phase_red(v.i0, v.q0);
        dst[k] = static_cast<uint16_t>(calib_pixel(s, t, ph, k, n, off, sys));
        amp2[k] = imx_amp2(v.i0, v.q0);
      });
      return 1;
    default:
      return 0;
  }
}

int imx_calc_gray(imx_priv_t *, uint16_t *dst, const uint8_t *src, uint32_t w, uint32_t h,
                  uint32_t layout) {
  const uint32_t low = layout & 0xFF, high = layout >> 8;
  const size_t n = size_t(w) * h;
  if ((low != 1 && low != 2 && low != 4) || n % 4 != 0) return 0;
  if (low == 1 || (low == 2 && high != 0)) {
    VV_LOG_ERR("[%s] [%s]Not support Mode!\n", "imx_calc_gray", "imx_calc_gray");
    return 0;
  }
  const size_t plane = n * 2;
  for (size_t k = 0; k < n; ++k) {
    const int32_t i = imx_sample(src + plane, k) - imx_sample(src, k);
    const int32_t q = imx_sample(src + 3 * plane, k) - imx_sample(src + 2 * plane, k);
    dst[k] = epc_gray_of_amp2(uint32_t((i * i + q * q) >> 2));
  }
  return 1;
}

}  // namespace veriviri
