// Frame files: limits shared by the savers and the loaders, so that every file the savers
// accept can be loaded back and a hostile header never drives a large allocation.
#pragma once

#include <cstdint>

namespace veriviri::frame_file {

// A header line with its line feed fits in this many bytes; the loader looks no further.
constexpr int kHeaderBytes = 256;
// Longest raw file name the loader reads back ("%32s").
constexpr int kNameMax = 32;
// Largest width or height (cameras deliver at most a few thousand pixels per side).
constexpr int64_t kMaxSide = 16384;
// Most sub-frames (phase images) in one raw frame.
constexpr int64_t kMaxSubFrames = 64;
// Largest frame in bytes, in the file's sample format: 256 MiB.
constexpr int64_t kMaxFrameBytes = int64_t{256} << 20;

}  // namespace veriviri::frame_file
