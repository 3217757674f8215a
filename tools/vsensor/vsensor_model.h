// Camera model steps shared by the frame renderer and the calibration generator.
#pragma once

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

}  // namespace veriviri::vsensor
