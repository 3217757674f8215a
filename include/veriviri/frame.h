/* Frame products: distance, gray and point clouds from a raw frame, frame files (single frames
 * saved to and loaded from small files with a text header line) and colour image converters
 * (distance and gray images to displayable pixels). */
#ifndef VERIVIRI_FRAME_H
#define VERIVIRI_FRAME_H

#include <stdbool.h>
#include <stdint.h>

#include "export.h"
#include "algo.h"
#include "capture.h"
#include "device.h"

VERIVIRI_BEGIN_DECLS

/* ---- Distance, gray and point clouds --------------------------------------------------
 *
 * Images are row-major, width x height pixels of the raw frame's information (`finfo`, as the
 * retrieval functions return it). Buffer lengths (`dst_len`, `pcl_len`, `dist_len`,
 * `gray_len`) count elements (uint16 or float); `src_len` counts the bytes of the raw frame
 * `src`. Distances are uint16 millimetres or float metres (the millimetres x 0.001, in single
 * precision); the chip drivers mark rejected pixels 65300 and unusable ones 65500 (65.3 and
 * 65.5 as floats). Gray images are the amplitudes, as uint16 or as floats of the same values.
 *
 * Each image function decodes `src` with the device's chip driver and returns the number of
 * pixels written: width x height, or 0 on failure (too short a buffer, a raw frame shorter
 * than finfo->frame_size, an empty frame size, a failed decode, a device that is not open),
 * with a message in the log. An image buffer may be partly written by a failed decode. The
 * float functions need no second buffer: the 16-bit image is decoded into the upper half of
 * `dst` and widened in place. While a capture records distance (save_dist) or gray
 * (save_gray) images, the 16-bit image is appended to the recording.
 *
 * Any application thread; each call counts as a device call in progress, so tovix_dev_close
 * waits for it. Calls on one device may run at the same time. */

/* The distance in the chip's raw, phase-derived units (decode mode 0). Not recorded. */
VERIVIRI_EXPORT int tovix_frame_get_dist_raw(tovix_dev_t *dev, uint16_t *dst, int dst_len,
                                             const void *src, int src_len,
                                             const tovix_frame_info_t *finfo);
/* The distance in millimetres. */
VERIVIRI_EXPORT int tovix_frame_get_dist_u16(tovix_dev_t *dev, uint16_t *dst, int dst_len,
                                             const void *src, int src_len,
                                             const tovix_frame_info_t *finfo);
/* The distance in metres. tovix_frame_get_distance is the same function. */
VERIVIRI_EXPORT int tovix_frame_get_dist_f32(tovix_dev_t *dev, float *dst, int dst_len,
                                             const void *src, int src_len,
                                             const tovix_frame_info_t *finfo);
VERIVIRI_EXPORT int tovix_frame_get_distance(tovix_dev_t *dev, float *dst, int dst_len,
                                             const void *src, int src_len,
                                             const tovix_frame_info_t *finfo);
/* The gray (amplitude) image. tovix_frame_get_gray is the same as tovix_frame_get_gray_f32. */
VERIVIRI_EXPORT int tovix_frame_get_gray_u16(tovix_dev_t *dev, uint16_t *dst, int dst_len,
                                             const void *src, int src_len,
                                             const tovix_frame_info_t *finfo);
VERIVIRI_EXPORT int tovix_frame_get_gray_f32(tovix_dev_t *dev, float *dst, int dst_len,
                                             const void *src, int src_len,
                                             const tovix_frame_info_t *finfo);
VERIVIRI_EXPORT int tovix_frame_get_gray(tovix_dev_t *dev, float *dst, int dst_len,
                                         const void *src, int src_len,
                                         const tovix_frame_info_t *finfo);

/* Point clouds from a float distance image `dist` in metres (width x height values; a
 * `dist_len` below that is refused). Point (row r, column c) is point r x width + c, in
 * metres: z along the optical axis, x to the right, y downwards. `lens` gives cx, cy, fx, fy
 * (dcoeff is not used); NULL takes the chip driver's lens parameters for width x height,
 * which fails when the driver has none or they do not scale to that size.
 *
 * Two geometries. tovix_frame_get_points gives the true pinhole geometry of the camera's
 * radial distance (the distance along the pixel's ray): a flat wall gives a flat cloud. Use it
 * for new code. tovix_frame_get_pcl, _pcl_xyzd and _pcl_xyzi keep their long-standing
 * geometry, value for value: they take x = (c - cx) d / fx and y = (r - cy) d / fy as if d were
 * the depth, and z as the rest of d (z^2 = d^2 - x^2 - y^2), so away from the image centre
 * points come too close (a wall 3.2 m before a camera with a 63 x 50 degree view comes out at
 * about 2.6 m in the image corners). Their z uses a fast square root (within about 1e-6
 * relative of the exact one) that gives the same bits on every platform.
 *
 * tovix_frame_get_points writes 3 floats (x, y, z) per point with u = (c - cx) / fx,
 * v = (r - cy) / fy, z = d / sqrt(1 + u^2 + v^2), x = u z, y = v z; so sqrt(x^2 + y^2 + z^2) is
 * d. Like tovix_frame_get_pcl it stops when the next point no longer fits in `xyz_len` floats,
 * returns the number of points written, and gives (0, 0, 0) for a distance not above 0 or not
 * below 60 m (NaN included). A lens whose cx, cy, fx, fy are not finite or whose focal lengths
 * are not positive is refused (0, logged). Single precision, within a few units in the last
 * place of the exact model. The ray terms of the lens and image size (per row and per column)
 * are computed once and kept with the device until a call brings another lens or size. */
VERIVIRI_EXPORT int tovix_frame_get_points(tovix_dev_t *dev, float *xyz, int xyz_len,
                                           const float *dist, int dist_len, int width,
                                           int height, const tovix_lens_param_f32_t *lens);

/* tovix_frame_get_pcl writes 3 floats (x, y, z) per point, stopping when the next point no
 * longer fits in `pcl_len` floats, and returns the number of points written. Pixels whose
 * distance is not above 0 and below 60 m give the point (0, 0, 0). */
VERIVIRI_EXPORT int tovix_frame_get_pcl(tovix_dev_t *dev, float *pcl, int pcl_len,
                                        const float *dist, int dist_len, int width, int height,
                                        const tovix_lens_param_f32_t *lens);
/* 4 floats per point (x, y, z, fourth); `pcl_len` must hold 4 x width x height floats.
 * Without `pseudo_color` the fourth value is the distance, and every distance is used as it
 * is. With it, distances not below 60 m (and NaN) count as 0 and the fourth value is the colour
 * 0x00C2C1C0 of the distance in millimetres in the library's shared colour map (see cmap.h; its
 * current range), as a float. Returns width x height, or 0. */
VERIVIRI_EXPORT int tovix_frame_get_pcl_xyzd(tovix_dev_t *dev, float *pcl, int pcl_len,
                                             const float *dist, int dist_len, int width,
                                             int height, bool pseudo_color,
                                             const tovix_lens_param_f32_t *lens);
/* 4 floats per point (x, y, z, gray colour). Distances not below 60 m count as 0. The fourth
 * value is a gray level 0x00gggggg (as a float) from the float gray image `gray` of `gray_len`
 * values, with the automatic brightness of tovix_cmap_gray_f32_to_RGB32 computed over the first
 * min(gray_len, width x height) values (`brightness` 640 is neutral); points beyond `gray_len`
 * get 0. Returns width x height, or 0. */
VERIVIRI_EXPORT int tovix_frame_get_pcl_xyzi(tovix_dev_t *dev, float *pcl, int pcl_len,
                                             const float *dist, int dist_len, const float *gray,
                                             int gray_len, int width, int height,
                                             int16_t brightness,
                                             const tovix_lens_param_f32_t *lens);

/* ---- Frame files ---------------------------------------------------------------------
 *
 * A frame file is one header line, for example "QZ_RAW,U16,320,240,4,cam1\n",
 * "QZ_DIST,F32,320,240\n" or "QZ_GRAY,U8,320,240\n", followed by the samples of one or
 * more frames, little-endian and row-major, with nothing in between. A save call that finds
 * the descriptor at position 0 writes the header first; a load call that finds it at
 * position 0 reads the header first. Every other call continues at the current position.
 *
 * Limits: a frame file's width and height are at most 16384, a raw frame has at most 64
 * sub-frames, and one frame holds at most 256 MiB of samples. The header line, line feed
 * included, must fit in 255 bytes. The loader reads a raw file's name back as one word of
 * at most 32 characters, so give it 1 to 32 characters without blanks: a file saved with an
 * empty name does not load, and a name with a line feed is refused.
 *
 * The loaders remember the header they read last, one per kind (raw, distance, gray), for
 * the whole process: frames read after the header of one file use that file's sizes until
 * the next header of the same kind is read. Reading two files of one kind alternately
 * therefore mixes their headers. The remembered headers are guarded by a lock, so any
 * thread may call these functions. */

/* Sample formats of the save functions. Raw files: U32 or U16; distance files: F32, U32
 * or U16 (U32 and U16 in millimetres); gray files: U16 or U8. */
#define TOVIX_FRAME_SAVE_FLOAT32 0
#define TOVIX_FRAME_SAVE_UINT32 1
#define TOVIX_FRAME_SAVE_UINT16 2
#define TOVIX_FRAME_SAVE_UINT8 3

/* Opens `path` with an fopen-style mode ("rb", "wb", "ab", "r+b", ...; "x" and "e" as in
 * glibc) and returns a plain file descriptor, or -1. New files get mode 0666 less the
 * umask. */
VERIVIRI_EXPORT int tovix_file_open(const char *path, const char *mode);
/* Closes a descriptor from tovix_file_open; returns close()'s result. */
VERIVIRI_EXPORT int tovix_file_close(int fd);

/* Appends whole raw frames: `raw_len` uint16 values, a multiple of width x height x n.
 * Returns 1 on success, 0 on failure (nothing is written for refused arguments). */
VERIVIRI_EXPORT int tovix_frame_save_raw(int fd, int format, const uint16_t *data, int raw_len,
                                         int width, int height, int n, const char *name);
/* Appends floor(len / (width x height)) whole distance frames (metres); `len` must hold at
 * least one frame. Returns 1 or 0 (nothing is written for refused arguments). */
VERIVIRI_EXPORT int tovix_frame_save_distance(int fd, int format, const float *data, int len,
                                              int width, int height);
/* Appends one gray frame, the first width x height of `len` values (len must hold a whole
 * frame). Returns 1 or 0. */
VERIVIRI_EXPORT int tovix_frame_save_gray(int fd, int format, const float *data, int len,
                                          int width, int height);

/* Read one frame and store min(dst_len, frame values) values into `dst`; the whole frame is
 * consumed from the file either way. The out pointers may be NULL. Return the number of
 * values stored, 0 at the end of the file or on error. tovix_frame_load_raw copies the raw
 * file's name into `name_out` like strncpy (no terminator when the name fills name_len). */
VERIVIRI_EXPORT int tovix_frame_load_raw(int fd, uint16_t *dst, int dst_len, int *width_out,
                                         int *height_out, int *n_out, char *name_out,
                                         int name_len);
VERIVIRI_EXPORT int tovix_frame_load_distance(int fd, float *dst, int dst_len, int *width_out,
                                              int *height_out);
VERIVIRI_EXPORT int tovix_frame_load_gray(int fd, float *dst, int dst_len, int *width_out,
                                          int *height_out);

/* ---- Colour image converters ---------------------------------------------------------
 *
 * The distance converters set the range of the library's shared colour map (so they need a
 * started library) and paint each pixel with it; concurrent calls with different ranges see
 * either range. Colours are 0x00C2C1C0 words (see cmap.h); `format` selects the layout:
 * 0: 3 bytes per pixel C0, C1, C2 (low byte first); 1: one 32-bit little-endian word per
 * pixel (C0, C1, C2, 0); 2: 3 bytes per pixel C2, C1, C0 (high byte first). */

/* Paint min(src_len, dst_len / bytes per pixel) pixels of a distance image in millimetres
 * (u16) or metres (f32) with the shared colour map over [range_min, range_max] (either order;
 * equal bounds keep the previous range). Return the number of pixels written; 0 for an
 * unknown format. */
VERIVIRI_EXPORT int tovix_cmap_dist_u16_to_RGB(uint8_t *dst, int dst_len, const uint16_t *src,
                                               int src_len, int format, uint16_t range_min,
                                               uint16_t range_max);
VERIVIRI_EXPORT int tovix_cmap_dist_f32_to_RGB(uint8_t *dst, int dst_len, const float *src,
                                               int src_len, int format, float range_min,
                                               float range_max);

/* Scale a gray (amplitude) image to 8-bit gray with automatic brightness: the mean of the
 * valid pixels (below 32768) maps to 128 at the neutral brightness 640, and every 1 above
 * 640 lowers the divisor by 1. The _IR members write one byte per pixel, the _RGB32 members
 * one 32-bit word 0x00gggggg. At most as many pixels as `dst_len` bytes hold are written;
 * the result is the number written (src_len itself when src_len <= 0). `dst_len` counts
 * bytes for every member. Stateless. */
VERIVIRI_EXPORT int tovix_cmap_gray_u16_to_IR(uint8_t *dst, int dst_len, const uint16_t *src,
                                              int src_len, int brightness);
VERIVIRI_EXPORT int tovix_cmap_gray_f32_to_IR(uint8_t *dst, int dst_len, const float *src,
                                              int src_len, int brightness);
VERIVIRI_EXPORT int tovix_cmap_gray_u16_to_RGB32(uint32_t *dst, int dst_len, const uint16_t *src,
                                                 int src_len, int brightness);
VERIVIRI_EXPORT int tovix_cmap_gray_f32_to_RGB32(uint32_t *dst, int dst_len, const float *src,
                                                 int src_len, int brightness);

VERIVIRI_END_DECLS

#endif
