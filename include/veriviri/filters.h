/* Image filters for 16-bit depth images: recursive bilateral and Gaussian smoothing, the 3 x 3
 * binomial, medians, the 8-neighbour mean, flying-pixel removal and hole filling.
 *
 * Images are row-major, `width` values per row with rows directly after each other; dst and src
 * have the same size and must not overlap unless stated. Neighbourhoods reach past the border
 * by replication (coordinate -1 reads 0, coordinate `width` reads `width - 1`).
 * Every function may be called from any thread; calls on distinct images (and, for the
 * bilateral filter, distinct states) may run concurrently. Errors are logged with tag "ERR". */
#ifndef VERIVIRI_FILTERS_H
#define VERIVIRI_FILTERS_H

#include <stdbool.h>
#include <stdint.h>

#include "export.h"

VERIVIRI_BEGIN_DECLS

/* ---- Bilateral IIR filter ------------------------------------------------------------------ */

/* State of the recursive bilateral filter. The caller owns the record; qz_bpf2d_iir_init fills
 * it and allocates its buffers, qz_bpf2d_iir_uninit releases them. A state serves one image at a
 * time and has no lock of its own: callers serialise runs and rebuilds. */
typedef struct qz_bpf2d_iir {
  uint32_t width;        /* image width the state was built for */
  uint32_t height;       /* image height the state was built for */
  float sigma_spatial;   /* spatial sigma, fraction of the image dimension */
  float sigma_range;     /* range sigma, fraction of the range span */
  float range_min;       /* lower bound of the neighbour difference range */
  float range_max;       /* upper bound of the neighbour difference range */
  float *range_lut;      /* owned: range weights, range_lut_len entries */
  uint32_t range_lut_len; /* range_max - range_min + 1 */
  float alpha_x;         /* spatial decay of the horizontal passes */
  float alpha_y;         /* spatial decay of the vertical passes */
  uint16_t *dst;         /* output image of the run in progress */
  float *num_plane;      /* owned: width x height numerators of the horizontal passes */
  float *den_plane;      /* owned: width x height weights of the horizontal passes */
  float *causal_num;     /* owned line buffers, 16 x max(width, height) floats each */
  float *causal_den;
  float *anti_num;
  float *anti_den;
  float *weights;        /* owned: step coefficients of the line(s) being filtered */
} qz_bpf2d_iir_t;

/* Clears `state` and builds it for width x height images (each 1 ... 40960). The range bounds
 * may be given in either order. Returns false on a bad size or allocation failure; the state
 * then holds no buffers. */
VERIVIRI_EXPORT bool qz_bpf2d_iir_init(qz_bpf2d_iir_t *state, uint32_t width, uint32_t height,
                                       float sigma_spatial, float sigma_range, uint16_t range_min,
                                       uint16_t range_max);
/* Filters src into dst (width x height, the size given to init). A null argument or another
 * size logs "wrong parameters" and writes nothing. Allocates nothing. */
VERIVIRI_EXPORT void qz_bpf2d_iir(qz_bpf2d_iir_t *state, uint16_t *dst, const uint16_t *src,
                                  int width, int height);
/* Releases the buffers of `state` (NULL is ignored). The pointers are left as they are: discard
 * the record or pass it to qz_bpf2d_iir_init again. */
VERIVIRI_EXPORT void qz_bpf2d_iir_uninit(qz_bpf2d_iir_t *state);

/* ---- Gaussian filters ---------------------------------------------------------------------- */

/* 3 x 3 binomial kernel (1 2 1 / 2 4 2 / 1 2 1) >> 4. Needs width >= 2 and height >= 2. */
VERIVIRI_EXPORT void qz_gauss2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height);
/* Recursive (third-order IIR) Gaussian of `sigma` pixels: rows first, then columns. */
VERIVIRI_EXPORT void qz_gauss2d_iir_f32(float *dst, const float *src, int width, int height,
                                        float sigma);
/* The same on uint16 images (through float, truncating back to uint16). */
VERIVIRI_EXPORT void qz_gauss2d_iir_u16(uint16_t *dst, const uint16_t *src, int width, int height,
                                        float sigma);
/* As above with both image sizes (height first); nothing is done unless they agree. */
VERIVIRI_EXPORT void qzalgo_gauss2d_iir_f32(float *dst, int dst_h, int dst_w, const float *src,
                                            int src_h, int src_w, float sigma);
VERIVIRI_EXPORT void qzalgo_gauss2d_iir_u16(uint16_t *dst, int dst_h, int dst_w,
                                            const uint16_t *src, int src_h, int src_w, float sigma);

/* ---- Median, box, flying-pixel and hole-filling filters --------------------------------------
 * All need width >= 2 and height >= 2 (the general median applies its kernel rule instead); on a
 * bad size they log "wrong parameter" and write nothing. */

/* Median of the ksize x ksize window: ksize 3 and 5 use the fixed networks below, any other
 * ksize must be odd, > 2, < 2 x width and < 2 x height. */
VERIVIRI_EXPORT void qz_median2d_u16(uint16_t *dst, const uint16_t *src, int width, int height,
                                     int ksize);
VERIVIRI_EXPORT void qz_median2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height);
VERIVIRI_EXPORT void qz_median2d_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height);
/* (sum of the 8 neighbours) >> 3; the centre is not included. The 32-bit member's sum wraps. */
VERIVIRI_EXPORT void qz_box2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height);
VERIVIRI_EXPORT void qz_box2d_u32_k3(uint32_t *dst, const uint32_t *src, int width, int height);
/* Flying pixels: the centre is kept when the squared gradient is at most the threshold
 * (3 x 3: Sobel on quartered values against threshold >> 4; 5 x 5: full sums against threshold),
 * otherwise set to 0. */
VERIVIRI_EXPORT void qz_flypix_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height,
                                      uint32_t threshold);
VERIVIRI_EXPORT void qz_flypix_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height,
                                      uint32_t threshold);
/* Hole filling. A pixel is valid when its value read as int16 is > 0; holes (0 and every value
 * of 32768 or more) take the largest signed value of the 3 x 3 or 5 x 5 neighbours. With
 * in_place non-zero, src is copied to dst first and the pass reads dst, so holes filled earlier
 * in raster order feed later ones. */
VERIVIRI_EXPORT void qz_fhole_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height,
                                     int in_place);
VERIVIRI_EXPORT void qz_fhole_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height,
                                     int in_place);
/* Hole filling by the nearest filled neighbour in one raster pass. */
VERIVIRI_EXPORT void qz_fhole_u16_edt3(uint16_t *dst, const uint16_t *src, int width, int height);

VERIVIRI_END_DECLS

#endif
