// Lens undistortion maps: the geometry is paid once per lens record, correcting an image is
// a single gather through the map.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "algo/matrix.h"
#include "core/log_internal.h"
#include "veriviri/algo.h"

// Builds, once per lens record, an int32 table that names for each output pixel the source pixel
// index to copy, or -1 for none, and gathers u16 or f32 images through it. qz_calib_len_init_map
// checks the record and fits a new camera matrix K' so the undistorted image's bounding box fills
// W x H. It inverts K' and runs every output pixel through the forward distortion model to find
// its source. The map keeps width, height, size, an inner-rectangle roi and a built flag.
// undistort refuses unbuilt maps or mismatched sizes, and update is uninit followed by init.
static_assert(sizeof(tovix_lens_param_t) == 80, "lens record is stored as 80 bytes in files");
static_assert(sizeof(tovix_lens_param_f32_t) == 36, "float lens record is nine floats");

namespace veriviri {
namespace {

// Lets unique_ptr holders release with std::free, so every early return in qz_calib_len_init_map
// drops what was acquired.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using Mat3 = std::unique_ptr<double, FreeDeleter>;

// Largest side accepted; keeps width * height and every index inside int32.
constexpr int kMaxSide = 32767;

struct RectF {
  float x, y, width, height;
};

struct Lens {
  double fx, fy, cx, cy;
  double k1, k2, p1, p2, k3;
};

Lens lens_of(const tovix_lens_param_t *p) {
  return Lens{p->fx,        p->fy,        p->cx,        p->cy,       p->dcoeff[0],
              p->dcoeff[1], p->dcoeff[2], p->dcoeff[3], p->dcoeff[4]};
}

// Removes the distortion of pixel (u, v) by fixed-point iteration and projects the
// normalised point through P.
void undistort_point(const Lens &l, const double *P, float u, float v, float *ou, float *ov) {
  // Inverts radial and tangential distortion with five fixed passes and no convergence test. With
  // all coefficients zero, d is 1 and dx, dy are 0, so x equals x0 after the first pass.
  const double x0 = (u - l.cx) * (1.0 / l.fx);
  const double y0 = (v - l.cy) * (1.0 / l.fy);
  double x = x0, y = y0;
  for (int it = 0; it < 5; ++it) {
    const double r2 = x * x + y * y;
    const double d = 1.0 / (1.0 + ((l.k3 * r2 + l.k2) * r2 + l.k1) * r2);
    const double dx = 2.0 * l.p1 * x * y + l.p2 * (r2 + 2.0 * x * x);
    const double dy = l.p1 * (r2 + 2.0 * y * y) + 2.0 * l.p2 * x * y;
    x = (x0 - dx) * d;
    y = (y0 - dy) * d;
  }
  // P is a row-major homogeneous 3x3; with the identity, c is 1 and the result stays in normalised
  // coordinates.
  const double a = P[0] * x + P[1] * y + P[2];
  const double b = P[3] * x + P[4] * y + P[5];
  const double c = P[6] * x + P[7] * y + P[8];
  *ou = static_cast<float>(a / c);
  *ov = static_cast<float>(b / c);
}

// Outer (bounding box) and inner (largest inscribed) rectangles of the undistorted image,
// sampled on a 9 x 9 grid over 0 ... W and 0 ... H.
void valid_rects(const Lens &l, const double *P, int W, int H, RectF *outer, RectF *inner) {
  float pu[81], pv[81];
  for (int j = 0; j < 9; ++j) {
    for (int i = 0; i < 9; ++i) {
      // Samples nine positions per axis including the far edge: for W = 640, u runs 0, 80, ...,
      // 640.
      const float u = static_cast<float>(i * W) * 0.125f;
      const float v = static_cast<float>(j * H) * 0.125f;
      undistort_point(l, P, u, v, &pu[j * 9 + i], &pv[j * 9 + i]);
    }
  }
  float xmin = pu[0], xmax = pu[0], ymin = pv[0], ymax = pv[0];
  for (int k = 1; k < 81; ++k) {
    xmin = std::fmin(xmin, pu[k]);
    xmax = std::fmax(xmax, pu[k]);
    ymin = std::fmin(ymin, pv[k]);
    ymax = std::fmax(ymax, pv[k]);
  }
  *outer = RectF{xmin, ymin, xmax - xmin, ymax - ymin};

  // Inner edges take the innermost sample of each border row or column; width or height can come
  // out negative under strong distortion.
  float left = pu[0], right = pu[8], top = pv[0], bottom = pv[72];
  for (int k = 1; k < 9; ++k) {
    left = std::fmax(left, pu[k * 9]);        // column i = 0
    right = std::fmin(right, pu[k * 9 + 8]);  // column i = 8
    top = std::fmax(top, pv[k]);              // row j = 0
    bottom = std::fmin(bottom, pv[72 + k]);   // row j = 8
  }
  *inner = RectF{left, top, right - left, bottom - top};
}

int32_t round_half_up(float v) {
  const double t = std::trunc(static_cast<double>(v) + 0.5);
  // NaN and values outside int32 give 0. Ties round up: 2.5 gives 3, and -2.5 gives trunc(-2.0) =
  // -2.
  if (!(t > -2147483648.0 && t < 2147483648.0)) return 0;
  return static_cast<int32_t>(t);
}

template <typename T>
int undistort(const char *fn, const qz_calib_len_map_t *map, T *dst, int dst_len, const T *src,
              int src_w, int src_h, T fill) {
  if (map == nullptr || dst == nullptr || src == nullptr) {
    VV_LOG_ERR("[%s] Wrong parameter: null map or image\n", fn);
    return 0;
  }
  if (!map->built || map->map == nullptr) {
    VV_LOG_ERR("[%s] Wrong parameter: calib_map is not built\n", fn);
    return 0;
  }
  if (src_w != map->width || src_h != map->height) {
    VV_LOG_ERR("[%s] Wrong parameter: calib_map: %dx%d, src_img: %dx%d\n", fn, map->width,
               map->height, src_w, src_h);
    return 0;
  }
  const int total = map->width * map->height;
  // Clamps the written count to [0, total]: a short dst gets only its first dst_len pixels, and a
  // negative length writes nothing yet still returns 1.
  const int n = dst_len < total ? (dst_len > 0 ? dst_len : 0) : total;
  const int32_t *m = map->map;
  // Branch-free: the load always reads a valid pixel (index 0 for "no source") and the
  // select picks the fill value afterwards.
  for (int i = 0; i < n; ++i) {
    const int32_t k = m[i];
    const T v = src[k < 0 ? 0 : k];
    dst[i] = k < 0 ? fill : v;
  }
  return 1;
}

}  // namespace
}  // namespace veriviri

using veriviri::Mat3;

extern "C" int qz_calib_len_init_map(qz_calib_len_map_t *map, const tovix_lens_param_t *lens) {
  static const char kFn[] = "qz_calib_len_init_map";
  if (map == nullptr || lens == nullptr) {
    VV_LOG_ERR("[%s] Wrong parameter: null map or lens\n", kFn);
    return 0;
  }
  const int W = lens->img_w, H = lens->img_h;
  // The upper bound keeps W * H at most 32767 * 32767, below 2^31, so total and every table index
  // fit int32.
  if (W < 2 || H < 2 || W > veriviri::kMaxSide || H > veriviri::kMaxSide) {
    VV_LOG_ERR("[%s] Wrong parameter: image size %dx%d\n", kFn, W, H);
    return 0;
  }
  if (!std::isfinite(lens->fx) || !std::isfinite(lens->fy) || lens->fx == 0.0 ||
      lens->fy == 0.0) {
    VV_LOG_ERR("[%s] Wrong parameter: focal length %f, %f\n", kFn, lens->fx, lens->fy);
    return 0;
  }
  bool finite = std::isfinite(lens->cx) && std::isfinite(lens->cy);
  for (double k : lens->dcoeff) finite = finite && std::isfinite(k);
  if (!finite) {
    VV_LOG_ERR("[%s] Wrong parameter: principal point or distortion coefficient not finite\n",
               kFn);
    return 0;
  }
  const veriviri::Lens l = veriviri::lens_of(lens);
  const int total = W * H;
  std::unique_ptr<int32_t, veriviri::FreeDeleter> table(
      static_cast<int32_t *>(std::malloc(sizeof(int32_t) * static_cast<size_t>(total))));
  Mat3 ident(veriviri::m3_identity(nullptr));
  Mat3 knew(veriviri::m3_create(nullptr));
  Mat3 ik(veriviri::m3_create(nullptr));
  if (!table || !ident || !knew || !ik) {
    VV_LOG_ERR("[%s] malloc failed\n", kFn);
    return 0;
  }

  // New camera matrix: scale and shift so the whole distorted image fits the output.
  veriviri::RectF outer, inner;
  veriviri::valid_rects(l, ident.get(), W, H, &outer, &inner);
  // Finite but absurd coefficients can still leave no usable image (an infinite or empty
  // extent): such a map would map nothing.
  if (!std::isfinite(outer.x) || !std::isfinite(outer.y) || !(outer.width > 0.0f) ||
      !(outer.height > 0.0f) || !std::isfinite(outer.width) || !std::isfinite(outer.height)) {
    VV_LOG_ERR("[%s] Wrong parameter: lens leaves no undistorted image\n", kFn);
    return 0;
  }
  // Maps the outer box width onto W - 1 pixels. For example, outer.x = -0.6, width 1.2 and W = 641
  // give fx1 = 640 / 1.2 ≈ 533.3 and K1[2] = 320, so the box's left edge lands on column 0.
  const double fx1 = static_cast<float>(W - 1) / outer.width;
  const double fy1 = static_cast<float>(H - 1) / outer.height;
  double *K1 = knew.get();
  veriviri::m3_identity(K1);
  K1[0] = fx1;
  K1[2] = -static_cast<double>(outer.x) * fx1;
  K1[4] = fy1;
  K1[5] = -static_cast<double>(outer.y) * fy1;

  // The second pass uses K', so the inner rectangle comes out in output pixels and is kept,
  // rounded, as the map's roi.
  veriviri::valid_rects(l, K1, W, H, &outer, &inner);
  int32_t roi[4] = {veriviri::round_half_up(inner.x), veriviri::round_half_up(inner.y),
                    veriviri::round_half_up(inner.width), veriviri::round_half_up(inner.height)};

  // A singular K' (degenerate lens) leaves iK zero: every entry then maps to no source.
  veriviri::m3_inverse(K1, ik.get());
  const double *iK = ik.get();
  int32_t *out = table.get();
  for (int r = 0; r < H; ++r) {
    // (X, Y, Z) is iK applied to (c, r, 1); the inner loop adds iK's first column per step instead
    // of multiplying.
    double X = iK[1] * r + iK[2];
    double Y = iK[4] * r + iK[5];
    double Z = iK[7] * r + iK[8];
    for (int c = 0; c < W; ++c, X += iK[0], Y += iK[3], Z += iK[6]) {
      const double w = 1.0 / Z;
      const double x = X * w, y = w * Y;
      const double r2 = x * x + y * y;
      // Applies the forward model, the opposite direction of undistort_point, so no iteration is
      // needed here.
      const double kr = ((l.k3 * r2 + l.k2) * r2 + l.k1) * r2 + 1.0;
      const float u = static_cast<float>(
          l.fx * (x * kr + 2.0 * l.p1 * x * y + l.p2 * (r2 + 2.0 * x * x)) + l.cx);
      const float v = static_cast<float>(
          l.fy * (y * kr + l.p1 * (r2 + 2.0 * y * y) + 2.0 * l.p2 * x * y) + l.cy);
      // trunc(u + 0.5) toward zero: values in (-1.5, -0.5] still land on pixel 0.
      const double tu = static_cast<double>(u) + 0.5;
      const double tv = static_cast<double>(v) + 0.5;
      int32_t e = -1;
      // After truncation toward zero, tu in (-1, W) yields columns 0 ... W-1. For example, u =
      // -0.9 gives tu = -0.4, which lands on column 0, while u = W - 0.5 gives tu = W and is
      // rejected.
      if (tu > -1.0 && tu < W && tv > -1.0 && tv < H) {
        e = static_cast<int32_t>(tv) * W + static_cast<int32_t>(tu);
      }
      out[r * W + c] = e;
    }
  }

  // The map is written only after every step succeeded, so a failed init leaves its fields
  // untouched.
  map->map = table.release();
  map->size = total;
  map->width = W;
  map->height = H;
  for (int i = 0; i < 4; ++i) map->roi[i] = roi[i];
  map->built = true;
  // Success returns the entry count, which is always positive; every failure returns 0.
  return total;
}

extern "C" void qz_calib_len_uninit_map(qz_calib_len_map_t *map) {
  // Frees only when built, so an unbuilt map's pointer is never passed to free.
  if (map == nullptr || !map->built) return;
  std::free(map->map);
  map->map = nullptr;
  map->built = false;
}

extern "C" int qz_calib_len_update_map(qz_calib_len_map_t *map, const tovix_lens_param_t *lens) {
  // If the rebuild fails, the map is left unbuilt with its old table already freed.
  qz_calib_len_uninit_map(map);
  return qz_calib_len_init_map(map, lens);
}

extern "C" int qz_calib_len_undistort_u16(const qz_calib_len_map_t *map, uint16_t *dst,
                                          int dst_len, const uint16_t *src, int src_w, int src_h,
                                          uint16_t fill) {
  return veriviri::undistort("qz_calib_len_undistort_u16", map, dst, dst_len, src, src_w, src_h,
                             fill);
}

extern "C" int qz_calib_len_undistort_f32(const qz_calib_len_map_t *map, float *dst, int dst_len,
                                          const float *src, int src_w, int src_h, float fill) {
  return veriviri::undistort("qz_calib_len_undistort_f32", map, dst, dst_len, src, src_w, src_h,
                             fill);
}
