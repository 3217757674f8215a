// EPC frame decode: raw frames of every layout to raw, distance and gray images, with HDR
// merge, row reorder, the min-amplitude mask, the filter chain, the range stage and lens
// undistortion.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log_internal.h"
#include "drv/decode_scratch.h"
#include "drv/epc/epc_calib.h"
#include "drv/epc/epc_features.h"
#include "drv/epc/epc_pixel.h"
#include "drv/epc/epc_priv.h"

namespace veriviri {

namespace {

// Turns one raw sensor frame into a raw-distance, filtered-distance or gray image of 16-bit
// values, two bytes per pixel. epc_frame_decode holds decode_lock for the whole decode and maps
// the frame format to a layout code. It checks sizes against that layout, sizes the shared scratch
// and then calls decode_raw, decode_distance or decode_gray. Those three share the work0/work1
// pair as ping-pong buffers and amp_work for amp^2. Each one leaves the image-order amplitude in
// amp_buf, its byte length in amp_len and a hash of the frame info in frame_hash. Uncalibrated
// distances come from cached per-frame tables that dist_table rebuilds only when the terms from
// epc_uncal_frame change.
constexpr const char *kFunc = "epc_frame_decode";

// Images larger than this are refused as absurd (the sensors deliver at most 320 x 240).
constexpr uint64_t kMaxPixels = 4096ull * 4096ull;

// Marks a position whose samples are unusable until its distance is formed.
constexpr uint16_t kPhaseInvalid = 0xFFFF;

// HDR thresholds of amp^2.
constexpr uint32_t kHdrAmpMax = 3999999;
// In epc_hdr_merge a row value wins only while it is at most kHdrAmpMax, or when the other value
// is above kHdrAmpOver, so saturated amp^2 is never preferred.
constexpr uint32_t kHdrAmpOver = 4000000;

// Frame formats the decoder knows.
constexpr uint32_t kFmtRowPair2 = 1;
constexpr uint32_t kFmtFourSample = 2;
constexpr uint32_t kFmtRowPair1 = 4;
// Formats 4 and 10 both decode as the one-plane row-pair layout.
constexpr uint32_t kFmtRowPair1Alt = 10;

// Planes of a two-sample pixel by modulation frequency: I plane, Q plane, offset.
struct TwoSamplePlanes {
  uint32_t i_plane, q_plane, o;
};

// Frequencies above 24000000 use planes 0 and 1 with offset 16384, and those above 12000000 use
// planes 2 and 3 with offset 0. Any lower frequency uses planes 1 and 2 with offset 24576. The
// offset is the third argument passed to epc_phase.
TwoSamplePlanes two_sample_planes(uint32_t freq) {
  if (freq > 24000000) return {0, 1, 16384};
  if (freq > 12000000) return {2, 3, 0};
  return {1, 2, 24576};
}

// Samples a layout needs: planes x width x height.
uint64_t layout_samples(uint32_t code, uint64_t n, uint32_t freq) {
  // A return of 0 marks an unknown code, and layout_fits rejects it. Example: 2Dcs at 30 MHz uses
  // planes 0 and 1, so it needs (1 + 1) * n samples, while at 20 MHz it uses planes 2 and 3 and
  // needs 4 * n. Binned 2Dcs is a one-plane row-pair layout with n samples.
  switch (code) {
    case kEpcCode4Dcs:
    case kEpcCode4Dcs | kEpcCodeBinned:
      return 4 * n;
    case kEpcCode2Dcs: {
      const TwoSamplePlanes t = two_sample_planes(freq);
      return (std::max(t.i_plane, t.q_plane) + 1) * n;
    }
    case kEpcCodeRowPair1:
    case kEpcCodeRowPair1 | kEpcCodeBinned:
    case kEpcCode2Dcs | kEpcCodeBinned:
      return n;
    case kEpcCodeRowPair2:
    case kEpcCodeRowPair2 | kEpcCodeBinned:
      return 2 * n;
    default:
      return 0;
  }
}

// These are exactly the codes of the n and 2n cases above; layout_fits demands an even height of
// at least 4 for them.
bool is_row_pair(uint32_t code) {
  return code == kEpcCodeRowPair1 || code == (kEpcCodeRowPair1 | kEpcCodeBinned) ||
         code == (kEpcCode2Dcs | kEpcCodeBinned) || code == kEpcCodeRowPair2 ||
         code == (kEpcCodeRowPair2 | kEpcCodeBinned);
}

// The squares are summed in 64 bits before the shift by 2. Example: i = q = 4000 gives (16000000 +
// 16000000) >> 2 = 8000000.
inline int32_t amp2_wide(int32_t i, int32_t q) {
  return static_cast<int32_t>((int64_t(i) * i + int64_t(q) * q) >> 2);
}

// Row-pair positions: output rows r, r + 1 from row pair r and the next one, r = 0, 2, ... h - 4;
// rows h - 2 and h - 1 copy rows h - 4 and h - 3. `single` selects the one-plane layout.
void row_pair_phase_amp(const uint16_t *src, uint32_t w, uint32_t h, bool single,
                        uint16_t *phase, uint32_t *amp2) {
  const size_t n = size_t(w) * h;
  // The callback runs once per written position. It gets that position (cur), the matching
  // position in the next row (nxt) and whether cur lies on an even row.
  epc_for_row_pairs(w, h, [&](size_t cur, size_t nxt, bool even) {
    int32_t ci = 0, cq = 0;
    bool valid;
    if (single) {
      const int32_t a = src[cur];
      const int32_t b = src[nxt];
      const int32_t u = even ? a : b;
      const int32_t v = even ? b : a;
      // A sample at either 12-bit extreme, 0 or 4095, marks the position unusable.
      valid = std::min(u, v) != 0 && std::max(u, v) != 4095;
      // Samples are centred on 2048. Example: u = 1000 gives ci = 1048.
      ci = 2048 - u;
      cq = 2048 - v;
    } else {
      const int32_t p0c = src[cur] & 0xFFF;
      const int32_t p1c = src[n + cur] & 0xFFF;
      const int32_t p0n = src[nxt] & 0xFFF;
      const int32_t p1n = src[n + nxt] & 0xFFF;
      valid = p0c != 0 && p0c != 4095 && p1c != 0 && p1c != 4095 && p0n != 0 && p0n != 4095 &&
              p1n != 0 && p1n != 4095;
      // Plane 1 minus plane 0 at this row forms one component, and the same difference at the next
      // row forms the other.
      const int32_t c = p1c - p0c;
      const int32_t nn = p1n - p0n;
      ci = even ? c : nn;
      cq = even ? nn : c;
    }
    if (valid) {
      phase[cur] = static_cast<uint16_t>(epc_phase(ci, cq, 16384));
      amp2[cur] = static_cast<uint32_t>(amp2_wide(ci, cq));
    } else {
      phase[cur] = kPhaseInvalid;
      amp2[cur] = 0;
    }
  });
  epc_repeat_last_row_pair(phase, w, h);
  epc_repeat_last_row_pair(amp2, w, h);
}

// Phase (kPhaseInvalid where unusable) and amp^2 of every position of a layout, sensor order.
// The caller has checked the code, the size and the number of samples.
void layout_phase_amp(const epc_priv_t *p, uint32_t code, const uint16_t *src, uint32_t w,
                      uint32_t h, const EpcPhaseMap *map, uint16_t *phase, uint32_t *amp2) {
  const uint32_t n = w * h;
  switch (code) {
    case kEpcCode4Dcs:
    case kEpcCode4Dcs | kEpcCodeBinned:
      // The binned flag is derived from the code. With a non-null map the routine writes distances
      // through the table instead of phases.
      epc_4dcs_phase_amp(src, n, n, code != kEpcCode4Dcs, map, phase, amp2, epc_simd_best());
      return;
    case kEpcCode2Dcs: {
      const TwoSamplePlanes t = two_sample_planes(p->mod_freq);
      const uint16_t *pi = src + size_t(t.i_plane) * n;
      const uint16_t *pq = src + size_t(t.q_plane) * n;
      for (uint32_t i = 0; i < n; ++i) {
        const int32_t d0 = src[i] & 0xFFF;
        const int32_t d1 = src[n + i] & 0xFFF;
        if (std::min(d0, d1) == 0 || std::max(d0, d1) == 4095) {
          phase[i] = kPhaseInvalid;
          amp2[i] = 0;
          continue;
        }
        const int32_t ci = 2048 - (pi[i] & 0xFFF);
        const int32_t cq = 2048 - (pq[i] & 0xFFF);
        phase[i] = static_cast<uint16_t>(epc_phase(ci, cq, t.o));
        amp2[i] = static_cast<uint32_t>(epc_amp2(ci, cq));
      }
      return;
    }
    case kEpcCodeRowPair2:
    case kEpcCodeRowPair2 | kEpcCodeBinned:
      row_pair_phase_amp(src, w, h, false, phase, amp2);
      return;
    // The default branch covers RowPair1, RowPair1|Binned and 2Dcs|Binned, the remaining row-pair
    // codes.
    default:  // the one-plane row-pair codes
      row_pair_phase_amp(src, w, h, true, phase, amp2);
      return;
  }
}

// Size checks shared by every routine; logs nothing.
bool layout_fits(const epc_priv_t *p, uint32_t code, uint32_t src_samples, uint32_t w,
                 uint32_t h) {
  // The product is formed in 64 bits, so a huge w * h cannot wrap below kMaxPixels. Example: 320 x
  // 240 four-sample needs 4 * 76800 = 307200 samples.
  const uint64_t n = uint64_t(w) * h;
  if (w == 0 || h == 0 || n > kMaxPixels) return false;
  const uint64_t need = layout_samples(code, n, p->mod_freq);
  if (need == 0 || need > src_samples) return false;
  if (is_row_pair(code) && (h < 4 || h % 2 != 0)) return false;
  return true;
}

// Size checks of the gray routines: four-sample frames need four planes, the others two (one
// for the one-plane row pairs).
bool gray_fits(uint32_t code, uint32_t src_samples, uint32_t w, uint32_t h) {
  const uint64_t n = uint64_t(w) * h;
  // Callers strip the binned bit first, so binned four-sample frames also need four planes. Codes
  // that are not gray layouts pass with two planes here, and gray_layout later rejects them.
  uint64_t planes = 2;
  if (code == kEpcCode4Dcs) planes = 4;
  if (code == kEpcCodeRowPair1) planes = 1;
  return w != 0 && h != 0 && n <= kMaxPixels && planes * n <= src_samples;
}

// Reorders rows from sensor order (src) into image order (dst); h is even.
template <typename T>
void reorder_rows(T *dst, const T *src, uint32_t w, uint32_t h) {
  // epc_image_row gives the image row of sensor row s. Each row is copied whole, so dst and src
  // must be separate buffers.
  for (uint32_t s = 0; s < h; ++s) {
    std::memcpy(dst + size_t(epc_image_row(s, h)) * w, src + size_t(s) * w, w * sizeof(T));
  }
}

inline uint16_t sqrt_approx(uint32_t amp2) { return epc_gray_of_amp2(amp2); }

bool ensure_scratch(epc_priv_t *p, uint32_t n) {
  // The current buffer lengths are passed along so that the decode buffers can be sized for n
  // pixels.
  return scratch_ensure_decode(p, p->work_len, p->amp_work_len, n);
}

// Gray values of a layout in sensor order (0 for unusable pixels). False: the code is not a
// gray layout or the pixel count is not a multiple of 4.
bool gray_layout(uint32_t code, bool shift4, const uint16_t *src, uint32_t w, uint32_t h,
                 uint16_t *gray) {
  const uint32_t n = w * h;
  if (n % 4 != 0) return false;
  // With shift4 the 12 bits are taken from the top of the sample; otherwise the low 12 bits are
  // used. Only the four-sample case reads through this.
  auto s12 = [shift4](uint16_t v) -> int32_t { return shift4 ? v >> 4 : v & 0xFFF; };
  switch (code) {
    case kEpcCode4Dcs:
      for (uint32_t i = 0; i < n; ++i) {
        const int32_t d0 = s12(src[i]), d1 = s12(src[n + i]);
        const int32_t d2 = s12(src[2 * size_t(n) + i]), d3 = s12(src[3 * size_t(n) + i]);
        const bool bad = d0 == 0 || d0 == 4095 || d1 == 0 || d1 == 4095 || d2 == 0 ||
                         d2 == 4095 || d3 == 0 || d3 == 4095;
        // The gray value comes from the amp^2 of the differences d2 - d0 and d3 - d1.
        gray[i] = bad ? 0 : sqrt_approx(uint32_t(epc_amp2(d2 - d0, d3 - d1)));
      }
      return true;
    case kEpcCode2Dcs:
      for (uint32_t i = 0; i < n; ++i) {
        const int32_t d0 = src[i] & 0xFFF, d1 = src[n + i] & 0xFFF;
        const bool bad = std::min(d0, d1) == 0 || std::max(d0, d1) == 4095;
        // A two-sample pixel uses its two centred samples, in the order 2048 - d1, then 2048 - d0.
        gray[i] = bad ? 0 : sqrt_approx(uint32_t(epc_amp2(2048 - d1, 2048 - d0)));
      }
      return true;
    case kEpcCodeRowPair1:
    case kEpcCodeRowPair2: {
      // Row pairs need at least two pairs and an even height, as in layout_fits.
      if (h < 4 || h % 2 != 0) return false;
      const bool single = code == kEpcCodeRowPair1;
      epc_for_row_pairs(w, h, [&](size_t cur, size_t nxt, bool even) {
        int32_t ci, cq;
        bool valid;
        if (single) {
          const int32_t a = src[cur] & 0xFFF, b = src[nxt] & 0xFFF;
          const int32_t u = even ? a : b, v = even ? b : a;
          valid = std::min(u, v) != 0 && std::max(u, v) != 4095;
          ci = 2048 - u;
          cq = 2048 - v;
        } else {
          const int32_t p0c = src[cur] & 0xFFF, p1c = src[n + cur] & 0xFFF;
          const int32_t p0n = src[nxt] & 0xFFF, p1n = src[n + nxt] & 0xFFF;
          valid = p0c != 0 && p0c != 4095 && p1c != 0 && p1c != 4095 && p0n != 0 &&
                  p0n != 4095 && p1n != 0 && p1n != 4095;
          ci = p1c - p0c;
          cq = p1n - p0n;
        }
        gray[cur] = valid ? sqrt_approx(uint32_t(epc_amp2(ci, cq))) : 0;
      });
      // The loop leaves the last row pair unwritten, so it is copied from the pair before it.
      epc_repeat_last_row_pair(gray, w, h);
      return true;
    }
    default:
      return false;
  }
}

// Median, bilateral and flying-pixel filters by the flags, then hole filling. Returns the
// buffer holding the result (cur or spare).
uint16_t *filter_chain(epc_priv_t *p, uint16_t *cur, uint16_t *spare, uint32_t w, uint32_t h) {
  // Each stage reads cur and writes spare, then the two swap, so cur always holds the latest
  // result. A stage that is skipped leaves both pointers as they were.
  const int iw = int(w), ih = int(h);
  const bool fits = w >= 2 && h >= 2;
  if (p->median_en && p->median_size != 0 && fits) {
    qz_median2d_u16(spare, cur, iw, ih, p->median_size);
    std::swap(cur, spare);
  }
  bool bilateral = false, flypix = false;
  uint64_t threshold = p->flypix_threshold;
  // Outside sport mode the flags apply as set. Sport id 0 keeps them with a doubled flying-pixel
  // threshold, and every other sport id skips the bilateral and flying-pixel stages.
  if (!p->sport_mode) {
    bilateral = p->bilateral_en;
    flypix = p->flypix_en;
  } else if (p->sport_id == 0) {
    bilateral = p->bilateral_en;
    flypix = p->flypix_en;
    threshold *= 2;
  }
  if (bilateral) {
    // The filter state is shared, so the lock is taken, and the filter runs only when it has been
    // prepared for this exact width and height.
    std::lock_guard<std::mutex> lock(p->filter_lock);
    if (p->bpf_ready && p->bpf.width == w && p->bpf.height == h) {
      qz_bpf2d_iir(&p->bpf, spare, cur, iw, ih);
      std::swap(cur, spare);
    }
  }
  if (flypix && fits) {
    // The doubled threshold is clamped to 32 bits. Example: 3000000000 doubles to 6000000000 and
    // is passed as 4294967295.
    qz_flypix_u16_k3(spare, cur, iw, ih, uint32_t(std::min<uint64_t>(threshold, UINT32_MAX)));
    std::swap(cur, spare);
  }
  if (fits) {
    // Hole filling always runs on images of at least 2 x 2, whatever the flags.
    qz_fhole_u16_k3(spare, cur, iw, ih, 0);
    std::swap(cur, spare);
  }
  return cur;
}

// Undistorts into `spare` when enabled and the image is 320 x 240; returns the result buffer.
uint16_t *undistort(epc_priv_t *p, uint16_t *cur, uint16_t *spare, uint32_t w, uint32_t h) {
  if (!p->undistort || w != 320 || h != 240) return cur;
  // spare becomes the result only when the calibration call returns 1; on any other return the
  // input is kept unchanged.
  if (qz_calib_len_undistort_u16(&p->lens_map, spare, int(w * h), cur, int(w), int(h), 0) == 1) {
    return spare;
  }
  return cur;
}

int32_t decode_raw(epc_priv_t *p, uint32_t code, const uint16_t *src, uint32_t w, uint32_t h,
                   uint16_t *dst, const tovix_frame_info_t *info) {
  const uint32_t n = w * h;
  uint16_t *ph = p->work0.get();
  uint32_t *amp = p->amp_work.get();
  // No map is passed, so four-sample frames also yield bare phases here, and they are scaled
  // linearly below.
  layout_phase_amp(p, code, src, w, h, nullptr, ph, amp);
  const uint32_t range = p->range_mm;
  const float off = p->offset_en ? static_cast<float>(p->offset_mm) : 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    if (ph[i] == kPhaseInvalid) {
      ph[i] = kEpcDistBadSample;
      continue;
    }
    // A phase maps linearly onto range_mm. Example: half of kEpcPhaseTurn with range_mm 7500 gives
    // 3750, and the offset is then added if enabled.
    const int64_t d = int64_t(ph[i]) * range / kEpcPhaseTurn;
    ph[i] = static_cast<uint16_t>(epc_trunc_i32(static_cast<float>(d) + off));
  }
  // Binned frames are already in image order; every other mode is reordered from sensor order.
  if (p->sensor_mode == kEpcSensorModeBinned) {
    std::memcpy(p->amp_buf.get(), amp, n * sizeof(uint32_t));
    std::memcpy(dst, ph, n * sizeof(uint16_t));
  } else {
    reorder_rows(p->amp_buf.get(), amp, w, h);
    reorder_rows(dst, ph, w, h);
  }
  // amp_len is counted in bytes, at four per uint32 amplitude.
  p->amp_len = 4 * n;
  p->frame_hash = epc_frame_hash(info);
  return int32_t(2 * n);
}

int32_t decode_distance(epc_priv_t *p, uint32_t code, const uint16_t *src, uint32_t samples,
                        uint32_t w, uint32_t h, uint16_t *dst, const tovix_frame_info_t *info) {
  const uint32_t n = w * h;
  // The hash is cleared first, so a frame that fails below leaves no hash of an earlier frame.
  p->frame_hash = kEpcNoHash;
  uint16_t *cur = p->work0.get();
  uint16_t *spare = p->work1.get();
  uint32_t *amp = p->amp_work.get();
  bool written = false;
  // The per-pixel calibration is used when mounted, except in sport mode with id 1. A failed or
  // skipped calibrated pass falls back to the uncalibrated one.
  if (p->pix_calib && epc_calib_mounted(p) && !(p->sport_mode && p->sport_id == 1)) {
    written = epc_calc_dist_calib(p, code, src, samples, w, h, cur, amp);
  }
  if (!written && !epc_calc_dist_uncal(p, code, src, samples, w, h, cur, amp)) {
    VV_LOG_ERR("[%s] unsupported frame: code 0x%x, %ux%u\n", kFunc, code, w, h);
    return -1;
  }
  // The merge works on rows in sensor order, so it must run before the reorder.
  if (p->hdr) epc_hdr_merge(cur, amp, w, h);
  if (p->sensor_mode == kEpcSensorModeBinned) {
    std::memcpy(p->amp_buf.get(), amp, n * sizeof(uint32_t));
  } else {
    reorder_rows(p->amp_buf.get(), amp, w, h);
    reorder_rows(spare, cur, w, h);
    std::swap(cur, spare);
  }
  p->amp_len = 4 * n;
  p->frame_hash = epc_frame_hash(info);
  // The mask reads amp_buf, which by now has the same pixel order as cur.
  if (p->min_amp_en) epc_feature_minamp(p, cur, p->amp_buf.get(), n);
  cur = filter_chain(p, cur, spare, w, h);
  // filter_chain may return either buffer, so spare is chosen again as the other one.
  spare = cur == p->work0.get() ? p->work1.get() : p->work0.get();
  epc_range_stage(cur, n, p->range_mm, epc_simd_best());
  cur = undistort(p, cur, spare, w, h);
  std::memcpy(dst, cur, n * sizeof(uint16_t));
  return int32_t(2 * n);
}

int32_t decode_gray(epc_priv_t *p, uint32_t code, const uint16_t *src, uint32_t w, uint32_t h,
                    uint16_t *dst, const tovix_frame_info_t *info) {
  const uint32_t n = w * h;
  uint16_t *cur = p->work0.get();
  uint16_t *spare = p->work1.get();
  // If the stored amplitude yields the gray image, the frame samples are not read, but
  // undistortion still applies.
  if (!features::gray_from_stored_amp(p, cur, n, info, kFunc)) {
    // The binned sensor stores its samples shifted left by 4, as the distance routines read
    // them; the gray values use the same samples.
    const bool binned = (code & kEpcCodeBinned) != 0;
    if (!gray_layout(code & ~kEpcCodeBinned, binned, src, w, h, cur)) {
      VV_LOG_ERR("[%s] unsupported gray frame: code 0x%x, %ux%u\n", kFunc, code, w, h);
      return -1;
    }
    // Without a metric the gray values act as their own metric.
    if (p->hdr) epc_hdr_merge(cur, nullptr, w, h);
    if (p->sensor_mode != kEpcSensorModeBinned) {
      reorder_rows(spare, cur, w, h);
      std::swap(cur, spare);
    }
  }
  cur = undistort(p, cur, spare, w, h);
  std::memcpy(dst, cur, n * sizeof(uint16_t));
  return int32_t(2 * n);
}

}  // namespace

// Amplitude-guided HDR merge in sensor order. `metric` NULL: the values are their own metric.
void epc_hdr_merge(uint16_t *val, uint32_t *metric, uint32_t w, uint32_t h) {
  // Each group of four rows compares rows r and r+1 (from ra) with rows r+2 and r+3 (from rb).
  // Rows past the last full group of four are left alone.
  const size_t span = 2 * size_t(w);
  for (uint32_t r = 0; r + 4 <= h; r += 4) {
    const size_t ra = size_t(r) * w;
    const size_t rb = ra + span;
    for (size_t j = 0; j < span; ++j) {
      const uint32_t a = metric != nullptr ? metric[ra + j] : val[ra + j];
      const uint32_t b = metric != nullptr ? metric[rb + j] : val[rb + j];
      // Example: a = 1000000, b = 2500000 lets b win. Example: a = 5000000, b = 1000 also lets b
      // win, because a is above kHdrAmpMax and b is not above kHdrAmpOver.
      const bool a_wins = (a > b && a <= kHdrAmpMax) || (b > kHdrAmpOver && a != 0);
      const size_t win = a_wins ? ra + j : rb + j;
      const size_t lose = a_wins ? rb + j : ra + j;
      // The loser takes the winner's value, so both row pairs end up identical.
      val[lose] = val[win];
      if (metric != nullptr) metric[lose] = metric[win];
    }
  }
}

uint32_t epc_frame_hash(const tovix_frame_info_t *info) {
  uint8_t b[sizeof(tovix_frame_info_t)];
  // The struct is copied into bytes and summed as little-endian 16-bit words with two running
  // sums, as in a Fletcher checksum. Both sums are reduced modulo 65535 only at the end, and an
  // odd trailing byte is ignored.
  std::memcpy(b, info, sizeof(b));
  uint32_t s1 = 0, s2 = 0;
  for (size_t k = 0; k + 1 < sizeof(b); k += 2) {
    s1 += uint32_t(b[k]) | uint32_t(b[k + 1]) << 8;
    s2 += s1;
  }
  return ((s2 % 65535u) << 16) | (s1 % 65535u);
}

EpcUncalFrame epc_uncal_frame(epc_priv_t *p, bool four_sample) {
  EpcUncalFrame f;
  int16_t cal_cb = 0, cal_ib = 0;
  int32_t cal_offset = 0;
  {
    // Calibration terms are copied under calib_lock. Without calibration the fields keep their
    // EpcUncalFrame defaults and both reference temperatures stay 0.
    std::lock_guard<std::mutex> lock(p->calib_lock);
    if (p->calib != nullptr) {
      f.scale = p->calib->scale_um;
      cal_offset = p->calib->offset_mm;
      f.amp = p->calib->amp;
      f.omega = p->calib->omega;
      f.pha = p->calib->pha;
      f.ofs = p->calib->ofs;
      cal_cb = p->calib->cal_cb;
      cal_ib = p->calib->cal_ib;
    }
  }
  f.four_sample = four_sample;
  const float t =
      epc_temp_drift(p->temps.temp_cb - cal_cb, p->temps.temp_ib - cal_ib, p->cb_coef, p->ib_coef);
  // The offset is the calibrated one minus the rounded temperature drift from the calibration
  // temperatures, plus offset_mm when enabled.
  f.off = int64_t(cal_offset) - std::lround(t);
  if (p->offset_en) f.off += p->offset_mm;
  const EpcSysCalib sys = epc_sys_calib(p);
  f.k = sys.k;
  f.b = sys.b;
  f.range = p->range_mm;
  if (four_sample) {
    // m turns a phase into the wiggling argument. Example: scale_um 1000 and range 7500 give m =
    // 7500 / 32768, about 0.2289.
    f.m = static_cast<float>(double(f.scale) / 1000.0 * double(f.range) * (1.0 / 32768.0));
  }
  return f;
}

// The result of each path is wrapped to f.range.
uint16_t epc_uncal_dist(uint32_t phase, const EpcUncalFrame &f) {
  EpcSysCalib sys;
  sys.k = f.k;
  sys.b = f.b;
  if (f.four_sample) {
    const float x = static_cast<float>(phase) * f.m + static_cast<float>(f.off);
    float y = epc_wiggle(x, f.amp, f.omega, f.pha, f.ofs);
    y = y * static_cast<float>(f.k) * (1.0f / 32768.0f) + static_cast<float>(f.b);
    return epc_dist_u16(epc_wrap_f(y, f.range));
  }
  // The integer path scales phase to range, then by scale/1000, then adds the offset. Example:
  // half a turn, range 7500 and scale 1000 give 3750 + off.
  const int64_t xi = (int64_t(phase) * f.range / kEpcPhaseTurn) * f.scale / 1000 + f.off;
  const float y = epc_wiggle(static_cast<float>(xi), f.amp, f.omega, f.pha, f.ofs);
  return static_cast<uint16_t>(epc_wrap_i(epc_sys_apply_i(epc_trunc_i32(y), sys), f.range));
}

namespace {

// The distance table of the frame's terms, rebuilt only when they change (temperature steps,
// settings, calibration). NULL when memory runs out.
const uint16_t *dist_table(epc_priv_t *p, const EpcUncalFrame &f) {
  // The whole EpcUncalFrame is the key, so any change to a term that affects distance selects or
  // builds a different table.
  for (int t = 0; t < epc_priv_t::kDistTables; ++t) {
    if (p->dist_lut_valid[t] && p->dist_lut_key[t] == f) return p->dist_lut[t].get();
  }
  // On a miss the slots are reused round-robin. The slot is marked invalid first, so a failed
  // allocation or a half-built table is never returned later.
  const int t = p->dist_lut_next;
  p->dist_lut_next = (t + 1) % epc_priv_t::kDistTables;
  p->dist_lut_valid[t] = false;
  if (!p->dist_lut[t]) {
    // Each table holds distances by phase in its first half and, in the second half, the index
    // that epc_phase_map_index builds.
    p->dist_lut[t].reset(new (std::nothrow) uint16_t[2 * kEpcPhaseMapLen]);
    if (!p->dist_lut[t]) return nullptr;
  }
  uint16_t *lut = p->dist_lut[t].get();
  if (f.four_sample && f.omega == 0.0f) {
    // The wiggling argument is the constant pha: one sine for all phases. Same arithmetic as
    // epc_uncal_dist, in the same order.
    const float a = 0.0f * f.omega + f.pha;
    float s = g_sin_LUT[epc_sin_index(a)];
    if (a <= 0) s = -s;
    const float wig = f.amp * s;
    const float off = static_cast<float>(f.off);
    const float k = static_cast<float>(f.k), b = static_cast<float>(f.b);
    for (uint32_t ph = 0; ph < kEpcPhaseMapLen; ++ph) {
      const float x = static_cast<float>(ph) * f.m + off;
      float y = x + wig + f.ofs;
      y = y * k * (1.0f / 32768.0f) + b;
      lut[ph] = epc_dist_u16(epc_wrap_f(y, f.range));
    }
  } else {
    // Each phase is computed with epc_uncal_dist, so the table equals a direct per-pixel
    // computation.
    for (uint32_t ph = 0; ph < kEpcPhaseMapLen; ++ph) lut[ph] = epc_uncal_dist(ph, f);
  }
  epc_phase_map_index(lut, lut + kEpcPhaseMapLen);
  p->dist_lut_key[t] = f;
  p->dist_lut_valid[t] = true;
  return lut;
}

}  // namespace

bool epc_calc_dist_uncal(epc_priv_t *p, uint32_t code, const uint16_t *src, uint32_t src_samples,
                         uint32_t w, uint32_t h, uint16_t *dist, uint32_t *amp2) {
  if (p == nullptr || src == nullptr || dist == nullptr || amp2 == nullptr) return false;
  if (!layout_fits(p, code, src_samples, w, h)) return false;
  const uint32_t n = w * h;
  // Four-sample handling is chosen from the low 8 bits of the code.
  const EpcUncalFrame f = epc_uncal_frame(p, (code & 0xFF) == kEpcCode4Dcs);
  const uint16_t *lut = dist_table(p, f);
  if (lut == nullptr) {
    VV_LOG_ERR("[%s] malloc failed\n", kFunc);
    return false;
  }
  // Format-11 frames only ever fill the IR buffer with zeros, so subtracting it from the
  // samples would change nothing; the routines leave it out.
  if (f.four_sample) {
    EpcPhaseMap map;
    map.by_phase = lut;
    map.by_index = lut + kEpcPhaseMapLen;
    // In this path the four-sample routine writes table distances directly into dist.
    layout_phase_amp(p, code, src, w, h, &map, dist, amp2);
    return true;
  }
  // Here dist first receives phases, which the loop then replaces in place through the table.
  layout_phase_amp(p, code, src, w, h, nullptr, dist, amp2);
  for (uint32_t i = 0; i < n; ++i) {
    dist[i] = dist[i] == kPhaseInvalid ? kEpcDistBadSample : lut[dist[i]];
  }
  return true;
}

int32_t epc_frame_decode(tovix_drv_t *drv, void *dst, uint32_t dst_bytes, uint32_t mode,
                         const uint8_t *src, uint32_t src_bytes, const tovix_frame_info_t *info) {
  if (drv == nullptr || drv->priv == nullptr || info == nullptr) return -1;
  epc_priv_t *p = epc_priv(drv);
  // The lock is held through the whole decode because every path writes the shared scratch buffers
  // and the amplitude and hash fields.
  std::lock_guard<std::mutex> decode_guard(p->decode_lock);
  // Auto integration sees every frame with samples, including calibration frames and frames
  // rejected below.
  if (p->auto_intg_en && src != nullptr) epc_feature_auto_intg(p, src, src_bytes, info);

  const uint32_t fmt = info->frame_format & 0xFFu;
  if (fmt == TOVIX_FRAME_FORMAT_CALIB) {
    VV_LOG_INF("[%s] Calibration data frame,size:%d\n", kFunc, int(info->frame_size));
    return -1;
  }
  uint32_t code;
  switch (fmt) {
    case kFmtRowPair2:
      code = kEpcCodeRowPair2;
      break;
    case kFmtRowPair1:
    case kFmtRowPair1Alt:
      code = kEpcCodeRowPair1;
      break;
    case kFmtFourSample:
      // In sport mode a four-sample frame is decoded as the two-sample layout.
      code = p->sport_mode ? kEpcCode2Dcs : kEpcCode4Dcs;
      break;
    default:
      return -1;
  }
  if (p->sensor_mode == kEpcSensorModeBinned) code |= kEpcCodeBinned;
  // Any mode above gray is refused, so the default branch of the final switch is gray.
  if (mode > TOVIX_DRV_MODE_GRAY) return -1;

  const uint32_t w = info->width, h = info->height;
  const uint64_t n = uint64_t(w) * h;
  if (w == 0 || h == 0 || n > kMaxPixels) {
    VV_LOG_ERR("[%s] wrong frame size: %ux%u\n", kFunc, w, h);
    return -1;
  }
  // The destination must hold two bytes per pixel, which is also what each decode returns.
  if (src == nullptr || dst == nullptr || dst_bytes < 2 * n) {
    VV_LOG_ERR("[%s] buffer too small: dst %u bytes for %ux%u\n", kFunc, dst_bytes, w, h);
    return -1;
  }
  // Without row order and row pairs an odd height is fine; with them it is not a frame.
  if (p->sensor_mode != kEpcSensorModeBinned && h % 2 != 0) {
    VV_LOG_ERR("[%s] wrong frame size: %ux%u\n", kFunc, w, h);
    return -1;
  }
  // An odd trailing byte of the frame is not counted.
  const uint32_t samples = src_bytes / 2;
  // Gray mode checks with the binned bit removed, as gray_layout will see the code; the other
  // modes check the full layout.
  const bool fits = mode == TOVIX_DRV_MODE_GRAY ? gray_fits(code & ~kEpcCodeBinned, samples, w, h)
                                                : layout_fits(p, code, samples, w, h);
  if (!fits) {
    VV_LOG_ERR("[%s] frame too short: %u bytes for %ux%u (code 0x%x)\n", kFunc, src_bytes, w, h,
               code);
    return -1;
  }
  if (!ensure_scratch(p, uint32_t(n))) {
    VV_LOG_ERR("[%s] malloc failed\n", kFunc);
    return -1;
  }
  // The samples are read as uint16: a frame at an odd address is copied first.
  const uint16_t *src16 = reinterpret_cast<const uint16_t *>(src);
  std::unique_ptr<uint16_t[]> aligned;
  // The copy is taken only when the source address is not aligned for uint16; otherwise the frame
  // is read in place.
  if (reinterpret_cast<uintptr_t>(src) % alignof(uint16_t) != 0) {
    aligned.reset(new (std::nothrow) uint16_t[samples]);
    if (!aligned) {
      VV_LOG_ERR("[%s] malloc failed\n", kFunc);
      return -1;
    }
    std::memcpy(aligned.get(), src, size_t(samples) * 2);
    src16 = aligned.get();
  }
  // The frame check sees the aligned samples and can reject the frame before any output is
  // written.
  if (p->frame_check_en && !epc_feature_frame_check(p, src16, samples, w, h)) return -1;

  auto *out = static_cast<uint16_t *>(dst);
  switch (mode) {
    case TOVIX_DRV_MODE_RAW:
      return decode_raw(p, code, src16, w, h, out, info);
    case TOVIX_DRV_MODE_DIST:
      return decode_distance(p, code, src16, samples, w, h, out, info);
    default:
      return decode_gray(p, code, src16, w, h, out, info);
  }
}

}  // namespace veriviri
