// Shared calibration mounting steps: coefficient bounds and the global fits.
#include "drv/calib_block.h"

#include <algorithm>
#include <cmath>

#include "core/device.h"
#include "drv/param_read.h"
#include "veriviri/algo.h"

namespace veriviri {
namespace {

// These are the largest accepted magnitudes of a per-pixel scale and offset, checked by
// calib_coef_ok.
constexpr float kMaxScale = 16.0f;
constexpr float kMaxOffsetMm = 1.0e7f;
// These are the wiggle bounds used by calib_wiggle_ok; the sine's offset shares the amplitude
// bound.
constexpr float kMaxWiggleAmp = 1.0e4f;
constexpr float kMaxWiggleOmega = 0.05f;
constexpr float kMaxWigglePha = 100.0f;
// An offset is brought within one range by whole ranges; more than this many is not a fit.
constexpr float kMaxRangeWraps = 64.0f;

// Multiple linear fit of the measured distances on the target position steps (Nc, Nf, Ns).
// A step column that never changes carries no information and would make the normal equations
// singular; it is left out of the fit with coefficient 0, as are columns that turn out
// collinear with the others.
void fit_positions(const std::vector<float> &steps, const std::vector<float> &dist, int n,
                   float coef[4], float *r) {
  // The outputs start as all zeros with r NaN, which is what a return with no usable column
  // leaves.
  coef[0] = coef[1] = coef[2] = coef[3] = 0.0f;
  *r = NAN;
  bool use[3];
  for (int k = 0; k < 3; ++k) {
    use[k] = false;
    // The steps are stored column by column, with column k at k*n. A column counts as used when
    // any entry differs from its first, so with n = 1 no column is used.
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
    if (m == 0) return;  // nothing moved: no position to fit the distances on
    float c[4] = {NAN, NAN, NAN, NAN};
    float rr = NAN;
    // The fit has m+1 coefficients with the intercept first, and a non-finite intercept is taken
    // as a failed fit.
    qz_math_multiple_linear_fit_f32(x.data(), dist.data(), nullptr, n, c, m + 1, &rr);
    if (std::isfinite(c[0])) {
      coef[0] = c[0];
      // Each fitted coefficient goes back to its original column through idx, so dropped columns
      // keep 0.
      for (int t = 0; t < m; ++t) coef[1 + idx[t]] = c[1 + t];
      *r = rr;
      return;
    }
    // Each failure drops the last used column, so there are at most three attempts before m
    // reaches 0.
    use[idx[m - 1]] = false;  // drop the last column and try again
  }
}

}  // namespace

bool calib_wrap_offset(float *o, float range) {
  // With range 1000, 2500 wraps to 1500 and then 500, and -1000 wraps to 0. 70000 is more than 64
  // ranges away and is refused, as is any non-finite offset.
  if (!std::isfinite(*o) || std::fabs(*o) > kMaxRangeWraps * range) return false;
  while (std::fabs(*o) >= range) *o = *o > 0 ? *o - range : *o + range;
  return true;
}

bool calib_wiggle_ok(float amp, float omega, float pha, float ofs) {
  // All four values must be finite and within their bounds. The sine's offset is held to the
  // amplitude bound.
  return std::isfinite(amp) && std::isfinite(omega) && std::isfinite(pha) && std::isfinite(ofs) &&
         std::fabs(amp) <= kMaxWiggleAmp && std::fabs(omega) <= kMaxWiggleOmega &&
         std::fabs(pha) <= kMaxWigglePha && std::fabs(ofs) <= kMaxWiggleAmp;
}

bool calib_coef_ok(float s, float o) {
  return std::isfinite(s) && std::isfinite(o) && std::fabs(s) <= kMaxScale &&
         std::fabs(o) <= kMaxOffsetMm;
}

bool calib_check_hdr(CalibDrvHdr *h, const char *fn, bool strict) {
  // An IB temperature outside -200..900 is replaced by cal_cb - 100, even when the distance check
  // below then fails.
  if (h->cal_ib < -200 || h->cal_ib > 900) {
    VV_LOG_WRN("[%s] wrong IB calib temp %d\n", fn, int(h->cal_ib));
    h->cal_ib = static_cast<int16_t>(h->cal_cb - 100);
  }
  // At least two distances are needed. strict only raises the message from a warning to an error;
  // the result is false either way.
  if (h->num_dist >= 2) return true;
  if (strict) {
    VV_LOG_ERR("[%s] wrong num_dist in calib data: %d\n", fn, int(h->num_dist));
  } else {
    VV_LOG_WRN("[%s] wrong num_dist in calib data: %d\n", fn, int(h->num_dist));
  }
  return false;
}

float *calib_drnu_table(const float *ps, const float *po, uint32_t w, uint32_t col0,
                        uint32_t row0, uint32_t cw, uint32_t ch, uint32_t bx, uint32_t by,
                        const char *fn) {
  // The table has two planes of cw*ch cells, scales first and then offsets. The caller owns it and
  // frees it with delete[].
  const size_t n = size_t(cw) * ch;
  auto *lut = new (std::nothrow) float[2 * n];
  if (lut == nullptr) {
    exit_out_of_memory(fn);
  }
  // Each cell averages a bx×by block of the full-width image, starting at (col0, row0). With bx =
  // by = 2, cell (x, y) covers rows row0+2y..row0+2y+1 and columns col0+2x..col0+2x+1. The sums
  // are kept in double.
  const float inv = 1.0f / float(bx * by);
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
      lut[size_t(y) * cw + x] = float(ss) * inv;
      lut[n + size_t(y) * cw + x] = float(so) * inv;
    }
  }
  return lut;
}

uint32_t calib_type3_pixels(const uint8_t *payload, size_t npix, float gs, float go,
                            std::vector<float> *ps, std::vector<float> *po, const char *fn) {
  try {
    ps->resize(npix);
    po->resize(npix);
  } catch (const std::bad_alloc &) {
    exit_out_of_memory(fn);
  }
  uint32_t bad = 0;
  for (size_t i = 0; i < npix; ++i) {
    float &s = (*ps)[i], &o = (*po)[i];
    // After the header of kCalibType3Hdr bytes come npix scales and then npix offsets, each a
    // little-endian float. Pixel i's scale is at header + 4i and its offset at header + 4(npix +
    // i).
    s = wire::load_le_f32(payload + kCalibType3Hdr + 4 * i);
    o = wire::load_le_f32(payload + kCalibType3Hdr + 4 * (npix + i));
    // When either value of a pixel is out of bounds, both are replaced by the global pair, and the
    // count of such pixels is returned.
    if (!calib_coef_ok(s, o)) {
      s = gs;
      o = go;
      ++bad;
    }
  }
  return bad;
}

uint8_t *calib_alloc_or_exit(size_t bytes, const char *fn) {
  auto *p = new (std::nothrow) uint8_t[bytes ? bytes : 1];
  if (p == nullptr) {
    exit_out_of_memory(fn);
  }
  return p;
}

bool calib_download_from_dev(tovix_dev_t *dev, const char *name, const char *fn) {
  // The device layer gives the download when the library has one for this device; without it a
  // camera without a usable local file stays uncalibrated.
  bool (*download)(tovix_dev_t *) =
      dev != nullptr && dev->ctx != nullptr ? dev->ctx->calib_download : nullptr;
  if (download != nullptr && download(dev)) {
    VV_LOG_TRC("[%s] Load calibration data from device OK\n", fn);
    tovix_param_handle_t handle;
    // A download counts as success only if the parameter file `name` can be opened afterwards; the
    // handle is closed at once.
    const bool found = tovix_param_open_file(&handle, name);
    tovix_param_close(&handle);
    return found;
  }
  VV_LOG_TRC("[%s] Load calibration data from device failed\n", fn);
  return false;
}

size_t calib_param_name(tovix_dev_t *dev, char *name, size_t cap, const char *fn) {
  // The function returns the name's length, or 0 on any failure. With cap 0 nothing is written.
  if (cap == 0) return 0;
  name[0] = '\0';
  if (dev != nullptr) tovix_get_param_absolute_name(dev, name, cap);
  const size_t len = strnlen(name, cap);
  // An empty name, or one that fills the buffer, is treated as a failure. With cap 64, a
  // 63-character name is refused.
  if (len == 0 || len + 1 >= cap) {
    VV_LOG_ERR("[%s] cannot get param name!\n", fn);
    return 0;
  }
  return len;
}

CalibDevInfo calib_dev_info(tovix_dev_t *dev, uint32_t *dev_ts, const char *fn) {
  tovix_param_item_t item{};
  item.item_id = PARAM_INFO_CALIB;
  if (!_tovix_param_batch_get(dev, &item, 1)) {
    VV_LOG_ERR("[%s]  get PARAM_INFO_CALIB failed!\n", fn);
    return CalibDevInfo::kUnread;
  }
  // Byte 0 of the value set to zero means the device has no calibration. Otherwise its timestamp
  // is in bytes 6–9, and dev_ts is written only in that case.
  if (item.val[0] == 0) {
    VV_LOG_DBG("[%s]  No valid calib data on dev, use local cache!\n", fn);
    return CalibDevInfo::kNone;
  }
  *dev_ts = wire::load_le32(item.val + 6);
  return CalibDevInfo::kStamped;
}

bool calib_global_fit(const char *fn, const uint16_t *img, uint32_t w, uint32_t hgt, uint32_t num,
                      const uint8_t *ns, const uint8_t *nf, const uint8_t *nc, float box_len,
                      double range_d, CalibGlobalFit *out) {
  const size_t npix = size_t(w) * hgt;
  std::vector<float> meas(num), steps(size_t(num) * 3);
  std::vector<float> &ref = out->ref;
  ref.assign(num, 0.0f);
  // A two-pixel border is left out. For a width of 320 that is columns 2..317, which is 316
  // columns.
  const uint32_t x0 = 2, x1 = w - 3, y0 = 2, y1 = hgt - 3;
  const uint64_t inner = uint64_t(x1 - x0 + 1) * (y1 - y0 + 1);
  for (uint32_t j = 0; j < num; ++j) {
    const uint16_t *p = img + npix * j;
    uint64_t sum = 0;
    for (uint32_t y = y0; y <= y1; ++y) {
      for (uint32_t x = x0; x <= x1; ++x) sum += p[size_t(y) * w + x];
    }
    // The mean raw value of the inner pixels is scaled by range_d / kCalibFullTurn to give a
    // distance.
    meas[j] = static_cast<float>(static_cast<double>(sum) / static_cast<double>(inner) *
                                 (range_d / kCalibFullTurn));
    // The step columns go in Nc, Nf, Ns order, matching coef[1..3] of the position fit.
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
    // The reference distance is the position fit without its intercept mlf[0], plus 10 * box_len.
    ref[j] = mlf[1] * nc[j] + mlf[2] * nf[j] + mlf[3] * ns[j] + 10.0f * box_len;
    VV_LOG_TRC("[%s]  dist/ref_dist: %f, %f\n", fn, double(meas[j]), double(ref[j]));
  }

  float s = NAN, o = NAN, r2 = NAN;
  // This fits the reference as s * measured + o over all the images.
  qz_math_linear_LSR_f32(meas.data(), ref.data(), int(num), &s, &o, &r2);
  VV_LOG_INF("[%s] LSR FIT (r=%f): o=%f, s=%f\n", fn, double(r2), double(o), double(s));
  const float range_f = static_cast<float>(range_d);
  float o_wrapped = o;
  // Both the raw and the wrapped offset are kept, and the offset must pass both the bound check
  // and the wrap.
  if (!calib_coef_ok(s, o) || !calib_wrap_offset(&o_wrapped, range_f)) {
    VV_LOG_ERR("[%s] Calib data may be wrong: no usable line fit\n", fn);
    return false;
  }
  out->s = s;
  out->o = o;
  out->o_wrapped = o_wrapped;

  // Wiggling: four periods over the range, fitted on what the line leaves.
  const float omega = static_cast<float>(25.132741228718345 / range_d);
  std::vector<float> sc(size_t(num) * 2), res(num);
  for (uint32_t j = 0; j < num; ++j) {
    // The residual after the line fit is fitted as ofs + a*sin(omega*ref) + b*cos(omega*ref).
    res[j] = ref[j] - (s * meas[j] + o);
    sc[j] = std::sin(omega * ref[j]);
    sc[num + j] = std::cos(omega * ref[j]);
  }
  float sf[3] = {NAN, NAN, NAN};
  float r3 = NAN;
  qz_math_multiple_linear_fit_f32(sc.data(), res.data(), nullptr, int(num), sf, 3, &r3);
  // The amplitude and phase come from the sine and cosine coefficients: amp = sqrt(a² + b²) and
  // pha = atan2(b, a).
  float amp = std::sqrt(sf[1] * sf[1] + sf[2] * sf[2]);
  float pha = std::atan2(sf[2], sf[1]);
  float ofs = sf[0];
  VV_LOG_INF("[%s] SIN FIT (r=%f): amp=%f, omega=%f, pha=%f, ofs=%f\n", fn, double(r3), double(amp),
             double(omega), double(pha), double(ofs));
  if (!calib_wiggle_ok(amp, omega, pha, ofs)) {
    // Too few or degenerate images for a sine: no wiggling correction rather than garbage.
    VV_LOG_WRN("[%s] SIN FIT unusable: no wiggling correction\n", fn);
    amp = 0.0f;
    pha = 0.0f;
    ofs = 0.0f;
  }
  out->amp = amp;
  out->omega = omega;
  out->pha = pha;
  out->ofs = ofs;
  // The negated comparisons make a NaN r warn too. This is only a warning, and the fit is still
  // returned as usable.
  if (!(r1 >= 0.9f) || !(r2 >= 0.9f) || !(r3 >= 0.6f)) {
    VV_LOG_WRN("[%s] Calib data may be wrong: r = (%f,%f,%f)\n", fn, double(r1), double(r2),
               double(r3));
  }
  return true;
}

CalibXSpan calib_x_span(const float *scale, const float *offset, size_t n, double d_lo,
                        double d_hi, float off) {
  // With no pixels the default span is returned.
  if (n == 0) return {};
  float smin = scale[0], smax = smin, omin = offset[0], omax = omin;
  for (size_t i = 1; i < n; ++i) {
    smin = std::min(smin, scale[i]);
    smax = std::max(smax, scale[i]);
    omin = std::min(omin, offset[i]);
    omax = std::max(omax, offset[i]);
  }
  CalibXSpan x;
  // All four corner products are compared because a scale may be negative. For example, distances
  // 100..200, scales 0.9..1.1, offsets -5..5 and off 0 give lo 85 and hi 225.
  x.lo = std::min({d_lo * smin, d_lo * smax, d_hi * smin, d_hi * smax}) + omin + off;
  x.hi = std::max({d_lo * smin, d_lo * smax, d_hi * smin, d_hi * smax}) + omax + off;
  return x;
}

}  // namespace veriviri
