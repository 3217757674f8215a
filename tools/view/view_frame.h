// The viewer's binary frame message. Little-endian, laid out so that a browser can view each
// part in place with a typed array:
//   header      kHeaderBytes   (offsets below)
//   colour map  768 bytes      256 RGB entries spanning the range, low to high
//   distance    2 x w x h      uint16, millimetres; 0 no measurement or beyond 65.535 m,
//                              65300/65500 the decoders' codes for rejected pixels
//   gray        w x h          uint8, the library's automatic brightness; padded to 4 bytes
//   points      12 x w x h     float32 x, y, z in metres per pixel (flag kHasPoints); (0, 0, 0)
//                              for a pixel without a distance
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace veriviri::view {

constexpr uint32_t kMagic = 0x31465656;  // "VVF1"
constexpr size_t kHeaderBytes = 96;
constexpr size_t kLutBytes = 768;

enum FrameFlags : uint32_t {
  kHasPoints = 1u << 0,
  kPaused = 1u << 1,
  kLooping = 1u << 2,
  kRecording = 1u << 3,
  kEnded = 1u << 4,
};

// Header fields, in their order in the message (offset in bytes).
struct FrameMeta {
  uint32_t width = 0;      // 8
  uint32_t height = 0;     // 12
  uint32_t index = 0;      // 16: position in the recording, or frames taken from a camera
  uint32_t total = 0;      // 20: frames in the recording, 0 for a camera
  float fps = 0.0f;        // 24: frames sent per second over the last second
  uint32_t dropped = 0;    // 28: frames the capture dropped
  uint32_t errors = 0;     // 32: transport errors
  int16_t temp_cb = 0;     // 36: sensor board temperature, 0.1 degC
  int16_t temp_ib = 0;     // 38: illumination board temperature, 0.1 degC
  float range_min = 0.0f;  // 40: colour map window, metres
  float range_max = 0.0f;  // 44
  uint32_t flags = 0;      // 48: FrameFlags
  uint32_t taken = 0;      // 52: frames taken since the viewer started
  double send_time = 0.0;  // 56: server clock (seconds, monotonic) when encoded
  uint32_t ts_sec = 0;     // 64: capture time
  uint32_t ts_usec = 0;    // 68
};

// Size of a message for a w x h frame with or without points.
size_t frame_bytes(uint32_t width, uint32_t height, bool points);

// Builds the message in one pass: distance in metres becomes millimetres on the way. `xyz` may
// be NULL (no points). `out` is resized and overwritten.
void encode_frame(const FrameMeta &meta, const uint8_t *lut, const float *dist_m,
                  const uint8_t *gray8, const float *xyz, std::vector<uint8_t> *out);

// Reads the header of a message; false when it is too short or not a frame.
bool decode_header(const uint8_t *data, size_t size, FrameMeta *meta);

}  // namespace veriviri::view
