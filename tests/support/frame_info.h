// Frame information for a raw frame handed straight to a decoder, as the chip driver would read
// it from a frame header. Header only, so the benchmarks use it without the test libraries.
#pragma once

#include <cstdint>

#include "veriviri/capture.h"

namespace veriviri::test {

// A w x h frame of `bytes` raw bytes in `format`; everything else zero.
inline tovix_frame_info_t raw_frame_info(uint32_t w, uint32_t h, uint16_t format,
                                         uint32_t bytes) {
  tovix_frame_info_t info{};
  info.frame_size = bytes;
  info.frame_format = format;
  info.width = w;
  info.height = h;
  info.pixel_bytes = uint8_t(bytes / (w * h));
  return info;
}

}  // namespace veriviri::test
