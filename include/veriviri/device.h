/* Device records: the application's handle of one camera, one device parameter with the table of
 * parameter ids, and accessors over an open device's files and values. */
#ifndef VERIVIRI_DEVICE_H
#define VERIVIRI_DEVICE_H

#include <stdint.h>

#include "algo.h"
#include "export.h"
#include "ll.h"

VERIVIRI_BEGIN_DECLS

/* Parameter ids (tovix_param_item_t.item_id). Multi-byte values are little-endian at the start
 * of `val`. */
#define PARAM_DEV_MODE 0        /* uint8: 0 normal, 9 calibration data upload */
#define PARAM_MOD_FREQ 1        /* uint32 modulation frequency in Hz */
#define PARAM_INFO_VENDOR 2     /* vendor text, NUL-terminated within 18 bytes */
#define PARAM_INFO_PRODUCT 3    /* product text "a-CHIP-b"; the middle field is the chip code */
#define PARAM_INFO_FRAME 4      /* five uint16: width, height, three further values */
#define PARAM_INFO_SERIAL 5     /* three uint32 serial words */
#define PARAM_INFO_VERSION 6    /* version block, up to four uint16 */
#define PARAM_INFO_SENSOR 7     /* three uint16: product id, chip id, wafer id */
#define PARAM_INFO_CALIB 8      /* byte 0 valid, uint32 time stamp at 6, uint32 size at 10 */
#define PARAM_ROI 9             /* 13 bytes: uint16 rows first/last, columns first/last, uint8
                                   binning, 4 further bytes */
#define PARAM_FRAME_FORMAT 10   /* uint32 frame format; 14 and 17 are dual-frequency formats */
#define PARAM_FRAME_RATE 12     /* uint32 frames per second */
#define PARAM_INTG_TIME 13      /* uint16 first integration time in us */
#define PARAM_HDR_INTG_TIME 16  /* uint16 second integration time in us, 0 = single exposure */
#define PARAM_FRAME_CHECK 17    /* frame-check value */
#define PARAM_SYS_CALIB 18      /* float offset at 4, float gain at 8, valid byte at 16 */
#define PARAM_DEV_TIME 19       /* uint32 seconds, uint32 microseconds of the host's time */
#define PARAM_IR_DIV 20         /* uint16 IR divisor */
#define PARAM_DUAL_MOD_FREQ 21  /* two uint32: first and second modulation frequency in Hz */
#define PARAM_LENS 22           /* read only: four floats cx, cy, fx, fy for the frame size */
#define PARAM_SYS_CALIB_ALIAS 171 /* may be written instead of PARAM_SYS_CALIB; sent as 18 */

/* One parameter of a batch; 24 bytes. */
typedef struct tovix_param_item {
  uint32_t item_id;  /* PARAM_* (sent as its low 8 bits) */
  uint8_t val_len;   /* value length in bytes; filled in by a read */
  uint8_t val[18];   /* the value */
  uint8_t reserved;  /* not touched */
} tovix_param_item_t;

/* Storage of a reader/writer lock: a pthread_rwlock_t on this platform (checked when the
 * library is built). All zero bytes is a valid unlocked lock, so a zeroed handle needs no
 * set-up. */
typedef union tovix_rwlock {
  unsigned char bytes[56];
  int64_t align;
} tovix_rwlock_t;

struct tovix_dev_ctx;

/* The application's handle of one camera. The application owns it, except handles made by
 * tovix_dev_open_by_uri. Device functions may be called from several threads on one open
 * handle; `busy` counts them under `api_lock`. */
typedef struct tovix_dev {
  struct tovix_dev_ctx *ctx; /* internal state; NULL while the handle is not open */
  uint32_t type;             /* TOVIX_LL_TYPE_* */
  tovix_ll_addr_t addr;      /* transport address; replay: the recording path pointer */
  uint32_t token;            /* Ethernet login token */
  uint32_t id;               /* Ethernet device id */
  char product[32];          /* product string; the middle of three '-' fields is the chip code */
  char vendor[32];           /* vendor string */
  char serial[32];           /* 24 upper-case hexadecimal digits */
  uint64_t dev_id;           /* hardware id, formed at open */
  uint16_t version[4];       /* hardware, software, boot loader, fourth word */
  const char *path_prefix;   /* the library's path prefix, set at open */
  tovix_rwlock_t api_lock;   /* guards busy */
  uint8_t valid;             /* 1 = the transport fields designate one device */
  uint8_t owned;             /* 1 = the library allocated this handle */
  uint8_t busy;              /* device calls in progress; guarded by api_lock */
} tovix_dev_t;

/* Name of the device's calibration parameter file, "<prefix>tovix_param_<id>.bin", printed
 * into `buf` (at most `size` bytes with the NUL, truncating). Empty for a handle without
 * internal state. Returns `buf`. */
VERIVIRI_EXPORT char *tovix_get_param_absolute_name(const tovix_dev_t *dev, char *buf,
                                                    uint32_t size);
/* The same for the lens parameter file "<prefix>lens_param_<id>.txt". */
VERIVIRI_EXPORT char *tovix_get_lens_param_absolute_name(const tovix_dev_t *dev, char *buf,
                                                         uint32_t size);
/* Frame rate last set or read for the device; 0 without internal state. */
VERIVIRI_EXPORT uint32_t qz_priv_get_fps(const tovix_dev_t *dev);
/* Id of the device's calibration and lens files; 0 without internal state. */
VERIVIRI_EXPORT uint32_t qz_priv_get_param_id(const tovix_dev_t *dev);

/* ---- Discovery and handle lifecycle ---------------------------------------------------------
 * Any application thread. Opening and closing one handle from two threads at once is not
 * supported; other device calls may run on other threads while a handle is closed (the close
 * waits for them to leave). */

/* Fills up to `max` handles in `list` (zeroed first) with the cameras found on all transports;
 * returns how many. Listed handles are closed and valid. */
VERIVIRI_EXPORT int tovix_dev_list(tovix_dev_t *list, int max);
/* Opens `dev` (a listed handle, one filled by the application, or NULL for the first camera
 * found on any transport). Returns `dev` (the default device for NULL), or NULL on failure. */
VERIVIRI_EXPORT tovix_dev_t *tovix_dev_open(tovix_dev_t *dev);
/* Opens the camera a URI names ("usb://bus:port[:address]", "eth://id[:token]@ip",
 * "file://path" or a plain recording path). The handle belongs to the library and is freed by
 * tovix_dev_close. NULL on failure. */
VERIVIRI_EXPORT tovix_dev_t *tovix_dev_open_by_uri(const char *uri);
/* Opening from an operating-system descriptor is not available on this platform: NULL. */
VERIVIRI_EXPORT tovix_dev_t *tovix_dev_open_by_fd(int fd);
/* Prints the URI of a valid handle (open or not) into `buf`, at most `size` bytes with the
 * NUL. Returns `buf`, or NULL. */
VERIVIRI_EXPORT char *tovix_dev_get_uri(const tovix_dev_t *dev, char *buf, uint32_t size);
/* Where an open device's lens (principal point, focal lengths, distortion, used for
 * undistortion and point clouds) came from: */
#define TOVIX_LENS_SOURCE_NONE 0      /* the chip driver has no lens model */
#define TOVIX_LENS_SOURCE_DEFAULT 1   /* the chip family's default lens */
#define TOVIX_LENS_SOURCE_FILE 2      /* the lens parameter file under the path prefix */
#define TOVIX_LENS_SOURCE_RECORDING 3 /* a replayed recording: the lens its capture used */
/* One of TOVIX_LENS_SOURCE_* for an open device, -1 for NULL or a device that is not open. */
VERIVIRI_EXPORT int tovix_dev_get_lens_source(tovix_dev_t *dev);
/* Fills `lens` with the lens an open device uses (the same source, scaled to width x height:
 * principal point, focal lengths and the distortion coefficients k1 k2 p1 p2 k3, the model
 * undistortion inverts). Returns 1 when filled; 0 when the chip driver has no lens model or the
 * lens cannot be scaled to that size (a size that is not a whole fraction of the lens's own);
 * -1 for NULL arguments or a device that is not open. */
VERIVIRI_EXPORT int tovix_dev_get_lens(tovix_dev_t *dev, tovix_lens_param_t *lens, int32_t width,
                                       int32_t height);
/* The modulation frequencies (Hz) whose calibration data the open device's chip driver has
 * mounted and applies to its distances: writes them to `freq` (may be NULL; the second only
 * for a dual-frequency format) and returns how many, 0 when the device runs uncalibrated (no
 * calibration file, none for the current frequency, or a chip without calibration data), -1
 * for NULL or a device that is not open. */
VERIVIRI_EXPORT int tovix_dev_get_calib_freq(tovix_dev_t *dev, uint32_t freq[2]);
/* Resets part of the camera; `target` 0 ... 8 is passed to the transport. */
VERIVIRI_EXPORT bool tovix_dev_reset(tovix_dev_t *dev, uint32_t target);
/* Stops capture, waits for device calls in progress to leave, closes the transport and frees
 * the internal state (and the handle itself when the library owns it). A NULL handle or one
 * without internal state is ignored. Must not be called from inside a capture callback of the
 * same device. */
VERIVIRI_EXPORT void tovix_dev_close(tovix_dev_t *dev);

/* ---- Parameters and registers ---------------------------------------------------------------
 * Any application thread; each call is one transport request and counts as a device call in
 * progress. */

/* Writes `count` items in one request. True when the transport accepted the batch; the library
 * then keeps its copies of frame rate, integration times and modulation frequencies, tells the
 * chip driver and records the values while raw stream saving is on. */
VERIVIRI_EXPORT bool tovix_param_batch_set(tovix_dev_t *dev, const tovix_param_item_t *items,
                                           uint32_t count);
/* Reads `count` items in one request; on success each item's val_len and val are filled in.
 * PARAM_LENS is answered by the library. A failure leaves the items unchanged. */
VERIVIRI_EXPORT bool tovix_param_batch_get(tovix_dev_t *dev, tovix_param_item_t *items,
                                           uint32_t count);
/* Writes or reads `reg_cnt` 32-bit registers of register space `target` from `reg_base`. */
VERIVIRI_EXPORT bool tovix_reg_batch_write(tovix_dev_t *dev, uint8_t target, uint32_t reg_base,
                                           const uint32_t *val_buf, uint16_t reg_cnt);
VERIVIRI_EXPORT bool tovix_reg_batch_read(tovix_dev_t *dev, uint8_t target, uint32_t reg_base,
                                          uint32_t *val_buf, uint16_t reg_cnt);

VERIVIRI_END_DECLS

#endif
