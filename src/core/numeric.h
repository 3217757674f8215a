// Numeric helpers shared across subsystems.
#pragma once

#include <cstdint>

namespace veriviri {

// float -> integer toward zero without undefined behaviour: NaN gives 0, values beyond the
// 64-bit range saturate; every in-range value converts exactly as a plain cast would.
inline int64_t trunc_i64(float v) {
  constexpr float kTwo63 = 9223372036854775808.0f;
  if (!(v == v)) return 0;
  if (v >= kTwo63) return INT64_MAX;
  if (v < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace veriviri
