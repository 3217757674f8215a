// Wire formats shared by the cameras, the recordings and the library: little-endian byte order,
// the 20-byte raw frame header every frame carries, the 36-byte chunk header of the raw byte
// stream, and the named frame formats. Every layout is encoded and decoded here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "veriviri/algo.h"
#include "veriviri/capture.h"
#include "veriviri/stream.h"

namespace veriviri::wire {

// Little-endian loads and stores; `p` needs no alignment.
inline uint16_t load_le16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_le64(const uint8_t *p) {
  return static_cast<uint64_t>(load_le32(p)) | (static_cast<uint64_t>(load_le32(p + 4)) << 32);
}
inline int16_t load_le_i16(const uint8_t *p) { return static_cast<int16_t>(load_le16(p)); }
inline int32_t load_le_i32(const uint8_t *p) { return static_cast<int32_t>(load_le32(p)); }
// An IEEE single stored little-endian.
inline float load_le_f32(const uint8_t *p) {
  const uint32_t u = load_le32(p);
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}
inline void store_le16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le32(uint8_t *p, uint32_t v) {
  store_le16(p, static_cast<uint16_t>(v));
  store_le16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void store_le64(uint8_t *p, uint64_t v) {
  store_le32(p, static_cast<uint32_t>(v));
  store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final XOR) of the
// transfer protocol's data packets; "123456789" gives 0x31C3.
uint16_t crc16_xmodem(const uint8_t *data, size_t n);

// Frame formats the library names; any other value is a layout of a chip family.
enum FrameFormat : uint16_t {
  kFormatRowPair = 1,          // two samples per row pair (EPC)
  kFormatFourSample = 2,       // four DCS planes (EPC)
  kFormatDualFreq = TOVIX_FRAME_FORMAT_DUAL_FREQ,              // two modulation frequencies
  kFormatDualFreqPacked = TOVIX_FRAME_FORMAT_DUAL_FREQ_PACKED,  // the same, packed 12-bit
  kFormatCalib = TOVIX_FRAME_FORMAT_CALIB,  // a calibration data frame (171, 0xAB)
  kFormatPassThrough = 256,    // from here up the header carries its own layout
};

inline bool is_dual_frequency(uint32_t format) {
  return format == kFormatDualFreq || format == kFormatDualFreqPacked;
}

// The raw frame header: 20 bytes the camera puts before every frame.
constexpr size_t kRawHeaderSize = QZ_STREAM_FRAME_HDR_LEN;
static_assert(kRawHeaderSize == 20, "raw frame header is 20 bytes");

struct RawHeader {
  uint32_t size = 0;       // frame payload bytes
  uint16_t index = 0;      // frame index
  uint16_t format = 0;     // frame format
  uint16_t width = 0;      // pixels, 0 = the family's default
  uint16_t height = 0;
  int16_t temp_cb = 0;     // sensor temperature, 0.1 degC
  int16_t temp_ib = 0;     // illumination board temperature, 0.1 degC
  uint32_t time_word = 0;  // time of day, see make_time_word
};

namespace raw_off {
constexpr size_t kSize = 0;
constexpr size_t kIndex = 4;
constexpr size_t kFormat = 6;
constexpr size_t kWidth = 8;
constexpr size_t kHeight = 10;
constexpr size_t kTempCb = 12;
constexpr size_t kTempIb = 14;
constexpr size_t kTimeWord = 16;
}  // namespace raw_off

inline void encode_raw_header(const RawHeader &h, uint8_t *out) {
  store_le32(out + raw_off::kSize, h.size);
  store_le16(out + raw_off::kIndex, h.index);
  store_le16(out + raw_off::kFormat, h.format);
  store_le16(out + raw_off::kWidth, h.width);
  store_le16(out + raw_off::kHeight, h.height);
  store_le16(out + raw_off::kTempCb, static_cast<uint16_t>(h.temp_cb));
  store_le16(out + raw_off::kTempIb, static_cast<uint16_t>(h.temp_ib));
  store_le32(out + raw_off::kTimeWord, h.time_word);
}

inline RawHeader decode_raw_header(const uint8_t *in) {
  RawHeader h;
  h.size = load_le32(in + raw_off::kSize);
  h.index = load_le16(in + raw_off::kIndex);
  h.format = load_le16(in + raw_off::kFormat);
  h.width = load_le16(in + raw_off::kWidth);
  h.height = load_le16(in + raw_off::kHeight);
  h.temp_cb = static_cast<int16_t>(load_le16(in + raw_off::kTempCb));
  h.temp_ib = static_cast<int16_t>(load_le16(in + raw_off::kTempIb));
  h.time_word = load_le32(in + raw_off::kTimeWord);
  return h;
}

// Formats from kFormatPassThrough up carry width and height as 32-bit values at offsets 8 and 12
// and four bytes of their own at 16 (bytes per pixel and two reserved fields).
inline void encode_raw_header_wide(uint32_t size, uint16_t index, uint16_t format, uint32_t width,
                                   uint32_t height, const uint8_t tail[4], uint8_t *out) {
  store_le32(out + raw_off::kSize, size);
  store_le16(out + raw_off::kIndex, index);
  store_le16(out + raw_off::kFormat, format);
  // The wide layout's own offsets: width and height take the places of the 16-bit sizes and
  // the two temperatures, the tail that of the time word.
  constexpr size_t kWideWidth = 8, kWideHeight = 12, kWideTail = 16;
  store_le32(out + kWideWidth, width);
  store_le32(out + kWideHeight, height);
  std::memcpy(out + kWideTail, tail, 4);
}

// The header's time of day: bits 0-4 hour, 5-10 minute, 11-16 second, 17-31 the sub-second
// count in units of 64 us.
constexpr uint32_t kSubSecondUs = 64;
inline uint32_t make_time_word(uint32_t hour, uint32_t minute, uint32_t second, uint32_t usec) {
  return (hour & 0x1F) | (minute & 0x3F) << 5 | (second & 0x3F) << 11 |
         ((usec / kSubSecondUs) & 0x7FFF) << 17;
}

// The chunk header of the raw byte stream: 36 bytes before every chunk's payload.
constexpr size_t kStreamHeaderSize = QZ_STREAM_HDR_LEN;
static_assert(kStreamHeaderSize == 36, "stream header is 36 bytes");
constexpr uint16_t kStreamSync = QZ_STREAM_SYNC;
// Largest payload of one chunk and largest frame a chunk header can announce.
constexpr uint32_t kMaxChunkLen = QZ_STREAM_MAX_LEN;
constexpr uint32_t kMaxFrameLen = QZ_STREAM_MAX_FRLEN;
// flags: this chunk begins a frame; flags2: data_sum is valid.
constexpr uint8_t kFlagFrameBound = QZ_STREAM_FLAG_BOUND;
constexpr uint8_t kFlag2DataSum = QZ_STREAM_FLAG2_SUM;

namespace stream_off {
constexpr size_t kSync = 0;
constexpr size_t kSidx = 2;
constexpr size_t kLen = 4;
constexpr size_t kFrameHdr = 8;  // the raw frame header; frlen, fridx and frfmt lie in it
constexpr size_t kFrlen = kFrameHdr + raw_off::kSize;
constexpr size_t kFridx = kFrameHdr + raw_off::kIndex;
constexpr size_t kFrfmt = kFrameHdr + raw_off::kFormat;
constexpr size_t kDataSum = 28;
constexpr size_t kFlags = 32;
constexpr size_t kFlags2 = 33;
constexpr size_t kHdrSum = 34;
}  // namespace stream_off

struct StreamHeader {
  uint16_t sidx = 0;                        // chunk sequence number
  uint32_t len = 0;                         // payload bytes of this chunk
  uint8_t frame_hdr[kRawHeaderSize] = {};   // raw header of the frame the chunk belongs to
  uint32_t data_sum = 0;                    // payload sum when flags2 says so
  uint8_t flags = 0;
  uint8_t flags2 = 0;
  uint16_t hdr_sum = 0;                     // Fletcher-16 of bytes 0..33; set by encode
};

// Fletcher-16 (sums modulo 255, initial value 0) of the first 34 bytes of a stream header:
// the same value as qz_stream_hash16(hdr, 34, 0), computed without a byte-serial chain.
uint16_t hash16_hdr34(const uint8_t *hdr);

// Payload checksum: the wrapping 32-bit sum of the n / 4 whole little-endian words at `data`
// (trailing bytes ignored).
uint32_t sum_words(const uint8_t *data, size_t n);

// Running payload sum over a chunk delivered in pieces of any length: the 0 to 3 bytes after the
// last whole word of a piece are carried into the next, so the sum covers exactly the words the
// writer summed over the whole payload.
struct WordSum {
  uint32_t sum = 0;
  uint8_t carry[4] = {0, 0, 0, 0};
  uint8_t carry_len = 0;

  void clear() {
    sum = 0;
    carry_len = 0;
  }
  void add(const uint8_t *data, size_t n);
};

// Writes the 36 bytes with the sync word and a freshly computed header sum (returned).
uint16_t encode_stream_header(const StreamHeader &h, uint8_t *out);
// Reads the fields as they stand; `sum_ok` (may be null) tells whether sync and sum match.
StreamHeader decode_stream_header(const uint8_t *in, bool *sum_ok);

// ---- Lens record --------------------------------------------------------------------------------

// The recording property that carries the lens a capture used ("Device" node, general), and its
// fixed little-endian layout: cx, cy, fx, fy, k1, k2, p1, p2, k3 as IEEE doubles, then the image
// width and height as int32 (80 bytes).
constexpr const char kLensPropKey[] = "QZ_LENS_PARAM";
constexpr size_t kLensRecordSize = 80;
// Largest image side a lens may describe.
constexpr int32_t kMaxLensImageSide = 4096;
void encode_lens_record(const tovix_lens_param_t &lens, uint8_t (&out)[kLensRecordSize]);
// False (lens untouched) for another length, a value that is not finite, a zero focal length
// or an image side outside 1 ... kMaxLensImageSide.
bool decode_lens_record(const uint8_t *data, size_t len, tovix_lens_param_t *lens);

}  // namespace veriviri::wire
