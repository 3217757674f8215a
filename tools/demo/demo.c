/* Shows what the library does: its version, and (as subsystems land) their work on generated data.
 *
 * Raw stream: a few frames are cut into chunks of several sizes with the header maker, one
 * chunk is damaged on the way, and the bytes are handed to the assembler in odd pieces, the
 * way a transport delivers them. The frames that come out and the assembler's statistics are
 * printed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <veriviri/veriviri.h>

typedef struct {
  unsigned char *data;
  size_t len, cap;
} buffer_t;

static int buf_put(buffer_t *b, const void *p, size_t n) {
  if (b->len + n > b->cap) {
    size_t cap = b->cap ? b->cap * 2 : 65536;
    unsigned char *d;
    while (cap < b->len + n) cap *= 2;
    d = realloc(b->data, cap);
    if (d == NULL) return -1;
    b->data = d;
    b->cap = cap;
  }
  memcpy(b->data + b->len, p, n);
  b->len += n;
  return 0;
}

static uint32_t le32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The 20-byte frame header the assembler reads: size at 0, index at 4, format at 6. */
static void make_frame_hdr(unsigned char fh[QZ_STREAM_FRAME_HDR_LEN], uint32_t size,
                           uint16_t idx) {
  memset(fh, 0, QZ_STREAM_FRAME_HDR_LEN);
  fh[0] = (unsigned char)size;
  fh[1] = (unsigned char)(size >> 8);
  fh[2] = (unsigned char)(size >> 16);
  fh[3] = (unsigned char)(size >> 24);
  fh[4] = (unsigned char)idx;
  fh[5] = (unsigned char)(idx >> 8);
  fh[6] = 1;
}

/* Appends one chunk: header from the header maker, then the payload. */
static int put_chunk(buffer_t *out, qz_ostream_t *os, const unsigned char *fh,
                     const unsigned char *payload, uint32_t n) {
  unsigned char hdr[QZ_STREAM_HDR_LEN];
  if (qz_ostream_mkhdr(os, hdr, fh, payload, (int32_t)n) != (int)n) return -1;
  if (buf_put(out, hdr, sizeof(hdr)) != 0) return -1;
  return buf_put(out, payload, n);
}

static int demo_stream(void) {
  /* Frames: size, chunk payload size (a chunk may hold several small frames). */
  static const struct {
    uint32_t size, chunk;
  } plan[] = {
      {320 * 240 * 2, 65536}, /* a full sub-image in USB-sized chunks */
      {5000, 1500},           /* network-sized chunks, the last one short */
      {1000, 3000},           /* three frames in one chunk */
      {7777, 7777},           /* one frame, one chunk: damaged on the way */
      {4096, 1000},
      {320 * 240 * 2, 65536},
  };
  const size_t pieces[] = {1, 37, 1000, 4093, 65521, 3};
  qz_ostream_t *os = qz_ostream_create();
  qz_ostream_cfg_t ocfg = {1}; /* payload checksums on */
  qz_stream_cfg_t cfg = {10};
  qz_stream_t *s = qz_stream_create(&cfg);
  buffer_t stream = {NULL, 0, 0};
  unsigned char *frame = malloc(320 * 240 * 2);
  unsigned char *fdata = malloc(320 * 240 * 2 * 3);
  size_t damaged_at = 0, pos, i, k;
  uint16_t idx = 100;
  qz_stream_state_t st;
  int rc = -1;

  if (os == NULL || s == NULL || frame == NULL || fdata == NULL) goto done;
  qz_ostream_set_cfg(os, &ocfg);
  for (i = 0; i < sizeof(plan) / sizeof(plan[0]); ++i) {
    unsigned char fh[QZ_STREAM_FRAME_HDR_LEN];
    const uint32_t total = plan[i].chunk > plan[i].size ? plan[i].chunk : plan[i].size;
    uint32_t ofs;
    for (k = 0; k < total; ++k) fdata[k] = (unsigned char)(k * 7 + i);
    make_frame_hdr(fh, plan[i].size, idx);
    if (plan[i].size == 7777) damaged_at = stream.len + QZ_STREAM_HDR_LEN + 1234;
    printf("send frame #%u: %u bytes in chunks of %u\n", idx, plan[i].size, plan[i].chunk);
    for (ofs = 0; ofs < total; ofs += plan[i].chunk) {
      const uint32_t n = total - ofs < plan[i].chunk ? total - ofs : plan[i].chunk;
      if (put_chunk(&stream, os, fh, fdata + ofs, n) != 0) goto done;
    }
    idx = (uint16_t)(idx + total / plan[i].size);
  }
  stream.data[damaged_at] ^= 0x5A;
  printf("stream: %zu bytes, one payload byte changed at %zu\n", stream.len, damaged_at);

  for (pos = 0, i = 0; pos < stream.len; ++i) {
    size_t n = pieces[i % (sizeof(pieces) / sizeof(pieces[0]))];
    if (n > stream.len - pos) n = stream.len - pos;
    if (qz_stream_feed_input(s, stream.data + pos, (int32_t)n)) {
      unsigned char fh[QZ_STREAM_FRAME_HDR_LEN];
      while (qz_stream_fetch_frames(s, frame, 320 * 240 * 2, 1, fh, false) == 1) {
        printf("  frame #%u: %u bytes (after %zu bytes fed)\n", (unsigned)(fh[4] | fh[5] << 8),
               le32(fh), pos + n);
      }
    }
    pos += n;
  }
  qz_stream_get_state(s, &st);
  printf("assembler: frames done %u, moved %u, discarded %u, dropped (list full) %u, ready %u, "
         "most ready %u, bytes lost %u\n",
         st.frames_done, st.frames_moved, st.discarded, st.dropped_full, st.ready, st.ready_hwm,
         st.discard_bytes);
  rc = 0;

done:
  if (rc != 0) printf("stream demo failed\n");
  free(stream.data);
  free(frame);
  free(fdata);
  qz_stream_destroy(s);
  qz_ostream_destroy(os);
  return rc;
}

int main(int argc, char **argv) {
  const char *out_dir = argc > 1 ? argv[1] : ".";
  int rc = 0;
  tovix_init("");
  printf("veriviri %s\n", tovix_version());
  printf("output folder: %s\n", out_dir);

  printf("\n== raw stream framing ==\n");
  tovix_log_cfg(1, 5, 5); /* show the assembler's decisions on the console */
  if (demo_stream() != 0) rc = 1;
  tovix_log_cfg(3, 5, 5);

  tovix_uninit();
  return rc;
}
