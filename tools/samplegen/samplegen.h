/* Sample recording generator.
 *
 * A virtual EPC camera (built on the virtual sensor of tools/vsensor) looks at a moving scene: a
 * wall 3.2 m away, a ramp rising from the floor towards it and three boxes that slide sideways
 * from frame to frame. Every pixel is rendered from 2 x 2 sub-pixel samples whose DCS samples
 * are averaged, as a real sensor integrates over its pixel area, so pixels on the edge of a box
 * mix two surfaces and show up as flying pixels.
 *
 * samplegen_write() writes the camera's raw frames into a recording laid out exactly as a capture
 * with raw stream saving lays it out: the "Device" node with the identity (vendor, product
 * "QZ-E2-SAMPLE", serial, device id, version), the lens of the scene's rendering (below) and
 * the embedded calibration parameter file, then the "QZ_REPLAY" node with the capture
 * properties (size, format, frame rate, modulation frequency, integration times, region of
 * interest), the frame information and the raw frames.
 * Opening the file by URI ("file://<path>") replays the camera through the library.
 *
 * Ground truth: samplegen_truth() gives, for frame i, the distance (mm, radial along the pixel's
 * ray, as a ToF camera measures it) and the amplitude the EPC decoder should report, in image
 * order (row 0 at the top), and optionally a mask of the pixels whose samples mix surfaces.
 * Both values are those of the mean of the pixel's four sub-sample phasors, i.e. what an ideal
 * sensor measures: on a mixed pixel that is the flying pixel's distance, somewhere between the
 * surfaces, so compare distances with the truth where the mask is 0, or everywhere when the
 * decoder's flying-pixel filter is off.
 *
 * The embedded calibration file (type 3 coefficients) carries a per-pixel offset the raw
 * frames contain, so an uncalibrated decode is off by up to SAMPLEGEN_CALIB_OFFSET_MAX mm while a
 * calibrated one matches the truth to the sensor's quantisation (samples are whole numbers: about
 * 1500 / amplitude mm, so 2 mm on the boxes and 10 mm on the far wall).
 *
 * Everything is deterministic: the same configuration gives the same bytes (the recording's
 * time stamps are derived from the frame index, not the clock). Plain C interface, no global
 * state; any thread may call it. Generating the default 60 frames takes a few seconds.
 */
#ifndef VERIVIRI_TOOLS_SAMPLEGEN_H
#define VERIVIRI_TOOLS_SAMPLEGEN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Geometry and settings of the EPC sample camera (four-sample frames, format 2). */
#define SAMPLEGEN_WIDTH 320
#define SAMPLEGEN_HEIGHT 240
#define SAMPLEGEN_FRAME_FORMAT 2
#define SAMPLEGEN_DCS 4
/* Bytes of one raw frame: four planes of width x height uint16, after the 20-byte header that
 * the camera sends in its stream header (the recording stores the samples only). */
#define SAMPLEGEN_FRAME_BYTES (SAMPLEGEN_WIDTH * SAMPLEGEN_HEIGHT * 2 * SAMPLEGEN_DCS)
#define SAMPLEGEN_MOD_FREQ_HZ 12000000u
#define SAMPLEGEN_INTG_US 800u
#define SAMPLEGEN_PRODUCT "QZ-E2-SAMPLE"
#define SAMPLEGEN_VENDOR "QZ"
/* Sensor temperatures written to every frame header, 0.1 degC; the calibration's reference
 * temperatures are the same, so there is no temperature drift. */
#define SAMPLEGEN_TEMP_CB 400
#define SAMPLEGEN_TEMP_IB 300
/* Largest per-pixel calibration offset in mm (absolute value). */
#define SAMPLEGEN_CALIB_OFFSET_MAX 40

/* Pinhole model of the scene's rendering (pixels, no distortion); the centre of pixel (x, y)
 * looks along ((x - cx) / f, (y - cy) / f, 1). The embedded calibration file carries the same
 * values as its lens record. */
#define SAMPLEGEN_FOCAL 260.0
#define SAMPLEGEN_CX 159.5
#define SAMPLEGEN_CY 119.5

#define SAMPLEGEN_DEFAULT_FRAMES 60
#define SAMPLEGEN_DEFAULT_FPS 20

/* Results. */
#define SAMPLEGEN_OK 0
#define SAMPLEGEN_ERR_ARG -1          /* null or out-of-range argument */
#define SAMPLEGEN_ERR_WRITE -2        /* the file could not be created or written */
#define SAMPLEGEN_ERR_UNSUPPORTED -3  /* a camera the generator cannot make */

/* The IMX sample camera (cfg.imx = 1): 640 x 480, the same scene through twice the focal
 * length in pixels, four-sample frames (format 2) at 20 MHz, or with cfg.dual = 1
 * dual-frequency frames (format 0x8E: int16 (Q, I) planes, 60 MHz in planes 0-1, 15 MHz in
 * planes 2-3). Its embedded calibration carries one type 3 block per frequency with the
 * per-pixel offsets, and a 640 x 480 lens record (the IMX driver takes its lens from there). */
#define SAMPLEGEN_IMX_WIDTH 640
#define SAMPLEGEN_IMX_HEIGHT 480
#define SAMPLEGEN_IMX_FOCAL 520.0
#define SAMPLEGEN_IMX_CX 319.5
#define SAMPLEGEN_IMX_CY 239.5
#define SAMPLEGEN_IMX_MOD_FREQ_HZ 20000000u
#define SAMPLEGEN_IMX_DUAL_FREQ0_HZ 60000000u
#define SAMPLEGEN_IMX_DUAL_FREQ1_HZ 15000000u
#define SAMPLEGEN_IMX_PRODUCT "QZ-S1-SAMPLE"

typedef struct samplegen_config {
  uint32_t frames; /* 1 ... 100000; default SAMPLEGEN_DEFAULT_FRAMES */
  uint32_t fps;    /* recorded frame rate, 1 ... 1000; default SAMPLEGEN_DEFAULT_FPS. It sets
                      the time stamps; replay pacing is the application's choice */
  uint32_t seed;   /* box sizes, speeds and phases; default 1 */
  int imx;         /* 1: the IMX 640 x 480 camera (above) */
  int dual;        /* IMX only, 1: dual-frequency frames; default 0 */
  int no_calib;    /* 1: embed no calibration file (the frames still carry the offsets it
                      corrects), for recordings of one frame under 1 MB; default 0 */
} samplegen_config_t;

/* What a configuration's camera makes: image size, raw frame bytes (without the 20-byte
 * header), header frame format, modulation frequencies (the second 0 for one frequency), the
 * pinhole model of its rendering and its product string. */
typedef struct samplegen_geometry {
  uint32_t width, height, frame_bytes, frame_format, mod_freq_hz, mod_freq1_hz;
  double focal, cx, cy;
  const char *product;
} samplegen_geometry_t;

/* SAMPLEGEN_OK, or SAMPLEGEN_ERR_ARG for a bad configuration (dual without imx). */
int samplegen_geometry(const samplegen_config_t *cfg, samplegen_geometry_t *geo);

/* Defaults: 60 frames, 20 fps, seed 1, EPC. */
void samplegen_config_init(samplegen_config_t *cfg);

/* Writes the recording to `path` (created or truncated). SAMPLEGEN_OK or a SAMPLEGEN_ERR_*. */
int samplegen_write(const char *path, const samplegen_config_t *cfg);

/* Ground truth of frame `index` (0-based, the i-th frame of the recording) for `cfg`'s seed and
 * camera: distance_mm and amplitude (each width x height values of samplegen_geometry, image
 * order; the phasor mean at the lowest frequency of the camera) and
 * mixed (same size; 1 where the pixel mixes surfaces, else 0). Any output may be NULL.
 * SAMPLEGEN_OK or SAMPLEGEN_ERR_ARG. */
int samplegen_truth(const samplegen_config_t *cfg, uint32_t index, uint16_t *distance_mm,
                    uint16_t *amplitude, uint8_t *mixed);

/* The scene point at radial distance `distance_mm` on the ray through the centre of pixel
 * (x, y): metres in the camera frame (x right, y down, z along the optical axis), the exact
 * 3-D truth to compare point clouds made from the truth's or decoded distances with. */
void samplegen_point(double x, double y, double distance_mm, double xyz_m[3]);
/* The same through the pinhole model of `cfg`'s camera. */
void samplegen_point_for(const samplegen_config_t *cfg, double x, double y, double distance_mm,
                         double xyz_m[3]);

/* The raw frame `index` exactly as the recording stores it: the 20-byte raw header into `hdr`
 * (may be NULL) and the camera's frame_bytes sample bytes into `payload` (`bytes` must be at
 * least that). SAMPLEGEN_OK or SAMPLEGEN_ERR_ARG. */
int samplegen_raw_frame(const samplegen_config_t *cfg, uint32_t index, uint8_t *hdr,
                        void *payload, size_t bytes);

/* Identity of the sample camera: the 64-bit device id recorded as "QZ_DEV_ID" and the id of
 * its calibration file, so that a replay extracts "<path prefix>tovix_param_<id>.bin". */
uint64_t samplegen_dev_id(void);
uint32_t samplegen_param_id(void);

/* The per-pixel calibration offsets (mm, SAMPLEGEN_WIDTH x SAMPLEGEN_HEIGHT floats, image order)
 * the raw frames contain: a raw distance r measured at a pixel stands for r + offset there.
 * SAMPLEGEN_OK or SAMPLEGEN_ERR_ARG. */
int samplegen_calib_offsets(float *offset_mm);

/* The embedded calibration parameter file: its size, and the bytes into `buf` when `cap` is
 * large enough (call with NULL, 0 to learn the size). Negative on failure. */
long samplegen_calib_file(uint8_t *buf, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
