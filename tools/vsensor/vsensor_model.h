// Camera model steps shared by the frame renderer and the calibration generator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vsensor.h"

namespace veriviri::vsensor {

// x with d = x + amp * sin(omega * x + pha) + ofs (Newton's method; exact without wiggling).
double unwiggle(const vs_model_t &m, double d);

// Per-pixel scale and offset of raw pixel (row s, column c) of a width x height frame: the
// mean over the model's reference block, rows taken in the reference's own order. False when
// the frame does not fit the reference.
bool coeff_at(const vs_model_t &m, uint32_t width, uint32_t height, uint32_t s, uint32_t c,
              double *scale, double *offset);

// Whether a width x height frame can use the model's arrays (block sizes and region).
bool model_fits(const vs_model_t &m, uint32_t width, uint32_t height);

// The IMX layouts (vsensor_imx.cpp).
bool imx_layout(uint32_t layout);
uint16_t imx_default_format(uint32_t layout);
size_t imx_frame_bytes(uint32_t layout, uint32_t width, uint32_t height);
// The unquantised phase of image pixel (x, y) at `freq`: the model without drift.
double imx_pixel_phase(const vs_model_t &m, const vs_scene_t &scene, uint32_t freq, uint32_t x,
                       uint32_t y);
// vs_make_frame for an IMX layout (arguments checked by the caller, payload large enough).
long imx_make_frame(const vs_frame_cfg_t &cfg, const vs_scene_t &scene, const vs_model_t &m,
                    uint8_t *payload);

}  // namespace veriviri::vsensor
