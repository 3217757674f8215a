// Stream checksums. Payload checksum: the wrapping 32-bit sum of little-endian uint32 words. The reader may
// see a chunk's payload in pieces of any length, so the 0 to 3 bytes after the last whole
// word of a piece are carried into the next piece; the sum then covers exactly the words the
// writer summed over the whole payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veriviri::stream {

// Fletcher-16 (sums modulo 255, initial value 0) of the first 34 bytes of a stream header:
// the same value as qz_stream_hash16(hdr, 34, 0), computed without a byte-serial chain.
uint16_t hash16_hdr34(const uint8_t *hdr);

// Sum of the n / 4 whole little-endian words at `data` (trailing bytes ignored).
uint32_t sum_words(const uint8_t *data, size_t n);

// Running sum over a payload delivered in pieces.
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

}  // namespace veriviri::stream
