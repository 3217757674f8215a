/* Data and firmware transfer: whole data blocks between a host file and the camera's
 * non-volatile storage. Firmware images and data blocks go down to the camera (download and
 * firmware upgrade); a stored block (by default the calibration block) comes back up into a file
 * (upload). Each call blocks the calling thread for the whole exchange: up to 50 s per camera
 * acknowledgement, plus 7 s (data types 2 and 3) or a camera reset and 10 s (types 0 and 1) at
 * the end, while the camera stores what it received. The transfer does not stop a running
 * capture and holds no device lock; each command exchange is serialised by the transport.
 *
 * Data types: one byte whose meaning belongs to the camera; 255 only erases the block
 * (announced as type 3), nothing is written. Versions: a transfer goes on only when the camera's
 * version of the block is older than the new one, above 64999, or the type is 3. Images: 1 to
 * 6291456 bytes, sent as they are in CRC-checked packets of 65530 bytes.
 *
 * Results of the writing functions:
 *   1                      the camera took the image (or erased the block, type 255)
 *   TOVIX_XFER_FAILED      a file, argument, library or transport failure (see the log)
 *   TOVIX_XFER_REFUSED     the camera refused the transfer or a packet
 *   0 or another negative  sending a data packet failed with that transport result
 * The reading functions return 1 or TOVIX_XFER_FAILED. */
#ifndef VERIVIRI_TRANSFER_H
#define VERIVIRI_TRANSFER_H

#include <stdint.h>

#include "export.h"
#include "device.h"
#include "ll.h"

VERIVIRI_BEGIN_DECLS

#define TOVIX_XFER_FAILED (-1)
#define TOVIX_XFER_REFUSED (-2)

/* Largest image, and the data type that only erases. */
#define TOVIX_XFER_MAX_IMAGE 6291456u
#define TOVIX_XFER_TYPE_ERASE 255

/* Progress of a download, on the calling thread: `done` of `total` image bytes acknowledged by
 * the camera; `note` is NULL, or the camera's refusal in words when the transfer ends refused. */
typedef void (*tovix_xfer_progress_cb_t)(uint32_t done, uint32_t total, const char *note,
                                         void *arg);

/* Writes the file `path` to the camera as data block `type` with `version`. `reserved` is
 * accepted and not used. */
VERIVIRI_EXPORT int tovix_data_download(tovix_dev_t *dev, const char *path, uint8_t type,
                                        uint16_t version, uint32_t reserved);
/* The same transfer (note the argument order). */
VERIVIRI_EXPORT int tovix_firmware_upgrade(tovix_dev_t *dev, uint8_t type, uint16_t version,
                                           const char *path);
/* The same transfer, reporting progress to `cb` (may be NULL). */
VERIVIRI_EXPORT int tovix_firmware_upgrade_progress(tovix_dev_t *dev, uint8_t type,
                                                    uint16_t version, const char *path,
                                                    tovix_xfer_progress_cb_t cb, void *cb_arg);
/* Reads data block `type` from the camera into the file `path` (NULL: "calib.bin" in the
 * current directory). */
VERIVIRI_EXPORT int tovix_data_upload(tovix_dev_t *dev, uint8_t type, const char *path);

/* The same operations on a transport device record (tovix_ll_*); the caller keeps the device
 * open meanwhile. tovix_ll_firmware_upgrade is tovix_bin_data_write with `reserved` 0. */
VERIVIRI_EXPORT int tovix_bin_data_write(tovix_dev_info_t *ll_dev, uint8_t type, uint16_t version,
                                         uint32_t reserved, const char *path);
VERIVIRI_EXPORT int tovix_bin_data_read(tovix_dev_info_t *ll_dev, uint8_t type, const char *path);
VERIVIRI_EXPORT int tovix_ll_firmware_upgrade(tovix_dev_info_t *ll_dev, uint8_t type,
                                              uint16_t version, const char *path);

VERIVIRI_END_DECLS

#endif
