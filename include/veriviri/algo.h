/* Numerics shared by the decoders and offered to applications: the lens model and its
 * undistortion maps, element-wise pixel conversions and least-squares fits.
 * None of these functions keeps global state or takes a lock; any thread may call them on
 * buffers it owns. A map must not be rebuilt while another thread corrects an image with it. */
#ifndef VERIVIRI_ALGO_H
#define VERIVIRI_ALGO_H

#include <stdbool.h>
#include <stdint.h>

#include "export.h"

VERIVIRI_BEGIN_DECLS

/* Pinhole camera with Brown-Conrady distortion. 80 bytes; stored as is in calibration files. */
typedef struct tovix_lens_param {
  double cx, cy;     /* principal point, pixels */
  double fx, fy;     /* focal lengths, pixels */
  double dcoeff[5];  /* k1, k2, p1, p2, k3 */
  int32_t img_w;     /* image size the values refer to */
  int32_t img_h;
} tovix_lens_param_t;

/* The single-precision lens record an application may pass to the point-cloud functions. */
typedef struct tovix_lens_param_f32 {
  float cx, cy;
  float fx, fy;
  float dcoeff[5];
} tovix_lens_param_f32_t;

/* ---- Lens undistortion maps ---------------------------------------------------------- */

/* Nearest-neighbour undistortion map, owned by the caller. Zero it before the first init. */
typedef struct qz_calib_len_map {
  int32_t *map;   /* width * height entries over the corrected image: source index or -1 */
  int32_t size;   /* width * height */
  int32_t width;
  int32_t height;
  int32_t roi[4]; /* x, y, width, height of the area in which every pixel has a source */
  bool built;     /* `map` is allocated */
} qz_calib_len_map_t;

/* Builds the map for `lens` (image size lens->img_w x lens->img_h) and returns its number of
 * entries. Does not release an earlier map: use qz_calib_len_update_map for that.
 * Returns 0, leaving the record as it was, for a null argument, a side outside 2 ... 32767, a
 * zero or non-finite focal length or exhausted memory. */
VERIVIRI_EXPORT int qz_calib_len_init_map(qz_calib_len_map_t *map, const tovix_lens_param_t *lens);
/* Releases a built map; harmless on an unbuilt or null one. */
VERIVIRI_EXPORT void qz_calib_len_uninit_map(qz_calib_len_map_t *map);
/* qz_calib_len_uninit_map followed by qz_calib_len_init_map. */
VERIVIRI_EXPORT int qz_calib_len_update_map(qz_calib_len_map_t *map, const tovix_lens_param_t *lens);
/* dst[i] := src[map[i]], or `fill` where the map has no source, for the first
 * min(dst_len, width * height) pixels. `dst` and `src` must not overlap. Returns 1, or 0 when
 * src_w x src_h differs from the map's size, the map is not built or a buffer is null. */
VERIVIRI_EXPORT int qz_calib_len_undistort_u16(const qz_calib_len_map_t *map, uint16_t *dst,
                                               int dst_len, const uint16_t *src, int src_w,
                                               int src_h, uint16_t fill);
VERIVIRI_EXPORT int qz_calib_len_undistort_f32(const qz_calib_len_map_t *map, float *dst,
                                               int dst_len, const float *src, int src_w,
                                               int src_h, float fill);

/* ---- Pixel conversions ---------------------------------------------------------------
 * Each converts `count` elements (nothing for count <= 0). Nothing saturates: results wrap to
 * the destination width. Float products are single precision; float to integer truncates
 * toward zero, and a product outside the int32 range (or NaN) converts to 0x80000000 before
 * wrapping. Results are those of converting one element after the other, front to back:
 * the u8 members therefore convert in place (dst == src, or any overlap with dst at or
 * before src); the others accept an overlapping dst where that order reads every element
 * before overwriting it (dst == src for f32_u16 and f32_u32, or uint16 input in the upper
 * half of the float or uint32 output buffer). */

/* dst[i] = (src[i] >> shift) & 0xFF; shifts of 16 or more give 0. */
VERIVIRI_EXPORT void qz_conv_u16_u8(uint8_t *dst, const uint16_t *src, int count, uint32_t shift);
/* dst[i] = (float)src[i] * scale. */
VERIVIRI_EXPORT void qz_conv_u16_f32(float *dst, const uint16_t *src, int count, float scale);
/* dst[i] = src[i] * (scale & 0xFFFF). */
VERIVIRI_EXPORT void qz_conv_u16_u32(uint32_t *dst, const uint16_t *src, int count, uint32_t scale);
/* dst[i] = low 8 bits of trunc(src[i] * scale). */
VERIVIRI_EXPORT void qz_conv_f32_u8(uint8_t *dst, const float *src, int count, float scale);
/* dst[i] = low 16 bits of trunc(src[i] * scale). */
VERIVIRI_EXPORT void qz_conv_f32_u16(uint16_t *dst, const float *src, int count, float scale);
/* dst[i] = low 16 bits of trunc(src[i] * scale), zero-extended. */
VERIVIRI_EXPORT void qz_conv_f32_u32(uint32_t *dst, const float *src, int count, float scale);

/* ---- Least-squares fits -------------------------------------------------------------
 * r is the coefficient of determination 1 - SSE / SST. A null output pointer is skipped. */

/* y ~ slope * x + intercept. All x equal gives non-finite slope and intercept. */
VERIVIRI_EXPORT void qz_math_linear_LSR_f32(const float *x, const float *y, int count,
                                            float *slope_out, float *intercept_out, float *r_out);
/* The same on 16-bit samples with exact integer sums; count < 1 gives NaN everywhere. */
VERIVIRI_EXPORT void qz_math_linear_LSR_u16(const uint16_t *x, const uint16_t *y, int count,
                                            float *slope_out, float *intercept_out, float *r_out);
/* y ~ c0 + c1 * x1 + ... ; `x` holds ncoef - 1 predictor arrays of `count` values one after
 * another; `w` one weight per sample or NULL. Writes nothing unless x, y and coef_out are
 * given and ncoef >= 2; a singular system gives NaN coefficients (and r). */
VERIVIRI_EXPORT void qz_math_multiple_linear_fit_f32(const float *x, const float *y, const float *w,
                                                     int count, float *coef_out, int ncoef,
                                                     float *r_out);
VERIVIRI_EXPORT void qz_math_multiple_linear_fit_u16(const uint16_t *x, const uint16_t *y,
                                                     const float *w, int count, float *coef_out,
                                                     int ncoef, float *r_out);
/* y ~ c0 + c1 * x + ... + c(ncoef-1) * x^(ncoef-1). */
VERIVIRI_EXPORT void qz_math_polynomial_LSR_u16(const uint16_t *x, const uint16_t *y,
                                                const float *w, int count, float *coef_out,
                                                int ncoef, float *r_out);

/* Print C source of an n-entry arctangent table (0 ... 45 degrees, 32768 per turn) and of
 * an n-entry sine table (one period) on the standard output. */
VERIVIRI_EXPORT void qz_math_lut_print_arctan2(int n);
VERIVIRI_EXPORT void qz_math_lut_print_sinf(int n);

VERIVIRI_END_DECLS

#endif
