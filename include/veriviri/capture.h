/* Capture records: the capture configuration with the application's two callbacks, the
 * information of one raw frame, and the frame record handed to the frame-ready callback.
 * Both callbacks run on the application's own thread, inside the frame retrieval functions. */
#ifndef VERIVIRI_CAPTURE_H
#define VERIVIRI_CAPTURE_H

#include <stdbool.h>
#include <stdint.h>

#include "export.h"

VERIVIRI_BEGIN_DECLS

struct tovix_dev;

/* Frame format value that marks a calibration data frame. */
#define TOVIX_FRAME_FORMAT_CALIB 171
/* Dual-frequency frames: four planes of 16-bit samples, and the same with packed 12-bit samples;
 * their two modulation frequencies are parameter 21 (PARAM_DUAL_MOD_FREQ). */
#define TOVIX_FRAME_FORMAT_DUAL_FREQ 14
#define TOVIX_FRAME_FORMAT_DUAL_FREQ_PACKED 17

/* Information of one raw frame, read by the chip driver from the frame's header; 32 bytes.
 * Recordings store these bytes as they are ("QZ_FRAME_INFO"), so the layout is fixed. */
typedef struct tovix_frame_info {
  uint32_t frame_size;   /* size of the raw frame in bytes */
  uint16_t frame_format; /* raw frame format (TOVIX_FRAME_FORMAT_CALIB: calibration data) */
  uint16_t frame_idx;    /* frame index from the stream */
  uint32_t width;        /* image width in pixels */
  uint32_t height;       /* image height in pixels */
  uint8_t pixel_bytes;   /* frame_size / width / height */
  uint8_t reserved_b;    /* 0 */
  uint16_t reserved_w;   /* 0 */
  int16_t temp_cb;       /* sensor board temperature in 0.1 degC (offset 20) */
  int16_t temp_ib;       /* illumination board temperature in 0.1 degC */
  uint32_t ts_sec;       /* capture time, seconds since 1970 UTC (offset 24) */
  uint32_t ts_usec;      /* microseconds of the capture time */
} tovix_frame_info_t;

/* Handed to the frame-ready callback; both fields are valid only during the call. */
typedef struct tovix_frame {
  tovix_frame_info_t frame_info;
  uint8_t *frame_data; /* the frame's raw bytes */
} tovix_frame_t;

/* Frame-ready callback: one call per frame handed out. */
typedef void (*tovix_cap_frdy_cb_t)(struct tovix_dev *dev, tovix_frame_t *frame);
/* Error callback with a capture error code (TOVIX_ERR_CAP_*) and its argument. Return false to
 * stop handing out frames for this capture. */
typedef bool (*tovix_cap_err_cb_t)(struct tovix_dev *dev, int32_t code, int32_t arg);

/* Capture configuration. A newly opened device has frame_buffer 10 and everything else zero. */
typedef struct tovix_cap_cfg {
  uint32_t frame_buffer;          /* frame ring capacity in frames; at least 2 to capture */
  tovix_cap_frdy_cb_t on_cap_frdy; /* or NULL */
  tovix_cap_err_cb_t on_cap_err;   /* or NULL */
  uint8_t save_replay;            /* record the raw frame stream */
  uint8_t save_dist;              /* record the distance images produced */
  uint8_t save_gray;              /* record the gray images produced */
  const char *replay_file;        /* path of the recording file, or NULL; the device copies it */
  uint8_t replay_loop;            /* replay transport only: play the recording in a loop */
} tovix_cap_cfg_t;

/* ---- Capture control ------------------------------------------------------------------------
 * Any application thread. The configuration and the ring size change only while the device is
 * open and not capturing; the callbacks at any time. */

/* Replaces the capture configuration (the device keeps its own copy of replay_file). False only
 * for a NULL argument; a refused change (closed or capturing device) still returns true. */
VERIVIRI_EXPORT bool tovix_cap_config_set(struct tovix_dev *dev, const tovix_cap_cfg_t *cfg);
/* Copies the configuration; its replay_file points at the device's copy (valid until the next
 * tovix_cap_config_set or the close). */
VERIVIRI_EXPORT void tovix_cap_config_get(struct tovix_dev *dev, tovix_cap_cfg_t *cfg_out);
/* Sets the frame ring to size / 307200 frames; `buf` is not used. */
VERIVIRI_EXPORT bool tovix_cap_set_frame_buffer(struct tovix_dev *dev, void *buf, uint32_t size);
VERIVIRI_EXPORT void tovix_cap_set_callback_on_frame_ready(struct tovix_dev *dev,
                                                           tovix_cap_frdy_cb_t cb);
VERIVIRI_EXPORT void tovix_cap_set_callback_on_error(struct tovix_dev *dev, tovix_cap_err_cb_t cb);
/* True while capture runs and still delivers frames. */
VERIVIRI_EXPORT bool tovix_cap_is_ongoing(struct tovix_dev *dev);
/* Starts capture (and a recording when a save flag and replay_file are set). */
VERIVIRI_EXPORT bool tovix_cap_start(struct tovix_dev *dev);
/* Stops capture, wakes every waiting retrieval and finishes the recording. True for any open
 * device. */
VERIVIRI_EXPORT bool tovix_cap_stop(struct tovix_dev *dev);

/* ---- Frame retrieval ------------------------------------------------------------------------
 * One retrieval at a time per device, on any application thread; both callbacks run inside it
 * on that thread. Results: frames taken (copied one after another into `buf`), 0 when none came
 * in time, -1 for wrong parameters or a closed device, -2 when the device is not capturing, or
 * a negative capture error that was pending when the retrieval began. */

/* Waits for `frame_num` frames, at most 100 ms plus one frame period per frame plus 2 s.
 * `info` (may be NULL) receives the first frame's information, zeros when none was taken. */
VERIVIRI_EXPORT int32_t tovix_cap_get_frames(struct tovix_dev *dev, uint32_t frame_num, void *buf,
                                             uint32_t size, tovix_frame_info_t *info);
/* Takes one frame if one is ready; never waits. `info` is written only when a frame was taken. */
VERIVIRI_EXPORT int32_t tovix_cap_get_frame(struct tovix_dev *dev, void *buf, uint32_t size,
                                            tovix_frame_info_t *info);
/* One frame, starting and stopping capture around it when none runs. True when a frame was
 * taken. */
VERIVIRI_EXPORT bool tovix_cap_snapshot(struct tovix_dev *dev, void *buf, uint32_t size,
                                        tovix_frame_info_t *info);
/* Moves the playback position of a replay device (whence 0 absolute, 1 relative, 2 from the
 * end); -1 for other devices. */
VERIVIRI_EXPORT int32_t tovix_cap_seek_frame(struct tovix_dev *dev, int32_t pos, int32_t whence);

VERIVIRI_END_DECLS

#endif
