/* Transport dispatch: the device record every transport works on, the operation table of a
 * transport driver, and the tovix_ll_* functions through which the rest of the library reaches
 * the three drivers (USB, Ethernet, replay file, always in this order).
 *
 * The dispatch functions hold no lock; each driver serialises the operations on one device
 * itself. They tolerate a null record or an empty table slot and then return the result given
 * beside each function, without a message. Device operations need a record that a driver has
 * bound (its `ops` set); only tovix_ll_dev_open, tovix_ll_dev_open_by_fd and tovix_ll_dev_list
 * work on unbound records. */
#ifndef VERIVIRI_LL_H
#define VERIVIRI_LL_H

#include <stdbool.h>
#include <stdint.h>

#include "export.h"

VERIVIRI_BEGIN_DECLS

/* Transport types (the `type` field of device records and handles). */
#define TOVIX_LL_TYPE_USB 0
#define TOVIX_LL_TYPE_ETH 1
#define TOVIX_LL_TYPE_FILE 2
#define TOVIX_LL_TYPE_ANY 99 /* the first camera found on any transport */

/* Number of transport drivers in the driver list. */
#define TOVIX_LL_DRIVER_COUNT 3

/* USB device address meaning "any address on this bus and port". */
#define TOVIX_LL_USB_ANY_ADDR 255

/* Longest IPv4 text an Ethernet address holds (without the NUL). */
#define TOVIX_LL_IP_MAX 16

struct tovix_dev;
struct tovix_ll_ops;

/* Address of a device on its transport; 32 bytes. */
typedef union tovix_ll_addr {
  uint8_t raw[32];
  struct {
    uint8_t bus;
    uint8_t port;
    uint8_t addr;  /* device address; TOVIX_LL_USB_ANY_ADDR = any */
    uint8_t speed; /* speed code as reported by libusb */
  } usb;
  char ip[32]; /* Ethernet: dotted IPv4 text, NUL-terminated, at most 16 characters */
  struct {
    uint32_t unused;
    char *path; /* recording path, owned by the application handle */
  } file;
} tovix_ll_addr_t;

/* The transport-level device record: a device list entry, and the head of the internal state of
 * an open device. */
typedef struct tovix_dev_info {
  void *priv;                       /* driver state of the open device; null when closed */
  uint32_t type;                    /* TOVIX_LL_TYPE_* */
  tovix_ll_addr_t addr;
  uint32_t token;                   /* Ethernet login token; 0 for other transports */
  uint32_t id;                      /* Ethernet device id; 0 for other transports */
  const struct tovix_ll_ops *ops;   /* the driver that owns the record; null while unbound */
  uint8_t located;                  /* 1 = addr names one device; 0 = any device */
  struct tovix_dev *handle;         /* the application handle that opened the record */
} tovix_dev_info_t;

/* Transport form of one device parameter; 20 bytes. */
typedef struct tovix_ll_param_item {
  uint8_t id;      /* parameter id (low 8 bits of the TOVIX_PARAM_* id) */
  uint8_t len;     /* value length in bytes */
  uint8_t val[18]; /* the value */
} tovix_ll_param_item_t;

/* Statuses of the capture callback at or above zero. Negative statuses are capture errors:
 * -5 timeout, -7 stall, -10 transfer error, -9 end of recording, -3 cancel (TOVIX_ERR_CAP_*). */
#define TOVIX_LL_CAP_DATA 0     /* `len` bytes of the raw byte stream at `data` */
#define TOVIX_LL_CAP_PENDING 2  /* only from cap_wait, on the waiting thread: the frame asked
                                 * for is being produced and follows within milliseconds, so
                                 * the waiter may poll for it before it sleeps (`data` null) */
#define TOVIX_LL_CAP_SETTING 3  /* `data` holds one tovix_ll_param_item_t (`len` 20): a setting
                                 * the stream carries for the frames that follow, which the
                                 * library applies as if the application had set it. Item
                                 * PARAM_HDR_INTG_TIME carries both integration times (first,
                                 * second; 16 bits each, little-endian) and turns the HDR merge
                                 * on (second non-zero) or off. */

/* Capture callback. The driver calls it on its capture thread (named in each driver) for the
 * statuses above, one call at a time and in stream order, from cap_start until cap_stop
 * returns; TOVIX_LL_CAP_SETTING may also come from cap_start, cap_seek and dev_reset on the
 * caller's thread, and while no capture runs once one has started. It must not call back into
 * the driver's capture slots. Its result is ignored except for TOVIX_LL_CAP_SETTING: 1 when
 * the setting was applied, 0 when it was refused. */
typedef int (*tovix_ll_cap_cb_t)(tovix_dev_info_t *dev, int32_t status, const uint8_t *data,
                                 uint32_t len, void *cb_arg);

/* A transport driver's operation table. Any slot may be empty (null); the dispatch then returns
 * the result listed beside the matching tovix_ll_* function. Unless noted, a slot runs on the
 * thread of its caller: init, uninit and set_debug on the thread that starts or stops the
 * library, device slots on the application thread that called the device function (a driver
 * must accept calls from several application threads at once). */
typedef struct tovix_ll_ops {
  /* Prepares the driver at library start; false stops the start of later drivers. */
  bool (*init)(void);
  /* Releases the driver at library stop. */
  void (*uninit)(void);
  /* Adopts a debug level for the transport's own tracing. */
  void (*set_debug)(uint32_t level);
  /* Opens the device the record designates if `type` is the driver's own (USB and Ethernet
   * also take TOVIX_LL_TYPE_ANY); fills `priv`, `ops` and the address of the device actually
   * opened. Returns `dev`, or null when refused or failed. */
  tovix_dev_info_t *(*dev_open)(tovix_dev_info_t *dev);
  /* As dev_open, from an operating-system descriptor. */
  tovix_dev_info_t *(*dev_open_by_fd)(tovix_dev_info_t *dev, int fd);
  /* Closes the device and frees `priv`; no capture callback runs after it returns. */
  void (*dev_close)(tovix_dev_info_t *dev);
  /* Fills up to `max` zeroed entries with the devices found (`located` 1, `ops` set); returns
   * how many. */
  int (*dev_list)(tovix_dev_info_t *entries, int max);
  /* One raw device command: `dir` non-zero writes `data`; zero writes the request in `data` and
   * reads `len` bytes back into it. Returns the driver's result (non-zero = success). */
  int (*exe_cmd)(tovix_dev_info_t *dev, uint8_t dir, uint8_t type, uint16_t value, uint8_t *data,
                 uint32_t len, uint32_t timeout_ms);
  /* Bulk data to the device; bytes sent or a negative error. */
  int (*tx_data)(tovix_dev_info_t *dev, const uint8_t *data, uint32_t len);
  /* Stops the running capture from delivering data without talking to the device. Also called
   * from the capture callback, on the driver's capture thread. */
  void (*cap_abort)(tovix_dev_info_t *dev);
  /* Called by a frame waiter (an application thread) just before it sleeps. A driver that
   * produces frames on demand starts the next one here; it may hand it over at once (capture
   * callback with data, on the waiting thread) or report TOVIX_LL_CAP_PENDING. */
  void (*cap_wait)(tovix_dev_info_t *dev);
  /* Starts capture; `callback` is then called as described for tovix_ll_cap_cb_t. `arg` is
   * driver-specific (the replay driver loops when it is 1). */
  bool (*cap_start)(tovix_dev_info_t *dev, uint32_t arg, tovix_ll_cap_cb_t callback,
                    void *cb_arg);
  /* Stops capture and the device's stream; no data callback of the capture runs after it
   * returns. */
  bool (*cap_stop)(tovix_dev_info_t *dev);
  /* Moves the playback position (0 absolute, 1 relative, 2 from the end); replay only. */
  int (*cap_seek)(tovix_dev_info_t *dev, int32_t pos, int32_t whence);
  /* Resets (part of) the device; `target` 0 ... 8. */
  bool (*dev_reset)(tovix_dev_info_t *dev, uint8_t target);
  /* Writes `count` 32-bit registers of register space `target` from `reg_base`. */
  bool (*reg_write)(tovix_dev_info_t *dev, uint8_t target, uint32_t reg_base,
                    const uint32_t *values, uint16_t count);
  /* Reads them into `values`. */
  bool (*reg_read)(tovix_dev_info_t *dev, uint8_t target, uint32_t reg_base, uint32_t *values,
                   uint16_t count);
  /* Writes `count` parameter items. Also called from within the capture callback's handling of
   * TOVIX_LL_CAP_SETTING, on the thread that reported the setting. */
  bool (*param_set)(tovix_dev_info_t *dev, tovix_ll_param_item_t *items, uint32_t count);
  /* Reads them: ids and lengths go out, lengths and values come back in place. */
  bool (*param_get)(tovix_dev_info_t *dev, tovix_ll_param_item_t *items, uint32_t count);
  /* Called by a frame waiter (an application thread) before cap_wait, while no frame is ready.
   * A driver that produces frames on demand may make the next one on the waiting thread,
   * straight into the waiter's `buf` (`size` bytes), with its 20-byte frame header (as the
   * stream header carries it) in `frame_hdr`: it returns the frame's length. It returns 0 when it
   * made nothing (the waiter goes on to cap_wait) and TOVIX_LL_PULL_VIA_CALLBACK when the frame
   * (or the end of the capture) comes through the capture callback instead. */
  int (*cap_pull)(tovix_dev_info_t *dev, uint8_t *buf, uint32_t size, uint8_t *frame_hdr);
} tovix_ll_ops_t;

/* cap_pull: what the waiter asked for comes through the capture callback. */
#define TOVIX_LL_PULL_VIA_CALLBACK (-1)

/* Initialises the drivers in order; stops at and logs the first failure. */
VERIVIRI_EXPORT bool tovix_ll_init(void);
/* Releases all three drivers in order. */
VERIVIRI_EXPORT void tovix_ll_uninit(void);
/* Hands `level` to every driver's set_debug. */
VERIVIRI_EXPORT void tovix_ll_set_debug(uint32_t level);
/* Fills up to `max` zeroed entries, USB devices first, then Ethernet; returns how many. */
VERIVIRI_EXPORT int tovix_ll_dev_list(tovix_dev_info_t *entries, int max);
/* Opens through the record's driver, or, when unbound, the first driver that accepts it.
 * Null when refused. */
VERIVIRI_EXPORT tovix_dev_info_t *tovix_ll_dev_open(tovix_dev_info_t *dev);
VERIVIRI_EXPORT tovix_dev_info_t *tovix_ll_dev_open_by_fd(tovix_dev_info_t *dev, int fd);
VERIVIRI_EXPORT void tovix_ll_dev_close(tovix_dev_info_t *dev);
/* False when empty. */
VERIVIRI_EXPORT bool tovix_ll_dev_reset(tovix_dev_info_t *dev, uint8_t target);
/* 0 when empty. */
VERIVIRI_EXPORT int tovix_ll_exe_cmd(tovix_dev_info_t *dev, uint8_t dir, uint8_t type,
                                     uint16_t value, uint8_t *data, uint32_t len,
                                     uint32_t timeout_ms);
/* 0 when empty. */
VERIVIRI_EXPORT int tovix_ll_tx_data(tovix_dev_info_t *dev, const uint8_t *data, uint32_t len);
VERIVIRI_EXPORT void tovix_ll_cap_abort(tovix_dev_info_t *dev);
/* False when empty. */
VERIVIRI_EXPORT bool tovix_ll_cap_start(tovix_dev_info_t *dev, uint32_t arg,
                                        tovix_ll_cap_cb_t callback, void *cb_arg);
/* False when empty. */
VERIVIRI_EXPORT bool tovix_ll_cap_stop(tovix_dev_info_t *dev);
/* -1 when empty (USB and Ethernet devices). */
VERIVIRI_EXPORT int tovix_ll_cap_seek(tovix_dev_info_t *dev, int32_t pos, int32_t whence);
VERIVIRI_EXPORT void tovix_ll_cap_wait(tovix_dev_info_t *dev);
/* 0 when empty. */
VERIVIRI_EXPORT int tovix_ll_cap_pull(tovix_dev_info_t *dev, uint8_t *buf, uint32_t size,
                                      uint8_t *frame_hdr);
/* False when empty. */
VERIVIRI_EXPORT bool tovix_ll_reg_write(tovix_dev_info_t *dev, uint8_t target, uint32_t reg_base,
                                        const uint32_t *values, uint16_t count);
VERIVIRI_EXPORT bool tovix_ll_reg_read(tovix_dev_info_t *dev, uint8_t target, uint32_t reg_base,
                                       uint32_t *values, uint16_t count);
VERIVIRI_EXPORT bool tovix_ll_param_set(tovix_dev_info_t *dev, tovix_ll_param_item_t *items,
                                        uint32_t count);
VERIVIRI_EXPORT bool tovix_ll_param_get(tovix_dev_info_t *dev, tovix_ll_param_item_t *items,
                                        uint32_t count);

VERIVIRI_END_DECLS

#endif
