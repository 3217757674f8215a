/* Calibration parameter files: the per-device file "<param dir>tovix_param_<id>.bin" that holds
 * a camera's calibration data as a 1202-byte header followed by up to seven blocks.
 *
 * File layout (all integers little-endian, doubles IEEE-754 binary64):
 *   header   tovix_param_t, 1202 bytes
 *   blocks   version >= 140: a 5-byte block header {uint8 type, uint32 payload size} + payload;
 *            version <  140: a 42-byte unit header (byte 0 the type, always 1; bytes 1-37 the
 *            chip driver header; uint32 at offset 22 the payload length L) + L payload bytes.
 * The payloads belong to the chip families; this interface only verifies the container.
 *
 * Threads: the functions touch only the handle they are given; any thread may call them, one
 * thread at a time per handle. */
#ifndef VERIVIRI_CALIB_H
#define VERIVIRI_CALIB_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "algo.h"
#include "export.h"

VERIVIRI_BEGIN_DECLS

/* Versions from this one on use the 5-byte block headers and the magic "QZP1". */
#define TOVIX_PARAM_VER_BLK 140
/* Magic of the older versions, and of the current ones (the bytes 'Q' 'Z' 'P' '1'). */
#define TOVIX_PARAM_MAGIC_OLD 1000u
#define TOVIX_PARAM_MAGIC 0x31505A51u
#define TOVIX_PARAM_MAX_BLKS 7
/* Largest total block size a file may declare (version >= 140). */
#define TOVIX_PARAM_MAX_TOTAL 0x10240000u

#if defined(_MSC_VER)
#pragma pack(push, 1)
#define VERIVIRI_PACKED
#else
#define VERIVIRI_PACKED __attribute__((packed))
#endif

/* The file header, 1202 bytes, byte for byte as stored. Being packed, its members may sit at
 * unaligned addresses: copy `lens` out (memcpy) rather than taking its address. */
typedef struct VERIVIRI_PACKED tovix_param {
  uint8_t version;            /* 0: >= 140 current block format, below it the old one */
  uint32_t timestamp;         /* 1: calibration time, seconds since 1970 */
  uint32_t magic;             /* 5: 1000 below version 140, else TOVIX_PARAM_MAGIC */
  uint8_t reserved0[9];       /* 9: not interpreted */
  uint16_t cksum;             /* 18: Fletcher-16 of bytes 20 ... 1187 */
  char name[64];              /* 20: data set name, zero-padded; empty = no lens record */
  tovix_lens_param_t lens;    /* 84: the camera's lens record */
  uint8_t reserved1[1024];    /* 164: not interpreted (covered by the checksum) */
  uint32_t blk_timestamp;     /* 1188: timestamp of the block data */
  uint32_t blk_cnt;           /* 1192: number of blocks, at most 7 */
  uint32_t blk_total_size;    /* 1196: bytes of all blocks, headers included (>= 140) */
  uint16_t blk_cksum;         /* 1200: Fletcher-16 over all block bytes (>= 140) */
} tovix_param_t;

/* One entry of the block table: type and size as the container records them. */
typedef struct VERIVIRI_PACKED tovix_param_blk {
  uint8_t type;
  uint32_t size;
} tovix_param_blk_t;

#if defined(_MSC_VER)
#pragma pack(pop)
#endif
#undef VERIVIRI_PACKED

/* An open parameter file; owned by the caller, filled by tovix_param_open_file. */
typedef struct tovix_param_handle {
  uint8_t reserved[128];                          /* cleared by open */
  FILE *file;                                     /* the open file after a successful open */
  tovix_param_t header;                           /* the header as read */
  tovix_param_blk_t blocks[TOVIX_PARAM_MAX_BLKS]; /* block table */
  uint32_t blk_offset[TOVIX_PARAM_MAX_BLKS + 1];  /* file offset of each block's payload */
  uint8_t opened;                                 /* 1 after a successful open */
} tovix_param_handle_t;

/* Clears `handle`, opens `path`, reads and verifies the header (magic, checksum, lens range,
 * block count and total size) and walks the blocks to fill the block table and the offsets,
 * checking their sizes and checksum. On success the file stays open in the handle and true
 * is returned; on any failure the file is closed, the handle stays closed and the cause is
 * logged. Paths of 4096 characters (the platform's path limit) or more are refused. */
VERIVIRI_EXPORT bool tovix_param_open_file(tovix_param_handle_t *handle, const char *path);
/* Closes the file of an open handle and marks it closed; a null or closed handle is ignored. */
VERIVIRI_EXPORT void tovix_param_close(tovix_param_handle_t *handle);

/* Downloads the camera's calibration package: switches the camera to calibration upload mode,
 * receives the package as calibration data frames (format 171) through a capture of its own
 * (a running capture is stopped, and the capture configuration is left at a ring of 4 frames
 * without callbacks or recording), stores it as "calibration.bin" under the path prefix, checks
 * it and unpacks it into the calibration parameter file (tovix_get_param_absolute_name), from
 * a zip archive when the package carries one; then switches the camera back to streaming.
 * Archive entries with an absolute name, a ".." component, a way out of the path prefix, a
 * non-regular type or more than 64 MiB are refused (logged, not written).
 * True when the camera offered a valid package and "calibration.bin" could be created;
 * whether the parameter file came out usable is learnt by opening it (tovix_param_open_file).
 * Application thread, on an open device; blocks for the download. */
struct tovix_dev;
VERIVIRI_EXPORT bool tovix_param_load_from_dev(struct tovix_dev *dev);

VERIVIRI_END_DECLS

#endif
