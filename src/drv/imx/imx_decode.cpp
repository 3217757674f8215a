// IMX frame decode: raw frames of every layout to raw, distance and gray images, with the
// uncalibrated distance routines, HDR merge, the eight-neighbour min-amplitude mask, the filter
// chain and lens undistortion.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/log_internal.h"
#include "drv/decode_scratch.h"
#include "drv/epc/epc_features.h"
#include "drv/imx/imx_pixel.h"
#include "drv/imx/imx_priv.h"
#include "tele/telemetry.h"

namespace veriviri {

namespace {

// Tag that prefixes this file's error logs; decode_raw, decode_distance and decode_gray also pass
// it along to their helpers.
constexpr const char *kFunc = "imx_frame_decode";
// Images larger than this are refused as absurd (the sensor delivers 640 x 480).
constexpr uint64_t kMaxPixels = 4096ull * 4096ull;
// Low seven format bits marking an HDR frame, the same value imx_layout_of_format maps to
// kImxCodeHdr; here it only triggers a debug log.
constexpr uint32_t kFmtHdr = 15;

// Passes both capacity fields with the pixel count to scratch_ensure_decode; imx_frame_decode
// refuses the frame when this reports false.
bool ensure_scratch(imx_priv_t *p, uint32_t n) {
  return scratch_ensure_decode(p, p->work_cap, p->amp_work_cap, n);
}

using UncalTerms = ImxUncalTerms;

// Distance of a phase by the uncalibrated single-frequency rule.
uint16_t uncal_dist(uint32_t phase, const UncalTerms &t) {
  // phase * range / 32768 turns a reduced phase (below 32768) into millimetres within one range,
  // e.g. 16384 with range 7500 gives 3750; unreduced phases go past range, which the wrap below
  // folds back.
  int64_t d = imx_mul_div(int64_t(phase) * t.range / 32768, t.scale15, 32768) + t.off;
  // Wiggle correction runs in float and is truncated back; four-sample and HDR tables request it,
  // two-sample tables do not.
  if (t.wiggle) d = epc_trunc_i32(epc_wiggle(static_cast<float>(d), t.amp, t.omega, t.pha, t.ofs));
  EpcSysCalib sys;
  sys.k = t.k;
  sys.b = t.b;
  // System calibration comes after the wiggle and before the wrap, so the stored distance always
  // lies within one range.
  return static_cast<uint16_t>(epc_wrap_i(epc_sys_apply_i(d, sys), t.range));
}

// Scale in micrometres per millimetre as a 1/32768 fixed-point factor: 1000 gives 32768, 1010
// gives 33095 (33095680 / 1000 truncated).
int64_t scale15_of(int32_t scale_um) { return int64_t(scale_um) * 32768 / 1000; }

// Snapshot of every term a table depends on, read under calib_lock; with no calibration mounted
// the scale is 1000 and the offset 0, and the configured offset is added either way.
UncalTerms uncal_terms(imx_priv_t *p, bool wiggle) {
  UncalTerms t;
  std::lock_guard<std::mutex> lock(p->calib_lock);
  const imx_calib_t *c = p->calib;
  t.scale15 = scale15_of(c != nullptr ? c->scale_um : 1000);
  t.off = c != nullptr ? c->offset_mm : 0;
  if (p->offset_en) t.off += p->offset_mm;
  if (c != nullptr) {
    t.amp = c->amp;
    t.omega = c->omega;
    t.pha = c->pha;
    t.ofs = c->ofs;
  }
  t.wiggle = wiggle;
  const EpcSysCalib sys = epc_sys_calib(p);
  t.k = sys.k;
  t.b = sys.b;
  t.range = p->range_mm;
  return t;
}

// The four-sample distance table of the frame's terms (rebuilt only when they change); NULL
// (logged) when memory runs out.
const uint16_t *uncal_table(imx_priv_t *p, const UncalTerms &t) {
  // The whole terms struct is the cache key, so any change in calibration, offset or range
  // rebuilds the table.
  if (p->uncal_valid && p->uncal_key == t) return p->uncal_tab.get();
  if (!p->uncal_tab) {
    // One block: kImxPhaseFullLen entries by unreduced phase, then kEpcPhaseMapLen entries by fold
    // index; it is allocated once and overwritten on rebuilds.
    p->uncal_tab.reset(new (std::nothrow) uint16_t[kImxPhaseFullLen + kEpcPhaseMapLen]);
    if (!p->uncal_tab) {
      VV_LOG_ERR("[%s] malloc failed\n", kFunc);
      return nullptr;
    }
  }
  uint16_t *tab = p->uncal_tab.get();
  for (uint32_t ph = 0; ph < kImxPhaseFullLen; ++ph) tab[ph] = uncal_dist(ph, t);
  // The by-index half is derived from the by-phase half, so it must be filled first.
  imx_phase_map_index(tab, tab + kImxPhaseFullLen);
  // Key and valid flag are set only after both halves are built, so an allocation failure never
  // leaves a table marked current.
  p->uncal_key = t;
  p->uncal_valid = true;
  return tab;
}

using DualTerms = ImxDualTerms;

// Index 0 holds the high frequency's terms and index 1 the low one's; the configured offset is
// added to both, with or without calibration.
DualTerms dual_terms(imx_priv_t *p) {
  DualTerms t;
  std::lock_guard<std::mutex> lock(p->calib_lock);
  for (int f = 0; f < 2; ++f) {
    if (p->calib != nullptr) {
      t.scale15[f] = scale15_of(p->calib->freq_scale_um[f]);
      t.off[f] = p->calib->freq_offset_mm[f];
    }
    if (p->offset_en) t.off[f] += p->offset_mm;
    t.range[f] = p->freq_range_mm[f];
  }
  const EpcSysCalib sys = epc_sys_calib(p);
  t.k = sys.k;
  t.b = sys.b;
  return t;
}

// The dual-frequency distance tables of the frame's terms (rebuilt only when they change): the
// high frequency's wrapped distance by phase, then the low frequency's with the system
// calibration, and both by octant and index. No tables (logged) when memory runs out.
ImxDualMap dual_table(imx_priv_t *p, const DualTerms &t) {
  // A default map with hi left null is how imx_calc_dist_uncal learns that allocation failed.
  ImxDualMap m;
  if (!p->dual_tab || !p->dual_unwrap) {
    // Three blocks of 32768: high distances by phase, low distances by phase, then high distances
    // by index.
    p->dual_tab.reset(new (std::nothrow) int32_t[3 * 32768]);
    p->dual_unwrap.reset(new (std::nothrow) ImxUnwrapStep[kEpcPhaseMapLen]);
    if (!p->dual_tab || !p->dual_unwrap) {
      // Dropping dual_tab makes the next call allocate both arrays again, even if the unwrap array
      // succeeded.
      p->dual_tab.reset();
      VV_LOG_ERR("[%s] malloc failed\n", kFunc);
      return m;
    }
  }
  // Pointers are filled in before the cache check so a cached return still hands back a complete
  // map.
  int32_t *hi = p->dual_tab.get(), *lo = hi + 32768;
  m.hi = hi;
  m.lo = lo;
  m.range = t.range[0];
  m.hi_by_index = lo + 32768;
  m.lo_by_index = p->dual_unwrap.get();
  if (p->dual_valid && p->dual_key == t) return m;
  EpcSysCalib sys;
  sys.k = t.k;
  sys.b = t.b;
  for (uint32_t ph = 0; ph < 32768; ++ph) {
    const int64_t dh =
        t.off[0] + imx_mul_div(t.scale15[0], int64_t(ph) * t.range[0] / 32768, 32768);
    // High distances are wrapped to one range; low distances keep their unwrapped value with
    // system calibration, since imx_dual_map_index derives the unwrap step from them.
    hi[ph] = int32_t(epc_wrap_i(dh, t.range[0]));
    const int64_t dl =
        t.off[1] + imx_mul_div(t.scale15[1], int64_t(ph) * t.range[1] / 32768, 32768);
    lo[ph] = int32_t(epc_sys_apply_i(dl, sys));
  }
  // For each index this stores the high distance and a step: imx_dual_map adds step.add when the
  // high distance is below step.below.
  imx_dual_map_index(m, lo + 32768, p->dual_unwrap.get());
  p->dual_key = t;
  p->dual_valid = true;
  return m;
}

// Undistorts into `spare` when enabled; returns the buffer holding the result.
uint16_t *undistort(imx_priv_t *p, uint16_t *cur, uint16_t *spare, uint32_t w, uint32_t h) {
  if (!p->undistort) return cur;
  // Only a return of 1 counts; otherwise cur is returned.
  if (qz_calib_len_undistort_u16(&p->lens_map, spare, int(w * h), cur, int(w), int(h), 0) == 1) {
    return spare;
  }
  return cur;
}

// Bilateral, Gaussian IIR, flying-pixel and hole filling by their flags; returns the buffer
// holding the result (cur or spare).
uint16_t *filter_chain(imx_priv_t *p, uint16_t *cur, uint16_t *spare, uint32_t w, uint32_t h) {
  const int iw = int(w), ih = int(h);
  // Gaussian, flying-pixel and hole filling need at least a 2 x 2 image; bilateral is gated only
  // by its state.
  const bool fits = w >= 2 && h >= 2;
  if (p->bilateral_en) {
    std::lock_guard<std::mutex> lock(p->filter_lock);
    // Bilateral runs only when its state was built for this frame size; otherwise it is skipped
    // without a log.
    if (p->bpf_ready && p->bpf.width == w && p->bpf.height == h) {
      qz_bpf2d_iir(&p->bpf, spare, cur, iw, ih);
      // Each stage writes spare from cur and then swaps, so cur always holds the latest result,
      // which may end up in either work buffer.
      std::swap(cur, spare);
    }
  }
  if (p->gauss_en && fits) {
    qz_gauss2d_iir_u16(spare, cur, iw, ih, p->gauss_sigma);
    std::swap(cur, spare);
  }
  if (p->flypix_en && fits) {
    qz_flypix_u16_k5(spare, cur, iw, ih, p->flypix_threshold);
    std::swap(cur, spare);
  }
  if (p->fill_hole_en && fits) {
    qz_fhole_u16_k3(spare, cur, iw, ih, 0);
    std::swap(cur, spare);
  }
  // Undistortion runs last and uses whichever buffer is spare at that point.
  return undistort(p, cur, spare, w, h);
}

// Rebuilds the bilateral state when the configured parameters (possibly changed through the
// telemetry registry) differ from those it was built with, or a rebuild is due.
void bpf_reload(imx_priv_t *p) {
  std::lock_guard<std::mutex> lock(p->filter_lock);
  // The configured bounds are compared in sorted order, so a pair given high-low matches state
  // built as low-high; size comes from p, not from the frame.
  const bool same = p->bpf_ready && p->bpf.sigma_spatial == p->bpf_sigma_spatial &&
                    p->bpf.sigma_range == p->bpf_sigma_range &&
                    p->bpf.range_min == float(std::min(p->bpf_range_min, p->bpf_range_max)) &&
                    p->bpf.range_max == float(std::max(p->bpf_range_min, p->bpf_range_max)) &&
                    p->bpf.width == p->width && p->bpf.height == p->height;
  // bpf_force triggers one rebuild even when nothing changed and is cleared here.
  if (same && !p->bpf_force) return;
  p->bpf_force = false;
  VV_LOG_DBG("[%s] bpf2d_iir reload: %f/%f/%u/%u\n", "_filter_bpf_reload_parameter",
             double(p->bpf_sigma_spatial), double(p->bpf_sigma_range), unsigned(p->bpf_range_min),
             unsigned(p->bpf_range_max));
  // The old state is released before it is rebuilt.
  if (p->bpf_ready) qz_bpf2d_iir_uninit(&p->bpf);
  p->bpf_ready = qz_bpf2d_iir_init(&p->bpf, p->width, p->height, p->bpf_sigma_spatial,
                                   p->bpf_sigma_range, p->bpf_range_min, p->bpf_range_max);
  // When init fails, bpf_ready stays false: filter_chain skips bilateral and the next frame tries
  // again.
  if (!p->bpf_ready) VV_LOG_ERR("[%s] qz_bpf2d_iir_init failed\n", "_filter_bpf_reload_parameter");
}

// Keeps the frame's amplitudes (the working image becomes the stored one: both hold n).
void store_amps(imx_priv_t *p, uint32_t n, const tovix_frame_info_t *info) {
  // A swap, not a copy: the previously stored buffer becomes the next frame's work buffer, and
  // both capacities follow their buffers.
  std::swap(p->amp_buf, p->amp_work);
  std::swap(p->amp_cap, p->amp_work_cap);
  // Length in bytes, four per pixel.
  p->amp_len = 4 * n;
  p->frame_hash = epc_frame_hash(info);
}

int32_t decode_raw(imx_priv_t *p, uint32_t code, const uint8_t *src, uint32_t w, uint32_t h,
                   uint16_t *dst, const tovix_frame_info_t *info) {
  const uint32_t n = w * h;
  p->raw_decode = 1;
  // The result is ignored; imx_frame_decode has already refused kImxCode301 and layouts of zero
  // size, the only cases that return false here.
  imx_calc_dist_raw(p, code, src, w, h, p->work0.get(), p->amp_work.get());
  store_amps(p, n, info);
  std::memcpy(dst, p->work0.get(), size_t(n) * 2);
  p->raw_decode = 0;
  // Returns bytes written, two per pixel.
  return int32_t(2 * n);
}

int32_t decode_distance(imx_priv_t *p, uint32_t code, const uint8_t *src, uint32_t w, uint32_t h,
                        uint16_t *dst, const tovix_frame_info_t *info) {
  const uint32_t n = w * h;
  // The hash is cleared first, so if decoding fails the old stored amplitudes match no frame.
  p->frame_hash = kImxNoHash;
  p->raw_decode = 0;
  uint16_t *cur = p->work0.get();
  uint16_t *spare = p->work1.get();
  uint32_t *amp = p->amp_work.get();
  bool written = false;
  if (p->pix_calib && imx_calib_mounted(p)) {
    std::lock_guard<std::mutex> lock(p->calib_lock);
    // Calibrated decode runs under calib_lock; any result other than 1 falls back to the
    // uncalibrated path.
    written = imx_calc_dist_calib(p, cur, amp, src, w, h, code) == 1;
  }
  // Called after the lock is released because uncal_terms and dual_terms take calib_lock
  // themselves, and std::mutex does not allow locking it twice.
  if (!written && !imx_calc_dist_uncal(p, code, src, w, h, cur, amp)) {
    VV_LOG_ERR("[%s] unsupported frame: code 0x%x, %ux%u\n", kFunc, code, w, h);
    return -1;
  }
  // HDR merge uses the amplitudes before they are stored.
  if (p->hdr) epc_hdr_merge(cur, amp, w, h);
  store_amps(p, n, info);
  // Masked pixels get 65300 before the filter chain, so the filters see the marker value.
  if (p->min_amp_en) imx_feature_minamp(p, cur, p->amp_buf.get(), w, h);
  cur = filter_chain(p, cur, spare, w, h);
  std::memcpy(dst, cur, size_t(n) * 2);
  return int32_t(2 * n);
}

// Gray output gets no min-amp mask or filters, only undistortion.
int32_t decode_gray(imx_priv_t *p, uint32_t code, const uint8_t *src, uint32_t w, uint32_t h,
                    uint16_t *dst, const tovix_frame_info_t *info) {
  const uint32_t n = w * h;
  uint16_t *cur = p->work0.get();
  uint16_t *spare = p->work1.get();
  // Stored amplitudes are reused when gray_from_stored_amp accepts them; otherwise the gray image
  // is computed from src.
  if (!features::gray_from_stored_amp(p, cur, n, info, kFunc)) {
    if (code == kImxCode4 || code == kImxCodeHdr) {
      // HDR frames are passed as kImxCode4, so imx_calc_gray reads them by the four-sample layout.
      if (imx_calc_gray(p, cur, src, w, h, kImxCode4) != 1) {
        VV_LOG_ERR("[%s] unsupported gray frame: code 0x%x, %ux%u\n", kFunc, code, w, h);
        return -1;
      }
    } else {
      // Layouts without four sample planes: the gray value of the (first) pair's amplitude.
      uint32_t *amp = p->amp_work.get();
      imx_for_pixels(code, src, n,
                     [&](uint32_t k, const ImxPairs &v) { amp[k] = imx_amp2(v.i0, v.q0); });
      epc_gray_from_amp2(amp, cur, n, epc_simd_best());
    }
    // HDR merge applies only to gray computed here, not to gray taken from stored amplitudes.
    if (p->hdr) epc_hdr_merge(cur, nullptr, w, h);
  }
  cur = undistort(p, cur, spare, w, h);
  std::memcpy(dst, cur, size_t(n) * 2);
  return int32_t(2 * n);
}

}  // namespace

uint32_t imx_range_mm(uint32_t freq) { return epc_range_mm(freq); }

// Bit 7 picks the variant only for formats 14 and 17; elsewhere it is ignored (0x82 and 0x02 both
// give kImxCode4). Unknown formats give 0.
uint32_t imx_layout_of_format(uint32_t format) {
  const bool bit7 = (format & 0x80u) != 0;
  switch (format & 0x7Fu) {
    case 2:
      return kImxCode4;
    case 10:
      return kImxCode301;
    case 13:
      return kImxCode2;
    case 14:
      return bit7 ? kImxCodeDualA : kImxCodeDualB;
    case 15:
      return kImxCodeHdr;
    case 16:
      return kImxCodePacked2;
    case 17:
      return bit7 ? kImxCodePackedA : kImxCodePackedB;
    default:
      return 0;
  }
}

// Bytes of src needed for n pixels; 0 marks a layout with no size, which imx_calc_dist_raw and
// imx_frame_decode refuse.
uint64_t imx_layout_bytes(uint32_t code, uint64_t n) {
  switch (code) {
    case kImxCode4:
      return 8 * n;
    case kImxCode301:
    case kImxCode2:
      return (code == kImxCode301 ? 2 : 4) * n;
    case kImxCodeDualA:
    case kImxCodeDualB:
      return 8 * n;  // four int16 planes
    case kImxCodeHdr:
      return 16 * n;
    case kImxCodePacked2:
    case kImxCodePackedA:
    case kImxCodePackedB: {
      // Planes start 3n/2 bytes apart, but values are read by groups of four: the last plane
      // needs whole groups, which is more than 3n/2 bytes when n is not a multiple of four.
      const uint64_t planes = code == kImxCodePacked2 ? 2 : 4;
      // n = 10, four planes: 3 * 15 + 3 * 6 = 63 bytes rather than 60; n = 8: 3 * 12 + 2 * 6 = 48,
      // exactly 4 * 12.
      return (planes - 1) * (n * 3 / 2) + (n + 3) / 4 * 6;
    }
    default:
      return 0;
  }
}

// Distance with no table or calibration: the reduced phase scaled to range plus the optional
// offset, e.g. phase 16384, range 7500, no offset gives 3750.
bool imx_calc_dist_raw(imx_priv_t *p, uint32_t code, const uint8_t *src, uint32_t w, uint32_t h,
                       uint16_t *dist, uint32_t *amp2) {
  const uint32_t n = w * h;
  const int64_t range = p->range_mm;
  const int64_t off = p->offset_en ? p->offset_mm : 0;
  if (code == kImxCode301 || imx_layout_bytes(code, n) == 0) return false;
  imx_for_pixels(code, src, n, [&](uint32_t k, const ImxPairs &v) {
    int32_t i = v.i0, q = v.q0;
    // HDR: the exposure with the larger amplitude.
    if (code == kImxCodeHdr && !(imx_amp2(v.i0, v.q0) > imx_amp2(v.i1, v.q1))) {
      i = v.i1;
      q = v.q1;
    }
    dist[k] = static_cast<uint16_t>(off + int64_t(imx_phase_red(i, q)) * range / 32768);
    amp2[k] = imx_amp2(v.i0, v.q0);
  });
  return true;
}

bool imx_calc_dist_uncal(imx_priv_t *p, uint32_t code, const uint8_t *src, uint32_t w, uint32_t h,
                         uint16_t *dist, uint32_t *amp2) {
  const uint32_t n = w * h;
  // Dual layouts go through their own tables; a null hi means the tables could not be allocated.
  if (imx_is_dual(code)) {
    const ImxDualMap m = dual_table(p, dual_terms(p));
    if (m.hi == nullptr) return false;
    imx_dual_map(code, src, n, m, dist, amp2, epc_simd_best());
    return true;
  }
  switch (code) {
    case kImxCode4:
    case kImxCodeHdr: {
      const uint16_t *tab = uncal_table(p, uncal_terms(p, true));
      if (tab == nullptr) return false;
      if (code == kImxCode4) {
        imx_4dcs_map(src, n, tab, tab + kImxPhaseFullLen, dist, amp2, true);
        return true;
      }
      imx_for_pixels(code, src, n, [&](uint32_t k, const ImxPairs &v) {
        const uint32_t a0 = imx_amp2(v.i0, v.q0);
        const bool second = code == kImxCodeHdr && !(a0 > imx_amp2(v.i1, v.q1));
        // Indexed by unreduced phase, matching the wiggle table built by uncal_table.
        dist[k] = tab[second ? imx_phase_full(v.i1, v.q1) : imx_phase_full(v.i0, v.q0)];
        amp2[k] = a0;
      });
      return true;
    }
    case kImxCode2:
    case kImxCodePacked2: {
      // The unreduced table serves reduced phases too: phase p < 32768 is entry p.
      const uint16_t *tab = uncal_table(p, uncal_terms(p, false));
      if (tab == nullptr) return false;
      imx_for_pixels(code, src, n, [&](uint32_t k, const ImxPairs &v) {
        dist[k] = tab[imx_phase_red(v.i0, v.q0)];
        amp2[k] = imx_amp2(v.i0, v.q0);
      });
      return true;
    }
    default:
      return false;
  }
}

// Each pixel is judged by the mean of its eight neighbours' squared amplitudes against min_amp
// squared; at borders the indices clamp, so at (0, 0) the pixel itself counts three times and each
// of its three neighbours counts once or twice.
void imx_feature_minamp(imx_priv_t *p, uint16_t *dist, const uint32_t *amp2, uint32_t w,
                        uint32_t h) {
  const uint32_t n = w * h;
  // The mask holds per-pixel hysteresis state across frames; growing it reallocates it zeroed,
  // which drops that state.
  if (p->minamp_len < n || !p->minamp_mask) {
    p->minamp_mask.reset(new (std::nothrow) uint8_t[n]());
    if (!p->minamp_mask) {
      exit_out_of_memory("_feature_minamp_filter");
    }
    p->minamp_len = n;
  }
  // Squares in 64 bits, matching the 64-bit neighbour sum.
  const uint64_t m2 = uint64_t(p->min_amp) * p->min_amp;
  const uint64_t h2 = uint64_t(p->hysteresis) * p->hysteresis;
  uint8_t *mask = p->minamp_mask.get();
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t *up = amp2 + size_t(y > 0 ? y - 1 : 0) * w;
    const uint32_t *mid = amp2 + size_t(y) * w;
    const uint32_t *dn = amp2 + size_t(y + 1 < h ? y + 1 : y) * w;
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t l = x > 0 ? x - 1 : 0, r = x + 1 < w ? x + 1 : x;
      const uint64_t sum =
          uint64_t(up[l]) + up[x] + up[r] + mid[l] + mid[r] + dn[l] + dn[x] + dn[r];
      const uint64_t mean = sum >> 3;
      const size_t i = size_t(y) * w + x;
      if (!p->hysteresis_en) {
        // Without hysteresis a pixel is marked whenever the mean is below the threshold.
        if (mean < m2) dist[i] = 65300;
        continue;
      }
      // With min_amp 100 and hysteresis 20 (m2 10000, h2 400), a mean of 10000 or more sets the
      // pixel, below 9600 clears it, and 9600 to 9999 keeps the previous frame's state.
      if (mean >= m2) {
        mask[i] = 1;
      } else if (mean + h2 < m2) {
        mask[i] = 0;
      }
      if (mask[i] == 0) dist[i] = 65300;
    }
  }
}

// Returns bytes written or -1; decode_lock serializes frames, and telemetry sync, bilateral reload
// and auto-integration run before any format check.
int32_t imx_frame_decode(tovix_drv_t *drv, void *dst, uint32_t dst_bytes, uint32_t mode,
                         const uint8_t *src, uint32_t src_bytes, const tovix_frame_info_t *info) {
  if (drv == nullptr || drv->priv == nullptr || info == nullptr) return -1;
  imx_priv_t *p = imx_priv(drv);
  std::lock_guard<std::mutex> decode_guard(p->decode_lock);
  qztele_sync(p->tele, false);
  bpf_reload(p);
  if (p->auto_intg_en && src != nullptr) features::feature_auto_intg(p, src, src_bytes, info);

  const uint32_t fmt = info->frame_format;
  const uint32_t f7 = fmt & 0x7Fu;
  if (f7 == 0 || f7 == 8) return -1;
  const uint32_t code = imx_layout_of_format(fmt);
  // Modes above TOVIX_DRV_MODE_GRAY are refused; every accepted mode other than RAW and DIST
  // decodes gray.
  if (code == 0 || mode > TOVIX_DRV_MODE_GRAY) return -1;
  const uint32_t w = info->width, h = info->height;
  // Computed in 64 bits so the size check cannot overflow; after it, n fits the uint32 the
  // decoders use.
  const uint64_t n = uint64_t(w) * h;
  if (w == 0 || h == 0 || n > kMaxPixels) {
    VV_LOG_ERR("[%s] wrong frame size: %ux%u\n", kFunc, w, h);
    return -1;
  }
  if (src == nullptr || dst == nullptr || src_bytes < imx_layout_bytes(code, n) ||
      dst_bytes < 2 * n) {
    VV_LOG_ERR("[%s] wrong data len: src=%d, dst=%d\n", kFunc, int(src_bytes), int(dst_bytes));
    return -1;
  }
  // Layout 301 has a size but no distance decoder.
  if (code == kImxCode301) {
    VV_LOG_ERR("[%s] unsupported frame: code 0x%x, %ux%u\n", kFunc, code, w, h);
    return -1;
  }
  if (f7 == kFmtHdr) VV_LOG_DBG("HDR frame received\n");
  // Scratch is sized before any path touches work0, work1 or amp_work.
  if (!ensure_scratch(p, uint32_t(n))) {
    VV_LOG_ERR("[%s] malloc failed\n", kFunc);
    return -1;
  }
  if (p->frame_check_en) {
    // The check reads the raw words of planes 0 ... 3 as they are (aligned copy when needed).
    const uint32_t samples = src_bytes / 2;
    std::vector<uint16_t> words;
    const uint16_t *s16 = reinterpret_cast<const uint16_t *>(src);
    // The words are copied only when src is not aligned for uint16.
    if (reinterpret_cast<uintptr_t>(src) % alignof(uint16_t) != 0) {
      words.resize(samples);
      std::memcpy(words.data(), src, size_t(samples) * 2);
      s16 = words.data();
    }
    if (!features::feature_frame_check(p, s16, samples, w, h)) return -1;
  }
  auto *out = static_cast<uint16_t *>(dst);
  switch (mode) {
    case TOVIX_DRV_MODE_RAW:
      return decode_raw(p, code, src, w, h, out, info);
    case TOVIX_DRV_MODE_DIST:
      return decode_distance(p, code, src, w, h, out, info);
    default:
      return decode_gray(p, code, src, w, h, out, info);
  }
}

}  // namespace veriviri
