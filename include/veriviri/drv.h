/* Chip drivers: the operation table every sensor chip family fills, the chip table that maps
 * the chip code of a product string to its family, and filter control.
 *
 * The chip table is a lookup only: its rows are constant. An open device works on its own
 * copy of its row, made when the device is opened and released when it is closed, so two
 * cameras of one family can be open at once. */
#ifndef VERIVIRI_DRV_H
#define VERIVIRI_DRV_H

#include <stdbool.h>
#include <stdint.h>

#include "export.h"
#include "algo.h"
#include "capture.h"
#include "device.h"

VERIVIRI_BEGIN_DECLS

/* ---- Filter control ------------------------------------------------------------------- */

/* Filter ids (uint32) of tovix_filter_enable / tovix_filter_disable. The parameter of an
 * enable is the member of tovix_filter_param_t named after each id. */
#define TOVIX_FILTER_UNDISTORT 0    /* lens undistortion; no parameter */
#define TOVIX_FILTER_PIXEL_CALIB 1  /* per-pixel calibration; no parameter */
#define TOVIX_FILTER_DEPTH 2        /* median, bilateral, flying pixel...; `depth` */
/* Id 3 is no filter and is always refused. */
#define TOVIX_FILTER_MIN_AMP 4      /* minimum amplitude mask; `min_amp` */
#define TOVIX_FILTER_AUTO_INTG 5    /* automatic integration time; `auto_intg` */
#define TOVIX_FILTER_FRAME_CHECK 6  /* frame check; `frame_check` (written to parameter 17) */
#define TOVIX_FILTER_TEMP_MONITOR 7 /* periodic temperature log; `temp_monitor` (unused) */
#define TOVIX_FILTER_HDR 8          /* two integration times; `hdr` */
#define TOVIX_FILTER_OFFSET 9       /* distance offset; `offset_mm` */
#define TOVIX_FILTER_SPORT_MODE 10  /* sport mode; `sport_mode` (0, 1 or 2) */
#define TOVIX_FILTER_SYS_CALIB 11   /* system calibration from parameter 18; no parameter */
#define TOVIX_FILTER_IR 12          /* IR frames; `ir_div` */
#define TOVIX_FILTER_COUNT 13       /* ids are below this */

/* Mode value of the depth filter that also sets the filter parameters from `level`. */
#define TOVIX_FILTER_DEPTH_MODE_LEVEL 240

/* Parameter of a filter enable. Only the member of the id is read, so a caller may pass any
 * buffer that holds that member at its start. */
typedef union tovix_filter_param {
  struct {
    uint8_t mode;  /* TOVIX_FILTER_DEPTH_MODE_LEVEL: set the parameters from `level` */
    uint8_t level; /* strength, 0 ... 100 */
  } depth;
  uint16_t min_amp;      /* minimum amplitude */
  uint16_t auto_intg;    /* saturation ratio in per mille */
  uint16_t frame_check;  /* value written to device parameter 17 */
  uint16_t temp_monitor; /* accepted, not used */
  struct {
    uint16_t intg1; /* first integration time, us */
    uint16_t intg2; /* second integration time, us */
  } hdr;
  int32_t offset_mm;  /* distance offset in mm */
  uint8_t sport_mode; /* sport mode id 0, 1 or 2 */
  uint16_t ir_div;    /* IR divisor */
} tovix_filter_param_t;

/* ---- Chip driver interface ------------------------------------------------------------ */

struct tovix_drv;

/* Result of frame_raw_proc when the driver consumed the frame (it is not delivered). */
#define TOVIX_DRV_FRAME_CONSUMED 0xDCBA

/* frame_decode modes. */
#define TOVIX_DRV_MODE_RAW 0  /* raw phase-derived distance image */
#define TOVIX_DRV_MODE_DIST 1 /* distance in millimetres, uint16 per pixel */
#define TOVIX_DRV_MODE_GRAY 2 /* gray (amplitude), uint16 per pixel */

/* One chip family's operations. The first argument of each is the device's row. Slots marked
 * "mandatory" are filled by every family; any other slot may be NULL, which means "not
 * supported" (the library's callers test for it). Unless noted, a slot is called on the
 * application's thread, inside a device call on the open device. */
typedef struct tovix_drv_ops {
  /* 1, mandatory. Called once at device open, right after the lookup: stores `dev` in the
   * row, creates `priv`, configures the device, loads the lens file and builds the lens map.
   * False fails the open and must leave nothing behind: uninit is then not called. */
  bool (*init)(struct tovix_drv *drv, tovix_dev_t *dev);
  /* 2, mandatory. Called once at device close (after capture stopped): releases everything
   * init and later operations allocated. */
  void (*uninit)(struct tovix_drv *drv);
  /* 3, mandatory. Fills `info` from the 20-byte raw header `hdr` of one frame (capture
   * dispatch, application thread). False: the frame is malformed. */
  bool (*frame_get_info)(struct tovix_drv *drv, tovix_frame_info_t *info, const uint8_t *hdr);
  /* 4, mandatory. Decodes raw frame `src` (`src_bytes` long, described by `info`) into `dst`
   * of `dst_bytes` bytes in TOVIX_DRV_MODE_*; returns the bytes written (the TI stub: the
   * pixel count) or a negative value. Never writes past `dst_bytes` nor reads past
   * `src_bytes`. */
  int32_t (*frame_decode)(struct tovix_drv *drv, void *dst, uint32_t dst_bytes, uint32_t mode,
                          const uint8_t *src, uint32_t src_bytes, const tovix_frame_info_t *info);
  /* 5, optional. Before a retrieval waits: may write `count` synthesised frames to `dst` and
   * their information to `info`; returns the frames produced (0 = none). */
  int32_t (*frame_need_data)(struct tovix_drv *drv, uint8_t *dst, uint32_t count,
                             tovix_frame_info_t *info);
  /* 6, optional. Sees `count` raw frames in `buf` (information of the first in `info`) before
   * they are delivered; may rewrite them in place. TOVIX_DRV_FRAME_CONSUMED: consumed. */
  int32_t (*frame_raw_proc)(struct tovix_drv *drv, uint8_t *buf, uint32_t count,
                            tovix_frame_info_t *info);
  /* 7, optional. Fills `lens` with the family's lens record scaled to width x height; false
   * when the size is not a whole fraction of the record's. */
  bool (*lens_param_get)(struct tovix_drv *drv, tovix_lens_param_t *lens, int32_t width,
                         int32_t height);
  /* 8, reserved: never called; families return 0. */
  int32_t (*reserved1)(struct tovix_drv *drv, int32_t a, int32_t b, int32_t c);
  /* 9, optional. An integration time was written: `index` 0 first, 1 second (HDR). */
  void (*on_update_intg_time)(struct tovix_drv *drv, uint32_t intg_us, uint32_t index);
  /* 10, optional. The frame format parameter was written. */
  void (*on_update_frame_fmt)(struct tovix_drv *drv, uint32_t format);
  /* 11, optional. The modulation frequency changed (Hz); `freq1` is the second frequency of a
   * dual-frequency format, else 0; `flags` is 0. */
  void (*on_update_mod_freq)(struct tovix_drv *drv, uint32_t freq0, uint32_t freq1,
                             uint32_t flags);
  /* 12, optional. The IR divisor parameter was written (0 means 1). */
  void (*on_update_ir_div)(struct tovix_drv *drv, uint16_t divisor);
  /* 13, optional. The region of interest was written; `roi` is its 13-byte value. */
  void (*on_update_roi)(struct tovix_drv *drv, const uint8_t *roi);
  /* 14, reserved: never called. */
  int32_t (*reserved2)(struct tovix_drv *drv, int32_t a, int32_t b, int32_t c);
  /* 15, mandatory. Called once after a successful init as calib_save(drv, 0, 0, 2): finds,
   * validates, downloads if needed and mounts the calibration data. Negative: no
   * calibration (the device stays open). */
  int32_t (*calib_save)(struct tovix_drv *drv, int32_t a, int32_t b, int32_t c);
  /* 16, reserved: never called; families return 1. */
  int32_t (*reserved3)(struct tovix_drv *drv, int32_t a, int32_t b, int32_t c);
  /* 17, optional. Switches filter `filter_id` on with `param` (never NULL for an id that has
   * a parameter); false refuses. A NULL slot refuses every filter. */
  bool (*filter_enable)(struct tovix_drv *drv, uint32_t filter_id,
                        const tovix_filter_param_t *param);
  /* 18, optional. Switches filter `filter_id` off; false refuses. */
  bool (*filter_disable)(struct tovix_drv *drv, uint32_t filter_id);
} tovix_drv_ops_t;

/* A chip driver row: a chip table entry, or an open device's copy of one. */
typedef struct tovix_drv {
  const char *name;           /* driver name, for logs */
  const char *chip_code;      /* middle field of the product string, e.g. "E3" */
  const tovix_drv_ops_t *ops; /* the family's operation table */
  tovix_dev_t *dev;           /* the open device (copies only; NULL in the table) */
  void *priv;                 /* the family's private state (copies only; NULL in the table) */
} tovix_drv_t;

/* The chip table row whose chip code is the middle field of dev->product ("a-CODE-b", fields
 * of at most 16 characters), or NULL (no match, fewer than three fields, NULL handle).
 * The row is constant and lives for the process. Any thread. */
VERIVIRI_EXPORT const tovix_drv_t *tovix_drv_find(const tovix_dev_t *dev);

/* Switches a processing feature of the open device's chip driver on (with `param`, see the
 * ids) or off. 1: accepted; 0: refused (unknown id, not supported by the family, missing
 * parameter, or the device rejected the setting); -1: the device is not open or no chip
 * driver serves it. Any application thread; counts as a device call in progress. */
VERIVIRI_EXPORT int32_t tovix_filter_enable(tovix_dev_t *dev, uint32_t filter_id,
                                            const tovix_filter_param_t *param);
VERIVIRI_EXPORT int32_t tovix_filter_disable(tovix_dev_t *dev, uint32_t filter_id);

VERIVIRI_END_DECLS

#endif
