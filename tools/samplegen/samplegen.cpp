// Sample recording generator: a virtual EPC or IMX camera before a moving scene, written with
// the library's own recording writer in the layout of a capture with raw stream saving.
#include "samplegen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "drv/lens_param.h"
#include "rec/oni.h"
#include "veriviri/capture.h"
#include "vsensor.h"

using namespace veriviri;

namespace {

// The camera of a configuration: image, rendering, frames and identity.
struct Cam {
  bool imx = false;
  uint32_t w = SAMPLEGEN_WIDTH, h = SAMPLEGEN_HEIGHT;
  double focal = SAMPLEGEN_FOCAL, cx = SAMPLEGEN_CX, cy = SAMPLEGEN_CY;
  uint32_t layout = VS_LAYOUT_4DCS;
  uint16_t format = SAMPLEGEN_FRAME_FORMAT;
  uint32_t freq0 = SAMPLEGEN_MOD_FREQ_HZ, freq1 = 0;
  const char *product = SAMPLEGEN_PRODUCT;
  size_t pixels() const { return size_t{w} * h; }
  size_t frame_bytes() const { return vs_frame_bytes(layout, w, h); }
  // The lowest frequency: its range holds the whole scene.
  uint32_t truth_freq() const { return freq1 != 0 ? freq1 : freq0; }
};

// Starts from the EPC defaults and replaces them only for IMX; dual picks the two-frequency layout
// with a second frequency, and the IMX frame format follows from the layout.
Cam cam_of(const samplegen_config_t &cfg) {
  Cam c;
  if (cfg.imx == 0) return c;
  c.imx = true;
  c.w = SAMPLEGEN_IMX_WIDTH;
  c.h = SAMPLEGEN_IMX_HEIGHT;
  c.focal = SAMPLEGEN_IMX_FOCAL;
  c.cx = SAMPLEGEN_IMX_CX;
  c.cy = SAMPLEGEN_IMX_CY;
  c.product = SAMPLEGEN_IMX_PRODUCT;
  if (cfg.dual != 0) {
    c.layout = VS_LAYOUT_IMX_DUAL16_A;
    c.freq0 = SAMPLEGEN_IMX_DUAL_FREQ0_HZ;
    c.freq1 = SAMPLEGEN_IMX_DUAL_FREQ1_HZ;
  } else {
    c.layout = VS_LAYOUT_IMX_4DCS;
    c.freq0 = SAMPLEGEN_IMX_MOD_FREQ_HZ;
  }
  c.format = vs_default_format(c.layout);
  return c;
}

// Sample k of a frame as a number, and back: EPC little-endian 12-bit words, IMX big-endian
// words with the signed sample in their upper 12 bits, or host-order int16 (dual frequency).
int32_t get_sample(const Cam &c, const uint8_t *p, size_t k) {
  // EPC: unsigned little-endian word, e.g. bytes {0x34, 0x12} give 0x1234.
  if (!c.imx) return p[2 * k] | p[2 * k + 1] << 8;
  if (c.layout == VS_LAYOUT_IMX_4DCS)
    return int32_t(int16_t(uint16_t(p[2 * k] << 8 | p[2 * k + 1]))) >> 4;
  // Dual frequency: signed little-endian word, e.g. bytes {0xFE, 0xFF} give -2.
  return int16_t(uint16_t(p[2 * k] | p[2 * k + 1] << 8));
}

// Inverse of get_sample: -1 in the IMX single-frequency layout becomes 0xFFF0, stored as {0xFF,
// 0xF0}; the other layouts store the low byte first and keep only 16 bits.
void put_sample(const Cam &c, uint8_t *p, size_t k, int32_t v) {
  if (c.imx && c.layout == VS_LAYOUT_IMX_4DCS) {
    const uint16_t w = uint16_t(uint32_t(v) << 4);
    p[2 * k] = uint8_t(w >> 8);
    p[2 * k + 1] = uint8_t(w);
    return;
  }
  p[2 * k] = uint8_t(v);
  p[2 * k + 1] = uint8_t(uint32_t(v) >> 8);
}

// Identity of the sample camera: product id, wafer id, chip id and the serial word.
constexpr uint32_t kProductId = 0x12;
constexpr uint32_t kWaferId = 0x34;
constexpr uint32_t kChipId = 0x5678;
constexpr uint32_t kSerialWord = 0x00C0FFEEu;
// Hardware, software, boot loader, fourth word.
constexpr uint16_t kVersion[4] = {3, 140, 2, 0};
// Capture time of frame 0: 2026-01-01 08:30:00 UTC.
constexpr uint64_t kEpochSec = 1767256200ull;
// Piece size of the embedded calibration file, as a capture writes it.
constexpr size_t kCalibPiece = 524288;

// Scene geometry in mm; camera at the origin looking along +z, y pointing down.
constexpr double kWallZ = 3200.0;
constexpr double kFloorY = 700.0;
constexpr double kRampSlope = 0.4;  // rise per mm towards the wall
constexpr double kRampZ0 = 1400.0;  // where the ramp leaves the floor
constexpr double kRampX0 = -150.0, kRampX1 = 750.0;
constexpr int kBoxes = 3;

// Box k is kBox0 + k; samplegen_truth uses these ids only to tell whether a pixel's sub-samples
// hit different surfaces.
enum Surface : uint8_t { kWall = 0, kFloor = 1, kRamp = 2, kBox0 = 3 };

// Lengths in mm, speed in cycles per second, refl scales the amplitude in cast.
struct Box {
  double x0, w, h, z0, d;      // left edge at rest, width, height, front face, depth
  double swing, speed, phase;  // sideways motion: swing * sin(2 pi speed t + phase)
  double refl;
};

struct Scene {
  Box boxes[kBoxes];
  uint32_t fps;
};

// Small deterministic generator (no dependency on the C library's rand).
struct Lcg {
  uint32_t s;
  // The seed is multiplied before use, so neighbouring seeds start from distant states; the
  // arithmetic wraps modulo 2^32.
  explicit Lcg(uint32_t seed) : s(seed * 2654435761u + 12345u) {}
  double next() {  // 0 ... 1
    s = s * 1664525u + 1013904223u;
    // The top 24 bits over 2^24 give a value in [0, 1), never 1.
    return double(s >> 8) / double(1u << 24);
  }
};

// The same seed always gives the same boxes: nine draws per box in a fixed order, so reordering
// the draws changes every scene. Box 0's left edge, for example, lies in [-1500, -1350) mm.
Scene make_scene(const samplegen_config_t &cfg) {
  Scene sc{};
  sc.fps = cfg.fps;
  Lcg r(cfg.seed);
  const double lefts[kBoxes] = {-1500.0, -950.0, 850.0};
  const double depths[kBoxes] = {1500.0, 2100.0, 1100.0};
  for (int k = 0; k < kBoxes; ++k) {
    Box &b = sc.boxes[k];
    b.x0 = lefts[k] + 150.0 * r.next();
    b.w = 350.0 + 250.0 * r.next();
    b.h = 300.0 + 500.0 * r.next();
    b.z0 = depths[k] + 200.0 * r.next();
    b.d = 300.0 + 200.0 * r.next();
    b.swing = 150.0 + 200.0 * r.next();
    b.speed = 0.1 + 0.3 * r.next();
    b.phase = 6.283185307179586 * r.next();
    b.refl = 0.6 + 0.35 * r.next();
  }
  return sc;
}

// Distance along the ray (t, the z of the hit) to an axis-aligned box, or -1.
double hit_box(const double d[3], const double lo[3], const double hi[3]) {
  double tn = 0.0, tf = 1e30;
  for (int a = 0; a < 3; ++a) {
    if (std::fabs(d[a]) < 1e-12) {
      if (0.0 < lo[a] || 0.0 > hi[a]) return -1.0;
      continue;
    }
    double t0 = lo[a] / d[a], t1 = hi[a] / d[a];
    if (t0 > t1) std::swap(t0, t1);
    tn = std::max(tn, t0);
    tf = std::min(tf, t1);
    if (tn > tf) return -1.0;
  }
  return tn > 0.0 ? tn : -1.0;
}

// Casts the ray through image point (u, v) at time `t_sec`: radial distance in mm, amplitude
// and the surface hit.
void cast(const Cam &cam, const Scene &sc, double t_sec, double u, double v, double *dist,
          double *amp, uint8_t *surface) {
  // The direction has z = 1, so every t below is the depth of the hit; y grows downwards, the
  // floor being the plane y = kFloorY.
  const double d[3] = {(u - cam.cx) / cam.focal, (v - cam.cy) / cam.focal, 1.0};
  // The wall is the default hit, so every ray gets a distance.
  double best = kWallZ;
  double refl = 0.8;
  uint8_t surf = kWall;
  if (d[1] > 0.0) {
    // Only downward rays reach the floor, e.g. d[1] = 0.5 hits at z = 1400.
    const double t = kFloorY / d[1];
    if (t < best) {
      best = t;
      refl = 0.5;
      surf = kFloor;
    }
  }
  // Ramp: y = kFloorY - kRampSlope (z - kRampZ0) for z in [kRampZ0, kWallZ].
  if (d[1] + kRampSlope > 0.0) {
    // Solving t d[1] = kFloorY - kRampSlope (t - kRampZ0) for t; e.g. d[1] = 0.25 gives (700 +
    // 560) / 0.65, about 1938 mm, kept only when t is beyond kRampZ0 and x lies between the ramp's
    // edges.
    const double t = (kFloorY + kRampSlope * kRampZ0) / (d[1] + kRampSlope);
    const double x = t * d[0];
    if (t >= kRampZ0 && t < best && x >= kRampX0 && x <= kRampX1) {
      best = t;
      refl = 0.7;
      surf = kRamp;
    }
  }
  for (int k = 0; k < kBoxes; ++k) {
    const Box &b = sc.boxes[k];
    // Each box swings sideways in time and stands on the floor, from kFloorY - h up to kFloorY.
    const double x = b.x0 + b.swing * std::sin(6.283185307179586 * b.speed * t_sec + b.phase);
    const double lo[3] = {x, kFloorY - b.h, b.z0};
    const double hi[3] = {x + b.w, kFloorY, b.z0 + b.d};
    const double t = hit_box(d, lo, hi);
    if (t > 0.0 && t < best) {
      best = t;
      refl = b.refl;
      surf = uint8_t(kBox0 + k);
    }
  }
  // Converts the depth to the distance along the ray: the centre ray (0, 0, 1) to the wall gives
  // 3200 mm.
  const double r = best * std::sqrt(d[0] * d[0] + d[1] * d[1] + 1.0);
  const double rm = r / 1000.0;
  *dist = r;
  *amp = std::min(1900.0, std::max(80.0, 2600.0 * refl / (rm * rm)));
  *surface = surf;
}

// The four sub-pixel samples of every pixel of frame `index`.
constexpr int kSub = 4;
// A 2x2 grid at quarter-pixel offsets; averaging these in raw_frame and samplegen_truth blurs
// surface edges into mixed pixels.
constexpr double kSubU[kSub] = {-0.25, 0.25, -0.25, 0.25};
constexpr double kSubV[kSub] = {-0.25, -0.25, 0.25, 0.25};

struct SubImages {
  std::vector<uint16_t> dist[kSub], amp[kSub];
  std::vector<uint8_t> surf[kSub];
};

// Rebuilds the camera and the scene from cfg on every call, so each frame depends only on its
// index: index 45 at 30 fps is t = 1.5 s. An allocation failure returns false; distances and
// amplitudes are rounded into 16-bit values.
bool render_sub(const samplegen_config_t &cfg, uint32_t index, SubImages *out) {
  const Cam cam = cam_of(cfg);
  const size_t kPixels = cam.pixels();
  const uint32_t W = cam.w, H = cam.h;
  const Scene sc = make_scene(cfg);
  const double t = double(index) / double(cfg.fps);
  try {
    for (int s = 0; s < kSub; ++s) {
      out->dist[s].resize(kPixels);
      out->amp[s].resize(kPixels);
      out->surf[s].resize(kPixels);
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      const size_t i = size_t{y} * W + x;
      for (int s = 0; s < kSub; ++s) {
        double dist, amp;
        cast(cam, sc, t, x + kSubU[s], y + kSubV[s], &dist, &amp, &out->surf[s][i]);
        out->dist[s][i] = uint16_t(std::lround(dist));
        out->amp[s][i] = uint16_t(std::lround(amp));
      }
    }
  }
  return true;
}

// Frames 1 ... 100000, fps 1 ... 1000, and dual only together with imx; a null configuration
// fails.
bool config_ok(const samplegen_config_t *cfg) {
  return cfg != nullptr && cfg->frames >= 1 && cfg->frames <= 100000 && cfg->fps >= 1 &&
         cfg->fps <= 1000 && (cfg->dual == 0 || cfg->imx != 0);
}

// Per-pixel calibration offsets (image order) and the camera model that uses them.
struct Calib {
  std::vector<float> offset;
  vs_model_t model{};
};

// Offsets in whole mm vary smoothly over the image around the principal point, e.g. 0.2 *
// SAMPLEGEN_CALIB_OFFSET_MAX at the principal point (0.6 - 0.4). model.offset_mm points into
// c->offset, so the model is valid only while this Calib lives and its vector is not resized.
void make_calib(const Cam &cam, Calib *c) {
  const uint32_t W = cam.w, H = cam.h;
  c->offset.resize(cam.pixels());
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      const double fx = (double(x) - cam.cx) / W, fy = (double(y) - cam.cy) / H;
      const double v = SAMPLEGEN_CALIB_OFFSET_MAX * (0.6 * std::cos(6.0 * fx) * std::cos(5.0 * fy) +
                                                     0.4 * (fx * fx + fy * fy) * 4.0 - 0.4);
      c->offset[size_t{y} * W + x] = float(std::round(v));
    }
  }
  if (cam.imx) {
    vs_model_init_imx(&c->model);  // no temperature drift
  } else {
    vs_model_init(&c->model);
    c->model.cal_cb = SAMPLEGEN_TEMP_CB;
    c->model.cal_ib = SAMPLEGEN_TEMP_IB;
  }
  c->model.offset_mm = c->offset.data();
}

// The embedded calibration parameter file of a camera: one type 3 block per frequency.
long calib_file(const Cam &cam, uint8_t *buf, size_t cap) {
  Calib calib;
  try {
    make_calib(cam, &calib);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  vs_calib_block_t blk[2];
  const uint32_t freqs[2] = {cam.freq0, cam.freq1};
  for (int k = 0; k < 2; ++k) {
    vs_calib_block_init(&blk[k], freqs[k]);
    blk[k].type = 3;
    blk[k].model = &calib.model;
  }
  tovix_lens_param_t lens{};
  lens.cx = cam.cx;
  lens.cy = cam.cy;
  lens.fx = cam.focal;
  lens.fy = cam.focal;
  lens.img_w = int32_t(cam.w);
  lens.img_h = int32_t(cam.h);
  vs_calib_file_t file{};
  file.version = 150;
  file.timestamp = uint32_t(kEpochSec);
  file.blk_timestamp = uint32_t(kEpochSec);
  file.name = cam.product;
  file.lens = &lens;
  file.blocks = blk;
  // The second block, with frequency 0, is included only for the dual camera.
  file.block_count = cam.freq1 != 0 ? 2 : 1;
  return vs_calib_build(&file, buf, cap);
}

void frame_time(const samplegen_config_t &cfg, uint32_t index, uint64_t *sec, uint32_t *usec) {
  // Each time comes straight from the index, so no rounding accumulates: index 1 at 30 fps is
  // 33333 us, giving sec = kEpochSec and usec = 33333.
  const uint64_t us = uint64_t(index) * 1000000ull / cfg.fps;
  *sec = kEpochSec + us / 1000000ull;
  *usec = uint32_t(us % 1000000ull);
}

// Builds one full raw frame from each sub-image with the same frame settings and calibration
// model, decodes and sums the samples, then stores their mean; the header comes from the first
// sub-image only, and any failure reports SAMPLEGEN_ERR_ARG.
int raw_frame(const samplegen_config_t &cfg, const vs_model_t &model, uint32_t index, uint8_t *hdr,
              uint8_t *payload) {
  const Cam cam = cam_of(cfg);
  SubImages sub;
  if (!render_sub(cfg, index, &sub)) return SAMPLEGEN_ERR_ARG;
  vs_frame_cfg_t fc;
  vs_frame_cfg_init(&fc, cam.layout, cam.freq0);
  fc.mod_freq2_hz = cam.freq1;
  fc.temp_cb = SAMPLEGEN_TEMP_CB;
  fc.temp_ib = SAMPLEGEN_TEMP_IB;
  fc.frame_index = uint16_t(index);
  uint64_t sec;
  uint32_t usec;
  frame_time(cfg, index, &sec, &usec);
  // Clock fields are taken from the seconds since the epoch, so they are UTC.
  fc.hour = uint8_t(sec / 3600 % 24);
  fc.minute = uint8_t(sec / 60 % 60);
  fc.second = uint8_t(sec % 60);
  fc.usec = usec;
  // n counts 16-bit samples, two bytes each.
  const size_t bytes = cam.frame_bytes(), n = bytes / 2;
  std::vector<int32_t> sum(n, 0);
  std::vector<uint8_t> one(bytes);
  for (int s = 0; s < kSub; ++s) {
    const vs_scene_t scene{cam.w, cam.h, sub.dist[s].data(), sub.amp[s].data(), nullptr};
    if (vs_make_frame(&fc, &scene, &model, s == 0 ? hdr : nullptr, one.data(), bytes) !=
        long(bytes)) {
      return SAMPLEGEN_ERR_ARG;
    }
    for (size_t i = 0; i < n; ++i) sum[i] += get_sample(cam, one.data(), i);
  }
  // The mean of the sub-samples, rounded half away from zero.
  for (size_t i = 0; i < n; ++i) {
    // Half away from zero: sum 6 (mean 1.5) gives 2, sum -6 gives -2, sum 5 gives 1.
    const int32_t v = sum[i] >= 0 ? (sum[i] + kSub / 2) / kSub : -((-sum[i] + kSub / 2) / kSub);
    put_sample(cam, payload, i, v);
  }
  return SAMPLEGEN_OK;
}

// Always an 8-byte integer property.
void prop_int(oni_rec_node_t *node, const char *name, int64_t v) {
  oni_rec_prop_write(node, ONI_PROP_INT, name, &v, sizeof(v));
}

// Writes every record; false when the writer fails on the way.
bool write_file(oni_rec_t *rec, const samplegen_config_t &cfg, const Calib &calib,
                const std::vector<uint8_t> &calib_file) {
  const Cam cam = cam_of(cfg);
  const uint32_t W = cam.w, H = cam.h;
  const uint32_t frame_bytes = uint32_t(cam.frame_bytes());
  // The device node: identity and the calibration file, then finished.
  oni_node_desc_t ddesc{};
  ddesc.node_type = ONI_NODE_DEVICE;
  oni_rec_node_t *dnode = oni_rec_node_add(rec, &ddesc);
  if (dnode == nullptr) return false;
  const double rep_ver = 1.0;
  char serial[32];
  // 24 hex digits: the serial word, then two zero words.
  std::snprintf(serial, sizeof(serial), "%08X%08X%08X", kSerialWord, 0u, 0u);
  char calib_name[64];
  // The file name carries samplegen_param_id, so it matches the ids stored in the identity
  // properties.
  std::snprintf(calib_name, sizeof(calib_name), "tovix_param_%u.bin", samplegen_param_id());
  // Each later write runs only while ok is still true, so the first failure stops the chain.
  bool ok = oni_rec_prop_write(dnode, ONI_PROP_REAL, "QZ_REP_VER", &rep_ver, 8) > 0;
  ok = ok && oni_rec_prop_write(dnode, ONI_PROP_STRING, "QZ_VENDOR", SAMPLEGEN_VENDOR, 0) > 0;
  ok = ok && oni_rec_prop_write(dnode, ONI_PROP_STRING, "QZ_PRODUCT", cam.product, 0) > 0;
  ok = ok && oni_rec_prop_write(dnode, ONI_PROP_STRING, "QZ_SERIAL", serial, 0) > 0;
  const int64_t dev_id = int64_t(samplegen_dev_id());
  ok = ok && oni_rec_prop_write(dnode, ONI_PROP_INT, "QZ_DEV_ID", &dev_id, 8) > 0;
  ok = ok &&
       oni_rec_prop_write(dnode, ONI_PROP_GENERAL, "QZ_DEV_VER", kVersion, sizeof(kVersion)) > 0;
  // The lens the scene is rendered with, recorded as a capture records the lens it used.
  const tovix_lens_param_t lens{cam.cx,          cam.cy,     cam.focal, cam.focal,
                                {0, 0, 0, 0, 0}, int32_t(W), int32_t(H)};
  uint8_t packed[veriviri::wire::kLensRecordSize];
  veriviri::wire::encode_lens_record(lens, packed);
  ok = ok && oni_rec_prop_write(dnode, ONI_PROP_GENERAL, veriviri::wire::kLensPropKey, packed,
                                sizeof(packed)) > 0;
  // The name is written only when there is calibration data to follow it.
  if (!calib_file.empty()) {
    ok = ok && oni_rec_prop_write(dnode, ONI_PROP_STRING, "QZ_FILENAME_CALIB", calib_name, 0) > 0;
  }
  // E.g. a 1200000-byte file is written as 524288, 524288 and 151424 bytes.
  for (size_t at = 0; ok && at < calib_file.size(); at += kCalibPiece) {
    const size_t n = std::min(kCalibPiece, calib_file.size() - at);
    ok = oni_rec_prop_write(dnode, ONI_PROP_GENERAL, "QZ_FILEDATA_CALIB", calib_file.data() + at,
                            uint32_t(n)) > 0;
  }
  // Removed before the failure check, so a failed write still releases the node.
  oni_rec_node_remove(dnode);
  if (!ok) return false;

  // The raw stream node with the capture's settings.
  const oni_node_desc_t rdesc{ONI_NODE_DEPTH,      "QZ_REPLAY", 101,    4096, W,
                              frame_bytes / W / 2, 2,           cfg.fps};
  oni_rec_node_t *raw = oni_rec_node_add(rec, &rdesc);
  if (raw == nullptr) return false;
  prop_int(raw, "QZ_FRAME_IMGW", W);
  prop_int(raw, "QZ_FRAME_IMGH", H);
  prop_int(raw, "QZ_FRAME_FMT", cam.format);
  prop_int(raw, "QZ_FRAME_FPS", cfg.fps);
  prop_int(raw, "QZ_FRAME_MOD_FREQ", cam.freq0);
  prop_int(raw, "QZ_FRAME_MOD_FREQ", cam.freq0);
  prop_int(raw, "QZ_FRAME_MOD_FREQ1", cam.freq1);
  prop_int(raw, "QZ_CONF_INTG1_US", SAMPLEGEN_INTG_US);
  prop_int(raw, "QZ_CONF_INTG2_US", 0);
  // Rows 0 ... H-1, columns 0 ... W-1, no binning.
  uint8_t roi[13] = {};
  const uint16_t roi_words[4] = {0, uint16_t(H - 1), 0, uint16_t(W - 1)};
  for (int k = 0; k < 4; ++k) {
    roi[2 * k] = uint8_t(roi_words[k]);
    roi[2 * k + 1] = uint8_t(roi_words[k] >> 8);
  }
  if (oni_rec_prop_write(raw, ONI_PROP_GENERAL, "QZ_FRAME_ROI_INFO", roi, sizeof(roi)) == 0) {
    return false;
  }

  std::vector<uint8_t> payload(frame_bytes);
  // Each frame is rendered anew from its index into the one reused payload buffer.
  for (uint32_t i = 0; i < cfg.frames; ++i) {
    if (raw_frame(cfg, calib.model, i, nullptr, payload.data()) != SAMPLEGEN_OK) return false;
    tovix_frame_info_t info{};
    info.frame_size = frame_bytes;
    info.frame_format = cam.format;
    info.frame_idx = uint16_t(i);
    info.width = W;
    info.height = H;
    // Bytes per pixel, derived from the frame size.
    info.pixel_bytes = uint8_t(frame_bytes / W / H);
    info.temp_cb = SAMPLEGEN_TEMP_CB;
    info.temp_ib = SAMPLEGEN_TEMP_IB;
    uint64_t sec;
    uint32_t usec;
    frame_time(cfg, i, &sec, &usec);
    info.ts_sec = uint32_t(sec);
    info.ts_usec = usec;
    // One retrieval per frame: its information, then the frame.
    if (oni_rec_prop_write(raw, ONI_PROP_GENERAL, "QZ_FRAME_INFO", &info, sizeof(info)) == 0) {
      return false;
    }
    // The frame's timestamp in microseconds, from the same time as its information.
    oni_rec_frame_write(raw, payload.data(), frame_bytes, sec * 1000000ull + usec);
  }
  return true;
}

}  // namespace

extern "C" {

// A null pointer is ignored; the default seed is 1.
void samplegen_config_init(samplegen_config_t *cfg) {
  if (cfg == nullptr) return;
  cfg->frames = SAMPLEGEN_DEFAULT_FRAMES;
  cfg->fps = SAMPLEGEN_DEFAULT_FPS;
  cfg->seed = 1;
  cfg->imx = 0;
  cfg->dual = 0;
  cfg->no_calib = 0;
}

// Validates like samplegen_write and fills geo from the same camera, so it reports what a write
// produces.
int samplegen_geometry(const samplegen_config_t *cfg, samplegen_geometry_t *geo) {
  if (!config_ok(cfg) || geo == nullptr) return SAMPLEGEN_ERR_ARG;
  const Cam c = cam_of(*cfg);
  geo->width = c.w;
  geo->height = c.h;
  geo->frame_bytes = uint32_t(c.frame_bytes());
  geo->frame_format = c.format;
  geo->mod_freq_hz = c.freq0;
  geo->mod_freq1_hz = c.freq1;
  geo->focal = c.focal;
  geo->cx = c.cx;
  geo->cy = c.cy;
  geo->product = c.product;
  return SAMPLEGEN_OK;
}

uint64_t samplegen_dev_id(void) {
  // The serial word fills the upper 32 bits; product, wafer and chip ids share the lower 32.
  return uint64_t(kSerialWord) << 32 | kProductId << 24 | kWaferId << 16 | kChipId;
}

uint32_t samplegen_param_id(void) { return ((kWaferId << 16) | kChipId) ^ kSerialWord; }

// Always the default EPC camera's offsets; the buffer must hold one float per pixel of that
// camera.
int samplegen_calib_offsets(float *offset_mm) {
  if (offset_mm == nullptr) return SAMPLEGEN_ERR_ARG;
  Calib calib;
  const Cam cam;
  try {
    make_calib(cam, &calib);
  } catch (const std::bad_alloc &) {
    return SAMPLEGEN_ERR_ARG;
  }
  std::memcpy(offset_mm, calib.offset.data(), cam.pixels() * sizeof(float));
  return SAMPLEGEN_OK;
}

// The default EPC camera's file, with the same size query by a null buffer and zero cap.
long samplegen_calib_file(uint8_t *buf, size_t cap) { return calib_file(Cam(), buf, cap); }

// Everything that can fail on the arguments or memory runs before the file is created, so those
// errors leave no file; a failed write deletes the partial file.
int samplegen_write(const char *path, const samplegen_config_t *cfg) {
  if (path == nullptr || path[0] == '\0' || !config_ok(cfg)) return SAMPLEGEN_ERR_ARG;
  const Cam cam = cam_of(*cfg);
  Calib calib;
  std::vector<uint8_t> file;
  try {
    make_calib(cam, &calib);
    const long size = cfg->no_calib != 0 ? 0 : calib_file(cam, nullptr, 0);
    // With calibration requested, a size of 0 is an error as well.
    if (size < 0 || (size == 0 && cfg->no_calib == 0)) return SAMPLEGEN_ERR_ARG;
    file.resize(size_t(size));
    if (size > 0 && calib_file(cam, file.data(), file.size()) != size) return SAMPLEGEN_ERR_ARG;
  } catch (const std::bad_alloc &) {
    return SAMPLEGEN_ERR_ARG;
  }
  oni_rec_t *rec = oni_rec_create(path);
  if (rec == nullptr) return SAMPLEGEN_ERR_WRITE;
  const bool ok = write_file(rec, *cfg, calib, file);
  oni_rec_close(rec);
  if (!ok) {
    std::remove(path);
    return SAMPLEGEN_ERR_WRITE;
  }
  return SAMPLEGEN_OK;
}

// Recomputes the scene from cfg and index, so it matches the frame written for that index.
int samplegen_truth(const samplegen_config_t *cfg, uint32_t index, uint16_t *distance_mm,
                    uint16_t *amplitude, uint8_t *mixed) {
  if (!config_ok(cfg)) return SAMPLEGEN_ERR_ARG;
  SubImages sub;
  if (!render_sub(*cfg, index, &sub)) return SAMPLEGEN_ERR_ARG;
  // The pixel measures the mean of its sub-samples' phasors (amplitude and phase): the truth is
  // that mean's distance and length, which is where a flying pixel lands too.
  const Cam cam = cam_of(*cfg);
  const double range = vs_range_mm(cam.truth_freq());
  constexpr double kTwoPi = 6.283185307179586;
  for (size_t i = 0; i < cam.pixels(); ++i) {
    double re = 0.0, im = 0.0;
    bool mix = false;
    for (int s = 0; s < kSub; ++s) {
      // A phase over the range of the lowest frequency; sub-samples on two surfaces with equal
      // amplitude at 1000 and 2000 mm give a mean at 1500 mm with a shorter length, as a flying
      // pixel shows.
      const double ph = kTwoPi * sub.dist[s][i] / range;
      re += sub.amp[s][i] * std::cos(ph);
      im += sub.amp[s][i] * std::sin(ph);
      // A pixel is mixed when any sub-sample hit a different surface from the first.
      mix = mix || sub.surf[s][i] != sub.surf[0][i];
    }
    re /= kSub;
    im /= kSub;
    double ph = std::atan2(im, re);
    // atan2 gives (-pi, pi]; shifting to [0, 2 pi) keeps the distance in [0, range).
    if (ph < 0.0) ph += kTwoPi;
    if (distance_mm != nullptr) distance_mm[i] = uint16_t(std::lround(ph / kTwoPi * range));
    if (amplitude != nullptr) amplitude[i] = uint16_t(std::lround(std::sqrt(re * re + im * im)));
    if (mixed != nullptr) mixed[i] = mix ? 1 : 0;
  }
  return SAMPLEGEN_OK;
}

// Uses the default EPC camera.
void samplegen_point(double x, double y, double distance_mm, double xyz_m[3]) {
  samplegen_point_for(nullptr, x, y, distance_mm, xyz_m);
}

void samplegen_point_for(const samplegen_config_t *cfg, double x, double y, double distance_mm,
                         double xyz_m[3]) {
  const Cam cam = cfg != nullptr ? cam_of(*cfg) : Cam();
  const double u = (x - cam.cx) / cam.focal, v = (y - cam.cy) / cam.focal;
  // Inverse of cast's projection: the radial distance is divided by the ray length, so at the
  // principal point z is simply the distance in metres.
  const double z = distance_mm * 0.001 / std::sqrt(1.0 + u * u + v * v);
  xyz_m[0] = u * z;
  xyz_m[1] = v * z;
  xyz_m[2] = z;
}

int samplegen_raw_frame(const samplegen_config_t *cfg, uint32_t index, uint8_t *hdr, void *payload,
                        size_t bytes) {
  // The buffer must hold a whole frame of this configuration's camera; hdr is passed on as given.
  if (!config_ok(cfg) || payload == nullptr || bytes < cam_of(*cfg).frame_bytes()) {
    return SAMPLEGEN_ERR_ARG;
  }
  Calib calib;
  try {
    make_calib(cam_of(*cfg), &calib);
  } catch (const std::bad_alloc &) {
    return SAMPLEGEN_ERR_ARG;
  }
  return raw_frame(*cfg, calib.model, index, hdr, static_cast<uint8_t *>(payload));
}

}  // extern "C"
