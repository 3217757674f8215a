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

#include "core/device.h"
#include "core/log_internal.h"
#include "drv/param_read.h"
#include "core/wire.h"
#include "drv/epc/epc_priv.h"
#include "drv/param_file.h"
#include "platform/platform.h"
#include "veriviri/calib.h"
#include "veriviri/device.h"

namespace veriviri {
namespace {

constexpr uint32_t kEpcDefaultFreq = 12000000;
constexpr size_t kRefImgHdr = 20;      // header before each reference image
constexpr size_t kType3Hdr = 48;       // coefficients before the per-pixel arrays of type 3
constexpr double kHalfLightMmHz = 1.49896224e11;
constexpr uint32_t kFullTurn = 32768;
constexpr uint32_t kDefaultPhaseScale = 30000;
// Below this a block cannot describe a usable range (the range in mm would not fit 32 bits);
// such blocks are skipped like blocks of another type.
constexpr uint32_t kMinBlockFreq = 100000;

// Bounds of usable coefficients. Real calibrations stay far inside; values beyond them (from a
// damaged or hostile file, or a fit on degenerate data) would overflow the per-pixel integer
// arithmetic, so a per-pixel fit falls back to the global line and a stored block is refused.
constexpr float kMaxScale = 16.0f;
constexpr float kMaxOffsetMm = 1.0e7f;
constexpr float kMaxWiggleAmp = 1.0e4f;
constexpr float kMaxWiggleOmega = 0.05f;
constexpr float kMaxWigglePha = 100.0f;
// An offset is brought within one range by whole ranges; more than this many is not a fit.
constexpr float kMaxRangeWraps = 64.0f;

using wire::load_le32;
using wire::load_le_f32;
using wire::load_le_i16;
using wire::load_le_i32;

// Fields of the driver header copy (the 37-byte driver header without its frequency).
struct DrvHdr {
  float box_len;
  int16_t cal_cb;
  int16_t cal_ib;
  uint8_t num_dist;
  uint32_t width;
  uint32_t height;
  uint32_t phase_scale;
};

DrvHdr parse_hdr(const uint8_t *h) {  // h = copy, offsets 4 less than in the driver header
  DrvHdr d;
  d.box_len = load_le_f32(h + 4);
  d.cal_cb = load_le_i16(h + 12);
  d.cal_ib = load_le_i16(h + 14);
  d.num_dist = h[16];
  d.width = load_le32(h + 21);
  d.height = load_le32(h + 25);
  d.phase_scale = load_le32(h + 29);
  return d;
}

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Payload storage: outside sizes are bounded by the file's size before anything is allocated.
uint8_t *alloc_or_exit(size_t bytes, const char *fn) {
  auto *p = new (std::nothrow) uint8_t[bytes ? bytes : 1];
  if (p == nullptr) {
    exit_out_of_memory(fn);
  }
  return p;
}

void free_payload(epc_calib_t *c) {
  delete[] c->payload;
  c->payload = nullptr;
  c->payload_len = 0;
}

// Brings o within one range of zero by whole ranges. False when o is not finite or lies
// absurdly far away.
bool wrap_offset(float *o, float range) {
  if (!std::isfinite(*o) || std::fabs(*o) > kMaxRangeWraps * range) return false;
  while (std::fabs(*o) >= range) *o = *o > 0 ? *o - range : *o + range;
  return true;
}

bool wiggle_ok(float amp, float omega, float pha, float ofs) {
  return std::isfinite(amp) && std::isfinite(omega) && std::isfinite(pha) && std::isfinite(ofs) &&
         std::fabs(amp) <= kMaxWiggleAmp && std::fabs(omega) <= kMaxWiggleOmega &&
         std::fabs(pha) <= kMaxWigglePha && std::fabs(ofs) <= kMaxWiggleAmp;
}

bool coef_ok(float s, float o) {
  return std::isfinite(s) && std::isfinite(o) && std::fabs(s) <= kMaxScale &&
         std::fabs(o) <= kMaxOffsetMm;
}

// Pixels whose own coefficients were unusable and took the global line instead.
void log_bad_pixels(const char *fn, uint32_t bad, float s, float o) {
  VV_LOG_INF("[%s]  bad pixel blks: cnt = %u, fixed to use global (s, o) = %f, %f\n", fn, bad,
             double(s), double(o));
}

// Reads the block for the current frequency (the first usable block when it is 0) into the
// record: header copy, frequency, type and payload.
bool cal_load_calib_data(epc_priv_t *priv) {
  static const char *const fn = "_cal_load_calib_data";
  epc_calib_t *c = priv->calib;
  if (c->payload != nullptr && c->freq != 0 && c->freq == priv->mod_freq) {
    VV_LOG_TRC("[%s] Calib data already loaded: freq=%u\n", fn, c->freq);
    return true;
  }
  free_payload(c);
  c->freq = 0;
  std::memset(c->hdr, 0, sizeof(c->hdr));

  const char *name = priv->param_name;
  FilePtr f(std::fopen(name, "rb"));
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
  const uint32_t ts = load_le32(qz + 1);
  uint32_t blk_cnt = load_le32(qz + 1192);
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
      const uint32_t size = load_le32(bh + 1);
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
      len = load_le32(uh + kParamUnitLenOffset);
      pos += kParamUnitHdrSize;
    }
    // A block may not claim more bytes than the file holds.
    if (len > static_cast<uint64_t>(fsize) || pos + len > static_cast<uint64_t>(fsize)) {
      VV_LOG_ERR("[%s] parse calib file failed: %s\n", fn, name);
      return false;
    }
    const uint32_t freq = load_le32(drv);
    const bool usable = (type == 1 || type == 3) && freq >= kMinBlockFreq &&
                        (priv->mod_freq == 0 || freq == priv->mod_freq);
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
    c->payload = alloc_or_exit(static_cast<size_t>(len), fn);
    c->payload_len = static_cast<uint32_t>(len);
    if (std::fread(c->payload, 1, static_cast<size_t>(len), f.get()) != len) {
      VV_LOG_ERR("[%s] read drnu.payload failed: %s\n", fn, name);
      free_payload(c);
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

// Line fit y ~ o + s x with its coefficient of determination.
void lsr(const float *x, const float *y, int n, float *s, float *o, float *r) {
  qz_math_linear_LSR_f32(x, y, n, s, o, r);
}

// Multiple linear fit of the measured distances on the target position steps (Nc, Nf, Ns).
// A step column that never changes carries no information and would make the normal equations
// singular; it is left out of the fit with coefficient 0, as are columns that turn out
// collinear with the others.
void fit_positions(const std::vector<float> &steps, const std::vector<float> &dist, int n,
                   float coef[4], float *r) {
  coef[0] = coef[1] = coef[2] = coef[3] = 0.0f;
  *r = NAN;
  bool use[3];
  for (int k = 0; k < 3; ++k) {
    use[k] = false;
    for (int j = 1; j < n; ++j) use[k] = use[k] || steps[k * n + j] != steps[k * n];
  }
  for (;;) {
    std::vector<float> x;
    int idx[3];
    int m = 0;
    for (int k = 0; k < 3; ++k) {
      if (!use[k]) continue;
      x.insert(x.end(), steps.begin() + k * n, steps.begin() + (k + 1) * n);
      idx[m++] = k;
    }
    if (m == 0) {
      // Nothing moved: the distances have no position to be fitted on.
      return;
    }
    float c[4] = {NAN, NAN, NAN, NAN};
    float rr = NAN;
    qz_math_multiple_linear_fit_f32(x.data(), dist.data(), nullptr, n, c, m + 1, &rr);
    if (std::isfinite(c[0])) {
      coef[0] = c[0];
      for (int t = 0; t < m; ++t) coef[1 + idx[t]] = c[1 + t];
      *r = rr;
      return;
    }
    use[idx[m - 1]] = false;  // drop the last column and try again
  }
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
  std::vector<float> meas(num), ref(num), steps(size_t(num) * 3);
  const uint32_t x0 = 2, x1 = w - 3, y0 = 2, y1 = hgt - 3;
  const uint64_t inner = uint64_t(x1 - x0 + 1) * (y1 - y0 + 1);
  for (uint32_t j = 0; j < num; ++j) {
    const uint16_t *p = img.data() + npix * j;
    uint64_t sum = 0;
    for (uint32_t y = y0; y <= y1; ++y) {
      for (uint32_t x = x0; x <= x1; ++x) sum += p[size_t(y) * w + x];
    }
    meas[j] = static_cast<float>(static_cast<double>(sum) / static_cast<double>(inner) *
                                 (range_d / kFullTurn));
    steps[j] = nc[j];
    steps[num + j] = nf[j];
    steps[2 * size_t(num) + j] = ns[j];
    VV_LOG_TRC("[%s]  dist/Nc/Nf/Ns: %f, %f, %f, %f\n", fn, double(meas[j]), double(nc[j]),
               double(nf[j]), double(ns[j]));
  }

  float mlf[4];
  float r1;
  fit_positions(steps, meas, int(num), mlf, &r1);
  VV_LOG_INF("[%s] MLF FIT (r=%f): %f, %f, %f, %f\n", fn, double(r1), double(mlf[0]),
             double(mlf[1]), double(mlf[2]), double(mlf[3]));
  for (uint32_t j = 0; j < num; ++j) {
    ref[j] = mlf[1] * nc[j] + mlf[2] * nf[j] + mlf[3] * ns[j] + 10.0f * h.box_len;
    VV_LOG_TRC("[%s]  dist/ref_dist: %f, %f\n", fn, double(meas[j]), double(ref[j]));
  }

  float s = NAN, o = NAN, r2 = NAN;
  lsr(meas.data(), ref.data(), int(num), &s, &o, &r2);
  VV_LOG_INF("[%s] LSR FIT (r=%f): o=%f, s=%f\n", fn, double(r2), double(o), double(s));
  const float range_f = static_cast<float>(range_d);
  float o_wrapped = o;
  if (!coef_ok(s, o) || !wrap_offset(&o_wrapped, range_f)) {
    VV_LOG_ERR("[%s] Calib data may be wrong: no usable line fit\n", fn);
    return false;
  }
  c->scale_um = static_cast<int32_t>(s * 1000.0f);
  c->offset_mm = static_cast<int32_t>(o_wrapped);

  // Wiggling: four periods over the range, fitted on what the line leaves.
  const float omega = static_cast<float>(25.132741228718345 / range_d);
  std::vector<float> sc(size_t(num) * 2), res(num);
  for (uint32_t j = 0; j < num; ++j) {
    res[j] = ref[j] - (s * meas[j] + o);
    sc[j] = std::sin(omega * ref[j]);
    sc[num + j] = std::cos(omega * ref[j]);
  }
  float sf[3] = {NAN, NAN, NAN};
  float r3 = NAN;
  qz_math_multiple_linear_fit_f32(sc.data(), res.data(), nullptr, int(num), sf, 3, &r3);
  float amp = std::sqrt(sf[1] * sf[1] + sf[2] * sf[2]);
  float pha = std::atan2(sf[2], sf[1]);
  float ofs = sf[0];
  VV_LOG_INF("[%s] SIN FIT (r=%f): amp=%f, omega=%f, pha=%f, ofs=%f\n", fn, double(r3),
             double(amp), double(omega), double(pha), double(ofs));
  if (!wiggle_ok(amp, omega, pha, ofs)) {
    // Too few or degenerate images for a sine: no wiggling correction rather than garbage.
    VV_LOG_WRN("[%s] SIN FIT unusable: no wiggling correction\n", fn);
    amp = 0.0f;
    pha = 0.0f;
    ofs = 0.0f;
  }
  c->amp = amp;
  c->omega = omega;
  c->pha = pha;
  c->ofs = ofs;
  if (!(r1 >= 0.9f) || !(r2 >= 0.9f) || !(r3 >= 0.6f)) {
    VV_LOG_WRN("[%s] Calib data may be wrong: r = (%f,%f,%f)\n", fn, double(r1), double(r2),
               double(r3));
  }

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
    lsr(px.data(), ref.data(), int(num), &sp, &op, &rp);
    if (!(rp >= 0.98f) || !coef_ok(sp, op) || !wrap_offset(&op, range_f)) {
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
  if (h.cal_ib < -200 || h.cal_ib > 900) {
    VV_LOG_WRN("[%s] wrong IB calib temp %d\n", fn, int(h.cal_ib));
    h.cal_ib = static_cast<int16_t>(h.cal_cb - 100);
  }
  if (h.num_dist < 2) {
    VV_LOG_ERR("[%s] wrong num_dist in calib data: %d\n", fn, int(h.num_dist));
    return false;
  }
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
    try {
      ps.resize(npix);
      po.resize(npix);
    } catch (const std::bad_alloc &) {
      exit_out_of_memory(fn);
    }
    uint32_t bad = 0;
    for (size_t i = 0; i < npix; ++i) {
      ps[i] = load_le_f32(p + kType3Hdr + 4 * i);
      po[i] = load_le_f32(p + kType3Hdr + 4 * (npix + i));
      if (!coef_ok(ps[i], po[i])) {
        ps[i] = gs;
        po[i] = go;
        ++bad;
      }
    }
    log_bad_pixels(fn, bad, gs, go);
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
  const size_t n = size_t(cw) * ch;
  auto *lut = new (std::nothrow) float[2 * n];
  if (lut == nullptr) {
    exit_out_of_memory(fn);
  }
  const float inv = 1.0f / static_cast<float>(bx * by);
  for (uint32_t y = 0; y < ch; ++y) {
    for (uint32_t x = 0; x < cw; ++x) {
      double ss = 0.0, so = 0.0;
      for (uint32_t dy = 0; dy < by; ++dy) {
        const size_t base = size_t(row0 + y * by + dy) * w + col0 + size_t(x) * bx;
        for (uint32_t dx = 0; dx < bx; ++dx) {
          ss += ps[base + dx];
          so += po[base + dx];
        }
      }
      lut[size_t(y) * cw + x] = static_cast<float>(ss) * inv;
      lut[n + size_t(y) * cw + x] = static_cast<float>(so) * inv;
    }
  }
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

  // A name that does not fit is refused rather than cut short (it would name another file).
  // The device then runs uncalibrated at the default frequency.
  char name[kEpcParamNameLen + 1] = {};
  if (dev != nullptr) tovix_get_param_absolute_name(dev, name, sizeof(name));
  const size_t len = std::strlen(name);
  if (len == 0 || len >= kEpcParamNameLen) {
    VV_LOG_ERR("[%s] cannot get param name!\n", fn);
    {
      std::lock_guard<std::mutex> lock(priv->calib_lock);
      priv->param_file_found = 0;
      priv->param_name[0] = '\0';
    }
    calib_use_freq(priv, kEpcDefaultFreq);
    return -1;
  }
  std::memcpy(priv->param_name, name, len + 1);
  VV_LOG_DBG("[%s] param_name:%s\n", fn, priv->param_name);

  tovix_param_handle_t handle;
  bool found = tovix_param_open_file(&handle, priv->param_name);
  if (found) {
    tovix_param_item_t item{};
    item.item_id = PARAM_INFO_CALIB;
    if (!_tovix_param_batch_get(dev, &item, 1)) {
      VV_LOG_ERR("[%s]  get PARAM_INFO_CALIB failed!\n", fn);
      found = false;
    } else if (item.val[0] == 0) {
      VV_LOG_DBG("[%s]  No valid calib data on dev, use local cache!\n", fn);
    } else {
      const uint32_t dev_ts = load_le32(item.val + 6);
      const uint32_t local_ts = handle.header.timestamp;
      const int64_t now = platform::time_of_day().sec;
      if (dev_ts != 0 && int64_t(dev_ts) < now && local_ts == 0) {
        VV_LOG_WRN("[%s] local param (ts=%u) is not up-to-date (dev ts=%u)\n", fn, local_ts,
                   dev_ts);
        found = false;
      }
    }
    tovix_param_close(&handle);
  }
  if (!found) {
    VV_LOG_INF("[%s] Try to load calib data from device\n", fn);
    // The device layer gives the download when the library has one for this device; without
    // it a camera without a usable local file stays uncalibrated.
    bool (*download)(tovix_dev_t *) =
        dev != nullptr && dev->ctx != nullptr ? dev->ctx->calib_download : nullptr;
    if (download != nullptr && download(dev)) {
      VV_LOG_TRC("[%s] Load calibration data from device OK\n", fn);
      found = tovix_param_open_file(&handle, priv->param_name);
      tovix_param_close(&handle);
    } else {
      VV_LOG_TRC("[%s] Load calibration data from device failed\n", fn);
    }
  }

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
    if (dev != nullptr && _tovix_param_batch_get(dev, &item, 1) && load_le32(item.val) != f) {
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
