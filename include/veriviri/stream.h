/* Raw stream framing. A camera sends its frames as one byte stream cut into chunks, each a
 * 36-byte stream header followed by its payload. The assembler (qz_stream_t) finds the headers
 * in pieces of any size, checks them, joins payloads into whole frames and keeps complete
 * frames in a bounded ready list until they are fetched. The header maker (qz_ostream_t) is the
 * writing side: it fills the stream header of each chunk sent.
 *
 * Stream header, 36 bytes, little-endian:
 *   0 sync (0x98FB)  2 sidx (chunk number)  4 len (payload bytes, 1 ... 0x9FFFFF)
 *   8 20-byte raw frame header: 8 frlen (1 ... 0x7FFFFFF), 12 fridx, 14 frfmt, ...
 *   28 data_sum (sum of the payload's little-endian uint32 words)  32 flags (bit 0: frame bound)
 *   33 flags2 (bit 0: data_sum is valid)  34 hdr_sum (qz_stream_hash16 of bytes 0 ... 33)
 *
 * Threads: one thread feeds an assembler while one other thread fetches from it and reads its
 * statistics; the ready list and the statistics are guarded by the assembler's reader/writer
 * lock. qz_stream_reset, qz_stream_destroy take no lock: call them while nobody feeds or
 * fetches. A header maker belongs to one thread. */
#ifndef VERIVIRI_STREAM_H
#define VERIVIRI_STREAM_H

#include <stdbool.h>
#include <stdint.h>

#include "export.h"

VERIVIRI_BEGIN_DECLS

#define QZ_STREAM_SYNC 0x98FBu
#define QZ_STREAM_HDR_LEN 36
#define QZ_STREAM_FRAME_HDR_LEN 20
#define QZ_STREAM_MAX_LEN 0x9FFFFFu    /* largest valid chunk payload */
#define QZ_STREAM_MAX_FRLEN 0x7FFFFFFu /* largest valid frame */
#define QZ_STREAM_FLAG_BOUND 0x01u     /* flags: this payload begins a new frame */
#define QZ_STREAM_FLAG2_SUM 0x01u      /* flags2: data_sum is valid and verified */

/* The assembler, opaque. */
typedef struct qz_stream qz_stream_t;

typedef struct qz_stream_cfg {
  uint32_t max_ready; /* the most complete frames the ready list holds; older ones are dropped */
} qz_stream_cfg_t;

/* Statistics since the last reset. */
typedef struct qz_stream_state {
  uint32_t frames_done;   /* frames completed by payload assembly */
  uint32_t frames_moved;  /* frames moved to the ready list */
  uint32_t discarded;     /* incomplete frames discarded (checksum, numbering, bound errors) */
  uint32_t dropped_full;  /* complete frames dropped because the ready list was full */
  uint32_t ready;         /* frames now in the ready list */
  uint32_t ready_hwm;     /* highest value of ready, taken before dropping */
  uint32_t reserved0;     /* always 0 */
  uint32_t discard_bytes; /* bytes skipped before headers, of discarded and of dropped frames */
  uint32_t reserved1;     /* always 0 */
  uint32_t reset_sec;     /* time of day of the last reset: seconds since 1970 */
  uint32_t reset_usec;    /* and microseconds */
} qz_stream_state_t;

/* The header maker. */
typedef struct qz_ostream_cfg {
  uint8_t cfg; /* non-zero: compute payload checksums; bit 0 also marks them valid (flags2) */
} qz_ostream_cfg_t;

typedef struct qz_ostream {
  uint8_t cfg;         /* see qz_ostream_cfg_t */
  uint32_t ofs;        /* payload bytes of the current frame sent so far */
  uint32_t cur_size;   /* size of the current frame */
  uint32_t last_fridx; /* index of the current frame, 0xFFFFFFFF = none */
  uint32_t counter;    /* the next chunk number */
} qz_ostream_t;

/* New assembler, empty and waiting for a frame-bound header, with `cfg` copied (NULL: max_ready
 * 10). NULL when memory runs out. */
VERIVIRI_EXPORT qz_stream_t *qz_stream_create(const qz_stream_cfg_t *cfg);
/* Frees the assembler and every frame it holds. NULL is ignored. */
VERIVIRI_EXPORT void qz_stream_destroy(qz_stream_t *s);
/* Copy the configuration in or out. A new max_ready applies from the next payload fed. */
VERIVIRI_EXPORT void qz_stream_set_cfg(qz_stream_t *s, const qz_stream_cfg_t *cfg);
VERIVIRI_EXPORT void qz_stream_get_cfg(const qz_stream_t *s, qz_stream_cfg_t *cfg_out);
/* Forgets all assembly state and statistics and frees every frame; keeps the configuration. */
VERIVIRI_EXPORT void qz_stream_reset(qz_stream_t *s);
/* Consumes `len` bytes of the stream (nothing when len <= 0). True when frames are ready.
 * Feeding thread only. */
VERIVIRI_EXPORT bool qz_stream_feed_input(qz_stream_t *s, const void *data, int32_t len);
/* Takes n = min(max, ready) frames, oldest first, and returns n. Their bytes are concatenated
 * into `dst` up to `dst_len` (nothing when dst is NULL); `hdr_out` (when not NULL) receives the
 * 20-byte frame header of the first. `peek` false removes the n frames, copied or not; `peek`
 * true leaves them, and with a NULL `dst` only counts them. */
VERIVIRI_EXPORT int qz_stream_fetch_frames(qz_stream_t *s, void *dst, uint32_t dst_len, int max,
                                           void *hdr_out, bool peek);
/* Copies the statistics. */
VERIVIRI_EXPORT void qz_stream_get_state(qz_stream_t *s, qz_stream_state_t *state_out);

/* Fletcher-16 with sums modulo 255, starting from the two low bytes of `init` (s1 low, s2
 * high); returns s2 * 256 + s1, or init & 0xFFFF when len <= 0. "abcde" from 0 gives 0xC8F0. */
VERIVIRI_EXPORT uint16_t qz_stream_hash16(const void *data, int32_t len, uint32_t init);

/* New header maker: no checksums, no current frame, chunk number 0. NULL when out of memory. */
VERIVIRI_EXPORT qz_ostream_t *qz_ostream_create(void);
VERIVIRI_EXPORT void qz_ostream_destroy(qz_ostream_t *os);
/* Forgets the current frame and restarts chunk numbers at 0; keeps the configuration. */
VERIVIRI_EXPORT void qz_ostream_reset(qz_ostream_t *os);
VERIVIRI_EXPORT void qz_ostream_set_cfg(qz_ostream_t *os, const qz_ostream_cfg_t *cfg);
VERIVIRI_EXPORT void qz_ostream_get_cfg(const qz_ostream_t *os, qz_ostream_cfg_t *cfg_out);
/* Fills the 36-byte `hdr` of a chunk whose payload is the `n` bytes at `data`, belonging to the
 * frame described by the 20-byte `frame_hdr` (size at offset 0, index at 4). Sets the frame
 * bound flag on the first chunk of every frame. Returns n, or -1 when hdr or frame_hdr is NULL,
 * n < 0, or n > 0 with a NULL data and checksums on. */
VERIVIRI_EXPORT int qz_ostream_mkhdr(qz_ostream_t *os, void *hdr, const void *frame_hdr,
                                     const void *data, int32_t n);

VERIVIRI_END_DECLS

#endif
