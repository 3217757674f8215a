/* Colour map object: turns distances (millimetres) into 24-bit colours 0x00C2C1C0 and 8-bit
 * grays over a value range. A map has no lock: one user at a time changes its range, and
 * concurrent lookups see either range. The library keeps one shared map of 30000 entries from
 * tovix_init to tovix_uninit. */
#ifndef VERIVIRI_CMAP_H
#define VERIVIRI_CMAP_H

#include <stdbool.h>
#include <stdint.h>

#include "export.h"

VERIVIRI_BEGIN_DECLS

/* Distance codes painted with fixed colours whatever the range. */
#define QZ_CMAP_CODE_REJECTED 65300 /* black (colour lookup only) */
#define QZ_CMAP_CODE_MARKED 65400   /* 0x8000FF */
#define QZ_CMAP_CODE_INVALID 65500  /* 0xFF0EA9 */

typedef struct qz_cmap {
  int32_t count;     /* N, palette entries */
  int32_t range_min; /* lower end of the value range */
  int32_t range_max; /* upper end of the value range */
  float color_scale; /* palette entries per value unit: N / (range_max - range_min) */
  float gray_scale;  /* gray steps per value unit: 255 / (range_max - range_min) */
  uint32_t *palette; /* owned, N colours */
} qz_cmap_t;

/* Clears the record, builds a palette of `count` colours and sets the range 0 to 4000.
 * False (record left cleared, lookups give black) when `count` is not positive or the palette
 * cannot be allocated. */
VERIVIRI_EXPORT bool qz_cmap_init(qz_cmap_t *cmap, int32_t count);
/* Releases the palette and clears the record. */
VERIVIRI_EXPORT void qz_cmap_uninit(qz_cmap_t *cmap);
/* Sets the range to [min(a, b), max(a, b)]. Equal bounds keep the old range and set the scales
 * to N and 255 per unit. */
VERIVIRI_EXPORT void qz_cmap_set_range(qz_cmap_t *cmap, int32_t a, int32_t b);
/* Colour of `v`: black outside (range_min, range_max]; the far end of the range takes
 * palette[0], the near end the last entry. */
VERIVIRI_EXPORT uint32_t qz_cmap_get_color(const qz_cmap_t *cmap, int32_t v);
/* Gray of `v` as 0xGGGGGG: 0 below the range, 0xFFFFFF above it. */
VERIVIRI_EXPORT uint32_t qz_cmap_get_gray(const qz_cmap_t *cmap, int32_t v);

VERIVIRI_END_DECLS

#endif
