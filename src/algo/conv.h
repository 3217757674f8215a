// Plain one-element-at-a-time forms of the pixel conversions. The exported qz_conv_* run
// their bulk through vector code and must give exactly these results.
#pragma once

#include <cstdint>

namespace veriviri {

// Float to int32 truncating toward zero; out of range or NaN gives INT32_MIN, the value the
// hardware conversion produces, so that the result is defined for every input.
inline int32_t conv_trunc_i32(float p) {
  return (p >= -2147483648.0f && p < 2147483648.0f) ? static_cast<int32_t>(p) : INT32_MIN;
}

void conv_u16_u8_scalar(uint8_t *dst, const uint16_t *src, int count, uint32_t shift);
void conv_u16_f32_scalar(float *dst, const uint16_t *src, int count, float scale);
void conv_u16_u32_scalar(uint32_t *dst, const uint16_t *src, int count, uint32_t scale);
void conv_f32_u8_scalar(uint8_t *dst, const float *src, int count, float scale);
void conv_f32_u16_scalar(uint16_t *dst, const float *src, int count, float scale);
void conv_f32_u32_scalar(uint32_t *dst, const float *src, int count, float scale);

}  // namespace veriviri
