// Frame products: the point arithmetic of the point clouds, shared by the exported functions,
// their tests and benchmarks. Every fast path has a plain per-point reference here and must
// give the very same bits.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "veriviri/cmap.h"

// The point arithmetic is compared bit for bit: a multiply-add must never be fused. The
// library's builds target processors without fused multiply-add (the AVX2 paths do not enable
// it either); a GCC build that enables it must add -ffp-contract=off.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace veriviri::products {

// Fast square root used for every z: a bit-level first guess refined by two Newton steps in
// double precision. Halving the bits halves the exponent; 0x1FBFFB72 = (127 << 22) - 0x48E
// adds half the exponent bias back, less a small offset that tunes the guess. fsqrt(4) = 2, fsqrt(2) = 1.4142156839370728,
// fsqrt(0) = 2.03e-20. A negative argument is not clamped; its bits are used as they are.
inline float fsqrt(float s) {
  uint32_t bits;
  std::memcpy(&bits, &s, sizeof(bits));
  bits = (bits >> 1) + 0x1FBFFB72u;
  float g;
  std::memcpy(&g, &bits, sizeof(g));
  const double h = static_cast<double>(s) * 0.5;
  const float y1 = static_cast<float>(static_cast<double>(g) * 0.5 + h / static_cast<double>(g));
  return static_cast<float>(h / static_cast<double>(y1) + static_cast<double>(y1) * 0.5);
}

// Distances of the three-value cloud: only 0 < d < 60 m make a point.
constexpr float kPclMaxDist = 60.0f;

// Lens of the three-value cloud, in double precision.
struct LensD {
  double cx, cy, fx, fy;
};

// Lens of the four-value clouds, in single precision with the focal lengths inverted.
struct LensF {
  float cx, cy;
  float ifx, ify;  // 1 / fx, 1 / fy
};

// One point of the three-value cloud at (row r, column c) with distance d.
inline void pcl_xyz_point(float *out, int64_t r, int64_t c, float d, const LensD &l) {
  if (d > 0.0f && d < kPclMaxDist) {
    const float ty = static_cast<float>(static_cast<double>(r) - l.cy);
    const float y = static_cast<float>(static_cast<double>(ty * d) / l.fy);
    const float tx = static_cast<float>(static_cast<double>(c) - l.cx);
    const float x = static_cast<float>(static_cast<double>(tx * d) / l.fx);
    const float s = d * d - x * x - y * y;
    out[0] = x;
    out[1] = y;
    out[2] = fsqrt(s);
  } else {
    out[0] = out[1] = out[2] = 0.0f;
  }
}

// x, y, z of one point of the four-value clouds: member k (0 ... 3) of the group of four
// columns starting at column j, in row r. The column enters as k + (j - cx), which is how the
// groups compute it; (j + k) - cx would round differently.
inline void pcl_xyz4_point(float *out, int64_t r, int64_t j, int k, float d, const LensF &l) {
  const float yn = (static_cast<float>(r) - l.cy) * l.ify;
  const float x = ((static_cast<float>(k) + (static_cast<float>(j) - l.cx)) * d) * l.ifx;
  const float y = yn * d;
  const float s = d * d - x * x - y * y;
  out[0] = x;
  out[1] = y;
  out[2] = fsqrt(s);
}

// The pseudo-colour clouds count a distance of 60 m or more, and NaN, as 0.
inline float pcl_cut(float d) { return d < kPclMaxDist ? d : 0.0f; }

// Millimetres of a distance in metres for the colour lookup, truncated toward zero (values
// beyond the int32 range, which a cut distance never has, give INT32_MIN).
inline int32_t pcl_mm(float d) {
  const float p = 1000.0f * d;
  return (p >= -2147483648.0f && p < 2147483648.0f) ? static_cast<int32_t>(p) : INT32_MIN;
}

// The three-value cloud: min(width x height, pcl_len / 3) points, row-major. Returns the
// number written. The reference computes point after point with pcl_xyz_point.
int64_t pcl_xyz(float *pcl, int64_t pcl_len, const float *dist, int32_t width, int32_t height,
                const LensD &lens);
int64_t pcl_xyz_ref(float *pcl, int64_t pcl_len, const float *dist, int32_t width,
                    int32_t height, const LensD &lens);

// ---- Points in pinhole geometry ----------------------------------------------------------
//
// A time-of-flight distance d is measured along the pixel's ray. With the ray's direction
// (u, v, 1), u = (c - cx) / fx and v = (r - cy) / fy, the point is z = d k, x = u z, y = v z
// where k = 1 / sqrt(1 + u^2 + v^2). u, u^2, v and 1 + v^2 are computed in double precision
// and rounded to float once, per column and per row; k is then computed in single precision
// from the row's and the column's terms (correctly rounded square root and division, so every
// instruction set gives the same bits, within a few units in the last place of the exact k).

inline double ray_u(int64_t c, const LensD &l) { return (static_cast<double>(c) - l.cx) / l.fx; }
inline double ray_v(int64_t r, const LensD &l) { return (static_cast<double>(r) - l.cy) / l.fy; }
// The column's term u^2 and the row's term 1 + v^2 of the ray's squared length.
inline float ray_col_term(double u) { return static_cast<float>(u * u); }
inline float ray_row_term(double v) { return static_cast<float>(1.0 + v * v); }
inline float ray_k(float row_term, float col_term) {
  return 1.0f / std::sqrt(row_term + col_term);
}

// The point of distance d on a ray with factors u, v, k; (0, 0, 0) unless 0 < d < 60 m.
inline void ray_point(float *out, float u, float v, float k, float d) {
  if (d > 0.0f && d < kPclMaxDist) {
    const float z = d * k;
    out[0] = u * z;
    out[1] = v * z;
    out[2] = z;
  } else {
    out[0] = out[1] = out[2] = 0.0f;
  }
}

// One point of the pinhole cloud at (row r, column c), its factors computed on the spot.
inline void points_point(float *out, int64_t r, int64_t c, float d, const LensD &l) {
  const double u = ray_u(c, l), v = ray_v(r, l);
  ray_point(out, static_cast<float>(u), static_cast<float>(v),
            ray_k(ray_row_term(v), ray_col_term(u)), d);
}

// The lens and image size a ray table was made for.
struct RayKey {
  LensD lens;
  int32_t width, height;
  bool operator==(const RayKey &o) const {
    return lens.cx == o.lens.cx && lens.cy == o.lens.cy && lens.fx == o.lens.fx &&
           lens.fy == o.lens.fy && width == o.width && height == o.height;
  }
};

// The ray factors of one lens and image size: u and u^2 per column, v and 1 + v^2 per row.
struct RayTable {
  RayKey key{};
  std::unique_ptr<float[]> u, col_term;  // width values each
  std::unique_ptr<float[]> v, row_term;  // height values each
};

// A table for `key` (width and height at least 1), or null when memory runs out.
std::shared_ptr<const RayTable> ray_table_make(const RayKey &key);

// The pinhole cloud: min(width x height, xyz_len / 3) points, row-major, from the table's
// factors. Returns the number written. The reference computes every factor per point.
int64_t points_xyz(float *xyz, int64_t xyz_len, const float *dist, const RayTable &rays);
int64_t points_xyz_ref(float *xyz, int64_t xyz_len, const float *dist, int32_t width,
                       int32_t height, const LensD &lens);

// The four-value clouds over a whole width x height image (pcl holds 4 x width x height).
// xyzd: fourth value the distance, or with `cmap` the pseudo-colour of the cut distance.
// xyzi: distances cut, fourth value colours[i] (one per pixel).
void pcl_xyzd(float *pcl, const float *dist, int32_t width, int32_t height, const LensF &lens,
              const qz_cmap_t *cmap);
void pcl_xyzd_ref(float *pcl, const float *dist, int32_t width, int32_t height,
                  const LensF &lens, const qz_cmap_t *cmap);
void pcl_xyzi(float *pcl, const float *dist, const uint32_t *colours, int32_t width,
              int32_t height, const LensF &lens);
void pcl_xyzi_ref(float *pcl, const float *dist, const uint32_t *colours, int32_t width,
                  int32_t height, const LensF &lens);

}  // namespace veriviri::products
