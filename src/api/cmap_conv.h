// Colour image converters: the pieces of the gray converters that the fast paths share with
// their plain reference, exposed for the tests.
#pragma once

#include <cstdint>

namespace veriviri::cmap_conv {

// Gray level of one pixel: (t * 128) / d in integer arithmetic, toward zero, capped at 255,
// kept as its low byte (negative quotients wrap). `t` is the pixel value truncated to an
// integer, `d` >= 1 the divisor. The reference every faster path must match.
inline uint8_t gray_level_ref(int64_t t, int64_t d) {
  // 2^55 keeps t * 128 inside 64 bits; larger magnitudes give 255 or a wrapped byte anyway.
  constexpr int64_t kLimit = int64_t{1} << 55;
  if (t > kLimit) t = kLimit;
  if (t < -kLimit) t = -kLimit;
  int64_t q = (t * 128) / d;
  if (q > 255) q = 255;
  return static_cast<uint8_t>(q);
}

// Exact division of numerators below 2^23 (a 16-bit value times 128) by a fixed divisor d,
// as one multiply and shift: with l = ceil(log2 d) and m = ceil(2^(23+l) / d) < 2^25, the
// error of (x * m) >> (23 + l) stays below 1/d, so it never crosses an integer.
class Divider {
 public:
  explicit Divider(int64_t d) {
    if (d > (int64_t{1} << 23)) return;  // every quotient is 0
    int l = 0;
    while ((int64_t{1} << l) < d) ++l;
    shift_ = 23 + l;
    mul_ = static_cast<uint32_t>(((uint64_t{1} << shift_) + static_cast<uint64_t>(d) - 1) /
                                 static_cast<uint64_t>(d));
  }
  // x < 2^23.
  uint32_t div(uint32_t x) const { return static_cast<uint32_t>((uint64_t{x} * mul_) >> shift_); }

 private:
  uint32_t mul_ = 0;
  int shift_ = 0;
};

// Divisor of the gray converters for the valid-pixel mean and the brightness offset
// o = brightness - 640 (c valid pixels summing to `sum`).
int64_t gray_divisor_model(float sum, int64_t c, int64_t o);
int64_t gray_divisor_f32_rgb32(float sum, int64_t c, int64_t o);

}  // namespace veriviri::cmap_conv
