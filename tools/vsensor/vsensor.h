/* Virtual EPC sensor and calibration generator.
 *
 * Turns a known scene (true distance and amplitude per pixel) into the raw frames an EPC camera
 * sends (20-byte raw header plus DCS sample planes) and writes calibration parameter files
 * whose reference images or coefficients come from a known camera model. Tests, the demo and
 * camera emulators use it as ground truth for the EPC decoder. Plain C interface; no global
 * state; any thread may call it on its own buffers.
 *
 * ---- Conventions -----------------------------------------------------------------------------
 * Phase: 32768 units per full turn. range_mm = trunc(1.4989622e11f / (float)freq) (float
 * arithmetic), and a phase p stands for the raw distance p * range_mm / 32768 mm.
 *
 * Camera model (vs_model_t): the sensor measures, for a pixel whose true distance is d,
 *     x      solves  d = x + wig_amp * sin(wig_omega * x + wig_pha) + wig_ofs
 *     raw    = (x - offset_mm[p]) / scale[p] + drift
 *     drift  = (temp_cb - cal_cb) / 10 * cb_coeff + (temp_ib - cal_ib) / 10 * ib_coeff  (mm)
 *     phase  = raw * 32768 / range_mm  (mod 32768)
 * so a decoder that subtracts the temperature drift, applies x = raw * scale + offset and then
 * the wiggling term recovers d. vs_model_init gives the identity model with cal_cb = cal_ib = 0
 * and the drift coefficients 13.78 and 1.183 mm per degree: exactly what an EPC decoder without
 * calibration data assumes, so its uncalibrated distance equals the scene's.
 *
 * Row order: the sensor reads out from the middle. Sensor row s shows image row
 * h/2 - 1 - s/2 (s even) or h/2 + (s - 1)/2 (s odd); vs_image_row / vs_sensor_row convert.
 * Raw planes are in sensor order, except for the binned sensor (VS_LAYOUT_BINNED), whose
 * planes are in image order.
 *
 * ---- Layouts and their samples (theta = phase * 2 pi / 32768, A = scene amplitude) ----------
 * VS_LAYOUT_4DCS (0x004, header format 2): four planes D0..D3, each width x height uint16,
 *   Dk = B + A cos(theta - k pi / 2), B = background (2048 unless set). With I = D2 - D0,
 *   Q = D3 - D1: atan2(Q, I) + pi = theta, (I^2 + Q^2) / 4 = A^2.
 * VS_LAYOUT_2DCS (0x002, header format 2, decoded so in sport mode): four planes
 *   Dk = 2048 + 2A cos(theta - k pi / 2). Any two consecutive planes give theta:
 *   (2048 - D0, 2048 - D1) at angle theta - pi, (2048 - D1, 2048 - D2) at theta - 3 pi / 2,
 *   (2048 - D2, 2048 - D3) at theta; half the root of the sum of their squares is A.
 *   (An amplitude taken from all four planes the four-sample way is 2A.)
 * VS_LAYOUT_ROWPAIR_1 (0x101, header format 4): one plane. Sensor row pair k = s / 2 holds
 *   2048 + 2A cos(theta) when k is even and 2048 + 2A sin(theta) when k is odd, each sample
 *   computed from the scene at that sample's own pixel.
 * VS_LAYOUT_ROWPAIR_2 (0x102, header format 1): two planes P0, P1. Even row pairs hold
 *   P0 = B + A cos(theta), P1 = B - A cos(theta); odd row pairs P0 = B + A sin(theta),
 *   P1 = B - A sin(theta). P1 - P0 of an even pair is I, of an odd pair Q.
 *   A row-pair decoder combines a pixel's sample with the one two sensor rows further on, so
 *   it reproduces the scene where the scene is equal on those rows.
 * VS_LAYOUT_BINNED (0x200) added to any of the above: the binned sensor (usually 160 x 60):
 *   planes in image order; for 0x204 every sample is stored shifted left by 4 bits.
 * Sport mode: the camera sends format 1 (sport id 0, ROWPAIR_2), 4 (id 1, ROWPAIR_1) or 2
 *   (id 2, decoded with the two-sample rules: render VS_LAYOUT_2DCS). Other formats (11 IR
 *   frames, 171 calibration data frames, unknown ones) can be made with vs_header_pack and a
 *   payload of the caller's choice, or by setting cfg.format.
 * Samples are rounded and clipped to 0 ... 4095: amplitudes up to 2045 - |B - 2048| (4DCS,
 *   ROWPAIR_2) or 1022 (2DCS, ROWPAIR_1) stay inside the valid 2 ... 4093 and clip nowhere. Pixel states: VS_PIX_SATURATED writes 4095 to
 *   every sample of the pixel, VS_PIX_DEAD writes 0.
 *
 * ---- IMX layouts (VS_LAYOUT_IMX set; 640 x 480 by vs_model_init_imx) -------------------------
 * Planes in image order; no temperature drift (the IMX decoder applies none). With theta the
 * pixel's phase for a frequency and A the scene amplitude, a pair is I = -2A cos(theta),
 * Q = -2A sin(theta), so that the decoder's atan2(Q, I) + pi is theta and (I^2 + Q^2) / 4 is
 * A^2. Values are rounded and clipped to the format's range.
 * VS_LAYOUT_IMX_4DCS (header format 2): four planes D0..D3 of 16-bit big-endian words whose upper
 *   12 bits hold a signed sample: D0 = A cos, D1 = -A cos, D2 = A sin, D3 = -A sin
 *   (I = D1 - D0, Q = D3 - D2). Samples clip at -2048 ... 2047.
 * VS_LAYOUT_IMX_HDR (format 15): two such sets, planes 0-3 with amplitude A and planes 4-7
 *   with A * hdr_gain (0.5 when hdr_gain is 0).
 * VS_LAYOUT_IMX_IQ16 (format 13): plane 0 = I, plane 1 = Q as host-order int16.
 * VS_LAYOUT_IMX_IQ12 (format 16): the same as two packed planes of signed 12-bit values
 *   (every three little-endian 16-bit words carry four values, value k at bits 12k ... 12k+11).
 * VS_LAYOUT_IMX_DUAL16_A / _B (format 0x8E / 0x0E): four int16 planes, one (Q, I) plane pair
 *   per frequency: the high frequency (mod_freq_hz) in planes 0-1 and the low one
 *   (mod_freq2_hz) in planes 2-3 for _A, swapped for _B.
 * VS_LAYOUT_IMX_DUAL12_A / _B (format 0x91 / 0x11): the same as four packed planes.
 * Packed layouts need a pixel count divisible by 4.
 *
 * ---- Raw header (20 bytes, little-endian) -----------------------------------------------------
 *   0 u32 payload bytes, 4 u16 frame index, 6 u16 format, 8 u16 width, 10 u16 height,
 *   12 i16 CB temperature (0.1 C), 14 i16 IB temperature, 16 u32 time of day: bits 0-4 hour,
 *   5-10 minute, 11-16 second, 17-31 microseconds / 64.
 *
 * ---- Calibration files ------------------------------------------------------------------------
 * vs_calib_build writes the parameter file container (1202-byte header, blocks with 5-byte
 * headers for version >= 140, 42-byte unit headers below) with EPC payloads: a 37-byte driver
 * header (u32 freq, f32 -, f32 box_len cm, 4 -, i16 cal_cb, i16 cal_ib, u8 num_dist, 4 -,
 * u32 ref width, u32 ref height, u32 phase scale), then
 *   type 1: num_dist reference images, each a 20-byte image header (bytes 13, 14, 15 = Ns, Nf,
 *     Nc) + ref_w x ref_h uint16 phases in sensor order. Image j shows a target at the true
 *     distance vs_calib_ref_distance(j) = 10 * box_len + Ns * step_mm[0] + Nf * step_mm[1] +
 *     Nc * step_mm[2] at every pixel, measured through the model at the calibration
 *     temperatures with range = 1.49896224e11 / freq (double), stored as
 *     round(phase * scale / 32768) with scale = phase_scale (30000 when 0).
 *     Files below version 150 store every row pair shifted one pixel to the left (the reader
 *     shifts it back to the right). The EPC fits derive the target distances from the measured
 *     image means, so they recover the model best with per-pixel scales averaging 1 and
 *     several images per wiggling period; type 3 blocks carry the model without any fit.
 *   type 3: i32 scale_um, i32 offset_mm, f32 amp, omega, pha, ofs (the model's wiggling), 24
 *     unused bytes, ref_w x ref_h f32 scales, ref_w x ref_h f32 offsets (sensor order): the
 *     model's per-pixel values exactly.
 *   other types: a driver header and `opaque_bytes` zero bytes (readers skip them).
 */
#ifndef VERIVIRI_TOOLS_VSENSOR_H
#define VERIVIRI_TOOLS_VSENSOR_H

#include <stddef.h>
#include <stdint.h>

#include "veriviri/algo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VS_LAYOUT_2DCS 0x002u
#define VS_LAYOUT_4DCS 0x004u
#define VS_LAYOUT_ROWPAIR_1 0x101u
#define VS_LAYOUT_ROWPAIR_2 0x102u
#define VS_LAYOUT_BINNED 0x200u
#define VS_LAYOUT_IMX 0x10000u
#define VS_LAYOUT_IMX_4DCS (VS_LAYOUT_IMX | 0x004u)
#define VS_LAYOUT_IMX_IQ16 (VS_LAYOUT_IMX | 0x202u)
#define VS_LAYOUT_IMX_DUAL16_A (VS_LAYOUT_IMX | 0x404u)
#define VS_LAYOUT_IMX_DUAL16_B (VS_LAYOUT_IMX | 0x504u)
#define VS_LAYOUT_IMX_HDR (VS_LAYOUT_IMX | 0x008u)
#define VS_LAYOUT_IMX_IQ12 (VS_LAYOUT_IMX | 0x602u)
#define VS_LAYOUT_IMX_DUAL12_A (VS_LAYOUT_IMX | 0x704u)
#define VS_LAYOUT_IMX_DUAL12_B (VS_LAYOUT_IMX | 0x804u)

#define VS_PIX_OK 0
#define VS_PIX_SATURATED 1
#define VS_PIX_DEAD 2

#define VS_RAW_HEADER_SIZE 20

/* What the camera looks at. Arrays are width x height, row-major, image order. */
typedef struct vs_scene {
  uint32_t width, height;
  const uint16_t *distance_mm; /* true distance */
  const uint16_t *amplitude;   /* amplitude the decoder should report as gray */
  const uint8_t *pixel_state;  /* VS_PIX_*; NULL: every pixel OK */
} vs_scene_t;

/* The camera's imperfections (see the header comment). Per-pixel arrays cover the calibration
 * reference size ref_w x ref_h in image order; a frame of another size uses the mean over each
 * ref_w / width x ref_h / height block starting at (roi_row, roi_col), taken in the reference's
 * own row order, as the EPC decoder reduces its tables. */
typedef struct vs_model {
  uint32_t ref_w, ref_h;    /* 320 x 240 by vs_model_init */
  int ref_image_order;      /* 1: reference rows are in image order (binned sensor references) */
  const float *scale;       /* multipliers, NULL = 1 */
  const float *offset_mm;   /* NULL = 0 */
  float wig_amp, wig_omega, wig_pha, wig_ofs;
  int16_t cal_cb, cal_ib;   /* temperatures of zero drift, 0.1 C */
  float cb_coeff, ib_coeff; /* drift, mm per C */
  uint32_t roi_row, roi_col;
} vs_model_t;

/* Identity model: 320 x 240, no per-pixel arrays, no wiggling, cal temperatures 0, drift
 * coefficients 13.78 and 1.183. */
void vs_model_init(vs_model_t *model);
/* The IMX camera's identity model: 640 x 480 in image order, no drift. */
void vs_model_init_imx(vs_model_t *model);

typedef struct vs_frame_cfg {
  uint32_t layout;        /* VS_LAYOUT_*, optionally | VS_LAYOUT_BINNED */
  uint16_t format;        /* header format; 0: the layout's own (vs_default_format) */
  uint32_t mod_freq_hz;
  int16_t temp_cb, temp_ib; /* 0.1 C, written to the header and used for the drift */
  uint16_t frame_index;
  uint8_t hour, minute, second;
  uint32_t usec;          /* below 1 000 000 */
  uint16_t background;    /* B of the four-sample and two-plane layouts; 0: 2048 */
  int header_size_zero;   /* write 0 as width and height (the decoder then assumes its default) */
  uint32_t mod_freq2_hz;  /* IMX dual-frequency layouts: the low frequency */
  float hdr_gain;         /* IMX HDR: amplitude of the second exposure per first; 0: 0.5 */
} vs_frame_cfg_t;

/* Zeroed config with the given layout and frequency, temperatures 40.0 / 30.0 C. */
void vs_frame_cfg_init(vs_frame_cfg_t *cfg, uint32_t layout, uint32_t mod_freq_hz);

uint32_t vs_range_mm(uint32_t mod_freq_hz);
/* Header format a camera sends for a layout: 4DCS and 2DCS 2, ROWPAIR_1 4, ROWPAIR_2 1; the
 * IMX layouts as listed above. */
uint16_t vs_default_format(uint32_t layout);
/* Payload bytes of one frame: 4, 4, 1 or 2 planes of width x height uint16, the IMX layouts
 * 8n, 16n, 4n, 3n, 8n or 6n bytes for n pixels. 0 when unknown. */
size_t vs_frame_bytes(uint32_t layout, uint32_t width, uint32_t height);
uint32_t vs_image_row(uint32_t sensor_row, uint32_t height);
uint32_t vs_sensor_row(uint32_t image_row, uint32_t height);

/* Packs a raw header. */
void vs_header_pack(uint8_t hdr[VS_RAW_HEADER_SIZE], uint32_t frame_bytes, uint16_t index,
                    uint16_t format, uint16_t width, uint16_t height, int16_t temp_cb,
                    int16_t temp_ib, uint8_t hour, uint8_t minute, uint8_t second,
                    uint32_t usec);

/* The unquantised phase (0 <= phase < 32768) the sensor encodes for image pixel (x, y) of the
 * scene; -1 for bad arguments. `model` NULL means vs_model_init's. */
double vs_pixel_phase(const vs_frame_cfg_t *cfg, const vs_scene_t *scene,
                      const vs_model_t *model, uint32_t x, uint32_t y);

/* Renders one raw frame: the 20-byte header into `hdr` (may be NULL) and the sample planes
 * into `payload` (at least vs_frame_bytes bytes). Returns the payload size, or -1 when an
 * argument is bad: unknown layout, null arrays, width or height 0, an odd height (row order
 * and row pairs need pairs), a size that does not divide the model's reference size, or a
 * region that leaves the reference. */
long vs_make_frame(const vs_frame_cfg_t *cfg, const vs_scene_t *scene, const vs_model_t *model,
                   uint8_t *hdr, void *payload, size_t payload_bytes);

/* One calibration block (one modulation frequency). */
typedef struct vs_calib_block {
  uint32_t freq_hz;
  uint8_t type;             /* 1 reference images, 3 coefficients, other: opaque */
  const vs_model_t *model;  /* NULL: vs_model_init's */
  float box_len_cm;
  uint8_t num_dist;         /* number of reference images (type 3 writes it too) */
  const uint8_t *steps;     /* num_dist x {Ns, Nf, Nc}; NULL: Ns = Nf = 0, Nc = j */
  float step_mm[3];         /* mm per Ns, Nf, Nc step */
  uint32_t phase_scale;     /* written to the driver header; 0 stands for 30000 */
  int32_t scale_um, offset_mm; /* type 3 global coefficients */
  int header_size_zero;     /* write 0 as the reference width and height */
  uint32_t opaque_bytes;    /* payload bytes of an opaque block */
  const uint8_t *bad_mask;  /* type 1: ref_w x ref_h, non-zero pixels get scrambled phases
                               (their fit fails); NULL: none */
} vs_calib_block_t;

typedef struct vs_calib_file {
  uint8_t version;          /* >= 140 block headers; < 150 shifted rows; < 140 unit headers */
  uint32_t timestamp, blk_timestamp;
  const char *name;         /* NULL or "": no lens record */
  const tovix_lens_param_t *lens; /* written when not NULL */
  const vs_calib_block_t *blocks;
  uint32_t block_count;     /* at most 7 */
} vs_calib_file_t;

/* Block with type 1, the identity model, box 30 cm, 5 images 300 mm apart (Nc = 0 ... 4),
 * phase scale 32768, scale_um 1000. */
void vs_calib_block_init(vs_calib_block_t *blk, uint32_t freq_hz);
/* True target distance of reference image j. */
double vs_calib_ref_distance(const vs_calib_block_t *blk, uint32_t j);
/* Builds the file into `buf` when `cap` is large enough; returns the file's size either way
 * (call with NULL, 0 to learn it), or -1 for a bad configuration (more than 7 blocks, an old
 * version with a non-type-1 block, a model whose arrays do not fit, a phase beyond the stored
 * range). */
long vs_calib_build(const vs_calib_file_t *file, uint8_t *buf, size_t cap);
/* vs_calib_build into the file `path`. 0 on success, -1 on failure. */
int vs_calib_write(const vs_calib_file_t *file, const char *path);

#ifdef __cplusplus
}
#endif

#endif
