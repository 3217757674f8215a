// For the fuzz targets of the chip families' drivers: the library set up with its logging
// quiet, and one frame decode with a destination sized from the frame information.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "veriviri/core.h"
#include "veriviri/drv.h"

namespace veriviri::fuzz {

// For LLVMFuzzerInitialize: failures log on every input, so only the worst are written.
inline int init_quiet() {
  tovix_init("");
  tovix_log_cfg(5, 5, 0);
  return 0;
}

// Decodes the frame `info` describes from `payload` in `mode`. The destination is exact, one
// pixel short (`short_dst`), or a token buffer when the size is absurd; the payload gets its own
// allocation, so reading past it is caught. Traps when the decode claims more bytes than the
// destination holds.
inline void decode_checked(tovix_drv_t *drv, const tovix_frame_info_t &info, bool short_dst,
                           uint32_t mode, const uint8_t *payload, uint32_t payload_bytes) {
  const uint64_t pixels = uint64_t(info.width) * info.height;
  const bool sized = pixels != 0 && pixels <= (1u << 20);
  // Left uninitialised: most inputs describe frames far larger than their payload, and clearing
  // megabytes that a refused decode never touches would take most of each run.
  std::unique_ptr<uint16_t[]> dst(new uint16_t[sized ? size_t(pixels) + 1 : 16]);
  const uint32_t dst_bytes = sized ? uint32_t(2 * pixels) - (short_dst ? 2 : 0) : 32;
  std::vector<uint8_t> src(payload, payload + payload_bytes);
  const int32_t r =
      drv->ops->frame_decode(drv, dst.get(), dst_bytes, mode, src.data(), payload_bytes, &info);
  if (int64_t(r) > int64_t(dst_bytes)) __builtin_trap();
}

}  // namespace veriviri::fuzz
